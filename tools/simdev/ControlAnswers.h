#pragma once
// vek::sim::ControlAnswers: device control, configuration and serial data of
// one simulated device, plugged in as the CommandTable handlers of C1111,
// C150, C723, C722, C517 and C600 (CommandTable::signalling()).
//
// Answers are the general answer V100 with the answered command in section
// 25 and the result (1: done) in section 28, sent ControlConfig::answerDelay
// after the command:
//   C1111 PTZ                counted, not answered
//   C150  control            result 1
//   C723  colour read        28 result, 29-33 the channel's five values
//                            (128, 128, 0, 0, 128 until written)
//   C722  colour write       keeps the five values of the channel; result 1,
//                            or 0 for a value out of its range
//   C517  configuration      the request's block (raw after section 7, its
//                            length in section 7) replaces the block kept for
//                            its type (section 6) unless it is empty; the
//                            answer carries the kept block: 29 its length,
//                            then its bytes raw
//   C600  serial data        echoed as V600: 26 "1", 27 the hex length, 28
//                            the hex text
// With ControlConfig::serialInterval the device also sends serial data of
// its own, a V600 with "SIM<n>" hex-encoded, that often while registered.
//
// Ownership: the Device owns its ControlAnswers (Device::control()); a
// pending delayed answer holds the device.
// Thread safety: everything on the device's loop thread.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;
class CommandTable;

class ControlAnswers {
 public:
  static constexpr std::size_t kMaxConfigBlock = 2048;

  explicit ControlAnswers(Device& device);
  ControlAnswers(const ControlAnswers&) = delete;
  ControlAnswers& operator=(const ControlAnswers&) = delete;

  void on_ptz(const ServerUnit& unit);
  void on_ctrl(const ServerUnit& unit);
  void on_colour_read(const ServerUnit& unit);
  void on_colour_write(const ServerUnit& unit);
  void on_config(const ServerUnit& unit);
  void on_serial(const ServerUnit& unit);
  // After each registration: the serial data of the device's own, if set.
  void on_registered();
  // The signalling connection ended, or the device stops.
  void close_all();

  // The block kept for a configuration type (tests).
  std::string config_block(int type) const;

 private:
  void answer_later(std::string packet);
  void serial_tick();
  // V100 for `command` with `from26` as sections 26 on.
  std::string answer(const std::string& command, const std::vector<std::string>& from26);

  Device& m_device;
  std::map<int, std::array<int, 5>> m_colours;  // by channel
  std::map<int, std::string> m_configs;         // by configuration type
  boost::asio::steady_timer m_serialTimer;
  std::uint64_t m_generation = 0;  // bumped by close_all: older timers do nothing
  std::uint64_t m_serialCount = 0;
};

// Adds the six handlers.
void add_control_handlers(CommandTable& table);

}  // namespace sim
}  // namespace vek
