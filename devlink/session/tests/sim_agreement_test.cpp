// The device simulator and the report handlers agree: every alarm kind the
// simulator raises, its heartbeat and its peripheral records, built by the
// simulator's own packet builder, become the events the host expects.

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "AlarmMix.h"
#include "AlarmSource.h"
#include "DevicePacketBuilder.h"
#include "PeripheralRecords.h"
#include "StatusWord.h"
#include "report_fixture.h"

namespace {

using vek::device::CDevice;
using vek::sim::AlarmKind;
using vek::sim::AlarmReport;
using vek::sim::DevicePacketBuilder;
using vek::sim::PositionReport;
using vek::testsupport::HostEvent;
using vek::testsupport::parse_event;
using vek::testsupport::Reports;

// Removes one copy of tail from the end of text, and returns text unchanged when it ends
// otherwise: strip("5\n", "\n") gives "5". The length test has to come first, because text.size()
// - n is unsigned and would wrap for a text shorter than the tail.
std::string strip(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0 ? text.substr(0, text.size() - n)
                                                                          : text;
}

// Carries a report the whole way from the simulator to the host: a test makes an AlarmReport,
// events_of packs it and feeds the bytes to the device handler, and the JSON that comes out is
// compared with the fields that went in.
class SimAgreement : public Reports {
 protected:
  void SetUp() override {
    // The base sets up first, as the next line already uses the session.
    Reports::SetUp();
    session->GetAlarm(true);
    const std::time_t t = std::time(nullptr);
    localtime_r(&t, &now);
    // The fractions are exact in binary and give whole minutes, so the heartbeat test can compare
    // without a tolerance. The longitude is negative to cover the sign as well.
    position.fix.lat = 52.5;
    position.fix.lng = -13.25;
    position.fix.speedKmh = 42.5;
    position.fix.direction = 270;
    position.fix.altitude = 38;
    position.fix.satellites = 11;
    position.fix.odometerKm = 1234.5;
  }
  // Packs the report with the fixture's position, runs it through DoAlarm and returns the parsed
  // events in the order they were raised. When types is given, the event types are appended and
  // never cleared, so one vector can collect them over several calls.
  std::vector<nlohmann::json> events_of(const AlarmReport& report, std::vector<int>* types = nullptr) {
    // The reference is raised before use, so the first packet of a test carries 101 and no two
    // packets of a test share a number.
    const std::string packet = DevicePacketBuilder::alarm(1, "RPT1", position, ++ref, report);
    std::vector<nlohmann::json> out;
    for (const HostEvent& e : feed(&CDevice::DoAlarm, packet)) {
      out.push_back(parse_event(e.text));
      if (types) types->push_back(e.type);
    }
    return out;
  }

  // Filled once in SetUp, so every report of a test is made with the same clock time.
  std::tm now{};
  PositionReport position;
  unsigned ref = 100;
};

// One alarm kind with what the host should see for its start and for its end.
struct TableKind {
  AlarmKind kind;
  int type;
  const char* startDesc;
  const char* endDesc;
  // Compared as text, since the events carry endflag as a string.
  int endFlagOfEnd;
  const char* place;  // the member naming the channel or input, or null
  int events;         // per report
};

// The texts are matched exactly, so both are written out instead of building the end from the
// start: "high temperature " has a trailing space, and the end of "urgency button alert" is "input
// alert end".
const TableKind kTableKinds[] = {
    {AlarmKind::Io, 1, "input io alert", "input io alert end", 1, "io", 1},
    {AlarmKind::Urgency, 20, "urgency button alert", "input alert end", 1, nullptr, 1},
    {AlarmKind::VideoLost, 3, "video lost", "video lost end", 1, "chan", 2},
    {AlarmKind::VideoBlock, 4, "video block", "video block end", 1, nullptr, 1},
    {AlarmKind::Temperature, 101, "high temperature ", "high temperature end", 1, nullptr, 1},
    {AlarmKind::Storage, 9, "storage device exception", "storage device exception end", 1, nullptr, 1},
    {AlarmKind::OverSpeed, 5, "over speed alert", "over speed alert end", 1, nullptr, 1},
    {AlarmKind::Motion, 2, "motion detect", "motion detect end", 1, "channel", 1},
    {AlarmKind::Gps, 6, "gps module exception", "gps module exception end", 1, nullptr, 1},
    {AlarmKind::DiskHeat, 12, "temperature of hard disk too high",
     "temperature of hard disk too high end", 1, nullptr, 1},
    {AlarmKind::Panel, 13, "front panel opened", "front panel opened end", 1, nullptr, 1},
    {AlarmKind::Sim, 8, "SIM card lost", "SIM card lost end", 1, nullptr, 1},
    {AlarmKind::System, 10, "system exception", "system exception end", 1, nullptr, 1},
};

TEST_F(SimAgreement, TableAlarmsStartAndEnd) {
  // The source remembers what it raised: the first make of a kind gives its start and the next one
  // its end. It must therefore outlive the rounds; a new source in each round would give a start
  // twice.
  vek::sim::AlarmSource source(4, 7);
  for (const TableKind& k : kTableKinds) {
    SCOPED_TRACE(vek::sim::AlarmMix::name(k.kind));
    for (int round = 0; round < 2; ++round) {  // start, then its end
      const AlarmReport report = source.make(k.kind, position.fix, now);
      const auto events = events_of(report);
      // Fatal on a mismatch, because events[0] is read below. Video lost is the kind that yields
      // two events for one report, and both must pass the same checks.
      ASSERT_EQ(events.size(), static_cast<std::size_t>(k.events));
      for (const auto& j : events) {
        EXPECT_EQ(j["eventtype"], "19");
        EXPECT_EQ(j["alarmtype"], std::to_string(k.type));
        EXPECT_EQ(j["desc"], round == 0 ? k.startDesc : k.endDesc);
        EXPECT_EQ(j["endflag"], round == 0 ? "0" : std::to_string(k.endFlagOfEnd));
      }
      if (k.place != nullptr) {
        // The report holds the place as text and the event as a number, hence the conversion. With
        // two events, only the first is matched to field 0.
        EXPECT_EQ(events[0][k.place], std::stoi(report.fields[0]));
      }
    }
  }
  // Ignition on and off are two alarms, neither an end.
  const auto on = events_of(source.make(AlarmKind::Acc, position.fix, now));
  // The second make is the "off" report, by the same alternation as above, yet its endflag stays
  // "0".
  const auto off = events_of(source.make(AlarmKind::Acc, position.fix, now));
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(on[0]["desc"], "acc on alert");
  EXPECT_EQ(off[0]["desc"], "acc off alert");
  EXPECT_EQ(off[0]["endflag"], "0");
}

// Each start is paired with the end made right after it from the same source. The two must agree
// on alarm type and description and differ in endflag. The 200 rounds over two kinds give 400
// pairs, enough to meet many different alarm numbers.
TEST_F(SimAgreement, DriverAssistanceStartsAndEndsAgree) {
  vek::sim::AlarmSource source(4, 11);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    for (AlarmKind kind : {AlarmKind::Adas, AlarmKind::AdasCustom}) {
      // The order of these two calls matters: the first takes the start and the second its end. An
      // extra make of the same kind between them would swap the roles from there on.
      const AlarmReport start = source.make(kind, position.fix, now);
      const AlarmReport end = source.make(kind, position.fix, now);
      const auto a = events_of(start);
      const auto b = events_of(end);
      ASSERT_EQ(a.size(), 1u) << start.fields[0];
      ASSERT_EQ(b.size(), 1u) << end.fields[0];
      EXPECT_EQ(a[0]["endflag"], "0") << start.fields[0];
      EXPECT_EQ(b[0]["endflag"], "1") << end.fields[0];
      EXPECT_EQ(a[0]["alarmtype"], b[0]["alarmtype"]) << start.fields[0] << "/" << end.fields[0];
      EXPECT_NE(a[0]["desc"], "") << start.fields[0];
      EXPECT_EQ(a[0]["desc"], b[0]["desc"]);
      // Counts distinct alarm numbers. Without the minimum below, a source that kept repeating a
      // few of them would still pass.
      seen.insert(start.fields[0]);
    }
  }
  EXPECT_GE(seen.size(), 40u);  // most masks and sub-number pairs
}

TEST_F(SimAgreement, CustomAlarmsAndUploads) {
  vek::sim::AlarmSource source(4, 3);
  for (int i = 0; i < 40; ++i) {
    const AlarmReport people = source.make(AlarmKind::PeopleInOut, position.fix, now);
    auto j = events_of(people);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["alarmtype"], "15");
    EXPECT_EQ(j[0]["in_number"], people.fields[1]);
    EXPECT_EQ(j[0]["out_number"], people.fields[2]);
    // The last field of this report can carry a newline that the event does not have, so it is
    // removed from the expected value.
    EXPECT_EQ(j[0]["change_number"], strip(people.fields[6], "\n"));

    const AlarmReport card = source.make(AlarmKind::RfidCard, position.fix, now);
    j = events_of(card);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["card"], card.fields[6]);
    EXPECT_EQ(j[0]["flag"], card.fields[1]);

    const AlarmReport driver = source.make(AlarmKind::DriverCard, position.fix, now);
    j = events_of(driver);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["alarmtype"], "97");
    EXPECT_EQ(j[0]["drivercard"], driver.fields[1]);

    const AlarmReport inspection = source.make(AlarmKind::Inspection, position.fix, now);
    j = events_of(inspection);
    ASSERT_EQ(j.size(), 1u);
    // Number 365 becomes type 99 and any other inspection number becomes 100.
    EXPECT_EQ(j[0]["alarmtype"], inspection.fields[0] == "365" ? "99" : "100");

    j = events_of(source.make(AlarmKind::LowPower, position.fix, now));
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["desc"], "low power");
    j = events_of(source.make(AlarmKind::Custom, position.fix, now));
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["desc"], "custom alarm");

    const AlarmReport upload = source.make(AlarmKind::Upload, position.fix, now);
    j = events_of(upload);
    ASSERT_EQ(j.size(), 1u);
    const std::string id = upload.fields[8];
    // The expected subtype follows from the alarm number in field 8: 145 gives 28, 360 gives 27,
    // 351 and 352 give 26, and the rest fall to 19.
    const char* sub = id == "145" ? "28" : id == "360" ? "27" : (id == "351" || id == "352") ? "26" : "19";
    EXPECT_EQ(j[0]["subalarmtype"], sub) << id;
    EXPECT_EQ(j[0]["picpath"], upload.fields[1]);
    EXPECT_EQ(j[0]["filelen"], upload.fields[2]);
  }
}

TEST_F(SimAgreement, PeripheralRecordsAsTheSimulatorEncodesThem) {
  // Wraps an encoded record as a report: field 0 is the record type and field 1 the byte count,
  // taken from the data itself so that the two cannot disagree.
  auto report = [](int type, const std::string& binary) {
    return AlarmReport{231, {std::to_string(type), std::to_string(binary.size())}, binary};
  };
  std::vector<int> types;
  // The total mileage of 4000000000 is above the signed 32-bit maximum of 2147483647, so a signed
  // read on the way would show.
  vek::sim::ObdRecord obd{61, 90, 21, 30, 101, 2200, 40, 350, 77, 90000, 4000000000u};
  auto j = events_of(report(256, vek::sim::encode(obd)), &types);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["obd_rpm"], vek::sim::separator_free(2200, 2));
  EXPECT_EQ(j[0]["obd_fule_pressure"], 350);
  EXPECT_EQ(j[0]["obd_total_mileage"], vek::sim::separator_free(4000000000u, 4));

  // All eight counts differ, so swapped directions or a shifted index would be noticed: in3 is 3
  // and out1 is 5.
  vek::sim::PeopleCounterRecord people{{1, 2, 3, 4}, {5, 6, 7, 8}};
  j = events_of(report(2, vek::sim::encode(people)), &types);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["in3"], 3);
  EXPECT_EQ(j[0]["out1"], 5);

  j = events_of(report(152, vek::sim::encode(vek::sim::PassengerCardRecord{1, 3, "P0123456789ABCDE"})),
                &types);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["checkout"], 1);
  EXPECT_EQ(j[0]["peoplenum"], 3);
  EXPECT_EQ(j[0]["cardno"], "P0123456789ABCDE");

  // The date is given once, followed by two pairs of hour and minute. 22:50 and 23:20 thus become
  // two full times on 2024-05-06, with the seconds as zero.
  vek::sim::TaxiMeterRecord taxi{"DRV123456", "TX12345", 12, 2024, 5, 6, 22, 50, 23, 20, 250, 88, 600, 3150};
  j = events_of(report(144, vek::sim::encode(taxi)), &types);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["driverid"], "DRV123456");
  EXPECT_EQ(j[0]["taxiid"], "TX12345");
  EXPECT_EQ(j[0]["ontime"], "2024-05-06 22:50:00");
  EXPECT_EQ(j[0]["offtime"], "2024-05-06 23:20:00");
  EXPECT_EQ(j[0]["money"], 3150);

  j = events_of(report(146, vek::sim::encode(vek::sim::RfidRecord{"R12345678901"})), &types);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["rfid"], "R12345678901");
  // Types gathered over the five calls above, in order: OBD and people counter arrive as 19, and
  // card, taxi meter and RFID as 43.
  EXPECT_EQ(types, (std::vector<int>{19, 19, 43, 43, 43}));

  // And the records the simulator makes up itself.
  vek::sim::AlarmSource source(4, 5);
  const AlarmKind kinds[] = {AlarmKind::Obd, AlarmKind::PeopleCounter, AlarmKind::PassengerCard,
                             AlarmKind::TaxiMeter, AlarmKind::Rfid, AlarmKind::Serial};
  for (int i = 0; i < 20; ++i) {
    for (AlarmKind kind : kinds) {
      SCOPED_TRACE(vek::sim::AlarmMix::name(kind));
      const AlarmReport r = source.make(kind, position.fix, now);
      const auto e = events_of(r);
      ASSERT_EQ(e.size(), 1u);
      // 19 events name their alarm type, 43 events the data type.
      const nlohmann::json& type = e[0].contains("trantype") ? e[0]["trantype"] : e[0]["alarmtype"];
      // These values are JSON numbers, unlike the "15" and "97" of the custom alarms, so they are
      // compared with integers. OBD and people counter have fixed alarm types; the others must
      // repeat the record type from field 0.
      EXPECT_EQ(type, kind == AlarmKind::Obd             ? 98
                      : kind == AlarmKind::PeopleCounter ? 15
                                                         : std::stoi(r.fields[0]));
      if (kind == AlarmKind::PassengerCard) {
        EXPECT_EQ(e[0]["cardno"].get<std::string>().size(), 16u);
      }
      if (kind == AlarmKind::Rfid) {
        EXPECT_EQ(e[0]["rfid"].get<std::string>().size(), 12u);
      }
      if (kind == AlarmKind::TaxiMeter) {
        EXPECT_EQ(e[0]["driverid"].get<std::string>().substr(0, 3), "DRV");
        // Comparing text orders the times correctly because the fields have fixed widths and run
        // from year to second.
        EXPECT_LT(e[0]["ontime"].get<std::string>(), e[0]["offtime"].get<std::string>());
      }
      if (kind == AlarmKind::Serial) {
        EXPECT_EQ(e[0]["comdata_tranlen"], r.fields[1]);
      }
    }
  }
}

TEST_F(SimAgreement, HeartbeatPositionAndStatusWord) {
  // Bits 0 and 2 are set, which marks two channels as lost.
  position.status.videoLost = 0x05;
  // Uses both bytes with different values: swapped, 0x0102 (258) would read as 0x0201 (513).
  position.status.inputs = 0x0102;
  position.status.outputs = 0x3;
  position.status.signalBars = 3;
  position.status.acc = true;
  position.fix.parkSeconds = 20;
  // Only the disk fault changes between the rounds, so disk_state must move from 1 to 2 while
  // everything else stays the same.
  for (bool fault : {false, true}) {
    position.status.diskFault = fault;
    const auto events = feed(&CDevice::DoGps, DevicePacketBuilder::heartbeat(1, "RPT1", position));
    ASSERT_EQ(events.size(), 1u);
    const auto j = parse_event(events[0].text);
    EXPECT_EQ(j["satalite"], 11);
    EXPECT_EQ(j["altitude"], 38);
    // Degrees and minutes are split: 52.5 is 52 and 0.5 * 60 = 30, and -13.25 is -13 and 0.25 * 60
    // = 15. The sign stays on the degrees.
    EXPECT_EQ(j["latD"], 52);
    EXPECT_EQ(j["latM"], 30);
    EXPECT_EQ(j["lngD"], -13);
    EXPECT_EQ(j["lngM"], 15);
    EXPECT_EQ(j["speed"], 42.5);
    EXPECT_EQ(j["direct"], 270);
    EXPECT_EQ(j["odometer"], 1234.5);
    EXPECT_EQ(j["park_time"], 20);
    EXPECT_EQ(j["idle"], 1);
    EXPECT_EQ(j["camera_count"], 2);  // two of four channels lost
    EXPECT_EQ(j["chan_status"], "0x05");
    EXPECT_EQ(j["in_status"], 0x0102);
    EXPECT_EQ(j["out_status"], 3);
    EXPECT_EQ(j["acc"], 1);
    EXPECT_EQ(j["status"], "0x03");
    EXPECT_EQ(j["disk_state"], fault ? 2 : 1);
    EXPECT_EQ(j["signal"], 6);  // the nibble: twice the bars
    // Reading the same status word through the session gives back the bars, as text, and not the
    // doubled value.
    EXPECT_EQ(session->Get3GSignal(position.status.text()), "3");
  }
}

}  // namespace
