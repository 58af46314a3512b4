/*
 * Answers control, colour, configuration and serial commands, and sends serial data on a timer.
 * The command table calls a handle<> wrapper, which turns media frames away and passes text units
 * to the member handler; that checks the section count and the numbers it needs, counts the
 * command, and replies through answer() and answer_later(), or directly for serial data. Malformed
 * units are counted and get no reply. Colours and configuration blocks stay in maps that
 * close_all() leaves alone, so they outlive a reconnect.
 */
#include "ControlAnswers.h"

#include <memory>
#include <vector>

#include "CommandTable.h"
#include "Device.h"
#include "DevicePacketBuilder.h"

namespace vek {
namespace sim {

namespace {

// A whole decimal number within int; false for anything else.
bool whole(const std::string& text, int& out) {
  // Ten characters hold at most 9999999999, so v cannot overflow before the range test below.
  if (text.empty() || text.size() > 10) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < -2147483647LL || v > 2147483647LL) return false;
  out = static_cast<int>(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool hex_ok(const std::string& hex) {
  // Two digits make a byte, so "4D3" fails; empty text passes.
  if (hex.size() % 2 != 0) return false;
  for (char c : hex)
    if (hex_digit(c) < 0) return false;
  return true;
}

std::string to_hex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. "SIM1" gives
  // "53494D31".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// The table holds plain function pointers, so each handler method gets its own instance of this
// function, which finds the object through the device.
template <void (ControlAnswers::*Handler)(const ServerUnit&)>
void handle(Device& device, const ServerUnit& unit) {
  if (unit.media) {
    device.note_malformed();
    return;
  }
  (device.control().*Handler)(unit);
}

}  // namespace

ControlAnswers::ControlAnswers(Device& device)
    : m_device(device), m_serialTimer(device.context()) {}

std::string ControlAnswers::answer(const std::string& command,
                                   const std::vector<std::string>& from26) {
  std::vector<std::string> f(20);  // sections 6 to 25
  // Index 19 is section 25, 6 + 19; from26[2] therefore lands in section 28, the result.
  f[19] = command;
  f.insert(f.end(), from26.begin(), from26.end());
  return DevicePacketBuilder::packet(m_device.next_sequence(), m_device.id(), 100, f);
}

void ControlAnswers::answer_later(std::string packet) {
  // The packet already carries its sequence number, drawn when the command came in, so packets
  // sent during the delay overtake it with later draws.
  const Millis delay = m_device.config().control.answerDelay;
  if (delay.count() <= 0) {
    m_device.send(std::move(packet));
    return;
  }
  // The handler holds the timer itself, which would otherwise be destroyed, and its wait
  // cancelled, when this function returns. If the device is not connected by then,
  // Device::enqueue() drops the packet.
  auto timer = std::make_shared<boost::asio::steady_timer>(m_device.context(), delay);
  std::shared_ptr<Device> self = m_device.shared_from_this();
  timer->async_wait([timer, self, packet = std::move(packet)](const boost::system::error_code& ec) {
    if (!ec) self->send(packet);
  });
}

void ControlAnswers::on_ptz(const ServerUnit& unit) {
  if (unit.count() < 10) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  DeviceCounters::bump(m_device.loop_counters().ptz_commands);
}

void ControlAnswers::on_ctrl(const ServerUnit& unit) {
  int code = 0;
  if (unit.count() < 9 || !whole(unit.text(6), code)) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  DeviceCounters::bump(m_device.loop_counters().ctrl_commands);
  answer_later(answer("C150", {"", "", "1"}));
}

void ControlAnswers::on_colour_read(const ServerUnit& unit) {
  int channel = 0;
  if (unit.count() < 7 || !whole(unit.text(6), channel)) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  const auto it = m_colours.find(channel);
  const std::array<int, 5> v = it != m_colours.end() ? it->second : std::array<int, 5>{128, 128, 0, 0, 128};
  DeviceCounters::bump(m_device.loop_counters().colour_reads);
  answer_later(answer("C723", {"", "", "1", std::to_string(v[0]), std::to_string(v[1]),
                               std::to_string(v[2]), std::to_string(v[3]), std::to_string(v[4])}));
}

void ControlAnswers::on_colour_write(const ServerUnit& unit) {
  int channel = 0;
  std::array<int, 5> v{};
  bool ok = unit.count() >= 12 && whole(unit.text(6), channel);
  // Stops at the first section that is no number; v is stored only after the range check as well.
  for (std::size_t i = 0; ok && i < 5; ++i) ok = whole(unit.text(7 + i), v[i]);
  if (!ok) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  // Out of range is not malformed: 300 in section 7 leaves the stored values as they were, still
  // counts as a write and is answered with 0.
  const bool inRange = v[0] >= 0 && v[0] <= 255 && v[1] >= 0 && v[1] <= 255 && v[2] >= -127 &&
                       v[2] <= 127 && v[3] >= -127 && v[3] <= 127 && v[4] >= 0 && v[4] <= 255;
  if (inRange) m_colours[channel] = v;
  DeviceCounters::bump(m_device.loop_counters().colour_writes);
  answer_later(answer("C722", {"", "", inRange ? "1" : "0"}));
}

void ControlAnswers::on_config(const ServerUnit& unit) {
  // ",<seq>,C517,<id>,,<time>,<type>,<length>,<block>#": the block is raw
  // after the ',' that ends section 7 and may hold ',' and '#' itself.
  int type = 0;
  int length = 0;
  // The limit on length also keeps begin + length below from overflowing, and the count is checked
  // before section 8 is indexed.
  if (unit.count() < 9 || !whole(unit.text(6), type) || !whole(unit.text(7), length) ||
      length < 0 || static_cast<std::size_t>(length) > kMaxConfigBlock) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  // With begin 60 and length 10 the unit needs at least 71 bytes: bytes 60 to 69 and the '#'.
  const int begin = (*unit.sections)[8].nBegin;
  // The block ends where the unit's closing '#' is.
  if (begin < 0 || begin + length > unit.length - 1) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  if (length > 0) m_configs[type] = std::string(unit.data + begin, static_cast<std::size_t>(length));
  DeviceCounters::bump(m_device.loop_counters().config_transfers);
  DeviceCounters::bump(m_device.loop_counters().config_bytes, static_cast<std::uint64_t>(length));
  const std::string kept = config_block(type);
  answer_later(answer("C517", {"", "", "1", std::to_string(kept.size()), kept}));
}

std::string ControlAnswers::config_block(int type) const {
  const auto it = m_configs.find(type);
  return it != m_configs.end() ? it->second : std::string();
}

void ControlAnswers::on_serial(const ServerUnit& unit) {
  // ",<seq>,C600,<id>,,<time>,<n>,1,<hex length>,<hex>,"
  int hexLength = 0;
  const std::string hex = unit.text(9);
  if (unit.count() < 10 || !whole(unit.text(8), hexLength) ||
      hexLength != static_cast<int>(hex.size()) || !hex_ok(hex)) {
    DeviceCounters::bump(m_device.loop_counters().control_malformed);
    return;
  }
  DeviceCounters::bump(m_device.loop_counters().serial_received);
  // The echo goes out at once; answerDelay applies only to the V100 answers.
  std::vector<std::string> f(20);  // sections 6 to 25
  f.push_back("1");
  f.push_back(std::to_string(hex.size()));
  f.push_back(hex);
  m_device.send(DevicePacketBuilder::packet(m_device.next_sequence(), m_device.id(), 600, f));
}

void ControlAnswers::on_registered() {
  const Millis every = m_device.config().control.serialInterval;
  if (every.count() <= 0) return;
  // cancel() cannot recall a handler that is already queued, so the generation taken here tells an
  // old tick from a current one.
  const std::uint64_t generation = m_generation;
  m_serialTimer.expires_after(every);
  std::shared_ptr<Device> self = m_device.shared_from_this();
  m_serialTimer.async_wait([this, self, generation](const boost::system::error_code& ec) {
    if (ec || generation != m_generation) return;
    serial_tick();
  });
}

void ControlAnswers::serial_tick() {
  std::vector<std::string> f(20);  // sections 6 to 25
  const std::string hex = to_hex("SIM" + std::to_string(++m_serialCount));
  f.push_back("1");
  f.push_back(std::to_string(hex.size()));
  f.push_back(hex);
  m_device.send(DevicePacketBuilder::packet(m_device.next_sequence(), m_device.id(), 600, f));
  DeviceCounters::bump(m_device.loop_counters().serial_sent);
  // Arms the next tick after this one is sent, so a single chain of ticks runs until close_all().
  on_registered();
}

void ControlAnswers::close_all() {
  ++m_generation;
  m_serialTimer.cancel();
}

void add_control_handlers(CommandTable& table) {
  table.add(1111, &handle<&ControlAnswers::on_ptz>);
  table.add(150, &handle<&ControlAnswers::on_ctrl>);
  table.add(723, &handle<&ControlAnswers::on_colour_read>);
  table.add(722, &handle<&ControlAnswers::on_colour_write>);
  table.add(517, &handle<&ControlAnswers::on_config>);
  table.add(600, &handle<&ControlAnswers::on_serial>);
}

}  // namespace sim
}  // namespace vek
