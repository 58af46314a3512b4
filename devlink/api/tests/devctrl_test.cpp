// Device control, configuration transfer and serial data through the C
// interface, over loopback: the commands a device receives (PTZ, control,
// colour, C517 with its raw block, C600 hex), the answers routed by section
// 25 to the waiting call, range refusals that send nothing, the time-outs
// through the clock seam, and the device's serial data as events 43 and 19.

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::fields_of;
using vek::testsupport::is_valid_json;
using vek::testsupport::Library;
using vek::testsupport::parse_event;

// The device's general answer (V100): sections 6 on as given, section 25
// the answered command.
std::string answer(const BlockingDevice& dev, const std::string& command,
                   const std::vector<std::string>& from26 = {}) {
  std::vector<std::string> f(20);  // sections 6 to 25
  f[19] = command;
  f.insert(f.end(), from26.begin(), from26.end());
  return dev.packet(100, f);
}

// Serial data from the device (V600): 26 type, 27 length, 28 data, then `more`.
std::string serial_in(const BlockingDevice& dev, const std::string& type, const std::string& len,
                      const std::string& data, const std::vector<std::string>& more = {}) {
  std::vector<std::string> f(20);  // sections 6 to 25
  f.push_back(type);
  f.push_back(len);
  f.push_back(data);
  f.insert(f.end(), more.begin(), more.end());
  return dev.packet(600, f);
}

st_device_config block(const std::string& bytes) {
  st_device_config c;
  std::memset(&c, 0, sizeof c);
  c.nConfigLen = static_cast<int>(bytes.size());
  std::memcpy(c.szConfig, bytes.data(), std::min(bytes.size(), sizeof c.szConfig));
  return c;
}

class DeviceControl : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    register_device(dev);
  }

  // Moves the library's clock on until the call has given up (the wait
  // re-reads the clock every 100 ms), so no test sleeps a time-out out.
  template <typename T>
  static T expire(std::future<T>& call, std::chrono::milliseconds by) {
    while (call.wait_for(50ms) != std::future_status::ready)
      vek::timing::testing::advance(boost::posix_time::milliseconds(by.count()));
    return call.get();
  }

  // Nothing reaches the device: a PtzCtrl sent after shows up first.
  void expect_nothing_sent() {
    ASSERT_EQ(VEK_NetDevice_PtzCtrl(dev.id().c_str(), 1, 1, 1, 1), 0);
    std::string unit;
    ASSERT_TRUE(dev.read_unit(unit));
    EXPECT_EQ(fields_of(unit)[2], "C1111") << unit;
  }

  BlockingDevice dev{"CTL1"};
};

TEST_F(DeviceControl, PtzIsSentWithTheDeviceActionAndAwaitsNothing) {
  const struct {
    int command, action;
  } cases[] = {{3, 1}, {9, 13}, {20, 99}, {24, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(VEK_NetDevice_PtzCtrl(dev.id().c_str(), 2, c.command, 7, 9), 0);
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C1111", unit));
    const auto s = fields_of(unit);
    ASSERT_EQ(s.size(), 11u) << unit;
    EXPECT_EQ(s[3], "CTL1");
    // The channel is passed on unchanged; then action, speed, parameter.
    EXPECT_EQ(std::vector<std::string>(s.begin() + 6, s.end()),
              (std::vector<std::string>{"2", std::to_string(c.action), "7", "9", ""}));
  }
  EXPECT_EQ(VEK_NetDevice_PtzCtrl("NOPE", 1, 1, 1, 1), ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_Ctrl(nullptr, 1), ERR_NOT_FOUND);
}

TEST_F(DeviceControl, ControlResultComesFromTheAnswerRoutedBySection25) {
  const struct {
    const char* result;
    int expected;
  } cases[] = {{"0", ERR_CTRL_FAILED}, {"-1", 0}, {"2", 0}, {"1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto call = std::async(std::launch::async, [&] { return VEK_NetDevice_Ctrl("CTL1", 4); });
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C150", unit));
    const auto s = fields_of(unit);
    ASSERT_EQ(s.size(), 10u) << unit;
    EXPECT_EQ(s[6], "4");
    EXPECT_EQ(s[7], "0");
    EXPECT_EQ(s[8], "0");
    // Answers to other commands, and one too short to hold a result, do
    // not end the wait.
    ASSERT_TRUE(dev.send(answer(dev, "C723", {"", "", "0"})));
    ASSERT_TRUE(dev.send(answer(dev, "C150")));
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
    // Section 28 is the last: read without the closing '#'.
    ASSERT_TRUE(dev.send(answer(dev, "C150", {"", "", c.result})));
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), c.expected);
  }
}

TEST_F(DeviceControl, UnansweredControlTimesOutButCode5CountsAsDone) {
  for (const auto& c : {std::make_pair(4, ERR_NO_ANSWER), std::make_pair(5, 0)}) {
    auto call = std::async(std::launch::async, [&] { return VEK_NetDevice_Ctrl("CTL1", c.first); });
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C150", unit));
    // 2 s of the library's clock are not yet the time-out.
    vek::timing::testing::advance(boost::posix_time::milliseconds(2000));
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(expire(call, 200ms), c.second);
  }
}

TEST_F(DeviceControl, AnswerOfExactly26SectionsIsRoutedByItsLastSection) {
  // Section 25 is the last one: "C588" without the closing '#'.
  ASSERT_TRUE(dev.send(answer(dev, "C588")));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_DEVICE_STATUS, 1));
  EXPECT_TRUE(is_valid_json(host().of_type(VEK_EVENT_DEVICE_STATUS).back().text));
}

TEST_F(DeviceControl, ColourValuesOutOfRangeAreRefusedAndNothingIsSent) {
  const struct {
    int channel, v1, v2, v3, v4, v5;
  } bad[] = {{0, 1, 1, 0, 0, 1},   {34, 1, 1, 0, 0, 1},  {1, -1, 1, 0, 0, 1},
             {1, 256, 1, 0, 0, 1}, {1, 1, 256, 0, 0, 1}, {1, 1, 1, -128, 0, 1},
             {1, 1, 1, 0, 128, 1}, {1, 1, 1, 0, 0, 256}, {1, 1, 1, 0, 0, -1}};
  for (const auto& c : bad) {
    EXPECT_EQ(VEK_NetDevice_SetColourParam("CTL1", c.channel, c.v1, c.v2, c.v3, c.v4, c.v5),
              ERR_INVALID_PARAM);
  }
  int v = 0;
  EXPECT_EQ(VEK_NetDevice_GetColourParam("CTL1", 34, &v, &v, &v, &v, &v), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_GetColourParam("CTL1", 0, &v, &v, &v, &v, &v), ERR_INVALID_PARAM);
  expect_nothing_sent();

  // The limits themselves are taken: channel 33 is the device's 32.
  auto call = std::async(std::launch::async, [] {
    return VEK_NetDevice_SetColourParam("CTL1", 33, 255, 0, -127, 127, 255);
  });
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C722", unit));
  const auto s = fields_of(unit);
  EXPECT_EQ(std::vector<std::string>(s.begin() + 6, s.end()),
            (std::vector<std::string>{"32", "255", "0", "-127", "127", "255", ""}));
  ASSERT_TRUE(dev.send(answer(dev, "C722", {"", "", "1"})));
  EXPECT_EQ(call.get(), 0);
}

TEST_F(DeviceControl, ColourReadCopiesTheAnsweredValuesOnlyOnSuccess) {
  int v[5] = {-5, -5, -5, -5, -5};
  auto get = [&] {
    return std::async(std::launch::async, [&] {
      return VEK_NetDevice_GetColourParam("CTL1", 3, &v[0], &v[1], &v[2], &v[3], &v[4]);
    });
  };
  // Refused: the outputs stay as they were.
  auto call = get();
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C723", unit));
  EXPECT_EQ(fields_of(unit)[6], "2");
  ASSERT_TRUE(dev.send(answer(dev, "C723", {"", "", "0", "1", "2", "3", "4", "5"})));
  EXPECT_EQ(call.get(), ERR_DEVICE_REFUSED);
  EXPECT_EQ(v[0], -5);
  // Four values are not an answer: the call times out.
  call = get();
  ASSERT_TRUE(dev.wait_command("C723", unit));
  ASSERT_TRUE(dev.send(answer(dev, "C723", {"", "", "1", "1", "2", "3", "4"})));
  EXPECT_EQ(expire(call, 500ms), ERR_NO_ANSWER);
  EXPECT_EQ(v[0], -5);
  // Section 33 last ("7" before the closing '#').
  call = get();
  ASSERT_TRUE(dev.wait_command("C723", unit));
  ASSERT_TRUE(dev.send(answer(dev, "C723", {"", "", "1", "10", "200", "-20", "127", "7"})));
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{10, 200, -20, 127, 7}));
}

TEST_F(DeviceControl, ConfigurationBlockGoesRawAndItsAnswerComesBack) {
  // 1,024 bytes with ',' and '#' among them reach the device unchanged.
  std::string bytes(1024, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = "ab,#\"\\"[i % 6];
  st_device_config request = block(bytes);
  st_device_config got;
  std::memset(&got, 0x55, sizeof got);
  auto call = std::async(std::launch::async,
                         [&] { return VEK_NetDevice_TranConfig("CTL1", 6, &request, &got); });
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C517", unit));
  const std::string head = unit.substr(0, unit.size() - bytes.size() - 1);
  const auto s = fields_of(head);
  ASSERT_EQ(s.size(), 9u) << head;
  EXPECT_EQ(s[6], "6");
  EXPECT_EQ(s[7], "1024");
  EXPECT_EQ(unit.substr(head.size(), bytes.size()), bytes);
  EXPECT_EQ(unit.back(), '#');
  EXPECT_EQ(std::stoi(unit.substr(4, 4)) + 9, static_cast<int>(unit.size()));
  // Section 29 says 5: exactly the five bytes after its ',', whatever they are.
  ASSERT_TRUE(dev.send(answer(dev, "C517", {"", "", "", "5", "a,b#cdefg"})));
  ASSERT_EQ(call.get(), 0);
  EXPECT_EQ(got.nConfigLen, 5);
  EXPECT_EQ(std::string(got.szConfig, 5), "a,b#c");
  EXPECT_EQ(got.szConfig[5], '\0');  // the whole answer record, zero after its bytes

  // Too long, negative or missing: refused, nothing sent.
  st_device_config tooLong = block(std::string(1025, 'y'));
  st_device_config negative = block("");
  negative.nConfigLen = -1;
  EXPECT_EQ(VEK_NetDevice_TranConfig("CTL1", 6, &tooLong, &got), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_TranConfig("CTL1", 6, &negative, &got), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_TranConfig("CTL1", 6, nullptr, &got), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_TranConfig("CTL1", 6, &request, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_TranConfigExx("CTL1", 6, &tooLong), ERR_INVALID_PARAM);
  expect_nothing_sent();
  // TranConfigExx only sends.
  EXPECT_EQ(VEK_NetDevice_TranConfigExx("CTL1", 2, &request), 0);
  ASSERT_TRUE(dev.wait_command("C517", unit));
  EXPECT_EQ(unit.substr(unit.size() - bytes.size() - 1, bytes.size()), bytes);
}

TEST_F(DeviceControl, ConfigurationAnswerLengthIsCutToWhatTheAnswerHolds) {
  const struct {
    std::string length, bytes;
    int expected;
  } cases[] = {
      {"40", "only ten b", 10},            // more than the packet holds
      {"5000", std::string(3000, 'z'), 2048},  // more than the record holds
      {"-3", "abc", 0},
      {"", "abc", 0},
      {"0", "", 0},
  };
  st_device_config request = block("cfg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    st_device_config got;
    std::memset(&got, 0x55, sizeof got);
    auto call = std::async(std::launch::async,
                           [&] { return VEK_NetDevice_TranConfig("CTL1", 1, &request, &got); });
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C517", unit));
    ASSERT_TRUE(dev.send(answer(dev, "C517", {"", "", "", c.length, c.bytes})));
    ASSERT_EQ(call.get(), 0);
    EXPECT_EQ(got.nConfigLen, c.expected);
    EXPECT_EQ(std::string(got.szConfig, static_cast<std::size_t>(c.expected)),
              c.bytes.substr(0, static_cast<std::size_t>(c.expected)));
  }
  // Section 29 the last: no bytes after it.
  {
    st_device_config got;
    auto call = std::async(std::launch::async,
                           [&] { return VEK_NetDevice_TranConfig("CTL1", 1, &request, &got); });
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C517", unit));
    ASSERT_TRUE(dev.send(answer(dev, "C517", {"", "", "", "3"})));
    ASSERT_EQ(call.get(), 0);
    EXPECT_EQ(got.nConfigLen, 0);
  }
  // Fewer than 30 sections: dropped, the transfer times out after 9 s.
  auto call = std::async(std::launch::async, [&] {
    st_device_config got;
    return VEK_NetDevice_TranConfig("CTL1", 1, &request, &got);
  });
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C517", unit));
  ASSERT_TRUE(dev.send(answer(dev, "C517", {"", "", ""})));
  vek::timing::testing::advance(boost::posix_time::milliseconds(7000));
  EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(expire(call, 300ms), ERR_NO_ANSWER);
}

TEST_F(DeviceControl, TranConfigExRaisesOneEvent34PerCall) {
  st_device_config request = block("cfg");
  auto call = std::async(std::launch::async,
                         [&] { return VEK_NetDevice_TranConfigEx("CTL1", 1, &request); });
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C517", unit));
  ASSERT_TRUE(dev.send(answer(dev, "C517", {"", "", "", "7", "ok \"1\"\n"})));
  ASSERT_EQ(call.get(), 0);
  ASSERT_EQ(host().count(VEK_EVENT_CONFIG_RESULT), 1);
  const std::string ok = host().of_type(VEK_EVENT_CONFIG_RESULT).back().text;
  EXPECT_EQ(ok.front(), '"');  // a fragment without braces
  auto j = parse_event("{" + ok + "}");
  EXPECT_EQ(j["eventtype"], "34");
  EXPECT_EQ(j["deviceid"], "CTL1");
  EXPECT_EQ(j["ret"], 0);
  EXPECT_EQ(j["retstr"], "ok \"1\"\n");

  st_device_config tooLong = block(std::string(1025, 'y'));
  EXPECT_EQ(VEK_NetDevice_TranConfigEx("CTL1", 1, &tooLong), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_TranConfigEx("NOPE", 1, &request), ERR_NOT_FOUND);
  ASSERT_EQ(host().count(VEK_EVENT_CONFIG_RESULT), 3);
  j = parse_event("{" + host().of_type(VEK_EVENT_CONFIG_RESULT).back().text + "}");
  EXPECT_EQ(j["deviceid"], "NOPE");
  EXPECT_EQ(j["ret"], ERR_NOT_FOUND);
  EXPECT_EQ(j["retstr"], "config failed");
}

TEST_F(DeviceControl, SerialDataGoesAsUpperCaseHex) {
  const struct {
    std::vector<unsigned char> bytes;
    const char* hexLen;
    const char* hex;
  } cases[] = {{{0x01, 0xAB}, "4", "01AB"}, {{}, "0", ""}, {{0x00, 0xff, 0x7f}, "6", "00FF7F"}};
  for (const auto& c : cases) {
    std::vector<unsigned char> data = c.bytes;
    EXPECT_EQ(VEK_NetDevice_SendData2CommonPort_Transparent(
                  "CTL1", data.empty() ? nullptr : data.data(), static_cast<int>(data.size())),
              0);
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C600", unit));
    const auto s = fields_of(unit);
    // The field after the time is 0; then 1, the hex length, the hex text.
    EXPECT_EQ(std::vector<std::string>(s.begin() + 6, s.end()),
              (std::vector<std::string>{"0", "1", c.hexLen, c.hex, ""}));
  }
  unsigned char b[2] = {1, 2};
  EXPECT_EQ(VEK_NetDevice_SendData2CommonPort_Transparent("CTL1", b, -1), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_SendData2CommonPort_Transparent("CTL1", nullptr, 2), ERR_INVALID_PARAM);
  std::vector<unsigned char> huge(6000, 0x11);
  EXPECT_EQ(VEK_NetDevice_SendData2CommonPort_Transparent("CTL1", huge.data(), 6000),
            ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_SendData2CommonPort_Transparent("NOPE", b, 2), ERR_NOT_FOUND);
  expect_nothing_sent();
}

TEST_F(DeviceControl, SerialDataFromTheDeviceBecomesEvent43) {
  const struct {
    std::string packet;
    const char* data;  // null: no event
  } cases[] = {
      {serial_in(dev, "1", "4", "3031"), "3031"},   // section 28 last: no '#'
      {serial_in(dev, "1", "0", ""), ""},           // empty data
      {serial_in(dev, "1", "2", "\"\\", {"x#"}), "\"\\"},
      {serial_in(dev, "", "x", "AB"), "AB"},        // not numbers: trantype and tranlen 0
      {[&] {
         std::vector<std::string> f(20);
         f.push_back("1");
         f.push_back("4");  // 28 sections: section 28 missing
         return dev.packet(600, f);
       }(),
       nullptr},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    ASSERT_TRUE(send_and_wait_received(dev, "CTL1", c.packet));
    if (c.data == nullptr) continue;
    ASSERT_TRUE(host().wait_count(VEK_EVENT_PERIPHERAL_DATA, ++expected));
    const std::string text = host().of_type(VEK_EVENT_PERIPHERAL_DATA).back().text;
    ASSERT_TRUE(is_valid_json(text)) << text;
    const auto j = parse_event(text);
    EXPECT_EQ(j["eventtype"], "43");
    EXPECT_EQ(j["deviceid"], "CTL1");
    EXPECT_EQ(j["comdata_tran"], c.data);
    EXPECT_TRUE(j["trantype"].is_number());
    EXPECT_TRUE(j["tranlen"].is_number());
  }
  // The short one raised nothing, once the next one's event is there.
  ASSERT_TRUE(send_and_wait_received(dev, "CTL1", serial_in(dev, "1", "2", "FF")));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_PERIPHERAL_DATA, expected + 1));
  EXPECT_EQ(host().count(VEK_EVENT_PERIPHERAL_DATA), expected + 1);
}

TEST_F(DeviceControl, PeopleCounterRecordBecomesEvent19) {
  std::string record(72, '\0');
  const int values[10] = {1, 2, 3, 4, 10, 20, 30, -40, 113000000, -22000000};
  for (int i = 0; i < 10; ++i)
    for (int b = 0; b < 4; ++b)
      record[static_cast<std::size_t>(i * 4 + b)] =
          static_cast<char>((static_cast<unsigned>(values[i]) >> (8 * b)) & 0xff);
  record[50] = ',';  // a comma inside the record splits no field out of it
  ASSERT_TRUE(dev.send(serial_in(dev, "2", "72", "", {"", "", "", "", record})));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_ALARM, 1));
  auto j = parse_event(host().of_type(VEK_EVENT_ALARM).back().text);
  EXPECT_EQ(j["alarmtype"], "15");
  EXPECT_EQ(j["desc"], "people inout");
  EXPECT_EQ(j["in1"], 1);
  EXPECT_EQ(j["in4"], 4);
  EXPECT_EQ(j["out1"], 10);
  EXPECT_EQ(j["out4"], -40);
  EXPECT_EQ(j["lng"], 113000000);
  EXPECT_EQ(j["lat"], -22000000);
  // A record cut short, or no section 33 at all: what is there, the rest 0.
  ASSERT_TRUE(dev.send(serial_in(dev, "2", "72", "", {"", "", "", "", record.substr(0, 6)})));
  ASSERT_TRUE(dev.send(serial_in(dev, "2", "72", "")));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_ALARM, 3));
  j = parse_event(host().of_type(VEK_EVENT_ALARM)[1].text);
  EXPECT_EQ(j["in1"], 1);
  EXPECT_EQ(j["in2"], 2 & 0xffff);
  EXPECT_EQ(j["lat"], 0);
  EXPECT_TRUE(is_valid_json(host().of_type(VEK_EVENT_ALARM)[2].text));
}

TEST_F(DeviceControl, AWaitForOneDeviceDoesNotDelayAnother) {
  BlockingDevice other("CTL2");
  register_device(other);
  auto slow = std::async(std::launch::async, [] { return VEK_NetDevice_Ctrl("CTL1", 4); });
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C150", unit));
  st_device_config request = block("q");
  st_device_config got;
  auto quick = std::async(std::launch::async,
                          [&] { return VEK_NetDevice_TranConfig("CTL2", 1, &request, &got); });
  ASSERT_TRUE(other.wait_command("C517", unit));
  ASSERT_TRUE(other.send(answer(other, "C517", {"", "", "", "1", "A"})));
  ASSERT_EQ(quick.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(quick.get(), 0);
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);  // still waiting for CTL1
  EXPECT_EQ(expire(slow, 500ms), ERR_NO_ANSWER);
}

}  // namespace
