// What a simulated device puts on the wire: the registration, the heartbeat
// with its position layout and status word, and every alarm kind with the
// sections its receiver reads (binary records included). Devices run against
// a recording counting server on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "AlarmMix.h"
#include "PeripheralRecords.h"
#include "Route.h"
#include "SimTestSupport.h"
#include "codec/dev_msg.h"

namespace vek {
namespace simtest {
namespace {

using sim::AlarmKind;

// Every test here that runs devices inspects recorded packets, so each starts its server with
// these options.
CountingServerOptions recording() {
  CountingServerOptions o;
  o.record = true;
  return o;
}

// The whole text must be used up by strtod: "-3.5" passes, "12a" does not. Empty text is refused
// first, because there the end pointer equals the start and the final comparison would hold.
bool is_number(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Stricter than is_number: no sign, point or space. The check for empty text is needed because
// all_of is true for an empty range.
bool is_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on a copy and takes off one closing '#' at most, so it can be applied to a last section
// whether or not the mark is still there.
std::string strip_hash(std::string s) {
  if (!s.empty() && s.back() == '#') s.pop_back();
  return s;
}

// Keeps empty sections, so positions stay fixed. The text is handed over as a C string and must
// not hold zero bytes; binary records are cut from the raw unit instead.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  dev_msg_split(s.c_str(), sep, out);
  return out;
}

// Every packet is "$$dc" + four length digits + body + '#', the length
// counting the body exactly.
void expect_framed(const Received& r) {
  // Nine bytes are the smallest packet: four of head, four digits and the '#'. The check comes
  // first because the later ones read those places. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  ASSERT_GE(r.unit.size(), 9u);
  EXPECT_EQ(r.unit.compare(0, 4, "$$dc"), 0);
  EXPECT_EQ(dev_msg_GetPackLen(r.unit.data()), static_cast<int>(r.unit.size()) - 9);
  EXPECT_EQ(r.unit.back(), '#');
  // Sections 0 to 5 are common to all packets: head, number, command, id, an empty one and the
  // time. Fields of a particular command start at section 6.
  ASSERT_GE(r.sections.size(), 6u);
  EXPECT_EQ(r.sections[4], "");
  EXPECT_EQ(r.sections[5].size(), 13u) << "time text YYMMDD HHMMSS";
}

// The status word read back the way the server decodes it.
struct DecodedStatus {
  // In the order of the text, so bytes[7] comes from the last two digits of the word.
  int bytes[8];
  // Both low bits must be set: 0x03 gives 1, while 0x01 gives 0.
  int acc() const { return (bytes[7] & 3) == 3 ? 1 : 0; }
  // Joins two fields of two bits, one from byte 6 and one from byte 5. Both zero gives 0, a 2 in
  // either gives 2, and anything else gives 1. With byte 6 at 0x24 and byte 5 at 0, a is 1 and the
  // result is 1.
  int disk_state() const {
    const int a = (bytes[6] >> 2) & 3;
    const int b = (bytes[5] >> 5) & 3;
    if (a == 0 && b == 0) return 0;
    return (a == 2 || b == 2) ? 2 : 1;
  }
  // The upper four bits of the byte whose bits 2 and 3 hold a disk field: 0x24 gives 2.
  int signal() const { return bytes[6] >> 4; }
};

// Byte i is read from digits 2i and 2i + 1, so the word must have 16 of them. expect_position
// checks that length before it calls this.
DecodedStatus decode_status(const std::string& word) {
  DecodedStatus d{};
  for (int i = 0; i < 8; ++i) d.bytes[i] = dev_msg_2Hex2Char(word.c_str() + 2 * i);
  return d;
}

// The position layout of sections 6 to 23, as heartbeats and alarms carry it.
void expect_position(const std::vector<std::string>& s) {
  // The sizes are asserted ahead of the indexing, since reading section 23 or a character of
  // section 6 needs them to exist.
  ASSERT_GE(s.size(), 24u);
  ASSERT_EQ(s[6].size(), 5u);
  EXPECT_TRUE(s[6][0] == 'A' || s[6][0] == 'V');
  EXPECT_TRUE(is_digits(s[6].substr(3, 2))) << "satellites at positions 3-4: " << s[6];
  for (int i = 7; i <= 14; ++i) EXPECT_TRUE(is_number(s[i])) << "section " << i << ": " << s[i];
  // The limits are those of degrees: under 90 for the latitude in section 10 and under 180 for the
  // longitude in section 7.
  EXPECT_LT(std::fabs(std::atof(s[10].c_str())), 90.0);
  EXPECT_LT(std::fabs(std::atof(s[7].c_str())), 180.0);
  ASSERT_EQ(s[15].size(), 16u);
  EXPECT_TRUE(std::all_of(s[15].begin(), s[15].end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
      << s[15];
  EXPECT_GE(s[16].size(), 16u);
  for (int i = 17; i <= 22; ++i) EXPECT_TRUE(is_number(s[i])) << "section " << i << ": " << s[i];
  // Section 23 is itself a list divided by '|'. It may be the last section of a heartbeat, so a
  // closing '#' is taken off before splitting.
  const std::vector<std::string> extra = split(strip_hash(s[23]), '|');
  ASSERT_GE(extra.size(), 9u) << s[23];
  EXPECT_TRUE(is_digits(extra[8])) << "altitude in field 8: " << s[23];
  const DecodedStatus st = decode_status(s[15]);
  // Bit 0 of the last byte is expected in every report, whether the ignition is on or off; acc()
  // needs bit 1 as well.
  EXPECT_EQ(st.bytes[7] & 1, 1);
  EXPECT_EQ(st.disk_state() >= 1, true);
  EXPECT_GE(st.signal(), 2);
}

TEST(DevicePackets, RegistrationCarriesEveryFieldInItsSection) {
  struct Case {
    int command;
    const char* type;
    const char* net;
    const char* audio;
    const char* disk;
    const char* factory;
    int channels;
  };
  // The first row gives each field a different value, so two fields written into each other's
  // sections would be noticed.
  const Case cases[] = {
      {101, "X9", "3", "2", "4", "21", 8},
      {99, "MDVR", "0", "0", "1", "18", 1},  // older firmware: answered ",0,0,,,0"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new server for each row starts with an empty record, so the single registration found
    // below belongs to this row.
    CountingServer server(recording());
    sim::FleetConfig f = quiet_fleet(server.endpoint());
    // Filled by position: the order must match the members of the registration structure.
    f.device.registration = {c.command, c.type, c.net, c.audio, c.disk, c.factory, c.channels};
    sim::Fleet fleet(f);
    fleet.start();
    ASSERT_TRUE(wait_until([&] { return all_registered(fleet); }));
    const std::vector<Received> regs = server.received(c.command);
    ASSERT_EQ(regs.size(), 1u);
    const std::vector<std::string>& s = regs[0].sections;
    expect_framed(regs[0]);
    // The count is exact, and the last section, 44, is present but empty.
    EXPECT_EQ(s.size(), 45u);
    EXPECT_EQ(s[2], "V" + std::to_string(c.command));
    EXPECT_EQ(s[3], "T001");
    EXPECT_EQ(s[26], c.type);
    EXPECT_EQ(s[32], c.net);
    EXPECT_EQ(s[34], c.audio);
    EXPECT_EQ(s[35], c.disk);
    EXPECT_EQ(s[36], c.factory);
    EXPECT_EQ(s[43], std::to_string(c.channels));
    EXPECT_EQ(s[44], "");  // the closing '#' is no part of it
  }
}

// Packets a test sets section by section: the sections stand as given, the
// length counts the body, and a body the four digits cannot count gives
// nothing rather than a packet whose length lies.
TEST(DevicePackets, AnyCommandAndFramedBodiesKeepTheirSectionsAndLength) {
  using sim::DevicePacketBuilder;
  // The arguments are the number for section 1, the id, the command without its letter, and the
  // fields that follow the time. Three fields after six common sections make nine.
  const std::string p = DevicePacketBuilder::packet(7, "ID9", 211, {"a", "", "c"});
  const std::vector<std::string> s = split(p, ',');
  ASSERT_EQ(s.size(), 9u) << p;
  EXPECT_EQ(s[1], "7");
  EXPECT_EQ(s[2], "V211");
  EXPECT_EQ(s[3], "ID9");
  EXPECT_EQ(s[4], "");
  EXPECT_EQ(s[5].size(), 13u);
  EXPECT_EQ(s[6], "a");
  EXPECT_EQ(s[7], "");
  // The raw packet is split here, closing mark included, so the '#' stays on the last field.
  EXPECT_EQ(s[8], "c#");
  EXPECT_EQ(dev_msg_GetPackLen(p.data()), static_cast<int>(p.size()) - 9);
  EXPECT_EQ(split(DevicePacketBuilder::packet(0, "X", 109, {}), ',').size(), 6u);

  // The body ",1,C501,X,,t" has 12 characters, hence 0012. An empty body is still a valid packet,
  // with length 0000.
  EXPECT_EQ(DevicePacketBuilder::frame(",1,C501,X,,t"), "$$dc0012,1,C501,X,,t#");
  EXPECT_EQ(DevicePacketBuilder::frame(""), "$$dc0000#");
  // The two checks below sit on either side of the limit: 9999 characters still fit the four
  // digits, and one more gives an empty string.
  const std::size_t max = DevicePacketBuilder::kMaxBody;
  EXPECT_EQ(DevicePacketBuilder::frame(std::string(max, 'x')).substr(0, 8), "$$dc9999");
  EXPECT_EQ(DevicePacketBuilder::frame(std::string(max + 1, 'x')), "");
  // The field alone would fit, but the sections that packet puts before it push the body over the
  // limit.
  EXPECT_EQ(DevicePacketBuilder::packet(0, "X", 211, {std::string(max, 'x')}), "");
}

TEST(DevicePackets, HeartbeatHasThePositionLayoutAndAPlausibleStatusWord) {
  CountingServer server(recording());
  sim::FleetConfig f = quiet_fleet(server.endpoint());
  f.device.timings.heartbeat = Millis(30);
  // Sets the range that the channel of the video loss is checked against below.
  f.device.registration.channels = 4;
  sim::Fleet fleet(f);
  fleet.start();
  // Three heartbeats are recorded before the alarm is posted, so the first one is sure to show the
  // state without it.
  ASSERT_TRUE(wait_until([&] { return server.received(114).size() >= 3; }));
  // A video loss on a channel shows in status byte 1 of later reports.
  fleet.devices()[0]->post_alarm(AlarmKind::VideoLost);
  ASSERT_TRUE(wait_until([&] { return !server.received(204).empty(); }));
  // Counted after the V204 has arrived. One heartbeat may have been on its way already; waiting
  // for two more makes the last one later than the alarm.
  const std::size_t before = server.received(114).size();
  ASSERT_TRUE(wait_until([&] { return server.received(114).size() >= before + 2; }));
  // Stops the traffic so that the heartbeats read below include no unexpected later ones.
  fleet.stop(Millis(0));

  const std::vector<Received> beats = server.received(114);
  for (const Received& r : beats) {
    expect_framed(r);
    EXPECT_GE(r.sections.size(), 24u);
    expect_position(r.sections);
    EXPECT_EQ(r.sections[2], "V114");
  }
  EXPECT_EQ(decode_status(beats.front().sections[15]).bytes[1], 0);
  const int channel = std::atoi(strip_hash(server.received(204)[0].sections[31]).c_str());
  ASSERT_GE(channel, 1);
  ASSERT_LE(channel, 4);
  // Channels count from 1 and bits from 0: channel 3 gives 1 << 2, or 4. Equality also shows that
  // no other channel is marked.
  EXPECT_EQ(decode_status(beats.back().sections[15]).bytes[1], 1 << (channel - 1));
  // Moving at first: a speed, no park time, ignition on.
  EXPECT_GT(std::atof(beats.front().sections[13].c_str()), 0.0);
  EXPECT_EQ(beats.front().sections[22], "0");
  EXPECT_EQ(decode_status(beats.front().sections[15]).acc(), 1);
}

TEST(DevicePackets, RouteMovesAtItsReportedSpeedAndParksOncePerLap) {
  // A route is a function of time alone once built, so it can be stepped here without a device or
  // a server.
  const sim::Route route(sim::RouteConfig(), 7);
  const double lap = route.lap_seconds();
  ASSERT_GT(lap, 60.0);
  bool parked = false;
  sim::GpsFix prev = route.at(0);
  for (double t = 1; t <= lap; t += 1) {
    const sim::GpsFix fix = route.at(t);
    // Degrees become kilometres: about 110.57 for one of latitude, and 111.32 times the cosine of
    // the latitude for one of longitude. Over one second the straight line is close enough to the
    // distance driven.
    const double dy = (fix.lat - prev.lat) * 110.57;
    const double dx = (fix.lng - prev.lng) * 111.32 * std::cos(fix.lat * 3.14159265 / 180);
    const double km = std::sqrt(dx * dx + dy * dy);
    // A second at no more than the faster of the two reported speeds
    // (corners add a little when a leg changes within the second).
    EXPECT_LE(km, std::max(fix.speedKmh, prev.speedKmh) / 3600.0 * 1.2 + 0.001) << "t=" << t;
    // The odometer may stand still but not run back; the small addition absorbs rounding.
    EXPECT_GE(fix.odometerKm + 1e-9, prev.odometerKm);
    EXPECT_GE(fix.speedKmh, 0.0);
    EXPECT_LE(fix.speedKmh, 95.0);
    // Only a stop of more than 120 seconds counts, so a short halt does not satisfy the test.
    if (fix.parkSeconds > 120) parked = true;
    prev = fix;
  }
  EXPECT_TRUE(parked) << "one long park per lap";
  // One lap later the position must repeat. Half a second in, rather than exactly at the seam,
  // keeps rounding of the lap time from deciding which end is compared.
  const sim::GpsFix again = route.at(lap + 0.5);
  const sim::GpsFix first = route.at(0.5);
  EXPECT_NEAR(again.lat, first.lat, 1e-9);
  EXPECT_NEAR(again.lng, first.lng, 1e-9);
}

// The sections each alarm kind's receiver reads.
struct AlarmCase {
  // One row drives two reports of a kind: the first must carry the start number, the second the
  // end number if there is one.
  AlarmKind kind;
  int start;
  int end;  // 0: the same number both times
  std::size_t sections;
  // Zero means that there is no record, a positive value is its exact size, and -1 a record whose
  // size varies, checked only against the length stated in section 32.
  int recordSize;  // V231: the binary record after section 32
};

const AlarmCase kAlarmCases[] = {
    {AlarmKind::Io, 201, 251, 32, 0},
    {AlarmKind::Urgency, 202, 252, 32, 0},
    {AlarmKind::VideoLost, 204, 254, 32, 0},
    {AlarmKind::VideoBlock, 205, 255, 32, 0},
    {AlarmKind::Temperature, 209, 259, 32, 0},
    {AlarmKind::Storage, 210, 260, 32, 0},
    {AlarmKind::OverSpeed, 211, 261, 32, 0},
    {AlarmKind::Acc, 214, 215, 32, 0},
    {AlarmKind::Motion, 217, 267, 32, 0},
    {AlarmKind::Gps, 218, 268, 32, 0},
    {AlarmKind::DiskHeat, 221, 271, 32, 0},
    {AlarmKind::Panel, 222, 272, 32, 0},
    {AlarmKind::Sim, 225, 275, 32, 0},
    {AlarmKind::System, 219, 269, 32, 0},
    {AlarmKind::Adas, 203, 253, 32, 0},
    {AlarmKind::AdasCustom, 233, 0, 32, 0},
    {AlarmKind::PeopleInOut, 233, 0, 38, 0},
    {AlarmKind::RfidCard, 233, 0, 38, 0},
    {AlarmKind::Inspection, 233, 0, 32, 0},
    {AlarmKind::LowPower, 233, 0, 32, 0},
    {AlarmKind::DriverCard, 233, 0, 33, 0},
    {AlarmKind::Custom, 233, 0, 32, 0},
    {AlarmKind::Upload, 232, 0, 41, 0},
    {AlarmKind::Obd, 231, 0, 34, sim::kObdRecordSize},
    {AlarmKind::PeopleCounter, 231, 0, 34, sim::kPeopleCounterRecordSize},
    {AlarmKind::PassengerCard, 231, 0, 34, sim::kPassengerCardRecordSize},
    {AlarmKind::TaxiMeter, 231, 0, 34, sim::kTaxiMeterRecordSize},
    {AlarmKind::Rfid, 231, 0, 34, sim::kRfidRecordSize},
    {AlarmKind::Serial, 231, 0, 34, -1},
};
// Compares the number of rows with the number of kinds, so adding a kind without extending the
// table stops the build.
static_assert(sizeof kAlarmCases / sizeof kAlarmCases[0] == sim::kAlarmKindCount, "a case per kind");

// Two closed ranges with a gap: 145 and 158 are accepted, 146 to 157 are not.
int adas_type_range(int sub) { return (sub >= 101 && sub <= 145) || (sub >= 158 && sub <= 249); }

// What the V233 / V232 / V231 receivers read, kind by kind.
void expect_kind_fields(const AlarmCase& c, const Received& r, const Received* previous) {
  const std::vector<std::string>& s = r.sections;
  // The layouts differ in length, so several fields are found by counting back from the last
  // section: in a layout of 38 sections, last - 5 is section 32.
  const std::size_t last = s.size() - 1;
  const std::string lastText = strip_hash(s[last]);
  switch (c.kind) {
    case AlarmKind::Motion:
    case AlarmKind::VideoLost:
    case AlarmKind::Io:
      EXPECT_TRUE(is_digits(lastText)) << "channel / input, last: " << s[last];
      break;
    case AlarmKind::Adas: {
      const int mask = std::atoi(lastText.c_str());
      // Clearing the lowest set bit leaves nothing when only one was set: 0x10 & 0x0F is 0, but
      // 0x18 & 0x17 is 0x10. Zero would pass as well, which is why the lower bound follows.
      EXPECT_EQ(mask & (mask - 1), 0) << "one driver-assistance bit";
      EXPECT_GE(mask, 0x8);
      EXPECT_LE(mask, 0x2000);
      break;
    }
    case AlarmKind::AdasCustom: EXPECT_TRUE(adas_type_range(std::atoi(s[31].c_str()))) << s[31]; break;
    case AlarmKind::PeopleInOut:
      EXPECT_EQ(s[31], "47");
      EXPECT_TRUE(is_digits(s[last - 5])) << "in";
      EXPECT_TRUE(is_digits(s[last - 4])) << "out";
      // Looks at the section as received, because the line feed belongs to the value; at least one
      // character must stand before it.
      ASSERT_GE(s[last].size(), 2u);
      EXPECT_EQ(s[last].back(), '\n') << "change ends at a line feed";
      break;
    case AlarmKind::RfidCard:
      EXPECT_EQ(s[31], "279");
      EXPECT_TRUE(s[last - 5] == "0" || s[last - 5] == "1") << "flag five before the card";
      EXPECT_EQ(lastText.size(), 10u);
      break;
    case AlarmKind::Inspection: EXPECT_TRUE(lastText == "365" || lastText == "366"); break;
    case AlarmKind::LowPower: EXPECT_EQ(lastText, "367"); break;
    case AlarmKind::DriverCard:
      EXPECT_EQ(s[31], "501");
      EXPECT_EQ(lastText.size(), 12u);
      break;
    case AlarmKind::Custom: EXPECT_EQ(lastText, "300"); break;
    case AlarmKind::Upload: {
      EXPECT_EQ(s[31], "1");
      EXPECT_EQ(s[32].compare(0, 10, "/sd1/snap/"), 0) << s[32];
      EXPECT_TRUE(is_digits(s[33]));
      // The section must hold one of these ids; which one may differ from report to report.
      const std::set<std::string> ids = {"145", "360", "351", "352", "7"};
      EXPECT_EQ(ids.count(s[39]), 1u) << s[39];
      break;
    }
    default: break;
  }
  // Applies to kinds with separate start and end numbers, and only to the second report. The
  // caller clears previous for each kind, so it is the start of this same alarm.
  if (c.end != 0 && c.end != c.start && previous != nullptr) {
    // An end repeats its start's channel / input / mask.
    EXPECT_EQ(strip_hash(s[31]), strip_hash(previous->sections[31]));
  }
  if (c.recordSize != 0) {
    const std::string type = s[31];
    // Section 33 begins after the packet's 33rd comma and runs to the '#'.
    std::size_t at = std::string::npos;
    // The search starts from npos, and npos + 1 wraps to 0, so the first pass begins at the start
    // of the unit. Sections count from 0, which puts section 33 right behind the 33rd comma.
    for (int commas = 0; commas < 33; ++commas) {
      at = r.unit.find(',', at + 1);
      ASSERT_NE(at, std::string::npos);
    }
    // What follows the comma is size - at - 1 bytes, and one less leaves out the '#'. With a size
    // of 265 and the comma at 200, the record has 63 bytes.
    const std::string record = r.unit.substr(at + 1, r.unit.size() - at - 2);
    EXPECT_EQ(std::to_string(record.size()), s[32]) << "section 32 states the record length";
    if (c.recordSize > 0) {
      EXPECT_EQ(static_cast<int>(record.size()), c.recordSize) << "type " << type;
    }
    // A comma inside the record would shift the sections behind it, and a '#' could pass for the
    // end of the packet. The encoders replace both bytes for this reason.
    EXPECT_EQ(record.find(','), std::string::npos) << "the record stays one section";
    EXPECT_EQ(record.find('#'), std::string::npos);
    EXPECT_EQ(s.size(), 34u);
    // at() throws for a kind that is not listed, so a new kind with a record needs an entry here
    // too.
    const std::map<AlarmKind, std::string> types = {{AlarmKind::Obd, "256"},          {AlarmKind::PeopleCounter, "2"},
                                                    {AlarmKind::PassengerCard, "152"}, {AlarmKind::TaxiMeter, "144"},
                                                    {AlarmKind::Rfid, "146"},          {AlarmKind::Serial, "7"}};
    EXPECT_EQ(type, types.at(c.kind));
    if (c.kind == AlarmKind::TaxiMeter) {
      std::uint16_t year;
      // Copied with memcpy because offset 22 of a byte string need not be aligned for a 16-bit
      // read. The month is the single byte behind the year.
      std::memcpy(&year, record.data() + 22, 2);
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      EXPECT_EQ(year, local.tm_year + 1900);
      EXPECT_GE(record[24], 1);
      EXPECT_LE(record[24], 12);
    }
    if (c.kind == AlarmKind::PeopleCounter && previous != nullptr) {
      std::int32_t in1, before;
      std::memcpy(&in1, record.data(), 4);
      const std::string& p = previous->unit;
      // The record ends just before the '#', so its start is found from the end of the previous
      // unit. This works because the size of this record is fixed.
      std::memcpy(&before, p.data() + p.size() - 1 - sim::kPeopleCounterRecordSize, 4);
      EXPECT_GE(in1, before) << "counts are running totals";
    }
  }
}

TEST(DevicePackets, EveryAlarmKindHasItsLayoutAndIsAcknowledged) {
  CountingServer server(recording());
  sim::FleetConfig f = quiet_fleet(server.endpoint());
  sim::Fleet fleet(f);
  fleet.start();
  ASSERT_TRUE(wait_until([&] { return all_registered(fleet); }));
  const std::shared_ptr<sim::Device>& device = fleet.devices()[0];

  for (const AlarmCase& c : kAlarmCases) {
    SCOPED_TRACE(sim::AlarmMix::name(c.kind));
    // The server's total so far serves as the index of this kind's first report among all the
    // recorded alarms.
    const std::size_t before = server.stats().alarms;
    // Posted twice to get the start and then the end; a kind without an end number reports the
    // same number again.
    device->post_alarm(c.kind);
    device->post_alarm(c.kind);
    ASSERT_TRUE(wait_until([&] { return server.stats().alarms >= before + 2; }));
    std::vector<Received> mine;
    for (const Received& r : server.received())
      if (r.command >= 201 && r.command <= 275) mine.push_back(r);
    // Exactly two more than before: the quiet fleet sends no alarms of its own, so the positions
    // in the list can be relied on.
    ASSERT_EQ(mine.size(), before + 2);
    const Received* previous = nullptr;
    for (std::size_t i = before; i < mine.size(); ++i) {
      const Received& r = mine[i];
      expect_framed(r);
      expect_position(r.sections);
      // The first of the two must carry the start number. The second carries the end number,
      // unless the row has 0 there.
      const int expected = (i == before || c.end == 0) ? c.start : c.end;
      EXPECT_EQ(r.command, expected);
      EXPECT_EQ(r.sections.size(), c.sections);
      EXPECT_TRUE(is_digits(r.sections[26])) << "alarm reference";
      expect_kind_fields(c, r, previous);
      previous = &r;
    }
  }
  const sim::DeviceCounters& k = device->counters();
  // The server can record an alarm before the device has handled the acknowledgement, so the total
  // is waited for before the other counters are compared.
  ASSERT_TRUE(wait_until([&] { return count(k.alarms_acked) == 2u * sim::kAlarmKindCount; }));
  EXPECT_EQ(count(k.alarms_sent), 2u * sim::kAlarmKindCount);
  EXPECT_EQ(count(k.acks_unmatched), 0u);
  // Slot i holds the counts for command 201 + i. Comparing slot by slot shows that each
  // acknowledgement was credited to the command it answered.
  for (int i = 0; i < sim::kAlarmSlots; ++i) EXPECT_EQ(k.alarm_sent[i].load(), k.alarm_acked[i].load()) << "V" << 201 + i;
  // Six kinds share V231, and each was posted twice.
  EXPECT_EQ(k.alarm_acked[231 - 201].load(), 12u);
  // All references differ: each acknowledgement names one alarm.
  std::set<std::string> refs;
  for (const Received& r : server.received())
    if (r.command >= 201) refs.insert(r.sections[26]);
  // A set drops repeats, so reaching two for each kind means that no reference was used twice.
  EXPECT_EQ(refs.size(), 2u * sim::kAlarmKindCount);
}

TEST(DevicePackets, RecordsEncodeAtTheirSizesWithoutSeparatorBytes) {
  // Values whose little-endian bytes hold ',' (0x2C) or '#' (0x23) move on.
  EXPECT_EQ(sim::separator_free(0x2C, 1), 0x2Du);
  // The second argument is the width in bytes, and each byte is looked at by itself: in 0x2C00
  // only the upper one is raised, giving 0x2D00. 1000 is 0x03E8, holds neither separator and stays
  // as it is.
  EXPECT_EQ(sim::separator_free(0x23, 1), 0x24u);
  EXPECT_EQ(sim::separator_free(0x2C00, 2), 0x2D00u);
  EXPECT_EQ(sim::separator_free(1000, 4), 1000u);
  sim::ObdRecord obd{};
  // Both bytes of this value are separators, and so are all four of the next, so a byte left
  // unchecked would show in the encoded record.
  obd.rpm = 0x232C;
  obd.totalMileage = 0x2C2C2C2C;
  const std::string o = sim::encode(obd);
  ASSERT_EQ(o.size(), static_cast<std::size_t>(sim::kObdRecordSize));
  EXPECT_EQ(o.find_first_of(",#"), std::string::npos);
  sim::TaxiMeterRecord taxi{};
  taxi.driver = "D,R#V12345678901";  // too long, and separators in it
  taxi.year = 2024;
  const std::string t = sim::encode(taxi);
  ASSERT_EQ(t.size(), static_cast<std::size_t>(sim::kTaxiMeterRecordSize));
  EXPECT_EQ(t.find_first_of(",#"), std::string::npos);
  // The driver's 16 characters are cut to 12, and the comma and the '#' each become '0', so the
  // other characters keep their places.
  EXPECT_EQ(t.substr(0, 12), "D0R0V1234567");
  EXPECT_EQ(t[12], '\0') << "the taxi id starts after 12 bytes of driver";
  // The size does not depend on the text: a short id such as "P1" still gives a record of full
  // length.
  EXPECT_EQ(sim::encode(sim::PassengerCardRecord{1, 2, "P1"}).size(), static_cast<std::size_t>(sim::kPassengerCardRecordSize));
  EXPECT_EQ(sim::encode(sim::PeopleCounterRecord{}).size(), static_cast<std::size_t>(sim::kPeopleCounterRecordSize));
  EXPECT_EQ(sim::encode(sim::RfidRecord{"R1"}).size(), static_cast<std::size_t>(sim::kRfidRecordSize));
}

}  // namespace
}  // namespace simtest
}  // namespace vek
