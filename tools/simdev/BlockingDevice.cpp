#include "BlockingDevice.h"

#include <poll.h>

#include <boost/asio/write.hpp>

#include "DevicePacketBuilder.h"
#include "codec/dev_msg.h"

namespace vek {
namespace sim {

namespace {

constexpr int kSequence = 0;
constexpr std::size_t kReadChunk = 4096;

// Rounds down to whole milliseconds and goes negative past the end: 0.4 ms left gives 0. Callers
// must test for zero or less before polling, since poll() takes a negative time-out as no limit.
Millis left_until(std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
}

}  // namespace

std::vector<std::string> sections_of(const std::string& unit) {
  dev_msg_sections s;
  dev_msg_ParseSection(unit.data(), 0, static_cast<int>(unit.size()), s);
  std::vector<std::string> out;
  out.reserve(s.size());
  for (const auto& sec : s) out.push_back(dev_msg_Section2String(unit.data(), sec));
  return out;
}

std::vector<std::string> fields_of(const std::string& unit) {
  std::vector<std::string> out = sections_of(unit);
  // A last section of just "#" becomes empty but stays in the list, so the section count is
  // unchanged.
  if (!out.empty() && !out.back().empty() && out.back().back() == '#') out.back().pop_back();
  return out;
}

BlockingDevice::BlockingDevice(std::string id) : m_id(std::move(id)), m_socket(m_ios) {}

BlockingDevice::~BlockingDevice() { close(); }

bool BlockingDevice::connect(unsigned short port) {
  return connect(boost::asio::ip::address_v4::loopback(), port);
}

bool BlockingDevice::connect(const boost::asio::ip::address_v4& to, unsigned short port) {
  boost::system::error_code ec;
  m_socket.connect({to, port}, ec);
  return !ec;
}

unsigned short BlockingDevice::local_port() const {
  boost::system::error_code ec;
  const auto ep = m_socket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string BlockingDevice::packet(int command, const std::vector<std::string>& fields) const {
  return DevicePacketBuilder::packet(kSequence, m_id, command, fields);
}

std::string BlockingDevice::registration(int command, int count,
                                         const std::vector<std::pair<int, std::string>>& set) const {
  // Sections 0 to 5 come from the packet head, so 50 sections need 44 fields, and section 43 is
  // fields[37]. Entries of set outside 6 to count - 1 are ignored.
  std::vector<std::string> fields(count > 6 ? static_cast<std::size_t>(count - 6) : 0);
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = "f" + std::to_string(i + 6);
  for (const auto& s : set)
    if (s.first >= 6 && s.first < count) fields[static_cast<std::size_t>(s.first - 6)] = s.second;
  return packet(command, fields);
}

bool BlockingDevice::send(const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(m_socket, boost::asio::buffer(bytes), ec);
  return !ec;
}

bool BlockingDevice::send_packet(int command, const std::vector<std::string>& fields) {
  return send(packet(command, fields));
}

bool BlockingDevice::register_device(int command) {
  return send(registration(command, 50, {{43, "4"}}));
}

bool BlockingDevice::read_unit(std::string& unit, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Units already received come first, so they are returned even after the connection has
    // closed.
    if (pop(unit)) return true;
    const Millis left = left_until(end);
    if (left.count() <= 0) return false;
    if (!read_some(left)) return false;
  }
}

bool BlockingDevice::wait_command(const std::string& command, std::string& unit, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Millis left = left_until(end);
    if (left.count() <= 0 || !read_unit(unit, left)) return false;
    const auto s = sections_of(unit);
    // A skipped unit is gone for good, and the one deadline covers all of them together.
    if (s.size() > 2 && s[2] == command) return true;
  }
}

bool BlockingDevice::wait_closed(Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!m_closed) {
    const Millis left = left_until(end);
    if (left.count() <= 0) return false;
    read_some(left);
  }
  return true;
}

// The error_code forms keep a socket that never connected from throwing here, which the destructor
// relies on.
void BlockingDevice::close() {
  boost::system::error_code ec;
  m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  m_socket.close(ec);
}

// A stream that cannot be cut yields no further units: the waits then run
// out, which fails the test that expected an answer.
bool BlockingDevice::pop(std::string& unit) {
  ServerUnit u;
  if (m_cutter.next(u) != ServerUnitCutter::Result::Unit) return false;
  unit.assign(u.data, static_cast<std::size_t>(u.length));
  return true;
}

bool BlockingDevice::read_some(Millis limit) {
  if (m_closed || !m_socket.is_open()) return false;
  pollfd pfd{m_socket.native_handle(), POLLIN, 0};
  // A hang-up also wakes poll(), so the read that follows reports it and m_closed is set.
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[kReadChunk];
  boost::system::error_code ec;
  const std::size_t n = m_socket.read_some(boost::asio::buffer(buf), ec);
  if (ec) {
    m_closed = true;
    return false;
  }
  m_cutter.push(buf, n);
  return true;
}

}  // namespace sim
}  // namespace vek
