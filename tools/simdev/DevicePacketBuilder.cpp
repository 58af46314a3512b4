/*
 * Builds a simulated device's text packets as comma-separated sections. Most builders take
 * sections 1 to 5 from head(), append their own in order and pass the string to finish(), which
 * closes it and writes the length; frame() gets its whole body from the caller instead. A
 * section's number depends only on the commas before it, so adding or dropping one shifts
 * everything after it. No state is kept between calls.
 */
#include "DevicePacketBuilder.h"

#include <cmath>
#include <cstdlib>

#include "codec/dev_msg.h"
#include "codec/str_format.h"

namespace vek {
namespace sim {

namespace {

// Each comma opens one empty section, so a value that follows must bring its own comma.
void append_empty(std::string& s, int count) { s.append(static_cast<std::size_t>(count), ','); }

// Degrees as whole degrees (signed), minutes and seconds with two decimals.
std::string dms(double value) {
  const bool negative = value < 0;
  double v = std::fabs(value);
  int deg = static_cast<int>(v);
  double rest = (v - deg) * 60.0;
  int min = static_cast<int>(rest);
  double sec = (rest - min) * 60.0;
  // Rounding to two decimals can make 60.00: carry it.
  if (sec >= 59.995) {
    sec = 0;
    // The carry can reach the degrees: 12.99999999 splits into 12, 59 and about 59.99996, and
    // comes out as 13,0,0.00.
    if (++min == 60) {
      min = 0;
      ++deg;
    }
  }
  // The sign is printed apart from deg because an int has no minus zero: -0.5 becomes
  // "-0,30,0.00".
  return vek::str_format("%s%d,%d,%.2f", negative ? "-" : "", deg, min, sec);
}

}  // namespace

std::string DevicePacketBuilder::head(int seq, int command, const std::string& id) {
  const int size = dev_msg_VehiReqHeadSize(id.c_str(), "");
  std::string s(static_cast<std::size_t>(size), '\0');
  const int n = dev_msg_FillVehiReqHead(&s[0], seq, command, id.c_str(), "", size);
  // The buffer was sized beforehand, so it is cut to the count the fill call returned; zero or
  // less leaves an empty head.
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

std::string DevicePacketBuilder::finish(std::string packet) {
  // Testing the minimum size first keeps the unsigned subtraction from wrapping. A packet that
  // fails either test becomes an empty string.
  if (packet.size() < DEV_MSG_HEAD_SIZE || packet.size() - DEV_MSG_HEAD_SIZE > kMaxBody) return {};
  packet.push_back('#');
  // The size less one leaves the '#' just appended out of the length.
  dev_msg_FillLength(&packet[0], static_cast<int>(packet.size()) - 1);
  return packet;
}

std::string DevicePacketBuilder::position_sections(const PositionReport& p) {
  const GpsFix& f = p.fix;
  const std::string status = p.status.text();
  // The second word only has to be 16 characters for the receiver to decode
  // the first; it carries nothing this simulator models.
  const std::string status2(16, '0');
  // Each dms() result fills three sections, longitude before latitude. Without a valid position
  // section 6 is "V0000", but the coordinates are still written. The modulo keeps the satellite
  // count to two digits, so 112 is sent as 12.
  return vek::str_format("%c00%02d,%s,%s,%.1f,%d,%s,%s,0,0,0,%.1f,0,%d,0|0|0|0|0|0|0|0|%d|0",
                         p.gpsValid ? 'A' : 'V', p.gpsValid ? f.satellites % 100 : 0,
                         dms(f.lng).c_str(), dms(f.lat).c_str(), f.speedKmh, f.direction,
                         status.c_str(), status2.c_str(), f.odometerKm, f.parkSeconds, f.altitude);
}

// The packet holds 44 commas; kRegistrationSections is 45 because the piece before the first comma
// counts too.
std::string DevicePacketBuilder::registration(int seq, const std::string& id, const RegistrationFields& f) {
  std::string s = head(seq, f.command, id);
  append_empty(s, 20);  // sections 6..25
  s += "," + f.type;    // 26
  append_empty(s, 5);   // 27..31
  s += "," + f.netType;  // 32
  s += ",";              // 33
  s += "," + f.audioType + "," + f.diskType + "," + f.factoryType;  // 34, 35, 36
  append_empty(s, 6);                                               // 37..42
  s += "," + std::to_string(f.channels);                            // 43
  s += ",";                                                         // 44
  return finish(std::move(s));
}

std::string DevicePacketBuilder::heartbeat(int seq, const std::string& id, const PositionReport& p) {
  std::string s = head(seq, 114, id);
  s += "," + position_sections(p);
  s += ",";  // 24
  return finish(std::move(s));
}

std::string DevicePacketBuilder::heart_request(int seq, const std::string& id) {
  return finish(head(seq, 109, id));
}

std::string DevicePacketBuilder::answer(int seq, const std::string& id, const std::string& answered) {
  std::string s = head(seq, 100, id);
  append_empty(s, 19);  // 6..24
  s += "," + answered;  // 25
  s += ",";             // 26
  return finish(std::move(s));
}

std::string DevicePacketBuilder::alarm(int seq, const std::string& id, const PositionReport& p, unsigned ref,
                                       const AlarmReport& report) {
  std::string s = head(seq, report.number, id);
  s += "," + position_sections(p);  // 6..23
  append_empty(s, 2);               // 24, 25
  s += "," + std::to_string(ref);   // 26
  append_empty(s, 4);               // 27..30
  for (const std::string& field : report.fields) s += "," + field;  // 31..
  // The binary record has no fixed number: it follows the last field, so with two fields it is
  // section 33.
  if (!report.binary.empty()) s += "," + report.binary;
  return finish(std::move(s));
}

std::string DevicePacketBuilder::link_registration(int seq, const std::string& id, int command,
                                                   const std::string& sessionId,
                                                   const std::string& s30, const std::string& s31,
                                                   const std::string& s32) {
  std::string s = head(seq, command, id);
  append_empty(s, 23);  // 6..28
  s += "," + sessionId + "," + s30 + "," + s31 + "," + s32;  // 29..32
  s += ",";                                                 // 33
  return finish(std::move(s));
}

std::string DevicePacketBuilder::talk_link_registration(int seq, const std::string& id,
                                                        const std::string& sessionId) {
  std::string s = head(seq, 105, id);
  append_empty(s, 23);                  // 6..28
  s += "," + sessionId + ",C550";       // 29, 30
  append_empty(s, 8);                   // 31..38
  return finish(std::move(s));
}

std::string DevicePacketBuilder::talk_signal(int seq, const std::string& id, const PositionReport& p,
                                             const std::string& flag) {
  std::string s = head(seq, 130, id);
  s += "," + position_sections(p);  // 6..23
  // The first comma leaves 24 empty and the second opens 25 for the flag.
  s += ",," + flag + ",";           // 24, 25, 26
  return finish(std::move(s));
}

std::string DevicePacketBuilder::packet(int seq, const std::string& id, int command,
                                        const std::vector<std::string>& sections) {
  std::string s = head(seq, command, id);
  // Nothing is added after the last section, so a command that ends in an empty one needs an empty
  // string there.
  for (const std::string& section : sections) s += "," + section;
  return finish(std::move(s));
}

std::string DevicePacketBuilder::frame(const std::string& body) {
  // The zeros hold the place of the length: body ",1,V109,x" has 9 characters and gives
  // "$$dc0009,1,V109,x#".
  return finish("$$dc0000" + body);
}

}  // namespace sim
}  // namespace vek
