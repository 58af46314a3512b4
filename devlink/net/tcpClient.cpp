#include "net/tcpClient.h"

#include <cstring>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "net/cloexec_socket.h"

namespace COMMON {

tcpClient::tcpClient(boost::asio::io_context& ios, const ST_NET_PARAM& param)
    : m_conn(boost::make_shared<connObj>(ios, param)), m_param(param), m_ios(&ios) {}

tcpClient::~tcpClient() { stop(); }

void tcpClient::start() {
  if (!m_conn || m_param.usPort == 0) return;

  auto self = shared_from_this();
  auto fail = [self](boost::system::error_code ec) {
    boost::asio::post(*self->m_ios, [self, ec] { self->on_conn(ec); });
  };
  // The address field need not be NUL-terminated.
  const std::string text(m_param.szIp, strnlen(m_param.szIp, sizeof m_param.szIp));
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address_v6(text, ec);
  if (ec) address = boost::asio::ip::make_address_v4(text, ec);
  if (ec) {
    fail(boost::asio::error::invalid_argument);
    return;
  }
  const boost::asio::ip::tcp::endpoint endpoint(address, m_param.usPort);

  boost::asio::ip::tcp::socket& socket = m_conn->socket();
  if (!socket.is_open()) {
    open_cloexec(socket, endpoint.protocol(), ec);
    if (ec) {
      fail(ec);
      return;
    }
  }
  socket.async_connect(endpoint, [self, conn = m_conn](const boost::system::error_code& e) {
    self->on_conn(e);
  });
}

void tcpClient::on_conn(const boost::system::error_code& error) {
  // After stop() the client has no connection and says nothing more.
  if (!m_conn) return;
  if (!error) {
    m_conn->start();
    return;
  }
  if (m_param.fnNetEvent != nullptr)
    m_param.fnNetEvent(nullptr, CONN_EVENT_CONNECT_FAILED, nullptr, 0, m_param.llNetUser);
}

void tcpClient::stop() {
  if (!m_conn) return;
  // Dropping the pointer alone would not end the connection, since handlers in flight may hold it
  // too.
  m_conn->stop();
  m_conn.reset();
}

}  // namespace COMMON
