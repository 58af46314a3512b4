#pragma once
// COMMON::tcpClient: one outgoing TCP connection on a given event loop.
//
// Ownership: held by boost::shared_ptr (start() hands shared_from_this() to
// the connect). It owns its connection until stop(); the connection's
// completions go to the connection itself, which says nothing once stopped.
//
// Thread safety: start is called once by the owner. on_conn runs on the
// client's loop. stop and the destructor run on that
// loop or after it has stopped; get_conn_ptr is read by the owner under its
// own lock. Events are raised on the loop thread.

#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "net/ST_NET_PARAM.h"
#include "net/connObj.h"

namespace COMMON {

class tcpClient : public boost::enable_shared_from_this<tcpClient> {
 public:
  tcpClient(boost::asio::io_context& ios, const ST_NET_PARAM& param);
  virtual ~tcpClient();

  tcpClient(const tcpClient&) = delete;
  tcpClient& operator=(const tcpClient&) = delete;

  // Connects to szIp:usPort (IPv6 text first, then IPv4). Port 0: no attempt
  // and no event. An address that is neither, a socket that cannot be opened
  // and a failed connect each raise CONN_EVENT_CONNECT_FAILED once.
  void start();
  void on_conn(const boost::system::error_code& error);
  connObj* get_conn_ptr() { return m_conn.get(); }
  // Stops the connection and drops it; nothing is raised afterwards.
  void stop();

 private:
  boost::shared_ptr<connObj> m_conn;
  ST_NET_PARAM m_param;
  boost::asio::io_context* m_ios;
};

}  // namespace COMMON
