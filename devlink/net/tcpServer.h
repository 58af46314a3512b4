#pragma once
// COMMON::tcpServer: listens on one TCP port on all local IPv4 addresses,
// accepts connections onto the loops of a pool (round robin), keeps them in
// its connection map, routes their completions to them, and destroys stopped
// connections from a housekeeping thread once their grace has run out.
//
// Ownership: held by counted pointer (the dispatcher's). The map owns the
// connections; a connection in flight is also kept alive by its pending
// handlers, so the sweep only drops the map's reference. The pool's loops
// call back into the server, so it is destroyed after they have stopped
// running (stop, pool join, release, pool stop).
//
// Thread safety: stop may be called from any thread except the housekeeping
// thread (it joins it). handle_read, handle_write and AddConn are safe from
// any thread; doAccept and what it starts run on the acceptor's loop (the
// constructor issues the first accept). The connection lock guards the map
// and is never held while a connection raises an event.

#include <atomic>
#include <cstddef>
#include <unordered_map>
#include <shared_mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include "net/ST_NET_PARAM.h"
#include "net/connObj.h"
#include "net/io_service_pool.h"

namespace COMMON {

class tcpServer : public boost::enable_shared_from_this<tcpServer> {
 public:
  // Binds and listens on param.usPort (0 picks a free port, see
  // GetLocalPort); throws boost::system::system_error when it cannot. Every
  // connection accepted sends under `budget` (none: each only under its own
  // limit).
  tcpServer(io_service_pool& pool, const ST_NET_PARAM& param,
            std::shared_ptr<send_budget> budget = nullptr);
  virtual ~tcpServer();

  tcpServer(const tcpServer&) = delete;
  tcpServer& operator=(const tcpServer&) = delete;

  // Waits for the listening socket to be readable on the acceptor's loop,
  // then takes every connection waiting (at most kAcceptBatch). A failed
  // accept never ends accepting: out of descriptors or memory (EMFILE,
  // ENFILE, ENOBUFS, ENOMEM, and anything unexpected) the next accept waits
  // kAcceptRetryFirstMs, doubling up to kAcceptRetryMaxMs, with one log line
  // per burst; an error that concerns only the peer being accepted
  // (ECONNABORTED, EPROTO, ...) accepts again at once.
  void doAccept();
  static constexpr int kAcceptRetryFirstMs = 100;
  static constexpr int kAcceptRetryMaxMs = 1000;
  static constexpr int kAcceptBatch = 64;
  void AddConn(const boost::shared_ptr<connObj>& conn);
  // Pass a completion on to the connection if it is still in the map.
  void handle_read(connObj* conn, const boost::system::error_code& error, std::size_t count,
                   char* buffer);
  void handle_write(connObj* conn, const boost::system::error_code& error, std::size_t count,
                    void* expected);
  // Destroys the connections stopped at least the grace period ago.
  void clearConn();
  // Closes the connections whose writes have stalled (connObj::write_stalled).
  void close_stalled();

  void ReportWork();  // housekeeping thread body
  // No further accepts are handled and every connection is stopped (no
  // CONN_EVENT_CLOSED follows). The acceptor stays open until destruction.
  void stop();

  // The port actually listened on (tests and diagnostics); 0 on error.
  unsigned short GetLocalPort() const;
  // Connections in the map, running or waiting out their grace
  // (diagnostics, tests).
  std::size_t GetConnCount() const;
  // Accepts that failed since the server started (diagnostics, tests).
  long long GetAcceptFailures() const { return m_acceptFailuresTotal; }

 private:
  bool has_conn(connObj* conn) const;
  // Acceptor's loop.
  void on_readable(const boost::system::error_code& error);
  // A connection for an accepted descriptor, counted, in the map and
  // started; false once the server is stopping (the descriptor is closed).
  bool take(int fd);
  void accept_failed(const boost::system::error_code& error);

  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_retryTimer;  // acceptor's loop, like the three below
  int m_retryDelayMs = 0;                  // 0: the last accept succeeded
  int m_burstFailures = 0;
  std::atomic<long long> m_acceptFailuresTotal{0};
  io_service_pool& m_pool;
  ST_NET_PARAM m_param;  // guarded by m_connLock (stop clears it)
  std::unordered_map<connObj*, boost::shared_ptr<connObj>> m_conns;  // looked up per read and write
  std::atomic<bool> m_stopped{false};
  const std::shared_ptr<send_budget> m_budget;
  boost::shared_ptr<boost::thread> m_housekeeping;
  // Lookups on the read and write paths share it; changes take it alone.
  mutable std::shared_mutex m_connLock;
};

}  // namespace COMMON
