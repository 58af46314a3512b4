#pragma once
// vek::sim::BlockingDevice: a device a test drives step by step from its own
// thread, over a plain blocking connection to 127.0.0.1. It builds what it
// sends with DevicePacketBuilder (or sends bytes exactly as given, for
// malformed input) and cuts the server's answers with ServerUnitCutter, as
// the simulated devices do. Every wait takes a time limit, so a missing
// answer fails a test instead of hanging it.
//
// Packets carry sequence 0 unless a test builds its own.
//
// Ownership: the test owns it; the connection closes with it.
//
// Thread safety: not thread-safe; one thread per device.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "DeviceConfig.h"
#include "ServerUnitCutter.h"

namespace vek {
namespace sim {

// Sections of a text unit as the codec splits them; the last keeps the
// packet's closing '#'.
std::vector<std::string> sections_of(const std::string& unit);
// The same as the library reads its fields: the closing '#' is no part of
// the last.
std::vector<std::string> fields_of(const std::string& unit);

class BlockingDevice {
 public:
  static constexpr Millis kDefaultLimit{20000};

  explicit BlockingDevice(std::string id);
  ~BlockingDevice();
  BlockingDevice(const BlockingDevice&) = delete;
  BlockingDevice& operator=(const BlockingDevice&) = delete;

  const std::string& id() const { return m_id; }

  // Connects to 127.0.0.1:port; false when refused.
  bool connect(unsigned short port);
  // To another local address than 127.0.0.1 (the server listens on all).
  bool connect(const boost::asio::ip::address_v4& to, unsigned short port);
  // The connection's own port; 0 when not connected.
  unsigned short local_port() const;

  // A packet of this device: `fields` become sections 6, 7, ...
  std::string packet(int command, const std::vector<std::string>& fields = {}) const;
  // A registration whose section count is exactly `count` (at least 6):
  // section i holds "f<i>" unless `set` gives it a text.
  std::string registration(int command, int count,
                           const std::vector<std::pair<int, std::string>>& set = {}) const;

  // Writes the bytes as they are; false when the connection is gone.
  bool send(const std::string& bytes);
  bool send_packet(int command, const std::vector<std::string>& fields = {});
  // A full registration: 50 sections, four channels in section 43.
  bool register_device(int command = 101);

  // Next unit from the server (a text packet or a media frame); false on
  // time-out or close.
  bool read_unit(std::string& unit, Millis limit = kDefaultLimit);
  // Next text unit whose command (section 2) is `command`, skipping others.
  bool wait_command(const std::string& command, std::string& unit, Millis limit = kDefaultLimit);
  // True when the server closes the connection within the limit; units
  // arriving meanwhile are kept for read_unit.
  bool wait_closed(Millis limit = kDefaultLimit);
  bool closed() const { return m_closed; }

  void close();

 private:
  bool pop(std::string& unit);
  bool read_some(Millis limit);

  std::string m_id;
  boost::asio::io_context m_ios;
  boost::asio::ip::tcp::socket m_socket;
  ServerUnitCutter m_cutter;
  bool m_closed = false;
};

}  // namespace sim
}  // namespace vek
