#pragma once
// vek::simtest::WireServer: a listening socket on 127.0.0.1 whose
// connections a test reads and writes itself, to see exactly what a device
// put on the wire and how the connection ended (FIN, RST or not at all).
// Every wait takes a time limit.
//
// Ownership: the server owns its listening socket, a WireConnection its
// accepted socket; both close with their owner.
// Thread safety: not thread-safe; one test thread.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vek {
namespace simtest {

using Millis = std::chrono::milliseconds;

class WireConnection {
 public:
  // What a read saw last: still open, the peer's FIN, its RST, another error.
  enum class End { Open, Eof, Reset, Error };

  WireConnection() = default;
  explicit WireConnection(int fd);
  ~WireConnection();
  WireConnection(WireConnection&& other) noexcept;
  WireConnection& operator=(WireConnection&& other) noexcept;
  WireConnection(const WireConnection&) = delete;
  WireConnection& operator=(const WireConnection&) = delete;

  bool valid() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  End end() const { return m_end; }

  // Reads what arrives within `limit` (returning at the first bytes) into
  // the buffer; false when nothing came (see end()).
  bool read_more(Millis limit);
  // Reads until the connection ends or `limit` passes; then take() holds
  // everything that arrived.
  void read_to_end(Millis limit);
  // The next whole text packet ("$$dc", four length digits, body, '#'),
  // reading as needed; empty when none completes within `limit`.
  std::string next_packet(Millis limit);
  // The next packet whose section 2 is `command` ("V114"), skipping others.
  std::string next_packet(const std::string& command, Millis limit);
  // Reads until `n` bytes are buffered; false when they do not come.
  bool read_at_least(std::size_t n, Millis limit);
  // Reads for `settle` and keeps what came, so a later quiet_for() starts
  // from an empty kernel queue.
  void drain(Millis settle);
  // True when nothing at all arrives for `window`: no byte, no FIN, no RST.
  bool quiet_for(Millis window);

  // The bytes read and not yet taken.
  const std::string& buffered() const { return m_buffer; }
  std::string take();

  // Blocking write of everything; false on error.
  bool write(const std::string& bytes);
  // Writes without blocking until the kernel takes no more; the bytes taken.
  std::size_t fill(const std::string& chunk, std::size_t limit);
  // Reads the registration (V101) and writes its C100; returns the V101.
  std::string answer_registration(Millis limit);
  void close();

 private:
  int m_fd = -1;
  End m_end = End::Open;
  std::string m_buffer;
  int m_sequence = 0;
};

// "open", "FIN", "RST", "error": for test messages.
std::ostream& operator<<(std::ostream& out, WireConnection::End end);

class WireServer {
 public:
  WireServer();
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return m_endpoint; }
  // The next connection; invalid when none comes within `limit`.
  WireConnection accept(Millis limit);

 private:
  int m_fd = -1;
  boost::asio::ip::tcp::endpoint m_endpoint;
};

// "$$dc" + the body's four-digit length + body + "#".
std::string text_packet(const std::string& body);

}  // namespace simtest
}  // namespace vek
