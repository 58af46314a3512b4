// The library through its C interface, with small devices on loopback.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/smart_ptr/allocate_shared_array.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include "library_fixture.h"
#include "net/connObj.h"

namespace {

using namespace std::chrono_literals;
using boost::posix_time::seconds;
using vek::sim::BlockingDevice;
using vek::sim::DevicePacketBuilder;
using vek::sim::fields_of;
using vek::sim::sections_of;
using vek::testsupport::HostEvent;
using vek::testsupport::Library;
using vek::testsupport::parse_event;
using vek::testsupport::wait_until;
namespace seam = vek::timing::testing;

std::string time_text(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return vek_convert_time_to_string(local);
}

bool recent_time_text(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 2; t <= now + 1; ++t)
    if (time_text(t) == text) return true;
  return false;
}

// The registration answer, byte for byte but for the server's time text,
// which must be the current local time.
void expect_c100(const std::string& reply, const std::string& id, int index,
                 const std::string& command, const std::string& deviceTime,
                 const std::string& ending) {
  const auto s = sections_of(reply);
  ASSERT_GE(s.size(), 7u) << reply;
  EXPECT_TRUE(recent_time_text(s[5])) << reply;
  const std::string body = "," + std::to_string(index) + ",C100," + id + ",," + s[5] + "," +
                           command + "," + deviceTime + ending;
  EXPECT_EQ(reply, DevicePacketBuilder::frame(body));
}

// Section 5 of a device packet: its time text.
std::string device_time(const std::string& packet) { return sections_of(packet)[5]; }

TEST_F(Library, RegisterGoOfflineAndComeBackToTheSameSession) {
  BlockingDevice dev("DEV1");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_CONNECTED, 1));
  EXPECT_EQ(host().of_type(VEK_EVENT_CONNECTED)[0].text, "{\"eventtype\":\"24\",\"desc\":\"online\"}");
  EXPECT_EQ(host().of_type(VEK_EVENT_CONNECTED)[0].user, 77);

  const std::string reg = dev.registration(101, 50, {{43, "4"}, {26, "T1"}, {32, "3"}, {34, "2"},
                                                     {35, "5"}, {36, "20"}});
  ASSERT_TRUE(dev.send(reg));
  std::string reply;
  ASSERT_TRUE(dev.wait_command("C100", reply));
  expect_c100(reply, "DEV1", 0, "V101", device_time(reg), ",0,1");
  ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, 1));
  const HostEvent e26 = host().of_type(VEK_EVENT_REGISTER)[0];
  const auto j = parse_event(e26.text);
  EXPECT_EQ(j["eventtype"], "26");
  EXPECT_EQ(j["deviceid"], "DEV1");
  EXPECT_EQ(j["channels"], "4");
  EXPECT_EQ(j["type"], "T1");
  EXPECT_EQ(j["nettype"], "3");
  EXPECT_EQ(j["audiotype"], "2");
  EXPECT_EQ(j["disktype"], "5");
  EXPECT_EQ(j["factorytype"], "20");
  EXPECT_EQ(j["addr"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(j["desc"], "register");
  auto session = registry()->get_device("DEV1");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->isOnline());
  EXPECT_EQ(session->get_channel_count(), 4);

  dev.close();
  ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, 1));
  EXPECT_EQ(host().of_type(VEK_EVENT_OFFLINE)[0].text,
            "{\"eventtype\":\"25\",\"deviceid\":\"DEV1\",\"desc\":\"offline\"}");
  EXPECT_FALSE(session->isOnline());
  EXPECT_TRUE(wait_until([] { return registry()->GetConnCount() == 0; }));

  BlockingDevice again("DEV1");
  ASSERT_TRUE(again.connect(port));
  ASSERT_TRUE(again.send(reg));
  ASSERT_TRUE(again.wait_command("C100", reply));
  expect_c100(reply, "DEV1", 0, "V101", device_time(reg), ",0,1");  // numbering restarts
  ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, 2));
  EXPECT_EQ(registry()->get_device("DEV1").get(), session.get());
  EXPECT_TRUE(session->isOnline());
}

TEST_F(Library, RegistrationAnswerAndDefaultsDependOnThePacket) {
  struct Case {
    const char* id;
    std::string packet;  // filled below
    const char* command;
    const char* ending;
    const char* channels;
    const char* type;
    const char* nettype;
    const char* factorytype;
    const char* audiotype;
    const char* disktype;
  };
  BlockingDevice shape("unused");
  std::vector<Case> cases = {
      // Five sections: every default, and no device time to echo.
      {"D5", DevicePacketBuilder::frame(",0,V101,D5,"), "V101", ",0,1", "1", "", "0", "18", "0", "1"},
      // 44 sections with 32 and 36 empty.
      // The closing '#' is no part of the last section's field.
      {"D44", "", "V101", ",0,1", "f43", "f26", "0", "18", "f34", "f35"},
      {"D98", "", "V98", ",0,0,,,0", "1", "f26", "f32", "f36", "f34", "f35"},
      {"D99", "", "V99", ",0,0,,,0", "1", "", "0", "18", "0", "1"},
  };
  {
    BlockingDevice d44("D44"), d98("D98"), d99("D99");
    cases[1].packet = d44.registration(101, 44, {{32, ""}, {36, ""}});
    cases[2].packet = d98.registration(98, 40);
    cases[3].packet = d99.registration(99, 6);
  }
  int registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    BlockingDevice dev(c.id);
    ASSERT_TRUE(dev.connect(port));
    ASSERT_TRUE(dev.send(c.packet));
    std::string reply;
    ASSERT_TRUE(dev.wait_command("C100", reply));
    const auto sent = fields_of(c.packet);
    expect_c100(reply, c.id, 0, c.command, sent.size() > 5 ? sent[5] : "", c.ending);
    ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, ++registered));
    const auto j = parse_event(host().of_type(VEK_EVENT_REGISTER).back().text);
    EXPECT_EQ(j["deviceid"], c.id);
    EXPECT_EQ(j["channels"], c.channels);
    EXPECT_EQ(j["type"], c.type);
    EXPECT_EQ(j["nettype"], c.nettype);
    EXPECT_EQ(j["factorytype"], c.factorytype);
    EXPECT_EQ(j["audiotype"], c.audiotype);
    EXPECT_EQ(j["disktype"], c.disktype);
  }
}

// A second connection registering an online id is closed; the first stays.
// Two registrations in one read exercise the records left in the dispatch
// list when the first one closes the connection.
TEST_F(Library, SecondRegistrationWhileOnlineIsRefused) {
  BlockingDevice first("DUP");
  register_device(first);
  for (int copies : {1, 2}) {
    SCOPED_TRACE(copies);
    const int connected = host().count(VEK_EVENT_CONNECTED);
    BlockingDevice second("DUP");
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_CONNECTED, connected + 1));
    std::string twice;
    for (int i = 0; i < copies; ++i) twice += second.registration(101, 50);
    ASSERT_TRUE(second.send(twice));
    EXPECT_TRUE(second.wait_closed());
    std::string unit;
    EXPECT_FALSE(second.read_unit(unit, 0ms));  // never answered
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host().count(VEK_EVENT_REGISTER), 1);
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);
  EXPECT_TRUE(wait_until([] {
    return vek::device::control::GetInstance()->GetNetManager()->GetRecordCount() == 0;
  }));
  // The first connection still works.
  ASSERT_TRUE(first.send_packet(109));
  std::string heart;
  EXPECT_TRUE(first.wait_command("C501", heart));
}

// A stream that cannot be cut closes its connection and counts as a close:
// on the device's own signalling link it takes the device offline, so the
// device can register again; on another connection naming the same id it
// takes nothing offline.
TEST_F(Library, BadStreamClosesTheLinkAndOnlyTheOwnLinkTakesTheDeviceOffline) {
  BlockingDevice dev("BAD");
  register_device(dev);
  BlockingDevice rogue("BAD");
  ASSERT_TRUE(rogue.connect(port));
  ASSERT_TRUE(rogue.send(rogue.registration(101, 50) + std::string(64, 'z')));
  EXPECT_TRUE(rogue.wait_closed());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);
  EXPECT_TRUE(registry()->get_device("BAD")->isOnline());

  ASSERT_TRUE(dev.send(std::string(64, 'z')));
  EXPECT_TRUE(dev.wait_closed());
  ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, 1));
  EXPECT_FALSE(registry()->get_device("BAD")->isOnline());
  BlockingDevice back("BAD");
  register_device(back);
}

// The counters move with what the devices do; a buffer that is too small
// gets nothing, not a cut text.
TEST_F(Library, StatsCountConnectionsUnitsBytesSessionsAndBadStreams) {
  const nlohmann::json before = stats();
  for (const char* name : {"connections_open", "connections_accepted", "connections_closed", "units_received",
                           "units_sent", "bytes_received", "bytes_sent", "bad_streams", "records_held",
                           "sessions_known", "sessions_online", "executor_queue", "frames_delivered",
                           "frames_dropped"})
    EXPECT_TRUE(before.at(name).is_number_unsigned()) << name;
  EXPECT_EQ(before.at("tasks").size(), 8u);
  auto delta = [&before](const nlohmann::json& now, const char* name) {
    return now.at(name).get<long long>() - before.at(name).get<long long>();
  };
  BlockingDevice dev("STATS1");
  register_device(dev);
  BlockingDevice rogue("STATS2");
  ASSERT_TRUE(rogue.connect(port));
  ASSERT_TRUE(rogue.send(std::string(64, 'z')));
  EXPECT_TRUE(rogue.wait_closed());
  nlohmann::json now;
  ASSERT_TRUE(wait_until([&] {
    now = stats();
    return delta(now, "connections_closed") == 1;
  }));
  EXPECT_EQ(delta(now, "connections_accepted"), 2);
  EXPECT_EQ(now.at("connections_open").get<long long>(), 1);
  EXPECT_EQ(delta(now, "bad_streams"), 1);
  EXPECT_GE(delta(now, "units_received"), 1);  // the registration
  EXPECT_GE(delta(now, "units_sent"), 1);      // its answer
  EXPECT_GT(delta(now, "bytes_received"), 64);
  EXPECT_GT(delta(now, "bytes_sent"), 0);
  EXPECT_EQ(now.at("sessions_known").get<long long>(), 1);
  EXPECT_EQ(now.at("sessions_online").get<long long>(), 1);

  char text[4096];
  ASSERT_EQ(VEK_NetDevice_GetStats(text, sizeof text), 0);
  const std::string whole(text);
  EXPECT_EQ(VEK_NetDevice_GetStats(nullptr, 4096), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_GetStats(text, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_GetStats(text, -1), ERR_INVALID_PARAM);
  // Text and NUL: one byte short is refused and leaves the buffer alone.
  std::string small(whole.size(), '#');
  EXPECT_EQ(VEK_NetDevice_GetStats(&small[0], static_cast<int>(whole.size())), ERR_INVALID_PARAM);
  EXPECT_EQ(small, std::string(whole.size(), '#'));
  std::vector<char> exact(whole.size() + 1, '#');
  EXPECT_EQ(VEK_NetDevice_GetStats(exact.data(), static_cast<int>(exact.size())), 0);
  EXPECT_EQ(exact.back(), '\0');
}

TEST_F(Library, HeartbeatReportsAreAnsweredAtMostEverySixSeconds) {
  BlockingDevice dev("HB");
  register_device(dev);
  seam::advance(seconds(7));  // the session is older than the answer spacing
  // Reports about 2 s apart (1.9 s, so that the real time the test takes
  // never pushes one over the limit): answered at 7 s, then not at 8.9,
  // 10.8 and 12.7 s, then at 14.6 s, the first more than 6 s after 7 s.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) seam::advance(boost::posix_time::milliseconds(1900));
    ASSERT_TRUE(dev.send_packet(114, std::vector<std::string>(20, "0")));
    if (i == 0) {
      std::string unit;
      ASSERT_TRUE(dev.wait_command("C501", unit));
      const auto s = sections_of(unit);
      EXPECT_EQ(s[1], "1");  // after the registration answer's 0
      EXPECT_EQ(s[3], "HB");
      EXPECT_TRUE(recent_time_text(s[5].substr(0, 13)));
      EXPECT_EQ(unit, DevicePacketBuilder::frame(",1,C501,HB,," + s[5].substr(0, 13)));
    }
  }
  std::string unit;
  ASSERT_TRUE(dev.wait_command("C501", unit));
  EXPECT_EQ(sections_of(unit)[1], "2");
  EXPECT_FALSE(dev.wait_command("C501", unit, 200ms));
}

TEST_F(Library, TheFirstHeartbeatAfterARegistrationIsAnswered) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // and again after going offline and back
    BlockingDevice dev("FIRST");
    register_device(dev);
    ASSERT_TRUE(dev.send_packet(114, std::vector<std::string>(20, "0")));
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C501", unit));
    EXPECT_EQ(sections_of(unit)[1], "1");
    seam::advance(boost::posix_time::milliseconds(1900));
    ASSERT_TRUE(dev.send_packet(114, std::vector<std::string>(20, "0")));
    EXPECT_FALSE(dev.wait_command("C501", unit, 200ms)) << "the spacing holds between answers";
    dev.close();
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, round + 1));
  }
}

TEST_F(Library, EveryAcceptIsCountedHoweverManyWaitTogether) {
  const nlohmann::json before = stats();
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<BlockingDevice>> devices;
  for (int i = 0; i < kConnections; ++i) {
    devices.emplace_back(new BlockingDevice("ACC" + std::to_string(i)));
    ASSERT_TRUE(devices.back()->connect(port));
  }
  ASSERT_TRUE(host().wait_count(VEK_EVENT_CONNECTED, kConnections));
  const nlohmann::json now = stats();
  EXPECT_EQ(now.at("connections_accepted").get<long long>() -
                before.at("connections_accepted").get<long long>(),
            kConnections);
  EXPECT_EQ(now.at("connections_open").get<long long>(), kConnections);
}

TEST_F(Library, HeartbeatRequestIsAnsweredAtOnce) {
  BlockingDevice dev("REQ");
  register_device(dev);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(dev.send_packet(109));
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C501", unit));
    EXPECT_EQ(sections_of(unit)[1], std::to_string(i));
  }
}

// The server heartbeat goes out after 15 s of quiet and every 15 s after;
// a device that answers it stays online however long it has nothing else
// to say.
TEST_F(Library, QuietDeviceGetsAServerHeartbeatAboutEveryFifteenSeconds) {
  seam::set_liveness_periods(1);  // a pass every 100 ms
  BlockingDevice dev("QUIET");
  register_device(dev);
  std::string unit;
  seam::advance(seconds(14));
  EXPECT_FALSE(dev.wait_command("C501", unit, 300ms));
  seam::advance(seconds(2));
  ASSERT_TRUE(dev.wait_command("C501", unit, 2s));
  seam::advance(seconds(10));
  EXPECT_FALSE(dev.wait_command("C501", unit, 300ms));
  seam::advance(seconds(6));
  ASSERT_TRUE(dev.wait_command("C501", unit, 2s));
  for (int i = 0; i < 6; ++i) {  // 96 s more, answering each
    ASSERT_TRUE(send_and_wait_received(dev, "QUIET", DevicePacketBuilder::answer(0, "QUIET", "C501")));
    seam::advance(seconds(16));
    ASSERT_TRUE(dev.wait_command("C501", unit, 2s));
  }
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);
}

// Only what the device sends counts: one that falls silent goes offline
// once the last thing it sent is over 60 s away, in either clock direction,
// although the server heartbeats it meanwhile.
TEST_F(Library, SilenceOverSixtySecondsTakesTheDeviceOffline) {
  seam::set_liveness_periods(1);
  for (int direction : {1, -1}) {
    SCOPED_TRACE(direction);
    const int offline = host().count(VEK_EVENT_OFFLINE);
    BlockingDevice dev("SILENT");
    register_device(dev);
    seam::advance(seconds(direction * 61));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, offline + 1, 2s));
    EXPECT_EQ(parse_event(host().of_type(VEK_EVENT_OFFLINE)[offline].text)["deviceid"], "SILENT");
    EXPECT_TRUE(dev.wait_closed());
    EXPECT_FALSE(registry()->get_device("SILENT")->isOnline());
    EXPECT_TRUE(wait_until([] { return registry()->GetConnCount() == 0; }));
  }
  // It may register again.
  BlockingDevice back("SILENT");
  register_device(back);
}

// Storage for one object at a time, always the same: an object made after
// the last one was destroyed has that one's address, as a heap may give it.
template <typename T>
struct same_place {
  using value_type = T;
  same_place() = default;
  template <typename U>
  same_place(const same_place<U>&) {}
  T* allocate(std::size_t n) {
    EXPECT_LE(n * sizeof(T), sizeof(place()));
    return reinterpret_cast<T*>(place().data());
  }
  void deallocate(T*, std::size_t) {}
  static std::array<std::max_align_t, 512>& place() {
    static std::array<std::max_align_t, 512> storage;
    return storage;
  }
  template <typename U>
  bool operator==(const same_place<U>&) const { return true; }
  template <typename U>
  bool operator!=(const same_place<U>&) const { return false; }
};

// A device's connection closes and is destroyed; the next connection gets
// its address. Nothing of the old one may reach the new one: its device
// stays online and reachable through a liveness pass, and its entries go
// with its own close. Connections fed to the dispatcher by hand, made in
// one place; their sends only queue (their loop never runs).
TEST_F(Library, AConnectionThatHasGoneNeverReachesTheOneThatTookItsAddress) {
  seam::set_liveness_periods(1 << 30);  // passes only when the test runs one
  boost::shared_ptr<vek::device::NetManager> net = vek::device::control::GetInstance()->GetNetManager();
  boost::asio::io_context never;
  COMMON::ST_NET_PARAM param;
  std::memset(&param, 0, sizeof param);
  auto feed = [&](COMMON::connObj* conn, const std::string& bytes) {
    net->DoRecv(conn, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                static_cast<int>(bytes.size()));
  };
  auto old = boost::allocate_shared<COMMON::connObj>(same_place<COMMON::connObj>(), never, param);
  COMMON::connObj* const address = old.get();
  net->OnEventCB(address, COMMON::CONN_EVENT_CONNECTED, nullptr, 0);
  feed(address, BlockingDevice("OLD").registration(101, 50));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, 1));
  net->OnEventCB(address, COMMON::CONN_EVENT_CLOSED, nullptr, 0);
  ASSERT_EQ(host().count(VEK_EVENT_OFFLINE), 1);
  never.poll();  // the handlers its close posted hold it
  old.reset();

  auto fresh = boost::allocate_shared<COMMON::connObj>(same_place<COMMON::connObj>(), never, param);
  ASSERT_EQ(fresh.get(), address);
  net->OnEventCB(fresh.get(), COMMON::CONN_EVENT_CONNECTED, nullptr, 0);
  feed(fresh.get(), BlockingDevice("NEW").registration(101, 50));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, 2));
  registry()->RunLivenessPass();
  EXPECT_NE(fresh->SendData("x", 1), ERR_NOT_FOUND) << "the new connection was stopped";
  EXPECT_EQ(net->SendDataEx(fresh.get(), "x", 1), 0) << "the dispatcher forgot the new connection";
  EXPECT_TRUE(registry()->get_device("NEW")->isOnline());
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 1);
  EXPECT_EQ(registry()->GetConnCount(), 1u);
  net->OnEventCB(fresh.get(), COMMON::CONN_EVENT_CLOSED, nullptr, 0);
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 2);
  EXPECT_EQ(registry()->GetConnCount(), 0u) << "an entry is left";
  fresh->stop();
  never.poll();
}

TEST_F(Library, ConnectionThatNeverRegistersIsClosedAfterThirtySeconds) {
  seam::set_liveness_periods(1);
  BlockingDevice dev("LURKER");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_CONNECTED, 1));
  ASSERT_TRUE(wait_until([] { return registry()->GetConnCount() == 1; }));
  seam::advance(seconds(29));
  EXPECT_FALSE(dev.wait_closed(300ms));
  seam::advance(seconds(2));
  EXPECT_TRUE(dev.wait_closed(2s));
  EXPECT_TRUE(wait_until([] { return registry()->GetConnCount() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);  // it named no device
}

// Host callbacks run with no library lock held: a host may call back in.
TEST_F(Library, CallbacksMayCallBackIntoTheLibrary) {
  static std::atomic<int> calls;
  calls = 0;
  host().set_hook([](const HostEvent& e) {
    char address[20];
    int mediaPort = 0;
    if (VEK_NetDevice_GetMediaParam(address, &mediaPort) != 0) return;
    if (e.type == VEK_EVENT_REGISTER) {
      const std::string id = parse_event(e.text)["deviceid"];
      if (VEK_NetDevice_SetUserData(id.c_str(), 1234) == 0 &&
          VEK_NetDevice_GetGPS(id.c_str(), true) == 0 && VEK_NetDevice_GetAlarm("", true) == 0)
        ++calls;
    } else if (e.type == VEK_EVENT_OFFLINE) {
      if (VEK_NetDevice_GetGPS("", false) == 0) ++calls;  // on the liveness thread
    }
  });
  seam::set_liveness_periods(1);
  BlockingDevice dev("CB");
  register_device(dev);
  ASSERT_TRUE(wait_until([] { return calls == 1; }));
  auto session = registry()->get_device("CB");
  EXPECT_EQ(session->get_user_data(), 1234);
  EXPECT_TRUE(session->IsReportGps());
  seam::advance(seconds(-61));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, 1, 2s));
  EXPECT_TRUE(wait_until([] { return calls == 2; }));
  EXPECT_EQ(session->get_user_data(), 0);  // cleared when it went offline
}

// Whatever a device sends, every event is valid JSON and carries the
// device's texts unchanged.
TEST_F(Library, EventsStayValidJsonWhateverTheDeviceSends) {
  const std::vector<std::string> ids = {
      "q\"uote", "back\\slash", std::string("ctl\x01\x1f\x7f", 6), "tab\there", "nl\nline",
      "hi\xff\xfe", "}{\"x\":1", "</script>"};
  int registered = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    BlockingDevice dev(id);
    ASSERT_TRUE(dev.connect(port));
    ASSERT_TRUE(dev.send(dev.registration(101, 50, {{43, "x\"y"}, {26, "\\"}, {32, "\x02"},
                                                    {36, "{}"}, {34, "nan"}})));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, ++registered));
    dev.close();
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, registered));
  }
  // A text NUL and a media link with a hostile guid.
  {
    BlockingDevice dev("nul");
    ASSERT_TRUE(dev.connect(port));
    ASSERT_TRUE(dev.send(DevicePacketBuilder::frame(std::string(",0,V101,nul,,x\0y,", 17))));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, ++registered));
    BlockingDevice media("m\"dev");
    ASSERT_TRUE(media.connect(port));
    ASSERT_TRUE(media.send(media.registration(102, 31, {{29, "g\"\\\x03"}})));
    std::this_thread::sleep_for(50ms);
    media.close();
    ASSERT_TRUE(host().wait_count(VEK_EVENT_MEDIA_OFFLINE, 1));
  }
  for (const HostEvent& e : host().events()) {
    std::string why;
    EXPECT_TRUE(vek::testsupport::is_valid_json(e.text, &why)) << e.text << ": " << why;
  }
  const auto regs = host().of_type(VEK_EVENT_REGISTER);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto j = parse_event(regs[i].text);
    EXPECT_EQ(j["deviceid"], vek::testsupport::device_text(ids[i]));
    EXPECT_EQ(j["channels"], "x\"y");
    EXPECT_EQ(j["type"], "\\");
    EXPECT_EQ(j["nettype"], "\x02");
  }
  const auto m = parse_event(host().of_type(VEK_EVENT_MEDIA_OFFLINE)[0].text);
  EXPECT_EQ(m["eventtype"], "48");
  EXPECT_EQ(m["deviceid"], "m\"dev");
  EXPECT_EQ(m["guid"], "g\"\\\x03");
  EXPECT_EQ(m["desc"], "mediaoffline");
}

}  // namespace
