#pragma once
// Test support: a small device on loopback. It connects to the library's
// port with a Boost.Asio socket, sends packets built with the codec
// (dev_msg_FillVehiReqHead / dev_msg_FillLength, or a raw body), and cuts
// the server's answers with the codec's reassembler. Blocking calls take a
// time limit, so a missing answer fails a test instead of hanging it.
//
// Thread safety: one test thread per device.

#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "codec/DeviceMsgAnaly.h"
#include "codec/dev_msg.h"
#include "devlink/vek_errors.h"

namespace vek {
namespace testsupport {

using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1 and all addresses.
inline unsigned short free_port() {
  boost::asio::io_context ios;
  boost::asio::ip::tcp::acceptor a(ios, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

// "$$dc" + four length digits + body + "#", for bodies a device sends.
inline std::string frame_body(const std::string& body) {
  char head[9];
  std::snprintf(head, sizeof head, "$$dc%04d", static_cast<int>(body.size()));
  return std::string(head) + body + "#";
}

// Sections of a text unit, as the codec splits them.
inline std::vector<std::string> sections_of(const std::string& unit) {
  dev_msg_sections s;
  dev_msg_ParseSection(unit.data(), 0, static_cast<int>(unit.size()), s);
  std::vector<std::string> out;
  for (const auto& sec : s) out.push_back(dev_msg_Section2String(unit.data(), sec));
  return out;
}

class TestDevice {
 public:
  explicit TestDevice(std::string id) : m_id(std::move(id)), m_socket(m_ios), m_analyser(4096) {}
  ~TestDevice() { close(); }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& id() const { return m_id; }

  bool connect(unsigned short port) {
    boost::system::error_code ec;
    m_socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  }

  // A device packet: head, sequence, "V<command>", id, field 4, time text,
  // then `fields` as sections 6, 7, ...
  std::string packet(int command, const std::vector<std::string>& fields = {},
                     const std::string& field4 = "") const {
    std::string tail;
    for (const std::string& f : fields) tail += "," + f;
    const int head = dev_msg_VehiReqHeadSize(m_id.c_str(), field4.c_str());
    std::vector<char> buf(static_cast<std::size_t>(head) + tail.size() + 2);
    int pos = dev_msg_FillVehiReqHead(buf.data(), m_seq, command, m_id.c_str(), field4.c_str(),
                                      static_cast<int>(buf.size()));
    std::memcpy(buf.data() + pos, tail.data(), tail.size());
    pos += static_cast<int>(tail.size());
    const int size = dev_msg_FillLength(buf.data(), pos);
    return std::string(buf.data(), static_cast<std::size_t>(size));
  }

  // A registration whose section count is exactly `count` (at least 6).
  std::string registration(int command, int count,
                           const std::vector<std::pair<int, std::string>>& set = {}) const {
    std::vector<std::string> fields(count > 6 ? static_cast<std::size_t>(count - 6) : 0);
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = "f" + std::to_string(i + 6);
    for (const auto& s : set)
      if (s.first >= 6 && s.first < count) fields[static_cast<std::size_t>(s.first - 6)] = s.second;
    return packet(command, fields);
  }

  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(m_socket, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  bool send_packet(int command, const std::vector<std::string>& fields = {}) {
    return send(packet(command, fields));
  }
  // A full registration: 50 sections, four channels in section 43.
  bool register_device(int command = 101) {
    return send(registration(command, 50, {{43, "4"}}));
  }

  // Next text unit from the server; false on timeout or close.
  bool read_unit(std::string& unit, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pop(unit)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!read_some(left)) return false;
    }
  }
  // Next unit whose command (section 2) is `command`, skipping others.
  bool wait_command(const std::string& command, std::string& unit,
                    std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_unit(unit, left)) return false;
      const auto s = sections_of(unit);
      if (s.size() > 2 && s[2] == command) return true;
    }
  }
  // True when the server closes the connection within the limit; units
  // arriving meanwhile are kept for read_unit.
  bool wait_closed(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!m_closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      read_some(left);
    }
    return true;
  }
  bool closed() const { return m_closed; }

  void close() {
    boost::system::error_code ec;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
  }

 private:
  bool pop(std::string& unit) {
    char* p = nullptr;
    int length = 0;
    int command = 0;
    dev_msg_sections sections;
    if (m_analyser.pop_msgex(p, length, command, sections) != 0) return false;
    unit.assign(p, static_cast<std::size_t>(length));
    return true;
  }
  bool read_some(std::chrono::milliseconds limit) {
    if (m_closed || !m_socket.is_open()) return false;
    pollfd pfd{m_socket.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = m_socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) {
      m_closed = true;
      return false;
    }
    m_analyser.push_msg(buf, static_cast<int>(n));
    return true;
  }

  std::string m_id;
  int m_seq = 0;
  boost::asio::io_context m_ios;
  boost::asio::ip::tcp::socket m_socket;
  VEK_Device::DeviceMsgAnaly m_analyser;
  bool m_closed = false;
};

}  // namespace testsupport
}  // namespace vek
