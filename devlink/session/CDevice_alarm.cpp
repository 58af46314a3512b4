// Alarm reports: the C100 acknowledgement of every alarm message, and the
// events of each alarm kind: the device alarm table, driver assistance,
// custom alarms (233), file uploads (232) and peripheral data (231) with its
// binary records.

#include "session/CDevice.h"

#include <cstring>

#include <boost/shared_ptr.hpp>

#include "devlink/vek_netdevice.h"
#include "session/alarm_tables.h"
#include "session/report_text.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

namespace {

using report::escape;
using report::number;

// What the events of one alarm message share.
struct alarm_message {
  session_port& port;
  // The references borrow the caller's packet and section table, so an alarm_message must not
  // outlive the DoAlarm call that builds it.
  const vek::net::ARP_tag& record;
  const dev_msg_sections& sections;
  // Handed back unchanged as the first argument of the event callback.
  long long user;
  std::string id;        // escaped
  std::string time;      // section 5, escaped
  // Pasted bare into each event between a comma and the next member or closing brace, so it must
  // hold complete JSON members without a leading or trailing comma.
  std::string fragment;  // the position fragment

  std::string_view at(std::size_t index) const {
    return report::section(record.pData, sections, index);
  }
  // The section `back` places before the last.
  std::string_view last(std::size_t back = 0) const {
    return report::from_last(record.pData, sections, back);
  }
  void raise(const std::string& text, int eventType) const {
    port.raise_event(user, text.c_str(), eventType);
  }
};

// ---- Binary records of peripheral data ---------------------------------------

constexpr std::size_t kObdSize = 24;
// Only the first 32 of these bytes are reported; see case 2 in peripheral_event.
constexpr std::size_t kPeopleCounterSize = 72;
// The last field read is the card text, 32 bytes from offset 20, which ends exactly at 52.
constexpr std::size_t kPassengerCardSize = 52;
constexpr std::size_t kTaxiMeterSize = 38;
constexpr std::size_t kRfidSize = 80;
// Size of the shared buffer. It must be at least as large as each record size above, because
// copy_record limits the copy by the requested size and not by the buffer.
constexpr std::size_t kLargestRecord = 80;

// A record's bytes, little-endian. A record shorter than its size is read
// as if its missing tail were zero bytes.
struct record_bytes {
  // The zero fill is what makes a short record read as zeros and its text fields end early.
  unsigned char b[kLargestRecord] = {};

  unsigned u8(std::size_t at) const { return b[at]; }
  // The low byte comes first: 0x34 followed by 0x12 gives 0x1234.
  unsigned u16(std::size_t at) const { return b[at] | (static_cast<unsigned>(b[at + 1]) << 8); }
  uint32_t u32(std::size_t at) const {
    // Each byte is widened to unsigned 32 bits before the shift. As a plain int, a top byte of
    // 0x80 or more shifted by 24 would run into the sign bit.
    return b[at] | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  }
  // Same bytes, read as signed: four 0xFF bytes give -1.
  int32_t i32(std::size_t at) const { return static_cast<int32_t>(u32(at)); }
  // Text up to its first zero byte; the full width when it has none.
  std::string_view text(std::size_t at, std::size_t width) const {
    // The view points into this object, so the record must stay alive while the text is in use.
    const char* p = reinterpret_cast<const char*>(b + at);
    return std::string_view(p, strnlen(p, width));
  }
};

// Copies the smaller of the two lengths. With 20 bytes available and a size of 24, the last four
// bytes stay zero.
record_bytes copy_record(const char* from, std::size_t available, std::size_t size) {
  record_bytes r;
  const std::size_t n = available < size ? available : size;
  // With nothing to copy, the source pointer is left untouched and may be null.
  if (n > 0) std::memcpy(r.b, from, n);
  return r;
}

// The record that starts at section 33 and may run on over the sections
// after it (binary bytes can hold commas): at most `size` of the bytes
// between the start of section 33 and the packet's closing byte.
record_bytes record_at_33(const alarm_message& m, std::size_t size) {
  // Needs at least 34 sections; peripheral_event checks this before any record is read.
  const int begin = m.sections[33].nBegin;
  int end = m.sections.back().nEnd;  // the closing byte, not part of the record
  // Keeps the range inside the received data even if the section table reaches further. For a
  // length of 100 the end is at most 99, which leaves out the final byte. A length of zero or less
  // gives no bound, and the table's end is used.
  if (m.record.nDataLen > 0 && end > m.record.nDataLen - 1) end = m.record.nDataLen - 1;
  // A negative start or an empty range counts as zero bytes, and the record then reads as all
  // zeros.
  const std::size_t available = (begin >= 0 && end > begin) ? static_cast<std::size_t>(end - begin) : 0;
  // The start is clamped as well, so the pointer never falls before the packet, even when no byte
  // is copied.
  return copy_record(m.record.pData + (begin > 0 ? begin : 0), available, size);
}

// The passenger card is section 33 without its last byte.
record_bytes passenger_record(const alarm_message& m) {
  // Bounded by the section itself, unlike record_at_33, which runs on to the end of the packet.
  const std::string_view s = m.at(33);
  // The empty test must come first: size() is unsigned, and 0 - 1 would wrap to a huge length. A
  // 53-byte section fills the whole 52-byte record.
  return copy_record(s.data(), s.empty() ? 0 : s.size() - 1, kPassengerCardSize);
}

// The parts are formatted without a range check, so an all-zero record gives "0000-00-00
// 00:00:00". Seconds are fixed at 00.
std::string taxi_time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  return vek::str_format("%04u-%02u-%02u %02u:%02u:00", year, month, day, hour, minute);
}

// Section 31 selects the record layout and section 33 starts the record. Types 256 and 2 are
// raised as alarm events, the others as peripheral data events.
void peripheral_event(const alarm_message& m) {
  // Index 33 must exist. The check covers the default case too, although that one reads no further
  // than section 32.
  if (m.sections.size() < 34) return;
  VEK_LOG(3, "CDevice::DoAlarm tran begin---------------\r\n");
  const std::string_view type31 = m.at(31);
  // The views are copied into temporary strings to get a terminating zero; the temporaries live
  // until the log call returns.
  VEK_LOG(3, "CDevice::DoAlarm tran begin2  %s      %s  ---------------\r\n",
          std::string(type31).c_str(), std::string(m.at(32)).c_str());
  const int dataType = report::read_int(type31);
  // The type is kept twice: as an int to choose the case, and as text because the events write
  // trantype without quotes.
  const std::string tranType = number(type31);
  // Borrowed from m's strings, which stay unchanged and outlive every use below.
  const char* id = m.id.c_str();
  const char* time = m.time.c_str();
  const char* fragment = m.fragment.c_str();

  switch (dataType) {
    case 256: {
      const record_bytes r = record_at_33(m, kObdSize);
      // Bytes 5 to 7 are not reported; the 16-bit fields start at offset 8. The alarm type is a
      // JSON number here, while generic_event writes it as a string.
      m.raise(vek::str_format(
                  "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":%d,"
                  "\"obd_speed\":%d,\"obd_coolant_temp\":%d,\"obd_ambient_temp\":%d,"
                  "\"obd_intake_temp\":%d,"
                  "\"obd_air_pressure\":%d,\"obd_rpm\":%d,\"obd_air_flowrate\":%d,"
                  "\"obd_fule_pressure\":%d,"
                  "\"obd_oil_value\":%d,\"obd_total_fuel\":%u,\"obd_total_mileage\":%u, "
                  "\"desc\":\"obd data\",\"alarmtime\":\"%s\",%s}",
                  VEK_EVENT_ALARM, id, 98, r.u8(0), r.u8(1), r.u8(2), r.u8(3), r.u8(4), r.u16(8),
                  r.u16(10), r.u16(12), r.u16(14), r.u32(16), r.u32(20), time, fragment),
              VEK_EVENT_ALARM);
      break;
    }
    case 2: {
      const record_bytes r = record_at_33(m, kPeopleCounterSize);
      // The record holds the four "in" counters first, at 0, 4, 8 and 12, then the four "out"
      // counters from 16. The event interleaves them, so in2 comes from offset 4 and out2 from
      // offset 20.
      m.raise(vek::str_format(
                  "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":%d,\"in1\":%d,"
                  "\"out1\":%d,\"in2\":%d,\"out2\":%d,\"in3\":%d,\"out3\":%d,\"in4\":%d,"
                  "\"out4\":%d,\"desc\":\"people inout\",\"alarmtime\":\"%s\",\"endflag\":\"0\", "
                  "%s }",
                  VEK_EVENT_ALARM, id, 15, r.i32(0), r.i32(16), r.i32(4), r.i32(20), r.i32(8),
                  r.i32(24), r.i32(12), r.i32(28), time, fragment),
              VEK_EVENT_ALARM);
      break;
    }
    case 152: {
      const record_bytes r = passenger_record(m);
      // Only the words at offsets 4 and 16 and the card text are reported. The text from escape()
      // is a temporary that lasts until the whole raise call is done.
      m.raise(vek::str_format("{ \"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",%s,"
                              "\"trantype\":%s,\"checkout\":%u,\"peoplenum\":%u,"
                              "\"cardno\":\"%s\"}",
                              VEK_EVENT_PERIPHERAL_DATA, id, time, fragment, tranType.c_str(),
                              r.u32(4), r.u32(16), escape(r.text(20, 32)).c_str()),
              VEK_EVENT_PERIPHERAL_DATA);
      break;
    }
    case 144: {
      const record_bytes r = record_at_33(m, kTaxiMeterSize);
      // The record holds one date, used for both the start and the end of the ride.
      const unsigned year = r.u16(22), month = r.u8(24), day = r.u8(25);
      const unsigned onHour = r.u8(26), onMinute = r.u8(27);
      const unsigned offHour = r.u8(28), offMinute = r.u8(29);
      // Start and end are compared as minutes of the day. A ride from 22:30 (1350) to 01:10 (70)
      // gets 23:59 as its end; so does one whose two times are equal, because the comparison is
      // strict.
      const std::string onTime = taxi_time(year, month, day, onHour, onMinute);
      // A ride past midnight ends, for the record, at 23:59 of its first day.
      const std::string offTime = onHour * 60 + onMinute < offHour * 60 + offMinute
                                      ? taxi_time(year, month, day, offHour, offMinute)
                                      : taxi_time(year, month, day, 23, 59);
      m.raise(vek::str_format(
                  "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",%s,\"trantype\":%s,"
                  "\"driverid\":\"%s\",\"taxiid\":\"%s\",\"idlemileages\":%u,"
                  "\"ontime\":\"%s\",\"offtime\":\"%s\",\"unitprice\":%d,\"mileages\":%d,"
                  "\"waittime\":%d,\"money\":%d}",
                  VEK_EVENT_PERIPHERAL_DATA, id, time, fragment, tranType.c_str(),
                  escape(r.text(0, 12)).c_str(), escape(r.text(12, 8)).c_str(), r.u16(20),
                  onTime.c_str(), offTime.c_str(), r.u16(30), r.u16(32), r.u16(34), r.u16(36)),
              VEK_EVENT_PERIPHERAL_DATA);
      break;
    }
    case 146: {
      const record_bytes r = record_at_33(m, kRfidSize);
      // The card number is the first 32 bytes; the rest of the record is not used.
      const std::string_view card = r.text(0, 32);
      // An empty card number is reported as a single space, so the rfid member is never an empty
      // string.
      m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",%s,"
                              "\"trantype\":%s,\"rfid\":\"%s\"}",
                              VEK_EVENT_PERIPHERAL_DATA, id, time, fragment, tranType.c_str(),
                              card.empty() ? " " : escape(card).c_str()),
              VEK_EVENT_PERIPHERAL_DATA);
      break;
    }
    default:
      // Other types still raise an event, but their record is not decoded: only section 32 is
      // passed on, as escaped text.
      m.raise(vek::str_format("{ \"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",%s,"
                              "\"trantype\":%s,\"comdata_tranlen\":\"%s\"}",
                              VEK_EVENT_PERIPHERAL_DATA, id, time, fragment, tranType.c_str(),
                              escape(m.at(32)).c_str()),
              VEK_EVENT_PERIPHERAL_DATA);
      break;
  }
  VEK_LOG(3, "CDevice::DoAlarm tran end ---------------");
}

// ---- Alarm events ------------------------------------------------------------

// The generic event; the driver-assistance event has the same text.
void generic_event(const alarm_message& m, int type, const std::string& desc, int endFlag) {
  // desc goes into the JSON as it is, so callers must pass text that needs no escaping. The id and
  // time were escaped when the message was built.
  m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                          "\"desc\":\"%s\",\"alarmtime\":\"%s\", \"endflag\":\"%d\",%s}",
                          VEK_EVENT_ALARM, m.id.c_str(), type, desc.c_str(), m.time.c_str(),
                          endFlag, m.fragment.c_str()),
          VEK_EVENT_ALARM);
}

// Differs from generic_event by one space before "endflag". A JSON parser ignores it, but a
// receiver that compares raw text would not.
void adas_event(const alarm_message& m, int type, const std::string& desc, int endFlag) {
  m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                          "\"desc\":\"%s\",\"alarmtime\":\"%s\",\"endflag\":\"%d\",%s}",
                          VEK_EVENT_ALARM, m.id.c_str(), type, desc.c_str(), m.time.c_str(),
                          endFlag, m.fragment.c_str()),
          VEK_EVENT_ALARM);
}

// The events that name a channel or input: `key` is "chan", "io" or
// "channel"; the value is written unquoted.
void place_event(const alarm_message& m, const char* key, std::string_view place, int type,
                 const std::string& desc, int endFlag) {
  // The place passes through number() because it is written without quotes, where arbitrary text
  // would break the JSON. The key is inserted unescaped and must be a plain literal.
  m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                          "\"%s\":%s,\"desc\":\"%s\",\"alarmtime\":\"%s\",\"endflag\":\"%d\",%s}",
                          VEK_EVENT_ALARM, m.id.c_str(), type, key, number(place).c_str(),
                          desc.c_str(), m.time.c_str(), endFlag, m.fragment.c_str()),
          VEK_EVENT_ALARM);
}

void table_alarm(const alarm_message& m, int alarmNumber) {
  // Type 10 and an empty description stand if the lookup leaves them unset.
  int type = 10;
  std::string desc;
  get_alarm_type(alarmNumber, type, desc);
  // The cases below pair each start number with an end number 50 higher: 204 gives flag 0 and 254
  // gives flag 1 for the same kind of alarm.
  const int endFlag = (alarmNumber >= 251 && alarmNumber <= 275) ? 1 : 0;
  switch (alarmNumber) {
    case 204:
    case 254:  // video lost: the channel event, then the generic one
      // One message produces two events here, so a receiver that counts events sees both.
      place_event(m, "chan", report::cut_at(m.at(31), '#'), type, desc, endFlag);
      generic_event(m, type, desc, endFlag);
      break;
    case 201:
    case 251:
      place_event(m, "io", report::cut_at(m.at(31), '#'), type, desc, endFlag);
      break;
    case 217:
    case 267:
      // The channel is taken from the last section, not from section 31 as in the cases above.
      place_event(m, "channel", report::cut_at(m.last(), '#'), type, desc, endFlag);
      break;
    case 203:
    case 253:
      // Without section 31 there is no mask to read and no event is raised. The device has its
      // acknowledgement by then.
      if (m.sections.size() >= 32) {
        // The mask is reduced to one driver-assistance type, which replaces the type and
        // description looked up above. Only the end flag is kept.
        const int adasType = get_adas_mask_alarm_type(report::read_decimal(m.at(31)));
        adas_event(m, adasType, get_adas_alarm_type_desc(adasType), endFlag);
      }
      break;
    default:
      generic_event(m, type, desc, endFlag);
      break;
  }
}

// Custom alarms whose event is fixed but for its type and description.
struct fixed_custom {
  // Compared with the number read from section 31.
  int subNumber;
  int type;
  const char* desc;
};
// Sub number 366, for example, is raised as type 100 with "inspect timeout". Descriptions are
// written unescaped, so keep quotes and backslashes out of them.
const fixed_custom kFixedCustoms[] = {
    {365, 99, "inspect done"},
    {366, 100, "inspect timeout"},
    {367, 11, "low power"},
};
// Used when no row above matches. Its sub number is never compared, because the search covers only
// kFixedCustoms.
const fixed_custom kOtherCustom = {0, 14, "custom alarm"};

// Both ranges include their ends. Numbers 146 to 157 lie between them and fall through to the
// plain custom alarm.
bool is_adas_sub_number(int sub) { return (sub >= 101 && sub <= 145) || (sub >= 158 && sub <= 249); }

// Section 31 holds the sub number that selects the event. The single numbers tested below lie
// outside the driver-assistance ranges, so the order of the tests does not affect the result.
void custom_alarm(const alarm_message& m) {
  const std::string_view subText = m.at(31);
  VEK_LOG(3, "[devlink] CDevice::DoAlarm() - custom alarm: %s, sub alarm string: %s",
          m.record.pData, std::string(subText).c_str());
  const int sub = report::read_int(subText);
  const char* id = m.id.c_str();
  const char* time = m.time.c_str();
  const char* fragment = m.fragment.c_str();

  if (sub == 47) {
    // If the message ends in six sections A to F, "in" is A, "out" is B and "change" is F. They
    // are written as strings, whereas the binary people counter reports numbers under the same
    // alarm type 15.
    m.raise(vek::str_format(
                "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                "\"in_number\":\"%s\",\"out_number\":\"%s\",\"change_number\":\"%s\","
                "\"desc\":\"people inout\",\"alarmtime\":\"%s\",\"endflag\":\"0\",%s}",
                VEK_EVENT_ALARM, id, 15, escape(m.last(5)).c_str(), escape(m.last(4)).c_str(),
                escape(report::cut_at(m.last(), '\n')).c_str(), time, fragment),
            VEK_EVENT_ALARM);
    return;
  }
  if (sub == 279) {
    // The card is the last section and its flag is the sixth from the end, so sections added at
    // the tail would shift both.
    m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                            "\"card\":\"%s\",\"flag\":\"%s\",\"desc\":\"rfid card\","
                            "\"alarmtime\":\"%s\",\"endflag\":\"0\",%s}",
                            VEK_EVENT_ALARM, id, 16, escape(report::cut_at(m.last(), '#')).c_str(),
                            escape(m.last(5)).c_str(), time, fragment),
            VEK_EVENT_ALARM);
    return;
  }
  if (sub == 501) {
    m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                            "\"drivercard\":\"%s\",\"desc\":\"rfid driver card\","
                            "\"alarmtime\":\"%s\",\"endflag\":\"0\",%s}",
                            VEK_EVENT_ALARM, id, 97, escape(report::cut_at(m.last(), '#')).c_str(),
                            time, fragment),
            VEK_EVENT_ALARM);
    return;
  }
  if (is_adas_sub_number(sub)) {
    // The sub number gives both the type and the end flag; the description follows from the type,
    // not from the sub number.
    const int type = get_adas_alarm_type(sub);
    adas_event(m, type, get_adas_alarm_type_desc(type), get_adas_alarm_endflag(sub));
    return;
  }
  // Starts at the fallback and is replaced on a match. Both tables have static storage, so the
  // pointer stays valid.
  const fixed_custom* which = &kOtherCustom;
  for (const fixed_custom& c : kFixedCustoms)
    if (c.subNumber == sub) which = &c;
  m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                          "\"desc\":\"%s\",\"alarmtime\":\"%s\",\"endflag\":\"0\",%s}",
                          VEK_EVENT_ALARM, id, which->type, which->desc, time, fragment),
          VEK_EVENT_ALARM);
}

struct upload_kind {
  // Wide enough to be compared with the value read from section 39 without narrowing it.
  long long id;  // section 39
  int subType;
};
// Ids 351 and 352 share subtype 26. An id that is not listed keeps the general upload type 19 as
// its subtype.
const upload_kind kUploadKinds[] = {{145, 28}, {360, 27}, {351, 26}, {352, 26}};
constexpr int kFileUploadType = 19;  // eAlarmTypeFileUpload

void file_upload(const alarm_message& m) {
  const std::string_view state = m.at(31);
  int subType = kFileUploadType;
  // The user-defined id is optional: index 39 exists only with 40 or more sections. A shorter
  // message is still handled, with the default subtype.
  if (m.sections.size() >= 40) {
    const long long userId = report::read_decimal(m.at(39));
    for (const upload_kind& k : kUploadKinds)
      if (k.id == userId) subType = k.subType;
    VEK_LOG(3,
            "CDevice::DoAlarm() - received eAlarmTypeFileUpload, alarmtype: %d, subalarmtype: %d, "
            "user defined id: %lld",
            kFileUploadType, subType, userId);
  } else {
    VEK_LOG(3, "CDevice::DoAlarm() - received eAlarmTypeFileUpload, alarmtype: %d, subalarmtype: %d",
            kFileUploadType, subType);
  }
  // Only state 1 raises an event; other states end with the log line above.
  if (report::read_decimal(state) != 1) return;
  m.raise(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"alarmtype\":\"%d\","
                          "\"subalarmtype\":\"%d\",\"picpath\":\"%s\",\"filelen\":\"%s\","
                          "\"filetype\":\"%s\",\"desc\":\"file upload\",\"alarmtime\":\"%s\","
                          "\"endflag\":\"0\",%s}",
                          VEK_EVENT_ALARM, m.id.c_str(), kFileUploadType, subType,
                          escape(m.at(32)).c_str(), escape(m.at(33)).c_str(),
                          escape(state).c_str(), m.time.c_str(), m.fragment.c_str()),
          VEK_EVENT_ALARM);
}

}  // namespace

void CDevice::DoAlarm(vek::net::ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr || sections.size() < 27) return;
  const char* data = record->pData;
  const std::string_view command = report::section(data, sections, 2);
  const std::string_view deviceTime = report::section(data, sections, 5);
  const std::string_view reference = report::section(data, sections, 26);
  // The number as the dispatcher read it: the digits after the letter.
  const int alarmNumber =
      command.empty() ? 0 : dev_msg_String2IntEx(data, sections[2].nBegin + 1, sections[2].nEnd);
  alarm_message m{m_port,
                  *record,
                  sections,
                  m_userData,
                  vek::json::escape(m_deviceId),
                  escape(deviceTime),
                  get_gps_str(record, sections)};

  const std::string body = vek::str_format(
      ",%d,C100,%s,,%s,%.*s,%.*s,0,%.*s", GetTranIndex(), m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), static_cast<int>(command.size()), command.data(),
      static_cast<int>(deviceTime.size()), deviceTime.data(), static_cast<int>(reference.size()),
      reference.data());
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::DoAlarm() - %s: reply too long, not sent", m_deviceId.c_str());
  } else {
    send_on(record->pConn, packet.data(), static_cast<int>(packet.size()));
  }

  if (alarmNumber == 231) {  // peripheral data: reported without a subscription
    peripheral_event(m);
    return;
  }
  if (!m_reportAlarm && !m_port.alarms_of_all()) return;
  if (alarmNumber == 233) {
    custom_alarm(m);
  } else if (alarmNumber == 232) {
    file_upload(m);
  } else {
    table_alarm(m, alarmNumber);
  }
}

}  // namespace device
}  // namespace vek
