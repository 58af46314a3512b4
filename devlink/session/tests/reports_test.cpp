// The status, position and alarm handlers of a session, run on packets as
// the dispatcher hands them over, with a registered device on loopback
// receiving the replies.

#include <cstdint>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "session/alarm_tables.h"

namespace {

using vek::device::CDevice;
using vek::sim::sections_of;
using vek::testsupport::HostEvent;
using vek::testsupport::parse_event;
using vek::testsupport::Report;
using vek::testsupport::Reports;

// The search resumes behind the inserted text, so a replacement that itself contains `what` is not
// expanded again. `what` must not be empty: it would match at each position and the loop would not
// end.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Compares whole event texts with templates. Run the handler on a packet before calling expected()
// for it: building the fragment stores the packet's status word in the same session, which would
// hide a handler that failed to store it.
class ReportHandlers : public Reports {
 protected:
  // A template's text for a packet: %T is the packet's time, %F its
  // position fragment.
  std::string expected(const std::string& pattern, const std::string& packet) {
    // The time goes in before the fragment, so device text in the fragment is not scanned for %T.
    // Since %F comes from the session's own get_gps_str, a comparison shows where the fragment
    // stands, not that its content is right; the position report test pins the content.
    return replace_all(replace_all(pattern, "%T", sections_of(packet)[5]), "%F",
                       fragment_of(packet));
  }
  std::string alarm_packet(const Report& r) { return r.packet(*device); }
  std::vector<HostEvent> alarm_of(const std::string& packet) {
    return feed(&CDevice::DoAlarm, packet);
  }
  // The fragment's members as an object.
  nlohmann::json fragment_json(const Report& r) {
    return parse_event("{" + fragment_of(r.packet(*device)) + "}");
  }
};

// ---- Position reports and the status word -----------------------------------

TEST_F(ReportHandlers, PositionReportIsEventTwentyTwoInItsExactTemplate) {
  // With 25 sections the position (6 to 23) stays clear of the last section, which carries the
  // closing '#'. One packet serves the handler and the expected text, so both use the same time.
  const std::string packet = Report(114, 25).packet(*device);
  const auto events = feed(&CDevice::DoGps, packet);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, VEK_EVENT_GPS);
  EXPECT_EQ(events[0].text,
            expected("{\"eventtype\":\"22\",\"deviceid\":\"RPT1\",\"time\":\"%T\","
                     "\"channel_count\":4, \"camera_count\":4, %F}",
                     packet));
  // Degrees, minutes and seconds become decimal degrees with six places: 22 + 33/60 + 44.25/3600 =
  // 22.562292 and 113 + 55/60 + 12.5/3600 = 113.920139. The altitude is the ninth field of section
  // 23, and idle is 1 because the parking time of 30 is above zero.
  EXPECT_EQ(fragment_of(packet),
            "\"gpsstatus\":\"A0009\",\"satalite\":9,\"altitude\":88,\"lngD\":113,\"lngM\":55,"
            "\"lngS\":12.5,\"latD\":22,\"latM\":33,\"latS\":44.25,\"speed\":60,\"direct\":90,"
            "\"idle\":1,\"park_time\":30,\"acc\":1,\"status\":\"0x03\",\"chan_status\":\"0x00\","
            "\"odometer\":1234,\"oil\":5,\"w_amount0\":1,\"w_amount1\":2,\"w_amount2\":3,"
            "\"in_num\":4,\"in_status\":0,\"out_num\":4,\"out_status\":0,\"disk_state\":0,"
            "\"signal\":0,\"lat\":22.562292,\"lng\":113.920139");

  EXPECT_TRUE(feed(&CDevice::DoGps, Report(114, 23).packet(*device)).empty());
}

TEST_F(ReportHandlers, DeviceTextInThePositionIsEscapedOrReadAsANumber) {
  Report r(114, 25);
  // Numeric members stand unquoted in the JSON, so device text can't be copied through: "+05" and
  // "-07.50" are not JSON numbers and must come out as 5 and -7.5. Text that is not wholly a plain
  // decimal, such as "1e3" or "12 km", counts as 0. Section 6 stays a string and is escaped.
  r.set(6, "A0\"\\\n").set(7, "+05").set(8, "-07.50").set(13, "1e3").set(17, "")
      .set(21, "").set(20, "12 km");
  const std::string packet = r.packet(*device);
  const auto events = feed(&CDevice::DoGps, packet);
  ASSERT_EQ(events.size(), 1u);
  const auto j = parse_event(events[0].text);
  EXPECT_EQ(j["gpsstatus"], "A0\"\\\n");
  EXPECT_EQ(j["lngD"], 5);
  EXPECT_EQ(j["lngM"], -7.5);
  EXPECT_EQ(j["speed"], 0);      // not a decimal number
  EXPECT_EQ(j["w_amount0"], 0);  // empty
  EXPECT_EQ(j["oil"], 0);
  EXPECT_EQ(j["odometer"], 0);
}

TEST_F(ReportHandlers, DecimalDegreesKeepTheSignOfPlacesNearZero) {
  // The sign has to come from the text of the degrees, because the number -0 compares equal to 0:
  // "-0", 7, 12 is -(7/60 + 12/3600) = -0.12. Minutes and seconds move the value away from zero,
  // so -33, 52, 4.5 gives -33.867917. Unreadable degrees count as 0 and leave the minutes, 30/60 =
  // 0.5.
  struct Case {
    const char* d;
    const char* m;
    const char* s;
    double degrees;
  } cases[] = {
      {"51", "30", "0", 51.5},          {"-0", "7", "12", -0.12},
      {"0", "7", "12", 0.12},           {"-33", "52", "4.5", -33.867917},
      {"-179", "59", "59.99", -179.999997}, {"x", "30", "0", 0.5},
      {"", "", "", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    Report r(114, 25);
    r.set(7, c.d).set(8, c.m).set(9, c.s).set(10, c.d).set(11, c.m).set(12, c.s);
    const auto j = fragment_json(r);
    // The tolerance is half a unit of the sixth decimal, the precision of the fragment's
    // coordinates.
    EXPECT_NEAR(j["lat"].get<double>(), c.degrees, 5e-7);
    EXPECT_NEAR(j["lng"].get<double>(), c.degrees, 5e-7);
  }
}

TEST_F(ReportHandlers, StatusWordDecodesIntoFragmentAndIoStatus) {
  const std::string z16(16, '0');
  // Sections 15 and 16 as sent, then the values expected in the event, then the counts from
  // GetIoStatus. `cameras` is the device's four channels less the bits set in `chan`: 0x05 has
  // two, so two remain.
  struct Case {
    const char* what;
    std::string s15, s16;
    const char* status;
    const char* chan;
    int inStatus, outStatus, disk, signal, acc, cameras;
    int inCount, outCount;  // GetIoStatus
  };
  // In order: a word that is not decoded keeps the values of the one before.
  const Case cases[] = {
      {"\"0\" is sixteen zeros", "0", z16, "0x00", "0x00", 0, 0, 0, 0, 0, 4, 4, 4},
      {"bit 1 without bit 0", "0000000000000002", z16, "0x00", "0x00", 0, 0, 0, 0, 0, 4, 4, 4},
      {"bits 0 and 1", "0000000000000003", z16, "0x03", "0x00", 0, 0, 0, 0, 1, 4, 4, 4},
      {"bit 7 dropped", "0000000000000083", z16, "0x03", "0x00", 0, 0, 0, 0, 1, 4, 4, 4},
      {"inputs 0x80FF", "000080FF00000000", z16, "0x00", "0x00", 33023, 0, 0, 0, 0, 4, 4, 4},
      {"lost video, outputs, disk fault, signal, flags", "00050000004FE47D", z16, "0x7d", "0x05",
       0, 15, 2, 14, 0, 2, 4, 4},
      {"short second word: kept", "00FF000000000003", std::string(15, '0'), "0x7d", "0x00", 0, 15,
       0, 0, 0, 2, 4, 4},
      {"short first word: kept", "000000000000003", z16, "0x7d", "0x00", 0, 15, 0, 0, 0, 2, 4, 4},
      {"bits 2 to 6 without bit 0", "00000000000000FE", z16, "0x7c", "0x00", 0, 0, 0, 0, 0, 4, 4,
       4},
      {"second disk present", "0000000000000401", z16, "0x01", "0x00", 0, 0, 1, 0, 0, 4, 4, 4},
      {"second disk fault beats first present", "0000000000200801", z16, "0x01", "0x00", 0, 0, 2,
       0, 0, 4, 4, 4},
      {"lower case reads as 0", "00ff00ff00ff0003", z16, "0x03", "0x00", 0, 0, 0, 0, 1, 4, 4, 4},
  };
  // All rows run in one session. The two with a short word still raise an event: status 0x7d,
  // outputs 15 and two cameras are left from the row before them, while lost channels, disk and
  // signal are reported as 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report r(114, 25);
    r.set(15, c.s15).set(16, c.s16);
    const auto events = feed(&CDevice::DoGps, r.packet(*device));
    ASSERT_EQ(events.size(), 1u);
    const auto j = parse_event(events[0].text);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["chan_status"], c.chan);
    EXPECT_EQ(j["in_status"], c.inStatus);
    EXPECT_EQ(j["out_status"], c.outStatus);
    EXPECT_EQ(j["disk_state"], c.disk);
    EXPECT_EQ(j["signal"], c.signal);
    EXPECT_EQ(j["acc"], c.acc);
    EXPECT_EQ(j["camera_count"], c.cameras);
    // Start values that no row expects, so an output that GetIoStatus leaves alone shows up as a
    // failure.
    unsigned inStatus = 99, outStatus = 99;
    int inCount = 99, outCount = 99;
    EXPECT_EQ(session->GetIoStatus(inStatus, inCount, outStatus, outCount), 0);
    EXPECT_EQ(inStatus, static_cast<unsigned>(c.inStatus));
    EXPECT_EQ(outStatus, static_cast<unsigned>(c.outStatus));
    EXPECT_EQ(inCount, c.inCount);
    EXPECT_EQ(outCount, c.outCount);
  }
}

TEST_F(ReportHandlers, IoStatusIsZeroBeforeTheFirstStatusWord) {
  // The fixture registers a device for each test, so this session has seen no status word yet.
  // Even the input and output counts are 0 then; they become 4 with a decoded word, as the test
  // before shows.
  unsigned inStatus = 9, outStatus = 9;
  int inCount = 9, outCount = 9;
  EXPECT_EQ(session->GetIoStatus(inStatus, inCount, outStatus, outCount), 0);
  EXPECT_EQ(inStatus + outStatus, 0u);
  EXPECT_EQ(inCount + outCount, 0);
  // A word that is not decoded reports its own parts as 0 and keeps the rest.
  Report r(114, 25);
  r.set(15, "00FF");
  const auto j = fragment_json(r);
  EXPECT_EQ(j["in_num"], 0);
  EXPECT_EQ(j["status"], "0x00");
}

TEST_F(ReportHandlers, SatellitesAltitudeAndIdleComeFromTheirSections) {
  struct Case {
    const char* gps;
    const char* altitude;
    const char* park;
    int satellites, metres, idle, parkTime;
  };
  // The altitude is read more loosely than the decimal sections: "12m" gives 12, where "12 km" as
  // odometer gives 0. The satellite count is strict, so "A00x9" gives 0 and not 9. idle needs a
  // parking time above zero: "-3" is passed on as park_time but leaves idle at 0.
  const Case cases[] = {
      {"A0009", "0|0|0|0|0|0|0|0|88|0", "30", 9, 88, 1, 30},
      {"V0012", "1|2|3|4|5|6|7|8", "0", 12, 0, 0, 0},          // 8 fields: no altitude
      {"A0007", "1|2|3|4|5|6|7|8|-15", "", 7, -15, 0, 0},       // 9 fields: the ninth
      {"A00", "||||||||||", "-3", 0, 0, 0, -3},                 // short state, empty fields
      {"A00x9", "0|0|0|0|0|0|0|0|12m|0", "7", 0, 12, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gps);
    Report r(114, 25);
    r.set(6, c.gps).set(23, c.altitude).set(22, c.park);
    const auto j = fragment_json(r);
    EXPECT_EQ(j["satalite"], c.satellites);
    EXPECT_EQ(j["altitude"], c.metres);
    EXPECT_EQ(j["idle"], c.idle);
    EXPECT_EQ(j["park_time"], c.parkTime);
  }
}

// ---- The status answer -------------------------------------------------------

Report status_answer(int count) {
  // `count` is the final size of the message. set() enlarges the report when an index lies beyond
  // its end, so the resize at the end cuts a shorter answer back to `count` sections.
  Report r(100, count);
  r.set(15, "000000000000a000").set(25, "C588").set(30, "MDVR \"X\"").set(32, "v1.2")
      .set(33, "8").set(34, "1").set(35, "0").set(36, "2").set(37, "500_200").set(38, "1")
      .set(39, "4").set(41, "10.0.0.2").set(42, "1").set(43, "ap\\1").set(44, "3")
      .set(45, "192.168.1.2").set(46, "2").set(47, "4").set(48, "3");
  if (count > 50) r.set(49, "100").set(50, "200");
  r.s.resize(static_cast<std::size_t>(count));
  return r;
}

TEST_F(ReportHandlers, StatusAnswerIsEventThirtyNineInItsExactTemplate) {
  const std::string packet = status_answer(52).packet(*device);
  // Two members are derived. The disk text "500_200" is split at '_' and each part multiplied by
  // ten, and the mobile signal is half of digit 12 of the status word: a is 10, which gives 5.
  // With 52 sections the last flow, section 50, is not the final one and has no closing '#' behind
  // it.
  const auto events = feed(&CDevice::DoDevStatusAnswer, packet);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, VEK_EVENT_DEVICE_STATUS);
  EXPECT_EQ(events[0].text,
            expected("{\"eventtype\":\"39\",\"deviceid\":\"RPT1\",\"time\":\"%T\","
                     "\"device_type\":\"MDVR \\\"X\\\"\",\"version\":\"v1.2\","
                     "\"channel_count\":8, \"disk_count\":2,\"disk_status\":\"500_200\","
                     "\"disk_max_size\":5000, \"disk_free_size\":2000, \"video_status\":1,"
                     "\"record_status\":0,"
                     "\"mobile_status\":1, \"mobile_type\":4, \"mobile_signal\":5, "
                     "\"mobile_ip\":\"10.0.0.2\","
                     "\"wifi_status\":1, \"wifi_ap\":\"ap\\\\1\", \"wifi_signal\":3, "
                     "\"wifi_ip\":\"192.168.1.2\","
                     "\"alarm_output_num\":\"2\", \"alarm_input_num\":\"4\", "
                     "\"video_stream_num\":\"3\", \"m3Gflow\":\"100\", \"m4Gflow\":\"200\"}",
                     packet));
}

TEST_F(ReportHandlers, StatusAnswerDiskSizesFlowsAndMissingSections) {
  struct Case {
    int count;
    const char* disk;
    long long maxSize, freeSize;
    const char* flow3;
  };
  // Sizes are ten times the numbers in the text, so 300000000 becomes 3000000000, which needs more
  // than 32 signed bits. A part that is not a number counts as 0: "abc_12" gives 0 and 120.
  // Section 49 is absent with 49 sections and empty with 50, and both report the flow as "0".
  const Case cases[] = {
      {49, "300", 3000, 3000, "0"},       // no "_": both from the whole text
      {50, "300_", 3000, 0, "0"},         // "_" last: no free size
      {51, "_", 0, 0, "100"},             // 51 sections: the flows are reported
      {52, "abc_12", 0, 120, "100"},
      {52, "300000000_1", 3000000000LL, 10, "100"},  // beyond a 32-bit int
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    Report r = status_answer(c.count);
    r.set(37, c.disk);
    r.s.resize(static_cast<std::size_t>(c.count));
    const auto events = feed(&CDevice::DoDevStatusAnswer, r.packet(*device));
    ASSERT_EQ(events.size(), 1u);
    const auto j = parse_event(events[0].text);
    EXPECT_EQ(j["disk_max_size"], c.maxSize);
    EXPECT_EQ(j["disk_free_size"], c.freeSize);
    EXPECT_EQ(j["m3Gflow"], c.flow3);
  }
  // A short answer reads its missing sections as empty.
  Report shortAnswer(100, 26);
  // Section 25 is the last one here. The mobile signal is 0 for another reason than the rest: it
  // comes from section 15, which is present and has 0 as digit 12.
  shortAnswer.set(25, "C588");
  const auto events = feed(&CDevice::DoDevStatusAnswer, shortAnswer.packet(*device));
  ASSERT_EQ(events.size(), 1u);
  const auto j = parse_event(events[0].text);
  EXPECT_EQ(j["device_type"], "");
  EXPECT_EQ(j["channel_count"], 0);
  EXPECT_EQ(j["disk_status"], "");
  EXPECT_EQ(j["mobile_signal"], 0);
  EXPECT_EQ(j["m4Gflow"], "0");
}

TEST_F(ReportHandlers, SignalLevelReadsDigitTwelveInEitherCase) {
  // The level is the digit halved and rounded down: 3 gives 1, A (10) gives 5 and F (15) gives 7.
  // A character that is not a hexadecimal digit, or a word shorter than sixteen, gives "0". The
  // position report differs: it reads lower case as 0 and reports the whole digit, 14 for E.
  const std::pair<const char*, const char*> cases[] = {
      {"0000000000003000", "1"}, {"000000000000A000", "5"}, {"000000000000a000", "5"},
      {"000000000000F000", "7"}, {"000000000000G000", "0"}, {"000000000000A00", "0"},
      {"", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(session->Get3GSignal(c.first), c.second) << c.first;
}

// ---- Alarms: reply and subscription -----------------------------------------

TEST_F(ReportHandlers, EveryAlarmIsAcknowledgedEventsNeedTheSubscription) {
  // Section 26 is the reference that the acknowledgement carries back; a different number in each
  // alarm tells the replies apart.
  auto r = [](int number, const char* ref) {
    Report a(number, 32);
    a.set(26, ref).set(31, "95");
    return a;
  };
  // Too short: neither a reply nor an event.
  EXPECT_TRUE(alarm(Report(211, 26)).empty());

  const std::string first = alarm_packet(r(211, "4711"));
  EXPECT_TRUE(alarm_of(first).empty());  // not subscribed
  std::string reply;
  ASSERT_TRUE(device->wait_command("C100", reply));
  const auto s = sections_of(reply);
  ASSERT_GE(s.size(), 7u);
  // The reply's own time can't be known beforehand, so s[5] is taken from the reply itself. After
  // it come the alarm's command as V211, the alarm's time, a 0 and the reference. The reference is
  // section 9, the last, which is why later checks expect the closing '#' with it, as in "4712#".
  EXPECT_EQ(reply, vek::sim::DevicePacketBuilder::frame(",1,C100,RPT1,," + s[5] + ",V211," +
                                                sections_of(first)[5] + ",0,4711"));

  // Peripheral data needs no subscription.
  Report serial(231, 35);
  serial.set(26, "4712").set(31, "7").set(32, "3").set(33, "abc");
  EXPECT_EQ(alarm(serial).size(), 1u);
  ASSERT_TRUE(device->wait_command("C100", reply));
  EXPECT_EQ(sections_of(reply)[9], "4712#");

  // Either subscription is enough: first the session's own, then, with that one off again, the
  // registry's with a null device, which covers this session too. The replies are collected
  // afterwards in the order of the alarms.
  session->GetAlarm(true);
  EXPECT_EQ(alarm(r(211, "4713")).size(), 1u);
  session->GetAlarm(false);
  registry()->GetAlarm(nullptr, true);
  EXPECT_EQ(alarm(r(211, "4714")).size(), 1u);
  for (const char* ref : {"4713", "4714"}) {
    ASSERT_TRUE(device->wait_command("C100", reply));
    EXPECT_EQ(sections_of(reply)[9], std::string(ref) + "#");
  }
  // An alarm's status word is the session's new status too.
  Report withStatus = r(211, "4715");
  // The inputs are digits 4 to 7, here 0003. The alarm is run for the word it stores, so its event
  // is ignored.
  withStatus.set(15, "0000000300000000");
  alarm(withStatus);
  unsigned inStatus = 0, outStatus = 0;
  int inCount = 0, outCount = 0;
  session->GetIoStatus(inStatus, inCount, outStatus, outCount);
  EXPECT_EQ(inStatus, 3u);
}

// ---- Alarms from the device alarm table ---------------------------------------

const char kGeneric[] =
    "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"%A\",\"desc\":\"%D\","
    "\"alarmtime\":\"%T\", \"endflag\":\"%E\",%F}";
// Differs from kGeneric by the missing space before "endflag". Texts are compared byte for byte,
// so the two can't be merged.
const char kAdas[] =
    "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"%A\",\"desc\":\"%D\","
    "\"alarmtime\":\"%T\",\"endflag\":\"%E\",%F}";
// %K is the member's name, %V its value.
const char kPlace[] =
    "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"%A\",\"%K\":%V,\"desc\":\"%D\","
    "\"alarmtime\":\"%T\",\"endflag\":\"%E\",%F}";

std::string fill(const char* pattern, int type, const std::string& desc, int endFlag,
                 const std::string& key = "", const std::string& value = "") {
  // %T and %F stay in the result for expected() to fill once the packet exists. Each step also
  // scans the text inserted before it, so a description must not contain %E, %K or %V.
  std::string t = replace_all(pattern, "%A", std::to_string(type));
  t = replace_all(t, "%D", desc);
  t = replace_all(t, "%E", std::to_string(endFlag));
  t = replace_all(t, "%K", key);
  return replace_all(t, "%V", value);
}

TEST_F(ReportHandlers, TableAlarmsUseTheirTemplates) {
  session->GetAlarm(true);
  struct Case {
    int number;
    int count;
    std::vector<std::pair<int, std::string>> set;
    std::vector<std::string> events;  // patterns, filled
  };
  // In these rows the end of an alarm has the number of its start plus 50 (211 and 261, 204 and
  // 254), the same type, and endflag 1. Where a row lists two events, they must be raised in that
  // order.
  const Case cases[] = {
      {211, 32, {{31, "95"}}, {fill(kGeneric, 5, "over speed alert", 0)}},
      {261, 32, {{31, "95"}}, {fill(kGeneric, 5, "over speed alert end", 1)}},
      {209, 32, {{31, "70"}}, {fill(kGeneric, 101, "high temperature ", 0)}},
      {224, 32, {}, {fill(kGeneric, 9, "storage device exception", 0)}},
      {274, 32, {}, {fill(kGeneric, 9, "storage device exception end", 1)}},
      {219, 32, {}, {fill(kGeneric, 10, "system exception", 0)}},
      {269, 32, {}, {fill(kGeneric, 10, "system exception end", 1)}},
      {252, 32, {}, {fill(kGeneric, 20, "input alert end", 1)}},
      // Video lost: the channel event (section 31 up to its '#'), then the
      // generic one.
      {254, 32, {{31, "3"}}, {fill(kPlace, 3, "video lost end", 1, "chan", "3"),
                             fill(kGeneric, 3, "video lost end", 1)}},
      {204, 33, {{31, "2#x"}, {32, "9"}}, {fill(kPlace, 3, "video lost", 0, "chan", "2"),
                                           fill(kGeneric, 3, "video lost", 0)}},
      {201, 33, {{31, "2"}, {32, "x"}}, {fill(kPlace, 1, "input io alert", 0, "io", "2")}},
      {251, 32, {{31, "4"}}, {fill(kPlace, 1, "input io alert end", 1, "io", "4")}},
      // Motion: the channel is the last section.
      {267, 35, {{31, "9"}, {34, "4"}}, {fill(kPlace, 2, "motion detect end", 1, "channel", "4")}},
      // Device text in an unquoted place is read as a number.
      {201, 32, {{31, "1\"}"}}, {fill(kPlace, 1, "input io alert", 0, "io", "0")}},
      {217, 32, {{31, "-02"}}, {fill(kPlace, 2, "motion detect", 0, "channel", "-2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Report r(c.number, c.count);
    for (const auto& s : c.set) r.set(s.first, s.second);
    const std::string packet = alarm_packet(r);
    const auto events = alarm_of(packet);
    // The loop below indexes c.events by the number of events raised, so a wrong count has to stop
    // the test here.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].type, VEK_EVENT_ALARM);
      EXPECT_EQ(events[i].text, expected(c.events[i], packet));
    }
  }
}

TEST_F(ReportHandlers, DriverAssistanceBitMaskChoosesTheType) {
  session->GetAlarm(true);
  struct Case {
    int number;
    const char* mask;
    int type;
    const char* desc;
    int endFlag;
  };
  // The mask is a decimal number. 24 is 0x18, where Braking (0x8) wins over Vehicle Roll (0x10);
  // 12288 is 0x3000 and gives the left turn, although 0x2000 alone gives the right one. 16391 is
  // 0x4007 and falls to type 10 with an empty description, as a mask of 0 does.
  const Case cases[] = {
      {203, "24", 41, "Braking", 0},  // 0x10 and 0x8: 0x8 is tested first
      {203, "0", 10, "", 0},
      {253, "16", 40, "Vehicle Roll", 1},
      {203, "1024", 50, "Rapid Acceleration", 0},
      {203, "2048", 51, "Rapid Deceleration", 0},
      {203, "12288", 43, "Rapid Turn Left", 0},
      {203, "8192", 44, "Rapid Turn Right", 0},
      {203, "16391", 10, "", 0},  // only bits the table does not name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    Report r(c.number, 32);
    r.set(31, c.mask);  // the last section: "24#"
    const std::string packet = alarm_packet(r);
    const auto events = alarm_of(packet);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, expected(fill(kAdas, c.type, c.desc, c.endFlag), packet));
  }
  // This message ends with section 30, so the mask is absent.
  Report tooShort(203, 31);
  EXPECT_TRUE(alarm(tooShort).empty());
}

// ---- Custom alarms ----------------------------------------------------------------

TEST_F(ReportHandlers, CustomAlarmSubNumbers) {
  session->GetAlarm(true);
  struct Case {
    const char* sub;
    int type;
    const char* desc;
    int endFlag;
  };
  // What a number without a name becomes depends on where it lies: 146, 157, 250 and 300 are plain
  // custom alarms of type 14, while 194, 241 and 242 give type 0 without a description. The end
  // flag follows odd and even in opposite senses: 101 starts and 102 ends, but 158 starts and 165
  // ends.
  const Case cases[] = {
      {"158", 39, "Danger Collision Car", 0}, {"165", 39, "Danger Collision Car", 1},
      {"102", 48, "Fatigue One Level", 1},    {"101", 48, "Fatigue One Level", 0},
      {"145", 52, "Face Recognition", 0},     {"146", 14, "custom alarm", 0},
      {"194", 0, "", 0},                      {"241", 0, "", 1},
      {"242", 0, "", 0},                      {"176", 42, "Out Work", 0},
      {"177", 50, "Rapid Acceleration", 1},   {"212", 29, "Driver Abnormal", 0},
      {"365", 99, "inspect done", 0},         {"366", 100, "inspect timeout", 0},
      {"367", 11, "low power", 0},            {"300", 14, "custom alarm", 0},
      {"157", 14, "custom alarm", 0},         {"250", 14, "custom alarm", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    Report r(233, 33);
    r.set(31, c.sub);
    const std::string packet = alarm_packet(r);
    const auto events = alarm_of(packet);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, expected(fill(kAdas, c.type, c.desc, c.endFlag), packet));
  }
}

TEST_F(ReportHandlers, CustomAlarmsWithFieldsFromTheEnd) {
  session->GetAlarm(true);
  struct Case {
    const char* what;
    std::vector<std::string> fields;  // sections 31 on
    std::string pattern;
  };
  // The number in section 31 (47, 279 or 501) chooses the template. Values stay quoted because
  // they are passed on as text. In the last section the text is cut at a line feed, so "2\n" is
  // reported as 2.
  const Case cases[] = {
      {"people in/out", {"47", "3", "1", "", "", "", "2\n"},
       "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"15\",\"in_number\":\"3\","
       "\"out_number\":\"1\",\"change_number\":\"2\",\"desc\":\"people inout\","
       "\"alarmtime\":\"%T\",\"endflag\":\"0\",%F}"},
      {"line feed first: not cut, and no closing '#'", {"47", "3", "1", "", "", "", "\n"},
       "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"15\",\"in_number\":\"3\","
       "\"out_number\":\"1\",\"change_number\":\"\\n\",\"desc\":\"people inout\","
       "\"alarmtime\":\"%T\",\"endflag\":\"0\",%F}"},
      {"rfid card", {"279", "1", "", "", "", "", "E12\"345"},
       "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"16\",\"card\":\"E12\\\"345\","
       "\"flag\":\"1\",\"desc\":\"rfid card\",\"alarmtime\":\"%T\",\"endflag\":\"0\",%F}"},
      {"driver card", {"501", "D0042"},
       "{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"97\","
       "\"drivercard\":\"D0042\",\"desc\":\"rfid driver card\",\"alarmtime\":\"%T\","
       "\"endflag\":\"0\",%F}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report r(233, 31);
    // The report begins with sections 0 to 30 and set() adds one for each field, so seven fields
    // make 38 sections. The last field is thereby the last section and arrives with the closing
    // '#', which must not show up in the event.
    for (std::size_t i = 0; i < c.fields.size(); ++i) r.set(31 + static_cast<int>(i), c.fields[i]);
    const std::string packet = alarm_packet(r);
    const auto events = alarm_of(packet);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, expected(c.pattern, packet));
  }
}

TEST_F(ReportHandlers, FileUploadSubTypes) {
  session->GetAlarm(true);
  struct Case {
    int count;
    const char* id;     // section 39 when the message has it
    const char* state;  // section 31
    int subType;        // -1: no event
  };
  // State "1" gives an event, 0 and 2 give none. The number in section 39 picks the sub-type; one
  // without a sub-type of its own (7), or a message that ends before section 39, gives 19.
  const Case cases[] = {
      {41, "351", "1", 26}, {41, "352", "1", 26}, {41, "145", "1", 28}, {41, "360", "1", 27},
      {41, "7", "1", 19},   {40, "351", "1", 26},  // section 39 last: "351#"
      {39, "", "1", 19},    {41, "351", "0", -1},  {41, "351", "2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + c.id + " " + c.state);
    Report r(232, c.count);
    r.set(31, c.state).set(32, "/sd1/a \"b\".jpg").set(33, "20480");
    if (c.count > 39) r.set(39, c.id);
    r.s.resize(static_cast<std::size_t>(c.count));
    const std::string packet = alarm_packet(r);
    const auto events = alarm_of(packet);
    if (c.subType < 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text,
              expected("{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":\"19\","
                       "\"subalarmtype\":\"" + std::to_string(c.subType) + "\","
                       "\"picpath\":\"/sd1/a \\\"b\\\".jpg\",\"filelen\":\"20480\","
                       "\"filetype\":\"1\",\"desc\":\"file upload\",\"alarmtime\":\"%T\","
                       "\"endflag\":\"0\",%F}",
                       packet));
  }
}

// ---- Peripheral data and its binary records ------------------------------------

std::string le(uint64_t v, int bytes) {
  std::string s;
  // Lowest byte first: le(0x012C, 2) gives 2C 01. `bytes` may be at most 8, since a shift by 64 or
  // more is undefined for a 64-bit value.
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// Longer text is cut to `width` and shorter text filled with zero bytes; text of exactly `width`
// characters therefore has no zero behind it.
std::string padded(const std::string& text, std::size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, '\0');
  return s;
}

class Peripheral : public ReportHandlers {
 protected:
  // A 231 message of type `type` whose section 33 (the last) is `record`.
  std::string packet_of(const char* type, const std::string& record) {
    Report r(231, 33);
    r.set(31, type).set(32, std::to_string(record.size()));
    // The packet is an eight-byte head, the body and one closing byte, so substr(8, size - 9)
    // yields the body alone. The record is appended behind a comma as section 33, and frame()
    // builds the packet anew around the longer body.
    std::string p = r.packet(*device);
    // Appended after the head's length was written: redo the frame.
    const std::string body = p.substr(8, p.size() - 9) + "," + record;
    return vek::sim::DevicePacketBuilder::frame(body);
  }
  nlohmann::json one(const char* type, const std::string& record, int eventType) {
    const std::string p = packet_of(type, record);
    const auto events = alarm_of(p);
    // ASSERT can't be used in a function that returns a value, hence EXPECT with an early return.
    // After a failure the caller gets a null object, and last_packet and last_text still belong to
    // the call before.
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1u) return nlohmann::json();
    EXPECT_EQ(events[0].type, eventType);
    last_packet = p;
    last_text = events[0].text;
    return parse_event(events[0].text);
  }
  std::string last_packet, last_text;
};

TEST_F(Peripheral, ObdRecordInItsExactTemplate) {
  // Five single bytes and three zero bytes are followed by two-byte values from offset 8 and
  // four-byte values from 16. Because the rpm is stored as 2C 01 and 2C is a comma, the record
  // can't be read from its section alone. The four-byte values are unsigned: 0xFFFFFFF0 is
  // 4294967280.
  std::string rec = le(61, 1) + le(90, 1) + le(21, 1) + le(30, 1) + le(101, 1) + std::string(3, '\0') +
                    le(0x012C, 2)  // rpm 300: its low byte is a comma
                    + le(40, 2) + le(350, 2) + le(77, 2) + le(0xFFFFFFF0u, 4) + le(123456, 4);
  ASSERT_EQ(rec.size(), 24u);
  one("256", rec, VEK_EVENT_ALARM);
  EXPECT_EQ(last_text,
            expected("{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":98,"
                     "\"obd_speed\":61,\"obd_coolant_temp\":90,\"obd_ambient_temp\":21,"
                     "\"obd_intake_temp\":30,\"obd_air_pressure\":101,\"obd_rpm\":300,"
                     "\"obd_air_flowrate\":40,\"obd_fule_pressure\":350,\"obd_oil_value\":77,"
                     "\"obd_total_fuel\":4294967280,\"obd_total_mileage\":123456, "
                     "\"desc\":\"obd data\",\"alarmtime\":\"%T\",%F}",
                     last_packet));
  // A short record reads as if zero-padded.
  const auto j = one("256", rec.substr(0, 9), VEK_EVENT_ALARM);
  EXPECT_EQ(j["obd_air_pressure"], 101);
  // Nine bytes include just the low byte of the rpm, so 0x012C reads as 0x2C.
  EXPECT_EQ(j["obd_rpm"], 0x2C);
  EXPECT_EQ(j["obd_total_mileage"], 0);
  const auto none = one("256", "", VEK_EVENT_ALARM);
  EXPECT_EQ(none["obd_speed"], 0);
}

TEST_F(Peripheral, PeopleCounterRecordInItsExactTemplate) {
  std::string rec;
  // Four counts in, then four out, each a signed 32-bit value. The event pairs them, so in1 is the
  // first value (1) and out1 the fifth (-5, stored as FB FF FF FF).
  for (int v : {1, 2, 3, 4, -5, 6, 7, 8}) rec += le(static_cast<uint32_t>(v), 4);
  rec += std::string(40, '\0');
  one("2", rec, VEK_EVENT_ALARM);
  EXPECT_EQ(last_text,
            expected("{\"eventtype\":\"19\",\"deviceid\":\"RPT1\",\"alarmtype\":15,\"in1\":1,"
                     "\"out1\":-5,\"in2\":2,\"out2\":6,\"in3\":3,\"out3\":7,\"in4\":4,\"out4\":8,"
                     "\"desc\":\"people inout\",\"alarmtime\":\"%T\",\"endflag\":\"0\", %F }",
                     last_packet));
}

TEST_F(Peripheral, PassengerCardIsBoundedToItsRecordAndItsTextEscaped) {
  const std::string card(31, '7');
  // The card text starts at offset 20 (4 + 4 + 8 + 4) and fills its 32 bytes without a zero, so
  // the handler has to stop at the width: bytes appended behind the record must not reach cardno.
  // The value at offset 4 is unsigned, 4294967295.
  const std::string rec =
      le(0, 4) + le(0xFFFFFFFFu, 4) + le(0, 8) + le(3, 4) + card + "\"";  // 32 bytes, no zero
  ASSERT_EQ(rec.size(), 52u);
  one("152", rec + "trailing bytes past the record", VEK_EVENT_PERIPHERAL_DATA);
  EXPECT_EQ(last_text,
            expected("{ \"eventtype\":\"43\",\"deviceid\":\"RPT1\",\"time\":\"%T\",%F,"
                     "\"trantype\":152,\"checkout\":4294967295,\"peoplenum\":3,"
                     "\"cardno\":\"" + card + "\\\"\"}",
                     last_packet));
  // Up to the first zero byte; a short record is zero-padded.
  const auto j = one("152", rec.substr(0, 20) + std::string("P12\0zz", 6), VEK_EVENT_PERIPHERAL_DATA);
  EXPECT_EQ(j["cardno"], "P12");
  // Sixteen bytes end just before peoplenum, which is at offset 16.
  EXPECT_EQ(one("152", rec.substr(0, 16), VEK_EVENT_PERIPHERAL_DATA)["peoplenum"], 0);
}

TEST_F(Peripheral, TaxiMeterTimesAndTexts) {
  struct Case {
    int onH, onM, offH, offM;
    const char* on;
    const char* off;
  };
  // The record has one date for two times of day. When the off time is not later than the on time,
  // the event gives 23:59:00 of that date instead, both for 23:30 to 00:10 and for two equal
  // times.
  const Case cases[] = {
      {23, 30, 0, 10, "2024-05-06 23:30:00", "2024-05-06 23:59:00"},  // past midnight
      {8, 0, 8, 30, "2024-05-06 08:00:00", "2024-05-06 08:30:00"},
      {10, 0, 10, 0, "2024-05-06 10:00:00", "2024-05-06 23:59:00"},   // not before: 23:59
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    // The driver id fills its 12 bytes and has no zero behind it, so it has to be cut by width or
    // the taxi id would run into it. "TX1" ends at the first zero of its 8 bytes.
    const std::string rec = padded("DRV123456789", 12) + padded("TX1", 8) + le(12, 2) +
                            le(2024, 2) + le(5, 1) + le(6, 1) + le(c.onH, 1) + le(c.onM, 1) +
                            le(c.offH, 1) + le(c.offM, 1) + le(250, 2) + le(88, 2) + le(600, 2) +
                            le(3150, 2);
    ASSERT_EQ(rec.size(), 38u);
    one("144", rec, VEK_EVENT_PERIPHERAL_DATA);
    EXPECT_EQ(last_text,
              expected(std::string("{\"eventtype\":\"43\",\"deviceid\":\"RPT1\",\"time\":\"%T\",%F,"
                                   "\"trantype\":144,\"driverid\":\"DRV123456789\",\"taxiid\":\"TX1\","
                                   "\"idlemileages\":12,\"ontime\":\"") +
                           c.on + "\",\"offtime\":\"" + c.off +
                           "\",\"unitprice\":250,\"mileages\":88,\"waittime\":600,\"money\":3150}",
                       last_packet));
  }
}

TEST_F(Peripheral, RfidRawDataAndShortMessages) {
  one("146", padded("R0042", 80), VEK_EVENT_PERIPHERAL_DATA);
  EXPECT_EQ(last_text, expected("{\"eventtype\":\"43\",\"deviceid\":\"RPT1\",\"time\":\"%T\",%F,"
                                "\"trantype\":146,\"rfid\":\"R0042\"}",
                                last_packet));
  // A field of zeros is reported as one space, not as an empty text.
  EXPECT_EQ(one("146", std::string(80, '\0'), VEK_EVENT_PERIPHERAL_DATA)["rfid"], " ");
  // The text is limited to 32 bytes: two control characters and 30 of the 40 letters. JSON
  // requires both control characters to be escaped, and the parser turns them back.
  EXPECT_EQ(one("146", "\x01\x1f" + std::string(40, 'c'), VEK_EVENT_PERIPHERAL_DATA)["rfid"],
            "\x01\x1f" + std::string(30, 'c'));

  // Type 7 is reported with the length of its data and not the data itself: 9 for "raw,bytes", the
  // comma included.
  one("7", "raw,bytes", VEK_EVENT_PERIPHERAL_DATA);
  EXPECT_EQ(last_text, expected("{ \"eventtype\":\"43\",\"deviceid\":\"RPT1\",\"time\":\"%T\",%F,"
                                "\"trantype\":7,\"comdata_tranlen\":\"9\"}",
                                last_packet));
  // The message ends with section 32, so there is no record and no event. An empty record in
  // section 33 is different: for type 256 it gives an event with zeros.
  Report tooShort(231, 33);
  tooShort.set(31, "256");
  EXPECT_TRUE(alarm(tooShort).empty());
}

// ---- The tables --------------------------------------------------------------------

TEST(AlarmTables, NumbersAndSubNumbers) {
  int type = 0;
  std::string desc;
  vek::device::get_alarm_type(221, type, desc);
  EXPECT_EQ(type, 12);
  EXPECT_EQ(desc, "temperature of hard disk too high");
  vek::device::get_alarm_type(271, type, desc);
  EXPECT_EQ(desc, "temperature of hard disk too high end");  // longer than 32 characters
  // A number the table does not hold falls back to the type and text of a system exception.
  vek::device::get_alarm_type(100, type, desc);
  EXPECT_EQ(type, 10);
  EXPECT_EQ(desc, "system exception");
  // Every first-range pair starts odd and ends even; the second range the
  // other way round, up to 241.
  for (int sub = 101; sub <= 144; ++sub)
    EXPECT_EQ(vek::device::get_adas_alarm_endflag(sub), sub % 2 == 0 ? 1 : 0) << sub;
  // From 242 to 249 odd and even numbers alike give 0.
  for (int sub = 158; sub <= 249; ++sub)
    EXPECT_EQ(vek::device::get_adas_alarm_endflag(sub), sub <= 241 && sub % 2 == 1 ? 1 : 0) << sub;
  for (int sub : {100, 145, 146, 157, 250, -1})
    EXPECT_EQ(vek::device::get_adas_alarm_endflag(sub), 0) << sub;
  EXPECT_EQ(vek::device::get_adas_alarm_type(232), 42);
  EXPECT_EQ(vek::device::get_adas_alarm_type(231), 0);
  // 28 and 53 are the neighbours of 29 and 52, which the custom alarm rows above expect to have
  // descriptions.
  EXPECT_EQ(vek::device::get_adas_alarm_type_desc(28), "");
  EXPECT_EQ(vek::device::get_adas_alarm_type_desc(53), "");
}

}  // namespace
