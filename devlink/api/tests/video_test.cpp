// Live video and capture through the C interface, over loopback: the open,
// close and capture commands a device receives, media and capture link
// registration, frames and pictures reaching the host, PTZ over the media
// link, media offline, closing while frames flow; then the simulated device
// of devlink_simdev streaming the test clip and sending the test picture.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Fleet.h"
#include "MediaClip.h"
#include "host_frames.h"
#include "codec/str_format.h"
#include "library_fixture.h"
#include "log_lines.h"
#include "media_units.h"
#include "read_file.h"
#include "sim_device_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::DevicePacketBuilder;
using vek::sim::sections_of;
using vek::testsupport::HostFrame;
using vek::testsupport::HostFrames;
using vek::testsupport::Library;
using vek::testsupport::LogCapture;
using vek::testsupport::media_unit;
using vek::testsupport::put_le;
using vek::testsupport::parse_event;
using vek::testsupport::read_file;
using vek::testsupport::SimDeviceTest;
using vek::testsupport::wait_until;

constexpr int kCodeDb = VEK_FRAME_CODE('0', '0', 'd', 'b');
constexpr int kCodeDc = VEK_FRAME_CODE('0', '0', 'd', 'c');
constexpr int kCodeWb = VEK_FRAME_CODE('0', '0', 'w', 'b');
constexpr int kCodeDh = VEK_FRAME_CODE('0', '0', 'd', 'h');
constexpr int kCodeSnap = VEK_FRAME_CODE('s', 'n', 'a', 'p');

// A payload whose every byte tells its position.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

class Video : public Library {
 protected:
  // Registers `dev` and opens a stream of host channel `channel`; `command`
  // gets the open command the device received.
  void* open_stream(BlockingDevice& dev, int channel, unsigned streamType, std::string& command) {
    void* handle = nullptr;
    EXPECT_EQ(VEK_NetDevice_OpenStream(dev.id().c_str(), channel, streamType, &handle), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(dev.wait_command(streamType <= 1 ? "C508" : "C551", command));
    return handle;
  }

  // A media link of `dev`'s id registered with V102 (sections 29, 31, 32).
  std::unique_ptr<BlockingDevice> media_link(const std::string& id, const std::string& sessionId,
                                         const std::string& channel, const std::string& streamType) {
    auto link = std::make_unique<BlockingDevice>(id);
    EXPECT_TRUE(link->connect(port));
    std::vector<std::string> fields(28);  // sections 6 .. 33
    fields[29 - 6] = sessionId;
    fields[31 - 6] = channel;
    fields[32 - 6] = streamType;
    EXPECT_TRUE(link->send_packet(102, fields));
    return link;
  }

  // A registered live link: the 16-byte answer "@@", 0x6000, 8, 1, 1.
  std::unique_ptr<BlockingDevice> bound_link(BlockingDevice& dev, void* handle, int taskChannel,
                                         int streamType) {
    char sessionId[65] = {};
    VEK_NetDevice_GetHandleParam(handle, sessionId);
    auto link = media_link(dev.id(), sessionId, std::to_string(taskChannel),
                           std::to_string(streamType));
    std::string answer;
    EXPECT_TRUE(link->read_unit(answer));
    EXPECT_EQ(answer, media_unit(0x6000, std::string("\1\0\0\0\1\0\0\0", 8)));
    return link;
  }

  HostFrames frames;
};

// ---- Commands ------------------------------------------------------------------

// Without a media address each device is told the address it reached.
TEST_F(Video, WithoutAMediaAddressEachDeviceIsToldTheAddressItReached) {
  ASSERT_EQ(VEK_NetDevice_SetMediaParam("", port), 0);
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(address);
    BlockingDevice dev(std::string("REACH") + address[8]);
    ASSERT_TRUE(dev.connect(boost::asio::ip::make_address_v4(address), port));
    ASSERT_TRUE(dev.register_device());
    std::string reply;
    ASSERT_TRUE(dev.wait_command("C100", reply));
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_OpenStream(dev.id().c_str(), 1, 0, &handle), 0);
    std::string open;
    ASSERT_TRUE(dev.wait_command("C508", open));
    const auto s = sections_of(open);
    ASSERT_EQ(s.size(), 14u) << open;
    EXPECT_EQ(s[11], address);
    EXPECT_EQ(s[12], std::to_string(port));
    EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);
  }
}

TEST_F(Video, OpenAndCloseSendTheStreamCommandsOfTheStreamType) {
  BlockingDevice dev("CAM1");
  register_device(dev);
  struct Case {
    int hostChannel;
    unsigned streamType;
    const char* command;
    const char* typeField;  // C551 has a fixed 1 in place of the stream type
    const char* buss;
  };
  const Case cases[] = {{1, 1, "C508", "1", "1_0_1"},
                        {1, 0, "C508", "0", "1_0_0"},
                        {4, 2, "C551", "1", "1_3_2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buss);
    std::string open;
    void* handle = open_stream(dev, c.hostChannel, c.streamType, open);
    const auto s = sections_of(open);
    ASSERT_EQ(s.size(), 14u) << open;
    char sessionId[65] = {};
    VEK_NetDevice_GetHandleParam(handle, sessionId);
    EXPECT_EQ(std::strlen(sessionId), 36u);
    EXPECT_EQ(s[3], "CAM1");
    EXPECT_EQ(s[6], sessionId);
    const std::vector<std::string> tail(s.begin() + 7, s.end());
    const std::vector<std::string> expected = {
        "1", std::to_string(c.hostChannel - 1), c.typeField, "0", "127.0.0.1", std::to_string(port),
        "#"};
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(registry()->get_device("CAM1")->get_task_by_buss(c.buss).get(), handle);

    EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);
    std::string close;
    ASSERT_TRUE(dev.wait_command(c.command, close));
    const auto t = sections_of(close);
    ASSERT_EQ(t.size(), 14u) << close;
    EXPECT_EQ(t[6], sessionId);
    EXPECT_EQ(t[7], "0");
    EXPECT_EQ(std::vector<std::string>(t.begin() + 8, t.end()),
              std::vector<std::string>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(registry()->get_device("CAM1")->get_task_by_buss(c.buss), nullptr);
  }
  // A dead handle, a second close and an unknown one change nothing.
  EXPECT_EQ(VEK_NetDevice_CloseStream(nullptr), 0);
  int local = 0;
  EXPECT_EQ(VEK_NetDevice_CloseStream(&local), 0);
  std::string more;
  EXPECT_FALSE(dev.read_unit(more, 100ms));
}

TEST_F(Video, StreamTypeAboveTwoIsRefusedBeforeTheRegistry) {
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_OpenStream("NEW", 1, 3, &handle), ERR_INVALID_PARAM);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(registry()->get_device("NEW"), nullptr);
  // Stream type 2 reaches the registry, which creates the (offline) session.
  EXPECT_EQ(VEK_NetDevice_OpenStream("NEW", 1, 2, &handle), 0);
  ASSERT_NE(registry()->get_device("NEW"), nullptr);
  EXPECT_TRUE(registry()->get_device("NEW")->check_task_map(handle));
  // No handle to write to: refused, nothing opened.
  EXPECT_EQ(VEK_NetDevice_OpenStream("NEW", 2, 0, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(registry()->get_device("NEW")->get_task_by_buss("1_1_0"), nullptr);
  EXPECT_EQ(VEK_NetDevice_OpenStream(nullptr, 1, 0, &handle), ERR_INVALID_PARAM);
}

TEST_F(Video, OpenStreamCmdSendsOnceUnderTheHostsSessionIdAndForgetsTheTask) {
  BlockingDevice dev("CMD1");
  register_device(dev);
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_OpenStreamCmd("HOST-SESSION", "CMD1", 2, 1, &handle), 0);
  EXPECT_EQ(handle, nullptr);
  std::string open;
  ASSERT_TRUE(dev.wait_command("C508", open));
  const auto s = sections_of(open);
  ASSERT_GE(s.size(), 10u);
  EXPECT_EQ(s[6], "HOST-SESSION");
  EXPECT_EQ(s[8], "1");
  EXPECT_TRUE(wait_until([] { return !registry()->get_device("CMD1")->get_task_by_buss("1_1_1"); }));
}

TEST_F(Video, CaptureCmdWithAnEmptySessionIdSendsTheGeneratedOneAndDeletesTheTask) {
  BlockingDevice dev("SNAP1");
  register_device(dev);
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_CaptureCmd("", "SNAP1", 3, &handle), 0);
  EXPECT_EQ(handle, nullptr);
  std::string c510;
  ASSERT_TRUE(dev.wait_command("C510", c510));
  const auto s = sections_of(c510);
  ASSERT_EQ(s.size(), 11u) << c510;
  EXPECT_EQ(s[6].size(), 36u);
  // The field after the session id is the task's (unset) first business
  // field; the channel is kept by the session.
  const std::vector<std::string> tail(s.begin() + 7, s.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"0", "127.0.0.1", std::to_string(port), "#"}));
  auto session = registry()->get_device("SNAP1");
  EXPECT_EQ(session->get_capture_channel(), 2);
  EXPECT_TRUE(wait_until([&] { return !session->get_task_by_buss("5"); }));
}

TEST(VideoSession, PtzActionTable) {
  const struct {
    int command;
    int action;
  } cases[] = {{1, 3}, {3, 1}, {9, 13}, {11, 9}, {14, 12}, {15, 15}, {19, 19},
               {20, 99}, {21, 99}, {22, 22}, {24, 24}, {0, 99}, {-1, 99}};
  for (const auto& c : cases) EXPECT_EQ(vek::device::CDevice::get_ptz_action(c.command), c.action) << c.command;
}

// ---- Media link ------------------------------------------------------------------

TEST_F(Video, MediaRegistrationMatchesChannelAndStreamTypeAsTexts) {
  BlockingDevice dev("REG1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 1, open);  // task "1_0_1"
  const std::string sessionId = sections_of(open)[6];
  struct Case {
    const char* channel;
    const char* streamType;
    bool bound;
  };
  const Case cases[] = {{"00", "1", false}, {"0", "01", false}, {"1", "1", false}, {"0", "1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + "_" + c.streamType);
    auto link = media_link("REG1", sessionId, c.channel, c.streamType);
    if (c.bound) {
      std::string answer;
      ASSERT_TRUE(link->read_unit(answer));
      EXPECT_EQ(answer, media_unit(0x6000, std::string("\1\0\0\0\1\0\0\0", 8)));
      EXPECT_FALSE(link->wait_closed(100ms));
    } else {
      EXPECT_TRUE(link->wait_closed());
    }
  }
  // A registration naming an unknown device is ignored, not closed.
  auto stray = media_link("NOBODY", sessionId, "0", "1");
  EXPECT_FALSE(stray->wait_closed(200ms));
  EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);
}

TEST_F(Video, FramesReachTheHostAfterTheirHeadWithStampCodeAndChannel) {
  BlockingDevice dev("FRM1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 3, 0, open);  // task channel 2
  auto link = bound_link(dev, handle, 2, 0);
  struct Case {
    unsigned type;
    int code;
  };
  const Case cases[] = {{0x6011, kCodeDb}, {0x6012, kCodeDc}, {0x6013, kCodeWb}, {0x6411, kCodeWb}};
  std::string burst;
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 4; ++i) {
    // Record length 1,016: 1,000 bytes after the 16-byte head.
    std::string payload = pattern(1008, static_cast<int>(i));
    put_le(payload, 0, 0x0102030405060708ull + i, 8);
    payloads.push_back(payload);
    burst += media_unit(cases[i].type, payload);
  }
  // Too short for a time stamp: dropped, and the stream goes on.
  burst += media_unit(0x6012, "abcd");
  burst += media_unit(0x6011, payloads[0]);
  ASSERT_TRUE(link->send(burst));
  ASSERT_TRUE(frames.wait_count(5));
  std::this_thread::sleep_for(50ms);
  const auto got = frames.frames();
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::size_t c = i < 4 ? i : 0;
    EXPECT_EQ(got[i].handle, handle);
    EXPECT_EQ(got[i].data, payloads[c].substr(8));
    EXPECT_EQ(got[i].data.size(), 1000u);
    EXPECT_EQ(got[i].timestamp, static_cast<long long>(0x0102030405060708ull + c));
    EXPECT_EQ(got[i].code, cases[c].code);
    EXPECT_EQ(got[i].channel, 3);
    EXPECT_EQ(got[i].user, 77);
  }
  EXPECT_EQ(kCodeDb, 0x62643030);
}

// Frames delivered and dropped (too short for their head), and the live
// task, in the library's counters.
TEST_F(Video, StatsCountFramesDeliveredAndDroppedAndLiveTasks) {
  const nlohmann::json before = stats();
  auto delta = [&before](const char* name) {
    return stats().at(name).get<long long>() - before.at(name).get<long long>();
  };
  BlockingDevice dev("FRM2");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  auto link = bound_link(dev, handle, 0, 0);
  EXPECT_EQ(stats().at("tasks").at("live").get<long long>() - before.at("tasks").at("live").get<long long>(), 1);
  std::string payload = pattern(108, 1);
  ASSERT_TRUE(link->send(media_unit(0x6011, payload) + media_unit(0x6012, "abcd") + media_unit(0x6012, payload)));
  ASSERT_TRUE(frames.wait_count(2));
  EXPECT_TRUE(wait_until([&] { return delta("frames_dropped") == 1; }));
  EXPECT_EQ(delta("frames_delivered"), 2);
}

TEST_F(Video, Kind20IsRewrittenFromFourToThreeAndAcknowledged) {
  BlockingDevice dev("DH1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  auto link = bound_link(dev, handle, 0, 0);
  struct Case {
    unsigned type;
    std::uint32_t word;
    std::uint32_t delivered;
  };
  const Case cases[] = {{0x6015, 4, 3}, {0x6401, 4, 3}, {0x6015, 5, 5}, {0x6015, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    frames.clear();
    std::string payload = pattern(40, 9);
    put_le(payload, 4, c.word, 4);
    ASSERT_TRUE(link->send(media_unit(c.type, payload)));
    ASSERT_TRUE(frames.wait_count(1));
    const HostFrame f = frames.frames()[0];
    std::string expected = payload;
    put_le(expected, 4, c.delivered, 4);
    EXPECT_EQ(f.data, expected);  // from byte 8: the whole payload
    EXPECT_EQ(f.timestamp, 0);
    EXPECT_EQ(f.code, kCodeDh);
    EXPECT_EQ(f.channel, 1);
    std::string ack;
    ASSERT_TRUE(link->read_unit(ack));
    EXPECT_EQ(ack, std::string("@@\x02\x60\0\0\0\0", 8));
  }
}

TEST_F(Video, ArbitraryMediaUnitsNeitherReadPastThemNorStopTheStream) {
  // Well-framed units of every frame type and of arbitrary ones, with
  // payloads from empty to a little past each head, filled with arbitrary
  // bytes: nothing reads past a unit (AddressSanitizer), nothing delivered
  // is longer than its unit, and a good frame afterwards still arrives.
  BlockingDevice dev("RND1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  auto link = bound_link(dev, handle, 0, 0);
  const unsigned types[] = {0x6011, 0x6012, 0x6013, 0x6411, 0x6015, 0x6401, 0x6102, 0x6002, 0x6000};
  std::mt19937 rng(20261221);
  constexpr std::size_t kLongest = 47;
  std::string burst;
  for (int i = 0; i < 3000; ++i) {
    const unsigned type = i % 4 == 3 ? static_cast<unsigned>(rng() & 0xffff) : types[rng() % std::size(types)];
    std::string payload(rng() % (kLongest + 1), '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    burst += media_unit(type, payload);
  }
  ASSERT_TRUE(link->send(burst));
  std::string last = pattern(64, 3);
  put_le(last, 0, 0x5a5a5a5a5a5a5a5aull, 8);
  ASSERT_TRUE(link->send(media_unit(0x6012, last)));
  ASSERT_TRUE(wait_until([&] {
    for (const HostFrame& f : frames.frames())
      if (f.timestamp == 0x5a5a5a5a5a5a5a5all && f.data == last.substr(8)) return true;
    return false;
  }));
  const std::vector<HostFrame> got = frames.frames();
  EXPECT_GT(got.size(), 100u);  // the arbitrary units were frames too, not all refused
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_LE(got[i].data.size(), kLongest);
}

TEST_F(Video, EveryHundredthFrameIsLoggedWithTheCounters) {
  LogCapture log(4);

  BlockingDevice dev("LOG1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  auto link = bound_link(dev, handle, 0, 0);
  const std::string frame = media_unit(0x6012, pattern(92, 1));  // 100 bytes
  auto send_frames = [&](int n) {
    std::string batch;
    for (int i = 0; i < n; ++i) batch += frame;
    return link->send(batch);
  };
  ASSERT_TRUE(send_frames(99));
  ASSERT_TRUE(frames.wait_count(99));
  EXPECT_TRUE(log.containing("recv frames").empty());
  ASSERT_TRUE(send_frames(1));
  ASSERT_TRUE(frames.wait_count(100));
  ASSERT_TRUE(send_frames(101));
  ASSERT_TRUE(frames.wait_count(201));

  auto session = registry()->get_device("LOG1");
  const auto lines = log.containing("recv frames");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            vek::str_format("vek::device::CDevice::DoFrame  recv frames %d   bytes %d   this 0x%p  ---",
                            100, 10000, static_cast<void*>(session.get())));
  EXPECT_NE(lines[1].find("recv frames 200   bytes 20000 "), std::string::npos);
}

TEST_F(Video, PtzGoesOverTheMediaLinkOnceItIsRegistered) {
  BlockingDevice dev("PTZ1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  EXPECT_EQ(VEK_NetDevice_PtzCtrlOnStream(handle, 3, 5, 7), 0);  // nothing to send on yet
  auto link = bound_link(dev, handle, 0, 0);
  std::string unit;
  EXPECT_FALSE(link->read_unit(unit, 100ms));
  EXPECT_FALSE(dev.read_unit(unit, 0ms));
  EXPECT_EQ(VEK_NetDevice_PtzCtrlOnStream(handle, 3, 5, 7), 0);
  ASSERT_TRUE(link->read_unit(unit));
  EXPECT_EQ(unit, media_unit(0x6005, std::string("\1\0\0\0\7\0\0\0\5\0\0\0", 12)));
  int local = 0;
  EXPECT_EQ(VEK_NetDevice_PtzCtrlOnStream(&local, 3, 5, 7), ERR_NOT_FOUND);
}

TEST_F(Video, MediaOfflineWhenTheDeviceDropsItsMediaLink) {
  BlockingDevice dev("OFF1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  char sessionId[65] = {};
  VEK_NetDevice_GetHandleParam(handle, sessionId);
  auto link = bound_link(dev, handle, 0, 0);
  link->close();
  ASSERT_TRUE(host().wait_count(VEK_EVENT_MEDIA_OFFLINE, 1));
  const std::string text = host().of_type(VEK_EVENT_MEDIA_OFFLINE)[0].text;
  EXPECT_EQ(text, std::string("{\"eventtype\":\"48\",\"deviceid\":\"OFF1\",\"guid\":\"") + sessionId +
                      "\",\"desc\":\"mediaoffline\"}");
  EXPECT_EQ(parse_event(text)["guid"], sessionId);
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);
  // The task stays until the host closes it, but the link that ended is
  // no longer bound (its address may come back as another task's link).
  const auto session = registry()->get_device("OFF1");
  EXPECT_TRUE(session->check_task_map(handle));
  EXPECT_TRUE(wait_until([&] { return session->bound_link_count() == 0; }));
  // A device that keeps losing its media link binds each new one.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto again = bound_link(dev, handle, 0, 0);
    EXPECT_EQ(session->bound_link_count(), 1u);
    ASSERT_TRUE(again->send(media_unit(0x6012, pattern(30, i))));
    ASSERT_TRUE(frames.wait_count(i));
    if (i < 3) {
      again->close();
      ASSERT_TRUE(host().wait_count(VEK_EVENT_MEDIA_OFFLINE, i + 1));
      EXPECT_TRUE(wait_until([&] { return session->bound_link_count() == 0; }));
    } else {
      EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);
      EXPECT_TRUE(again->wait_closed());
      EXPECT_EQ(session->bound_link_count(), 0u);
    }
  }
}

// The host closes the stream from inside the frame callback: the frame in
// hand stays valid, the frames cut from the same read are not delivered, the
// device is told and the media link closed.
TEST_F(Video, ClosingFromInsideTheFrameCallbackStopsTheStream) {
  BlockingDevice dev("IN1");
  register_device(dev);
  std::string open;
  void* handle = open_stream(dev, 1, 0, open);
  auto link = bound_link(dev, handle, 0, 0);
  frames.set_hook([](const HostFrame& f) {
    EXPECT_EQ(VEK_NetDevice_CloseStream(f.handle), 0);
    return true;
  });
  std::string burst;
  for (int i = 0; i < 5; ++i) burst += media_unit(0x6015, pattern(2000, i));  // acknowledged kind
  ASSERT_TRUE(link->send(burst));
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_TRUE(link->wait_closed());
  std::string close;
  ASSERT_TRUE(dev.wait_command("C508", close));
  EXPECT_EQ(sections_of(close)[7], "0");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames.count(), 1u);
  EXPECT_EQ(frames.frames()[0].data, pattern(2000, 0));
  EXPECT_TRUE(wait_until([] {
    return vek::device::control::GetInstance()->GetNetManager()->GetRecordCount() == 0;
  }));
}

// ---- Capture -------------------------------------------------------------------

TEST_F(Video, CapturePicturesComeFromTheCaptureLinkWithItsChannelAndValue) {
  BlockingDevice dev("CAP1");
  register_device(dev);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_Capture("CAP1", 5, &handle), 0);
  ASSERT_NE(handle, nullptr);
  std::string c510;
  ASSERT_TRUE(dev.wait_command("C510", c510));
  const std::string sessionId = sections_of(c510)[6];
  EXPECT_EQ(sessionId.size(), 36u);
  auto session = registry()->get_device("CAP1");
  EXPECT_EQ(session->get_capture_channel(), 4);
  EXPECT_EQ(session->get_capture_value(), 0);

  auto link = std::make_unique<BlockingDevice>("CAP1");
  ASSERT_TRUE(link->connect(port));
  std::vector<std::string> fields(28);
  fields[29 - 6] = sessionId;
  fields[30 - 6] = "2";       // capture channel
  fields[31 - 6] = "123456";  // capture value
  fields[32 - 6] = "1";
  ASSERT_TRUE(link->send_packet(107, fields));
  std::string answer;
  ASSERT_TRUE(link->read_unit(answer));
  EXPECT_EQ(answer, media_unit(0x6005, std::string("\1\0\0\0\0\0\0\0", 8)));
  EXPECT_EQ(session->get_capture_channel(), 2);

  const std::string piece = pattern(3000, 4);
  ASSERT_TRUE(link->send(media_unit(0x6102, std::string(8, 'x') + piece) +
                         media_unit(0x6102, "short")));  // no data: dropped
  ASSERT_TRUE(frames.wait_count(1));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(frames.count(), 1u);
  const HostFrame f = frames.frames()[0];
  EXPECT_EQ(f.handle, handle);
  EXPECT_EQ(f.data, piece);
  EXPECT_EQ(f.timestamp, 123456);
  EXPECT_EQ(f.code, kCodeSnap);
  EXPECT_EQ(f.channel, 3);

  EXPECT_EQ(VEK_NetDevice_CloseCapture(handle), 0);
  EXPECT_TRUE(link->wait_closed());
  EXPECT_EQ(session->get_task_by_buss("5"), nullptr);
  // A capture link with no capture open is refused.
  auto late = std::make_unique<BlockingDevice>("CAP1");
  ASSERT_TRUE(late->connect(port));
  ASSERT_TRUE(late->send_packet(107, fields));
  EXPECT_TRUE(late->wait_closed());
}

// ---- The simulated device with the test media ---------------------------------

class SimVideo : public SimDeviceTest<Video> {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
#ifndef VEK_TEST_CLIP
    GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
#else
    std::string error;
    auto clip = std::make_shared<vek::sim::MediaClip>();
    ASSERT_TRUE(vek::sim::MediaClip::load(VEK_TEST_CLIP, *clip, error)) << error;
    m_clip = clip;
    m_picture = read_file(VEK_TEST_PICTURE);
    ASSERT_FALSE(m_picture.empty());
#endif
  }
  // One simulated device with the test clip and picture, registered.
  vek::sim::Device& start_device(const std::string& id, double frameRate) {
    vek::sim::FleetConfig f = one_device(id);
    f.device.media.clip = m_clip;
    f.device.media.picture = std::make_shared<const std::string>(m_picture);
    f.device.media.frameRate = frameRate;
    f.device.media.snapChunk = 10000;
    return start_fleet(f);
  }

  std::shared_ptr<const vek::sim::MediaClip> m_clip;
  std::string m_picture;
};

TEST_F(SimVideo, TheClipArrivesFrameByFrameByteIdenticalAndInOrder) {
  EXPECT_EQ(m_clip->size(), 50u);  // ffmpeg encoded 50 frames
  EXPECT_EQ(m_clip->frame_rate(), 25.0);
  vek::sim::Device& device = start_device("SIMV1", 500);
  // Keep the first 120 frames (two and a half loops of the clip). The hook
  // may run on a library thread until the library is down: it owns what it uses.
  auto seen = std::make_shared<std::atomic<int>>(0);
  frames.set_hook([seen](const HostFrame&) { return seen->fetch_add(1) < 120; });
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_OpenStream("SIMV1", 2, 1, &handle), 0);
  ASSERT_TRUE(frames.wait_count(120));
  EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);

  const auto got = frames.frames();
  ASSERT_EQ(got.size(), 120u);
  std::string firstLoop;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].handle, handle);
    ASSERT_EQ(got[i].data, m_clip->frame(i % m_clip->size()));
    EXPECT_EQ(got[i].timestamp - got[0].timestamp, static_cast<long long>(i) * 2000);  // 500/s
    EXPECT_EQ(got[i].code, kCodeDc);
    EXPECT_EQ(got[i].channel, 2);
    if (i < m_clip->size()) firstLoop += got[i].data;
  }
  EXPECT_EQ(firstLoop, read_file(VEK_TEST_CLIP));  // not a byte lost

  // The close reached the device and its media link ended (the stop
  // command and the link's end come on two connections, in either order).
  const vek::sim::DeviceCounters& k = device.counters();
  EXPECT_TRUE(wait_until([&] { return k.media_active.load() == 0; }));
  EXPECT_TRUE(wait_until([&] { return get(k.media_stops) == 1; })) << get(k.media_stops);
  EXPECT_EQ(get(k.media_links), 1u);

  // Beyond the device's channels: refused by the device, nothing streams.
  ASSERT_EQ(VEK_NetDevice_OpenStream("SIMV1", 9, 0, &handle), 0);
  EXPECT_TRUE(wait_until([&] { return get(k.media_refused) == 1; }));
}

TEST_F(SimVideo, ACapturedPictureArrivesIdentical) {
  vek::sim::Device& device = start_device("SIMC1", -1);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_Capture("SIMC1", 1, &handle), 0);
  const std::size_t pieces = (m_picture.size() + 9999) / 10000;
  ASSERT_TRUE(frames.wait_count(pieces));
  std::string picture;
  for (const HostFrame& f : frames.frames()) {
    EXPECT_EQ(f.handle, handle);
    EXPECT_EQ(f.code, kCodeSnap);
    EXPECT_EQ(f.channel, 1);  // the command's field 0, plus 1
    EXPECT_EQ(f.timestamp, static_cast<long long>(m_picture.size()));
    picture += f.data;
  }
  EXPECT_EQ(picture, m_picture);
  // The device counts the picture once its last write completed, which may
  // be after the host has it.
  EXPECT_TRUE(wait_until([&] { return get(device.counters().snaps_sent) == 1; }))
      << get(device.counters().snaps_sent);
  EXPECT_EQ(VEK_NetDevice_CloseCapture(handle), 0);
  EXPECT_TRUE(wait_until([&] { return device.counters().media_active.load() == 0; }));
}

TEST_F(SimVideo, StoppedDeviceDropsItsMediaLinkAndTheHostHearsOfIt) {
  start_device("SIMO1", 200);
  void* handle = nullptr;
  frames.set_hook([](const HostFrame&) { return false; });
  ASSERT_EQ(VEK_NetDevice_OpenStream("SIMO1", 1, 0, &handle), 0);
  char sessionId[65] = {};
  VEK_NetDevice_GetHandleParam(handle, sessionId);
  ASSERT_TRUE(wait_until([&] {
    vek::device::st_device_task t{};
    return registry()->get_device("SIMO1")->copy_task(handle, t) && !t.conn.empty();
  }));
  m_fleet->stop(vek::sim::Millis(0));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_MEDIA_OFFLINE, 1));
  const auto j = parse_event(host().of_type(VEK_EVENT_MEDIA_OFFLINE)[0].text);
  EXPECT_EQ(j["deviceid"], "SIMO1");
  EXPECT_EQ(j["guid"], sessionId);
  EXPECT_EQ(j["desc"], "mediaoffline");
  EXPECT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, 1));
  EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);
}

// A host thread closes the stream while the device streams as fast as the
// link takes frames: memory-safe (ASan, TSan), and once CloseStream has
// returned at most the one frame whose delivery had begun still arrives.
TEST_F(SimVideo, ClosingFromAnotherThreadWhileFramesFlow) {
  start_device("SIMX1", 0);
  struct Counts {
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::atomic<int> seen{0};
  };
  // The hook may run on a library thread until the library is down: it owns
  // what it uses.
  auto c = std::make_shared<Counts>();
  frames.set_hook([c](const HostFrame&) {
    if (c->closed.load()) c->late.fetch_add(1);
    c->seen.fetch_add(1);
    return false;
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_OpenStream("SIMX1", 1, 0, &handle), 0);
    const int before = c->seen.load();
    ASSERT_TRUE(wait_until([&] { return c->seen.load() > before + 20; }));
    EXPECT_EQ(VEK_NetDevice_CloseStream(handle), 0);
    c->closed = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(c->late.load(), 1);
    c->closed = false;
    c->late = 0;
  }
}

}  // namespace
