/*
 * Plays the server's side of a TCP link over POSIX sockets, so that a test decides when to read,
 * write and close. accept() hands out move-only connections that own their descriptor. Received
 * bytes go through read_more() into one buffer, from which next_packet() cuts text packets and
 * take() removes everything; the buffer and the recorded end survive close(). Waits made of
 * several reads, drain() apart, turn their limit into one deadline, so skipped packets or small
 * pieces do not extend it.
 */
#include "WireServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "codec/dev_msg.h"
#include "codec/str_format.h"

namespace vek {
namespace simtest {

using Clock = std::chrono::steady_clock;

namespace {

// Stops at 0 because poll() takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Empty sections are kept so that positions hold: in "$$dc0011,1,C501,DEV#" the head is s[0], the
// command s[2], and s[3] is "DEV#".
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

}  // namespace

// The length counts the body alone, 11 for ",1,C501,DEV", and its four digits limit a body to 9999
// bytes.
std::string text_packet(const std::string& body) {
  return vek::str_format("$$dc%04d%s#", static_cast<int>(body.size()), body.c_str());
}

// ---- WireConnection ----------------------------------------------------------

WireConnection::WireConnection(int fd) : m_fd(fd) {}

WireConnection::~WireConnection() { close(); }

WireConnection::WireConnection(WireConnection&& other) noexcept
    : m_fd(other.m_fd), m_end(other.m_end), m_buffer(std::move(other.m_buffer)), m_sequence(other.m_sequence) {
  // Otherwise both objects would close the same descriptor number, which by then may belong to
  // another socket.
  other.m_fd = -1;
}

WireConnection& WireConnection::operator=(WireConnection&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = other.m_fd;
    m_end = other.m_end;
    m_buffer = std::move(other.m_buffer);
    m_sequence = other.m_sequence;
    other.m_fd = -1;
  }
  return *this;
}

// On Linux, closing with received bytes still unread in the kernel sends RST instead of FIN; call
// drain() first where the peer must see a FIN.
void WireConnection::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// False does not mean that the link ended: a timeout or an interrupted call leaves m_end at Open,
// so the loops below test both.
bool WireConnection::read_more(Millis limit) {
  if (m_fd < 0 || m_end != End::Open) return false;
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char chunk[65536];
  const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0) {
    m_end = End::Eof;
  } else if (errno == ECONNRESET) {
    m_end = End::Reset;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    m_end = End::Error;
  }
  return false;
}

void WireConnection::read_to_end(Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (m_end == End::Open && Clock::now() < deadline) read_more(Millis(remaining_ms(deadline)));
}

std::string WireConnection::next_packet(Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::size_t head = m_buffer.find("$$dc");
    if (head != std::string::npos && m_buffer.size() >= head + 8) {
      int len = 0;
      bool digits = true;
      for (std::size_t i = head + 4; i < head + 8; ++i) {
        if (m_buffer[i] < '0' || m_buffer[i] > '9') digits = false;
        len = len * 10 + (m_buffer[i] - '0');
      }
      // Nine is "$$dc", the four digits and the closing '#', so a body of 11 makes 20 bytes. The
      // erase below also drops whatever stood before the head.
      const std::size_t total = 9 + static_cast<std::size_t>(len);
      if (digits && m_buffer.size() >= head + total) {
        std::string packet = m_buffer.substr(head, total);
        m_buffer.erase(0, head + total);
        return packet;
      }
    }
    // Tested after the buffer, so a packet already buffered is returned even with a limit of 0.
    if (Clock::now() >= deadline) return {};
    if (!read_more(Millis(remaining_ms(deadline))) && m_end != End::Open) return {};
  }
}

std::string WireConnection::next_packet(const std::string& command, Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string p = next_packet(Millis(remaining_ms(deadline)));
    if (p.empty()) return p;
    const std::vector<std::string> s = split(p);
    if (s.size() > 2 && s[2] == command) return p;
  }
}

bool WireConnection::read_at_least(std::size_t n, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (m_buffer.size() < n) {
    if (Clock::now() >= deadline) return false;
    if (!read_more(Millis(remaining_ms(deadline))) && m_end != End::Open) return false;
  }
  return true;
}

void WireConnection::drain(Millis settle) {
  // The wait starts again after each successful read, so this lasts until `settle` passes with
  // nothing new.
  while (read_more(settle)) {
  }
}

bool WireConnection::quiet_for(Millis window) {
  // Looks without reading, and ignores bytes already in m_buffer. POLLRDHUP asks for the peer's
  // FIN; errors are reported unasked. The socket must be open, since poll() skips a negative
  // descriptor.
  pollfd p{m_fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(window.count())) == 0;
}

std::string WireConnection::take() {
  std::string out;
  out.swap(m_buffer);
  return out;
}

bool WireConnection::write(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the test
    // process instead of returning an error.
    const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t WireConnection::fill(const std::string& chunk, std::size_t limit) {
  std::size_t total = 0;
  // The limit is tested between sends: 100 with chunks of 64 can write 128. After a partial send
  // the chunk starts over, so the stream need not be whole chunks.
  while (total < limit) {
    const ssize_t n = ::send(m_fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

std::string WireConnection::answer_registration(Millis limit) {
  const std::string v101 = next_packet("V101", limit);
  if (v101.empty()) return v101;
  const std::vector<std::string> s = split(v101);
  const std::string now = dev_msg_curtime_string();
  // Sections 3 and 5 of the V101 go back to the device, the latter behind the server's own time;
  // m_sequence numbers the answers on this connection from 0.
  write(text_packet(vek::str_format(",%d,C100,%s,,%s,V101,%s,0,1", m_sequence++, s[3].c_str(), now.c_str(),
                                    s.size() > 5 ? s[5].c_str() : "")));
  return v101;
}

std::ostream& operator<<(std::ostream& out, WireConnection::End end) {
  switch (end) {
    case WireConnection::End::Open: return out << "open";
    case WireConnection::End::Eof: return out << "FIN";
    case WireConnection::End::Reset: return out << "RST";
    case WireConnection::End::Error: return out << "error";
  }
  return out;
}

// ---- WireServer --------------------------------------------------------------

WireServer::WireServer() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port, and getsockname() reads it back into a. After a
  // failure m_fd stays -1 and accept() returns invalid connections.
  if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 128) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    return;
  }
  m_endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
}

WireServer::~WireServer() {
  if (m_fd >= 0) ::close(m_fd);
}

WireConnection WireServer::accept(Millis limit) {
  if (m_fd < 0) return {};
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? WireConnection(fd) : WireConnection();
}

}  // namespace simtest
}  // namespace vek
