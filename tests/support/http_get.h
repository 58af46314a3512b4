#pragma once
// Test helper: one HTTP/1.1 request to 127.0.0.1:PORT over a plain socket,
// and the whole answer (the server closes after it), or "" when the
// connection fails or the time limit passes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vek {
namespace testsupport {

inline std::string http_exchange(int port, const std::string& request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || poll(&p, 1, 100) < 0) {
        answer.clear();
        break;
      }
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[16384];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// GET PATH; the answer, head and body.
inline std::string http_get(int port, const std::string& path) {
  return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace testsupport
}  // namespace vek
