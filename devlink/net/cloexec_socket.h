#pragma once
// Opens an Asio socket or acceptor on a descriptor made close-on-exec from
// the start (Asio opens without SOCK_CLOEXEC): a child process the host
// starts inherits no socket of the library, so it holds no port the host
// wants to listen on again and no device's connection.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace COMMON {

template <typename Socket, typename Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace COMMON
