// Status and position reports: the registration answer, the position
// fragment with its status-word decode, the position report (event 22), the
// status answer (event 39), the signal level and the input/output values.

#include "session/CDevice.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <boost/shared_ptr.hpp>

#include "devlink/vek_netdevice.h"
#include "session/report_text.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

namespace {

using report::escape;
using report::number;

// Field 8 of the "|"-separated altitude section; 0 with fewer than 9 fields.
int altitude_of(std::string_view text) {
  std::size_t begin = 0;
  for (int field = 0; field < 8; ++field) {
    // Each pass moves begin just past one more bar, so eight bars must be found:
    // "a|b|c|d|e|f|g|h|120" ends with begin at "120".
    const std::size_t bar = text.find('|', begin);
    if (bar == std::string_view::npos) return 0;
    begin = bar + 1;
  }
  // With no ninth bar, find returns npos and the huge count is clipped by substr, so a last field
  // reads to the end of the text.
  return report::read_int(text.substr(begin, text.find('|', begin) - begin));
}

// Status byte 7 to the status flags: bit 0 gives 1, bits 0 and 1 give 3,
// bits 2 to 6 are kept; bit 1 alone and bit 7 are dropped.
uint8_t status_flags(unsigned byte7) {
  // Bit 1 of the result is what gps_fragment reports as acc, so acc needs both low bits of byte 7.
  // For example 0x87 gives 3 | 0x04 = 7 (acc 1), while 0x06 gives 0x04 (acc 0).
  unsigned flags = 0;
  if ((byte7 & 0x01) != 0) flags = (byte7 & 0x02) != 0 ? 3 : 1;
  return static_cast<uint8_t>(flags | (byte7 & 0x7C));
}

// Combines two 2-bit fields, bits 2-3 of byte 6 and bits 5-6 of byte 5. A 2 in either one wins,
// both zero give 0, and other mixes give 1: byte5 0x20 with byte6 0x08 is b=1, a=2, so 2; byte5
// 0x60 with byte6 0 is b=3, a=0, so 1.
int disk_state(unsigned byte5, unsigned byte6) {
  const unsigned a = (byte6 >> 2) & 3;
  const unsigned b = (byte5 >> 5) & 3;
  if (a == 0 && b == 0) return 0;
  return (a == 2 || b == 2) ? 2 : 1;
}

int bit_count(unsigned v) {
  int n = 0;
  // v & (v - 1) clears the lowest set bit, so the loop runs once per set bit: 0x0B, 0x0A, 0x08, 0
  // counts 3.
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

// "10 x" a disk size read from the status answer; 64-bit, so a large disk
// is reported as it is instead of wrapping.
long long disk_size(std::string_view text) {
  const long long v = report::read_decimal(text);
  // The limits are tested before multiplying, because signed overflow is undefined and could not
  // be detected afterwards.
  if (v > LLONG_MAX / 10) return LLONG_MAX;
  if (v < LLONG_MIN / 10) return LLONG_MIN;
  return v * 10;
}

const char kSixteenZeros[] = "0000000000000000";

// Room for a position fragment of a device that sends ordinary values.
constexpr std::size_t kFragmentReserve = 640;

// Degrees, minutes and seconds as signed decimal degrees. The sign is the
// degrees' text's (the device sends "-0" for a place less than a degree
// west or south); a part that is no decimal number counts as 0.
double decimal_degrees(std::string_view deg, std::string_view min, std::string_view sec) {
  auto value = [](std::string_view text) {
    const double v = std::fabs(report::decimal_value(text));
    return std::isfinite(v) ? v : 0.0;  // hundreds of digits: no JSON number
  };
  const double magnitude = value(deg) + value(min) / 60.0 + value(sec) / 3600.0;
  if (!std::isfinite(magnitude)) return 0.0;
  return !deg.empty() && deg[0] == '-' ? -magnitude : magnitude;
}

// Turns the status values into one 64-bit word so that m_status is replaced in a single store and
// a reader can't see half of an old report and half of a new one. This copy and the one in unpack
// both stay in bounds only while the struct is exactly 8 bytes, so a new field has to fit that
// size.
uint64_t pack(const CDevice::st_status_values& v) {
  uint64_t word;
  std::memcpy(&word, &v, sizeof word);
  return word;
}

CDevice::st_status_values unpack(uint64_t word) {
  CDevice::st_status_values v;
  std::memcpy(&v, &word, sizeof v);
  return v;
}

}  // namespace

void CDevice::DoSignalReg(vek::net::ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr) return;
  UpdateRecvTime();
  set_signal_conn(record->pConn);
  const char* data = record->pData;
  m_channelCount = (data != nullptr && sections.size() >= 44)
                       ? static_cast<int>(dev_msg_Section2Int(data, sections, 43))
                       : 1;

  const std::string command = section_text(data, sections, 2);
  const int index = GetTranIndex();
  const std::string now = dev_msg_curtime_string();
  const std::string deviceTime = section_text(data, sections, 5);
  const std::string body =
      command == "V101"
          ? vek::str_format(",%d,C100,%s,,%s,%s,%s,0,1", index, m_deviceId.c_str(), now.c_str(),
                            command.c_str(), deviceTime.c_str())
          : vek::str_format(",%d,C100,%s,,%s,%s,%s,0,0,,,0", index, m_deviceId.c_str(),
                            now.c_str(), command.c_str(), deviceTime.c_str());
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::DoSignalReg() - %s: reply too long, not sent", m_deviceId.c_str());
    return;
  }
  send_on(record->pConn, packet.data(), static_cast<int>(packet.size()));
}

std::string CDevice::get_gps_str(vek::net::ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return std::string();
  st_status_values used;
  std::string out;
  out.reserve(kFragmentReserve);
  append_gps_fragment(out, record->pData, sections, used);
  return out;
}

void CDevice::append_gps_fragment(std::string& out, const char* data, const dev_msg_sections& sections,
                                  st_status_values& used) {
  auto at = [&](std::size_t index) { return report::section(data, sections, index); };
  const std::string_view gpsState = at(6);
  const int satellites = gpsState.size() > 4 ? report::read_int(gpsState.substr(3, 2)) : 0;
  const int parkTime = report::read_int(at(22));
  const int altitude = altitude_of(at(23));

  std::string_view state = at(15);
  if (state == "0") state = kSixteenZeros;
  unsigned chanState = 0;
  int diskState = 0;
  int signal = 0;
  if (state.size() >= 16 && at(16).size() >= 16) {
    unsigned b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned>(dev_msg_2Hex2Char(state.data() + 2 * i));
    st_status_values v{};
    v.lost_video = static_cast<uint8_t>(bit_count(b[1]));
    v.in_count = 4;
    v.in_status = static_cast<uint16_t>(b[2] * 256 + b[3]);
    v.out_count = 4;
    v.out_status = static_cast<uint8_t>(b[5] & 0x0F);
    v.flags = status_flags(b[7]);
    m_status.store(pack(v));
    used = v;
    chanState = b[1];
    diskState = disk_state(b[5], b[6]);
    signal = static_cast<int>(b[6] >> 4);
  } else {
    used = unpack(m_status.load());
  }
  const int acc = (used.flags >> 1) & 1;
  const int idle = parkTime > 0 ? 1 : 0;

  // Empty weights and fuel read as 0, as every unquoted place does.
  report::event_text t(out);
  t.lit("\"gpsstatus\":\"").esc(gpsState).lit("\",\"satalite\":").integer(satellites)
      .lit(",\"altitude\":").integer(altitude)
      .lit(",\"lngD\":").num(at(7)).lit(",\"lngM\":").num(at(8)).lit(",\"lngS\":").num(at(9))
      .lit(",\"latD\":").num(at(10)).lit(",\"latM\":").num(at(11)).lit(",\"latS\":").num(at(12))
      .lit(",\"speed\":").num(at(13)).lit(",\"direct\":").num(at(14))
      .lit(",\"idle\":").integer(idle).lit(",\"park_time\":").integer(parkTime)
      .lit(",\"acc\":").integer(acc)
      .lit(",\"status\":\"").hex2(used.flags).lit("\",\"chan_status\":\"").hex2(chanState)
      .lit("\",\"odometer\":").num(at(20)).lit(",\"oil\":").num(at(21))
      .lit(",\"w_amount0\":").num(at(17)).lit(",\"w_amount1\":").num(at(18))
      .lit(",\"w_amount2\":").num(at(19))
      .lit(",\"in_num\":").integer(used.in_count).lit(",\"in_status\":").integer(used.in_status)
      .lit(",\"out_num\":").integer(used.out_count).lit(",\"out_status\":").integer(used.out_status)
      .lit(",\"disk_state\":").integer(diskState).lit(",\"signal\":").integer(signal)
      .lit(",\"lat\":").fixed6(decimal_degrees(at(10), at(11), at(12)))
      .lit(",\"lng\":").fixed6(decimal_degrees(at(7), at(8), at(9)));
}

void CDevice::DoGps(vek::net::ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr || sections.size() < 24) return;
  const char* data = record->pData;
  const int channels = m_channelCount;
  // The fragment first, as it decides the camera count; the head then goes
  // before it.
  std::string fragment;
  fragment.reserve(kFragmentReserve);
  st_status_values used;
  append_gps_fragment(fragment, data, sections, used);
  std::string text;
  text.reserve(fragment.size() + 160);
  report::event_text(text)
      .lit("{\"eventtype\":\"").integer(VEK_EVENT_GPS).lit("\",\"deviceid\":\"").esc(m_deviceId)
      .lit("\",\"time\":\"").esc(report::section(data, sections, 5)).lit("\",\"channel_count\":")
      .integer(channels).lit(", \"camera_count\":").integer(channels - static_cast<int>(used.lost_video))
      .lit(", ").lit(fragment).lit("}");
  m_port.raise_event(m_userData, text.c_str(), VEK_EVENT_GPS);
}

void CDevice::DoDevStatusAnswer(vek::net::ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return;
  const char* data = record->pData;
  auto at = [&](std::size_t index) { return report::section(data, sections, index); };

  const std::string_view disk = at(37);
  const std::size_t bar = disk.find('_');
  const long long diskMax = disk_size(disk.substr(0, bar));
  const long long diskFree = bar == std::string_view::npos ? diskMax : disk_size(disk.substr(bar + 1));
  const bool withFlow = sections.size() >= 51;
  const std::string_view flow3 = withFlow ? at(49) : std::string_view("0");
  const std::string_view flow4 = withFlow ? at(50) : std::string_view("0");
  const std::string signal = Get3GSignal(std::string(at(15)));

  const std::string text = vek::str_format(
      "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",\"device_type\":\"%s\","
      "\"version\":\"%s\","
      "\"channel_count\":%s, \"disk_count\":%s,\"disk_status\":\"%s\",\"disk_max_size\":%lld, "
      "\"disk_free_size\":%lld, \"video_status\":%s,\"record_status\":%s,"
      "\"mobile_status\":%s, \"mobile_type\":%s, \"mobile_signal\":%s, \"mobile_ip\":\"%s\","
      "\"wifi_status\":%s, \"wifi_ap\":\"%s\", \"wifi_signal\":%s, \"wifi_ip\":\"%s\","
      "\"alarm_output_num\":\"%s\", \"alarm_input_num\":\"%s\", \"video_stream_num\":\"%s\", "
      "\"m3Gflow\":\"%s\", \"m4Gflow\":\"%s\"}",
      VEK_EVENT_DEVICE_STATUS, vek::json::escape(m_deviceId).c_str(), escape(at(5)).c_str(),
      escape(at(30)).c_str(), escape(at(32)).c_str(), number(at(33)).c_str(),
      number(at(36)).c_str(), escape(disk).c_str(), diskMax, diskFree, number(at(34)).c_str(),
      number(at(35)).c_str(), number(at(38)).c_str(), number(at(39)).c_str(),
      signal.c_str(), escape(at(41)).c_str(), number(at(42)).c_str(),
      escape(at(43)).c_str(), number(at(44)).c_str(), escape(at(45)).c_str(),
      escape(at(46)).c_str(), escape(at(47)).c_str(), escape(at(48)).c_str(),
      escape(flow3).c_str(), escape(flow4).c_str());
  m_port.raise_event(m_userData, text.c_str(), VEK_EVENT_DEVICE_STATUS);
}

std::string CDevice::Get3GSignal(const std::string& state) const {
  // Ensures a full 16-digit status; an empty section or the short form "0" ends here as signal
  // "0".
  if (state.size() <= 15) return "0";
  const char c = state[12];
  int value;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else {
    VEK_LOG(2, "[devlink]CDevice::Get3GSignal() - dev state: %s, bad_lexical_cast !! -------",
            state.c_str());
    return "0";
  }
  // Drops the lowest bit of the digit and keeps the other three, so the result is 0 to 7: 'b' is
  // 11 and gives 5, 'f' gives 7.
  const std::string signal = vek::str_format("%d", (value >> 1) & 7);
  VEK_LOG(3, "[devlink]CDevice::Get3GSignal() - dev state: %s, 3G signal: %s", state.c_str(),
          signal.c_str());
  return signal;
}

int CDevice::GetIoStatus(unsigned int& inStatus, int& inCount, unsigned int& outStatus,
                         int& outCount) const {
  // One load for all four outputs, so counts and states belong to the same report. They are those
  // of the last full status decoded by gps_fragment; the device is not asked.
  const st_status_values v = unpack(m_status.load());
  inStatus = v.in_status;
  inCount = v.in_count;
  outStatus = v.out_status;
  outCount = v.out_count;
  return 0;
}

}  // namespace device
}  // namespace vek
