#pragma once
// Test support: a TCP port that is free on every local IPv4 address at the
// moment of the call (the library listens on all of them), for programs
// that take their port as an option. Another process may take it before
// the program binds it; tests that start a server retry with a new port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vek {
namespace testsupport {

inline int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:`port` now.
inline bool loopback_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A plain socket listening on `port` of every local IPv4 address, which
// makes a server that wants the port fail; the descriptor, -1 on failure.
// The caller closes it.
inline int hold_port(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP port that is free on every local IPv4 address at the moment of the
// call (LAN search and direct PTZ sockets bind 0.0.0.0); -1 when none.
// With `tcpToo` the TCP port of that number is free as well.
inline int free_udp_port(bool tcpToo = false) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    bool ok = port > 0;
    if (ok && tcpToo) {
      const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (tcp >= 0) close(tcp);
    }
    close(fd);
    if (ok) return port;
  }
  return -1;
}

// The same as the port number the library's parameters take; 0 when no
// port could be found (the test then fails to connect).
inline unsigned short free_port() {
  const int port = free_tcp_port();
  return port > 0 ? static_cast<unsigned short>(port) : 0;
}

}  // namespace testsupport
}  // namespace vek
