#pragma once
// COMMON::tcpServer: listens on one TCP port on all local IPv4 addresses,
// accepts connections onto the loops of a pool (round robin) and keeps them
// in its connection map. Its housekeeping, a timer on the acceptor's loop,
// closes the connections whose writes have stalled and destroys stopped
// ones once their grace has run out; it visits only the connections its
// watch names (those writing, those stopped), never the whole fleet.
//
// Ownership: held by counted pointer (the dispatcher's). The map owns the
// connections; a connection in flight is also kept alive by its pending
// handlers, so the sweep only drops the map's reference. The acceptor's
// loop calls back into the server, so it is destroyed after the loops have
// stopped running (stop, pool join, release, pool stop).
//
// Thread safety: stop may be called from any thread. doAccept, the
// housekeeping and what they start run on the acceptor's loop (the
// constructor issues the first accept and arms the timer). The connection
// lock guards the map and is never held while a connection raises an
// event.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "net/ST_NET_PARAM.h"
#include "net/conn_watch.h"
#include "net/connObj.h"
#include "net/io_service_pool.h"
#include "net/rw_mutex.h"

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
  // Destroys the stopped connections whose grace has run out.
  void clearConn();
  // Closes the writing connections whose writes have stalled
  // (connObj::write_stalled).
  void close_stalled();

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
  // Acceptor's loop: the next turn of the housekeeping, and the turn.
  void arm_housekeeping();
  void housekeep();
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
  std::unordered_map<connObj*, boost::shared_ptr<connObj>> m_conns;
  std::atomic<bool> m_stopped{false};
  const std::shared_ptr<send_budget> m_budget;
  const std::shared_ptr<conn_watch> m_watch = std::make_shared<conn_watch>();
  // Acceptor's loop, like the two deadlines.
  boost::asio::steady_timer m_housekeepTimer;
  std::chrono::steady_clock::time_point m_nextStallCheck;
  std::chrono::steady_clock::time_point m_nextSweep;
  // Housekeeping and diagnostics share it; accepts and sweeps take it alone.
  mutable vek::rw_mutex m_connLock;
};

}  // namespace COMMON
