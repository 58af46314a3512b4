// Position, alarm and status reports through the C interface, with a test
// device on loopback: subscriptions, the alarm acknowledgement, the status
// request and its answer, and the input/output values.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::sections_of;
using vek::testsupport::Library;
using vek::testsupport::parse_event;

// Sections 6 on of a report with a position whose status word is `status`;
// `count` sections in all.
std::vector<std::string> report_fields(int count, const std::string& status = "0000000000000003") {
  std::vector<std::string> f = {"A0008", "113", "55", "12.5", "22", "33", "44.25", "60", "90",
                                status, "0000000000000000", "0", "0", "0", "1234", "0", "0",
                                "0|0|0|0|0|0|0|0|52|0"};
  f.resize(static_cast<std::size_t>(count - 6));
  return f;
}

void set(std::vector<std::string>& fields, int section, const std::string& text) {
  fields[static_cast<std::size_t>(section - 6)] = text;
}

TEST_F(Library, PositionReportsFollowTheSubscription) {
  BlockingDevice dev("GPS1");
  register_device(dev);
  // Not subscribed: no event. The answer to a heartbeat request shows the
  // report before it was handled (one connection's records go in order).
  ASSERT_TRUE(dev.send(dev.packet(114, report_fields(25)) + dev.packet(109)));
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C501", unit));
  EXPECT_EQ(host().count(VEK_EVENT_GPS), 0);

  ASSERT_EQ(VEK_NetDevice_GetGPS("", true), 0);
  ASSERT_TRUE(dev.send_packet(114, report_fields(25)));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_GPS, 1));
  const auto j = parse_event(host().of_type(VEK_EVENT_GPS)[0].text);
  EXPECT_EQ(j["eventtype"], "22");
  EXPECT_EQ(j["deviceid"], "GPS1");
  EXPECT_EQ(j["channel_count"], 4);
  EXPECT_EQ(j["altitude"], 52);
  EXPECT_EQ(host().of_type(VEK_EVENT_GPS)[0].user, 77);

  // The device's own subscription alone is enough too.
  ASSERT_EQ(VEK_NetDevice_GetGPS(nullptr, false), 0);
  ASSERT_EQ(VEK_NetDevice_GetGPS("GPS1", true), 0);
  ASSERT_TRUE(dev.send_packet(114, report_fields(25)));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_GPS, 2));
}

TEST_F(Library, AlarmIsAcknowledgedAndReportedOnceSubscribed) {
  BlockingDevice dev("ALM1");
  register_device(dev);
  auto alarm = [](const char* ref) {
    std::vector<std::string> f = report_fields(32);
    set(f, 26, ref);
    set(f, 31, "2");
    return f;
  };
  // The reply goes out before the subscription is read: the answer to the
  // heartbeat request after it shows that the alarm was handled.
  std::string reply;
  ASSERT_TRUE(dev.send(dev.packet(201, alarm("11")) + dev.packet(109)));
  ASSERT_TRUE(dev.wait_command("C100", reply));
  EXPECT_EQ(sections_of(reply)[9], "11#");
  ASSERT_TRUE(dev.wait_command("C501", reply));

  ASSERT_EQ(VEK_NetDevice_SetUserData("ALM1", 5), 0);
  ASSERT_EQ(VEK_NetDevice_GetAlarm("ALM1", true), 0);
  ASSERT_TRUE(dev.send_packet(201, alarm("12")));
  ASSERT_TRUE(dev.wait_command("C100", reply));
  const auto s = sections_of(reply);
  EXPECT_EQ(s[2], "C100");
  EXPECT_EQ(s[3], "ALM1");
  EXPECT_EQ(s[6], "V201");
  EXPECT_EQ(s[9], "12#");
  ASSERT_TRUE(host().wait_count(VEK_EVENT_ALARM, 1));
  const auto events = host().of_type(VEK_EVENT_ALARM);
  ASSERT_EQ(events.size(), 1u);  // none for the alarm before the subscription
  EXPECT_EQ(events[0].user, 5);
  const auto j = parse_event(events[0].text);
  EXPECT_EQ(j["alarmtype"], "1");
  EXPECT_EQ(j["io"], 2);
  EXPECT_EQ(j["desc"], "input io alert");
}

TEST_F(Library, StatusRequestAndItsAnswer) {
  BlockingDevice dev("STA1");
  register_device(dev);
  ASSERT_EQ(VEK_NetDevice_RequestDeviceInfo("STA1"), 0);
  std::string request;
  ASSERT_TRUE(dev.wait_command("C588", request));
  const auto s = sections_of(request);
  ASSERT_EQ(s.size(), 6u);
  const std::string time = s[5].substr(0, s[5].size() - 1);  // without the closing '#'
  EXPECT_EQ(time.size(), 13u);
  EXPECT_EQ(request, vek::sim::DevicePacketBuilder::frame(",1,C588,STA1,," + time));

  std::vector<std::string> answer = report_fields(49, "000000000000E000");
  set(answer, 25, "C588");
  set(answer, 30, "MDVR");
  set(answer, 33, "4");
  set(answer, 37, "1000_250");
  ASSERT_TRUE(dev.send_packet(100, answer));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_DEVICE_STATUS, 1));
  const auto j = parse_event(host().of_type(VEK_EVENT_DEVICE_STATUS)[0].text);
  EXPECT_EQ(j["eventtype"], "39");
  EXPECT_EQ(j["deviceid"], "STA1");
  EXPECT_EQ(j["device_type"], "MDVR");
  EXPECT_EQ(j["channel_count"], 4);
  EXPECT_EQ(j["disk_max_size"], 10000);
  EXPECT_EQ(j["disk_free_size"], 2500);
  EXPECT_EQ(j["mobile_signal"], 7);
  EXPECT_EQ(j["m3Gflow"], "0");

  // An answer to another command is not a status answer.
  set(answer, 25, "C150");
  ASSERT_TRUE(dev.send_packet(100, answer));
  ASSERT_TRUE(dev.send_packet(109));
  std::string heart;
  ASSERT_TRUE(dev.wait_command("C501", heart));
  EXPECT_EQ(host().count(VEK_EVENT_DEVICE_STATUS), 1);

  EXPECT_EQ(VEK_NetDevice_RequestDeviceInfo("NOBODY"), ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_RequestDeviceInfo(nullptr), ERR_NOT_FOUND);
}

TEST_F(Library, IoStatusComesFromTheLastStatusWord) {
  BlockingDevice dev("IO1");
  register_device(dev);
  unsigned int inStatus = 9, outStatus = 9;
  int inCount = 9, outCount = 9;
  ASSERT_EQ(VEK_NetDevice_GetIoStatus("IO1", &inStatus, &inCount, &outStatus, &outCount), 0);
  EXPECT_EQ(inStatus, 0u);
  EXPECT_EQ(inCount, 0);

  // Decoded from the positions the host subscribed to.
  ASSERT_EQ(VEK_NetDevice_GetGPS("IO1", true), 0);
  ASSERT_TRUE(dev.send(dev.packet(114, report_fields(25, "000080FF00050003")) + dev.packet(109)));
  // The report's own answer, then the request's, which comes after the
  // report was decoded.
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C501", unit));
  ASSERT_TRUE(dev.wait_command("C501", unit));
  ASSERT_EQ(VEK_NetDevice_GetIoStatus("IO1", &inStatus, &inCount, &outStatus, &outCount), 0);
  EXPECT_EQ(inStatus, 0x80FFu);
  EXPECT_EQ(inCount, 4);
  EXPECT_EQ(outStatus, 5u);
  EXPECT_EQ(outCount, 4);
  EXPECT_EQ(VEK_NetDevice_GetIoStatus("IO1", nullptr, nullptr, nullptr, nullptr), 0);

  EXPECT_EQ(VEK_NetDevice_GetIoStatus("NOBODY", &inStatus, &inCount, &outStatus, &outCount),
            ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_GetIoStatus(nullptr, &inStatus, &inCount, &outStatus, &outCount),
            ERR_NOT_FOUND);
}

// The host reads the four values while the dispatch thread replaces them:
// each read is one of the words the device sent, never a mix of two.
TEST_F(Library, IoStatusIsOneSnapshotUnderTraffic) {
  BlockingDevice dev("IO2");
  register_device(dev);
  ASSERT_EQ(VEK_NetDevice_GetAlarm("IO2", true), 0);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      unsigned int in = 0, out = 0;
      int inN = 0, outN = 0;
      VEK_NetDevice_GetIoStatus("IO2", &in, &inN, &out, &outN);
      const bool zero = in == 0 && out == 0 && inN == 0 && outN == 0;
      const bool a = in == 0x1111 && out == 1 && inN == 4 && outN == 4;
      const bool b = in == 0x2222 && out == 2 && inN == 4 && outN == 4;
      if (!zero && !a && !b) ++mixed;
    }
  });
  std::string batch;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> f = report_fields(32, i % 2 ? "0000111100010003" : "0000222200020003");
    set(f, 26, std::to_string(i));
    batch += dev.packet(211, f);
  }
  ASSERT_TRUE(dev.send(batch));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_ALARM, 200, 10s));
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
