// Two-way talk through the C interface, over loopback: the open and stop
// commands a device receives, the audio link registration (to the talk or
// to a live-video task of stream type 2), audio in both directions, the
// audio queue, the talk signal (event 45 and its reply), and arbitrary
// well-framed packets of every kind talk reads on live links; then the
// simulated device of devlink_simdev talking with the test audio.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Fleet.h"
#include "TalkLinks.h"
#include "codec/media_packet.h"
#include "host_frames.h"
#include "library_fixture.h"
#include "log_lines.h"
#include "media_units.h"
#include "read_file.h"
#include "sim_device_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::sections_of;
using vek::testsupport::HostFrame;
using vek::testsupport::HostFrames;
using vek::testsupport::is_valid_json;
using vek::testsupport::Library;
using vek::testsupport::LogCapture;
using vek::testsupport::media_unit;
using vek::testsupport::parse_event;
using vek::testsupport::read_file;
using vek::testsupport::SimDeviceTest;
using vek::testsupport::wait_until;

constexpr int kCodeWb = VEK_FRAME_CODE('0', '0', 'w', 'b');
// A V105 that names section 37 and ends after it.
constexpr int kLinkSections = 39;

// A payload whose every byte tells its position.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// The two answers to an audio link registration, in order.
const std::string& link_answers() {
  static const std::string a = media_unit(0x6005, std::string("\1\0\0\0\0\0\0\0", 8)) +
                               media_unit(0x6401, std::string("\x01\x00\x00\x60\x01\x00\x00\x00", 8));
  return a;
}

// A media frame of the device: the head, a time stamp, the audio.
std::string device_frame(unsigned type, std::uint64_t stamp, const std::string& audio) {
  return vek::media::stamped_packet(type, stamp, audio.data(), audio.size());
}

// The audio of a host packet (0x6411, length, time stamp, payload); false
// when the unit is something else.
bool host_audio(const std::string& unit, std::string& audio, long long& stamp) {
  const auto* p = reinterpret_cast<const unsigned char*>(unit.data());
  unsigned type = 0;
  std::uint32_t len = 0;
  if (!vek::media::read_head(p, unit.size(), type, len) || type != 0x6411 || len < 8 ||
      unit.size() != vek::media::kHeadSize + len)
    return false;
  stamp = static_cast<long long>(vek::media::get_le64(p + 8));
  audio = unit.substr(vek::media::kStampedHeadSize);
  return true;
}

class Talk : public Library {
 protected:
  // Starts talk with `dev` (registered); `command` gets the C550 it received.
  void* start_talk(BlockingDevice& dev, std::string& command) {
    void* handle = nullptr;
    EXPECT_EQ(VEK_NetDevice_TalkStart(dev.id().c_str(), 1, &handle), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(dev.wait_command("C550", command));
    return handle;
  }

  // A link of `id` registered with a V105 of `count` sections: 29 the
  // session id, 30 the answered command, 37 the channel.
  std::unique_ptr<BlockingDevice> audio_link(const std::string& id, const std::string& sessionId,
                                             const std::string& s30, const std::string& s37,
                                             int count = kLinkSections) {
    auto link = std::make_unique<BlockingDevice>(id);
    EXPECT_TRUE(link->connect(port));
    std::vector<std::string> fields(static_cast<std::size_t>(count - 6));
    auto set = [&](int section, const std::string& text) {
      if (section < count) fields[static_cast<std::size_t>(section - 6)] = text;
    };
    set(29, sessionId);
    set(30, s30);
    set(37, s37);
    EXPECT_TRUE(link->send_packet(105, fields));
    return link;
  }

  // The answers a registered link gets: both, exactly.
  static void expect_answers(BlockingDevice& link) {
    std::string first;
    std::string second;
    ASSERT_TRUE(link.read_unit(first));
    ASSERT_TRUE(link.read_unit(second));
    EXPECT_EQ(first + second, link_answers());
  }

  // The talk's audio link, registered and answered.
  std::unique_ptr<BlockingDevice> bound_audio(BlockingDevice& dev, void* handle) {
    char sessionId[65] = {};
    VEK_NetDevice_GetHandleParam(handle, sessionId);
    auto link = audio_link(dev.id(), sessionId, "C550", "");
    expect_answers(*link);
    return link;
  }

  // The next unit on `link` is a host audio packet with `audio`, stamped now.
  static void expect_audio(BlockingDevice& link, const std::string& audio) {
    std::string unit;
    ASSERT_TRUE(link.read_unit(unit));
    std::string got;
    long long stamp = 0;
    ASSERT_TRUE(host_audio(unit, got, stamp)) << unit.size() << " bytes, not an audio packet";
    EXPECT_EQ(got, audio);
    EXPECT_LT(std::llabs(stamp - vek::device::get_time_stamp()), 5000000);
  }

  static vek::device::CDevice::task_ptr task_of(const std::string& id, const std::string& buss) {
    return registry()->get_device(id)->get_task_by_buss(buss);
  }

  HostFrames frames;
};

// ---- Commands ------------------------------------------------------------------

TEST_F(Talk, StartSendsC550AgainUnderTheSameHandleAndStopEndsIt) {
  BlockingDevice dev("TALK1");
  register_device(dev);
  std::string first;
  void* handle = start_talk(dev, first);
  std::string again;
  void* same = start_talk(dev, again);
  EXPECT_EQ(same, handle);  // one talk per device: business "2"
  EXPECT_EQ(task_of("TALK1", "2").get(), handle);
  char sessionId[65] = {};
  VEK_NetDevice_GetHandleParam(handle, sessionId);
  const auto a = sections_of(first);
  const auto b = sections_of(again);
  ASSERT_EQ(a.size(), 14u) << first;
  ASSERT_EQ(b.size(), 14u) << again;
  EXPECT_EQ(a[6].size(), 36u);
  EXPECT_NE(a[6], b[6]);  // asked again under a fresh session id
  EXPECT_EQ(b[6], sessionId);
  EXPECT_EQ(b[3], "TALK1");
  const std::vector<std::string> tail = {"1", "", "1", "0", "127.0.0.1", std::to_string(port), "#"};
  EXPECT_EQ(std::vector<std::string>(b.begin() + 7, b.end()), tail);

  EXPECT_EQ(VEK_NetDevice_TalkStop(handle), 0);
  std::string stop;
  ASSERT_TRUE(dev.wait_command("C550", stop));
  const auto s = sections_of(stop);
  ASSERT_EQ(s.size(), 14u) << stop;
  EXPECT_EQ(s[6], sessionId);
  EXPECT_EQ(s[7], "0");
  EXPECT_EQ(std::vector<std::string>(s.begin() + 8, s.end()),
            std::vector<std::string>(tail.begin() + 1, tail.end()));
  EXPECT_EQ(task_of("TALK1", "2"), nullptr);
  // A stale handle, a second stop, an unknown one: nothing more is sent.
  EXPECT_EQ(VEK_NetDevice_TalkStop(handle), 0);
  int local = 0;
  EXPECT_EQ(VEK_NetDevice_TalkStop(&local), 0);
  EXPECT_EQ(VEK_NetDevice_TalkStop(nullptr), 0);
  std::string more;
  EXPECT_FALSE(dev.read_unit(more, 100ms));
}

TEST_F(Talk, NullHandleOrDeviceIdIsRefusedBeforeAnyTask) {
  EXPECT_EQ(VEK_NetDevice_TalkStart("NEWT", 1, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(registry()->get_device("NEWT"), nullptr);
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_TalkStart(nullptr, 1, &handle), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_TalkStartCmd("", nullptr, 1, &handle), ERR_INVALID_PARAM);
  // An unregistered id gets an offline session and a talk task.
  ASSERT_EQ(VEK_NetDevice_TalkStart("NEWT", 0, &handle), 0);
  EXPECT_EQ(task_of("NEWT", "2").get(), handle);
}

TEST_F(Talk, TalkStartCmdSendsOnceUnderTheHostsSessionIdAndForgetsTheTask) {
  BlockingDevice dev("TCMD1");
  register_device(dev);
  struct Case {
    std::string sessionId;
    std::size_t sent;  // length of the session id the device gets
  };
  // The whole 64-byte field is the host's; empty: a generated one.
  const Case cases[] = {{std::string(64, 'S'), 64}, {std::string(70, 'L'), 64}, {"", 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionId.size());
    void* handle = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(VEK_NetDevice_TalkStartCmd(c.sessionId.c_str(), "TCMD1", 3, &handle), 0);
    EXPECT_EQ(handle, nullptr);
    std::string open;
    ASSERT_TRUE(dev.wait_command("C550", open));
    const auto s = sections_of(open);
    ASSERT_EQ(s.size(), 14u) << open;
    EXPECT_EQ(s[6].size(), c.sent);
    if (!c.sessionId.empty()) {
      EXPECT_EQ(s[6], c.sessionId.substr(0, 64));
    }
    EXPECT_EQ(s[7], "1");
    EXPECT_TRUE(wait_until([] { return !task_of("TCMD1", "2"); }));
  }
  EXPECT_EQ(VEK_NetDevice_TalkStartCmd("X", "TCMD1", 1, nullptr), 0);  // no handle to write: fine
  std::string open;
  EXPECT_TRUE(dev.wait_command("C550", open));
}

// ---- The audio link --------------------------------------------------------------

TEST_F(Talk, AudioLinkBindsToTheTalkOrToTheLiveVideoOfItsChannel) {
  BlockingDevice dev("LINK1");
  register_device(dev);
  std::string open;
  void* talk = start_talk(dev, open);
  const std::string sessionId = sections_of(open)[6];
  void* live = nullptr;
  ASSERT_EQ(VEK_NetDevice_OpenStream("LINK1", 4, 2, &live), 0);  // task "1_3_2"
  std::string c551;
  ASSERT_TRUE(dev.wait_command("C551", c551));

  struct Case {
    const char* s30;
    const char* s37;
    int count;
    void* bound;  // null: refused
    int channel;
  };
  const Case cases[] = {
      {"C550", "", kLinkSections, talk, 1},
      {"C550", "9", 38, talk, 1},         // 38 sections are enough
      {"C550", "", 37, nullptr, 0},       // one short
      {"C551", "3", kLinkSections, live, 4},
      {"", "3", kLinkSections, live, 4},
      {"", "3", 38, live, 4},             // the closing '#' is no part of the last section
      {"c550", "", kLinkSections, nullptr, 0},
      {"C550 ", "", kLinkSections, nullptr, 0},
      {"X", "03", kLinkSections, nullptr, 0},
      {"X", "2", kLinkSections, nullptr, 0},  // "1_2_2" is not open
  };
  std::uint64_t stamp = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s30) + "/" + c.s37 + "/" + std::to_string(c.count));
    auto link = audio_link("LINK1", sessionId, c.s30, c.s37, c.count);
    if (c.bound == nullptr) {
      EXPECT_TRUE(link->wait_closed());
      continue;
    }
    expect_answers(*link);
    frames.clear();
    const std::string audio = pattern(320, static_cast<int>(stamp));
    ASSERT_TRUE(link->send(device_frame(0x6411, ++stamp, audio)));
    ASSERT_TRUE(frames.wait_count(1));
    const HostFrame f = frames.frames()[0];
    EXPECT_EQ(f.handle, c.bound);
    EXPECT_EQ(f.data, audio);
    EXPECT_EQ(f.timestamp, static_cast<long long>(stamp));
    EXPECT_EQ(f.code, kCodeWb);
    EXPECT_EQ(f.channel, c.channel);
  }
  // Without a talk or a live video to attach to, the same links are refused.
  EXPECT_EQ(VEK_NetDevice_TalkStop(talk), 0);
  EXPECT_EQ(VEK_NetDevice_CloseStream(live), 0);
  EXPECT_TRUE(audio_link("LINK1", sessionId, "C550", "")->wait_closed());
  EXPECT_TRUE(audio_link("LINK1", sessionId, "", "3")->wait_closed());
  // A registration naming an unknown device is ignored, not closed.
  EXPECT_FALSE(audio_link("NOBODY", sessionId, "C550", "")->wait_closed(200ms));
}

TEST_F(Talk, AudioGoesBothWaysOnTheLink) {
  BlockingDevice dev("AUD1");
  register_device(dev);
  std::string open;
  void* handle = start_talk(dev, open);
  const std::string early = pattern(100, 1);
  // Before the link registered: nothing to send on.
  EXPECT_EQ(VEK_NetDevice_TalkSend(handle, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(early.data())),
                                   100),
            0);
  auto link = bound_audio(dev, handle);
  std::string unit;
  EXPECT_FALSE(link->read_unit(unit, 100ms));

  auto send = [&](const std::string& audio, int len) {
    return VEK_NetDevice_TalkSend(handle, 7, reinterpret_cast<unsigned char*>(const_cast<char*>(audio.data())),
                                  len);
  };
  struct Case {
    std::size_t size;
    int len;
    int result;
  };
  const Case cases[] = {{0, 0, 0},     {1, 1, 0}, {160, 160, 0},  {384, 384, 0},
                        {385, 385, ERR_INVALID_PARAM}, {4000, 4000, ERR_INVALID_PARAM},
                        {10, -1, ERR_INVALID_PARAM}};
  LogCapture log(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string audio = pattern(c.size, c.len);
    ASSERT_EQ(send(audio, c.len), c.result);
    // A refused payload sends nothing: the next packet is the marker's.
    const std::string marker = pattern(8, 99);
    if (c.result != 0) {
      ASSERT_EQ(send(marker, 8), 0);
    }
    expect_audio(*link, c.result == 0 ? audio : marker);
  }
  EXPECT_EQ(VEK_NetDevice_TalkSend(handle, 0, nullptr, 10), ERR_INVALID_PARAM);
  EXPECT_EQ(log.containing("do not fit a packet").size(), 3u);
  EXPECT_EQ(log.containing("no audio bytes given").size(), 1u);
  int local = 0;
  EXPECT_EQ(VEK_NetDevice_TalkSend(&local, 0, nullptr, 0), 0);  // unknown handle: nothing

  // The device's audio, on either type of the "00wb" kind.
  std::string burst;
  std::vector<std::string> audio;
  for (int i = 0; i < 6; ++i) {
    audio.push_back(pattern(160 + i, i));
    burst += device_frame(i % 2 == 0 ? 0x6411 : 0x6013, 5000 + i, audio.back());
  }
  ASSERT_TRUE(link->send(burst));
  ASSERT_TRUE(frames.wait_count(6));
  const auto got = frames.frames();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].handle, handle);
    EXPECT_EQ(got[i].data, audio[i]);
    EXPECT_EQ(got[i].timestamp, 5000 + i);
    EXPECT_EQ(got[i].code, kCodeWb);
    EXPECT_EQ(got[i].channel, 1);
  }

  // The device drops the link: event 48 names the talk's session id, and
  // the talk stays until the host stops it.
  char sessionId[65] = {};
  VEK_NetDevice_GetHandleParam(handle, sessionId);
  link->close();
  ASSERT_TRUE(host().wait_count(VEK_EVENT_MEDIA_OFFLINE, 1));
  const auto j = parse_event(host().of_type(VEK_EVENT_MEDIA_OFFLINE)[0].text);
  EXPECT_EQ(j["deviceid"], "AUD1");
  EXPECT_EQ(j["guid"], sessionId);
  EXPECT_EQ(send(early, 100), 0);
  EXPECT_EQ(task_of("AUD1", "2").get(), handle);
}

TEST_F(Talk, StopTellsTheDeviceAndClosesTheAudioLink) {
  BlockingDevice dev("STOP1");
  register_device(dev);
  std::string open;
  void* handle = start_talk(dev, open);
  auto link = bound_audio(dev, handle);
  ASSERT_TRUE(link->send(device_frame(0x6411, 1, pattern(320, 3))));
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_EQ(VEK_NetDevice_TalkStop(handle), 0);
  std::string stop;
  ASSERT_TRUE(dev.wait_command("C550", stop));
  EXPECT_EQ(sections_of(stop)[7], "0");
  EXPECT_TRUE(link->wait_closed());
  EXPECT_EQ(task_of("STOP1", "2"), nullptr);
  EXPECT_EQ(registry()->get_device_by_buss(handle), nullptr);
  const std::string audio = pattern(10, 1);
  EXPECT_EQ(VEK_NetDevice_TalkSend(handle, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(audio.data())), 10),
            0);
  // A live-video handle is no talk: TalkStop leaves it to CloseStream.
  void* live = nullptr;
  ASSERT_EQ(VEK_NetDevice_OpenStream("STOP1", 1, 0, &live), 0);
  EXPECT_EQ(VEK_NetDevice_TalkStop(live), 0);
  EXPECT_TRUE(registry()->get_device("STOP1")->check_task_map(live));
  EXPECT_EQ(VEK_NetDevice_CloseStream(live), 0);
  EXPECT_FALSE(registry()->get_device("STOP1")->check_task_map(live));
}

// ---- The audio queue -----------------------------------------------------------

TEST_F(Talk, AudioQueueKeepsTheNewestWhenFullAndStopEmptiesIt) {
  BlockingDevice dev("QUE1");
  register_device(dev);
  auto session = registry()->get_device("QUE1");
  int a = 0;
  unsigned char out[vek::device::FRAME_AUDIO_S::kMaxBytes];
  int len = -7;
  EXPECT_EQ(session->PopAudioFrame(a, out, len), ERR_NEED_MORE);
  EXPECT_EQ(len, -7);

  {
    LogCapture log(4);
    const std::string big = pattern(401, 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(big.data());
    session->PushAudioFrame(0, bytes, 401);
    session->PushAudioFrame(0, bytes, -1);
    EXPECT_EQ(session->audio_queue_size(), 0u);
    EXPECT_EQ(log.containing("vek::device::CDevice::PushAudioFrame len err - 401   QUE1").size(), 1u);
    EXPECT_EQ(log.containing("vek::device::CDevice::PushAudioFrame len err - -1   QUE1").size(), 1u);
    session->PushAudioFrame(0, bytes, 400);
    session->PushAudioFrame(0, nullptr, 0);
    ASSERT_EQ(session->audio_queue_size(), 2u);
    ASSERT_EQ(session->PopAudioFrame(a, out, len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len)), big.substr(0, 400));
    ASSERT_EQ(session->PopAudioFrame(a, out, len), 0);
    EXPECT_EQ(len, 0);
  }

  // Frame i holds the number i: 1,001 fill the queue, the next one leaves
  // the newest 100 of them and itself.
  auto push = [&](std::uint32_t i) {
    unsigned char b[8];
    vek::media::put_le32(b, i);
    vek::media::put_le32(b + 4, ~i);
    session->PushAudioFrame(0, b, 8);
  };
  for (std::uint32_t i = 0; i < 1001; ++i) push(i);
  EXPECT_EQ(session->audio_queue_size(), 1001u);
  push(1001);
  ASSERT_EQ(session->audio_queue_size(), 101u);
  for (std::uint32_t expected = 901; expected <= 1001; ++expected) {
    ASSERT_EQ(session->PopAudioFrame(a, out, len), 0);
    ASSERT_EQ(len, 8);
    EXPECT_EQ(vek::media::get_le32(out), expected);
  }
  EXPECT_EQ(session->PopAudioFrame(a, out, len), ERR_NEED_MORE);

  // A stop with a handle that is no task of the session sends nothing and
  // still empties the queue.
  for (std::uint32_t i = 0; i < 5; ++i) push(i);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_TalkStart("QUE1", 1, &handle), 0);
  std::string open;
  ASSERT_TRUE(dev.wait_command("C550", open));
  ASSERT_EQ(VEK_NetDevice_TalkStop(handle), 0);
  ASSERT_TRUE(dev.wait_command("C550", open));
  push(9);
  EXPECT_EQ(session->TalkStop(handle), 0);
  EXPECT_EQ(session->audio_queue_size(), 0u);
  std::string more;
  EXPECT_FALSE(dev.read_unit(more, 100ms));
}

TEST_F(Talk, QueuedFramesGoOutOneByOneAndOversizedOnesAreDropped) {
  BlockingDevice dev("QSND1");
  register_device(dev);
  std::string open;
  void* handle = start_talk(dev, open);
  auto session = registry()->get_device("QSND1");
  const std::size_t sizes[] = {10, 384, 385, 400, 50};
  for (const std::size_t n : sizes) {
    const std::string f = pattern(n, static_cast<int>(n));
    session->PushAudioFrame(0, reinterpret_cast<const unsigned char*>(f.data()), static_cast<int>(n));
  }
  // No link yet, or a handle that is no task: nothing taken from the queue.
  EXPECT_EQ(session->TalkSendT(handle, 0), 0);
  int local = 0;
  EXPECT_EQ(session->TalkSendT(&local, 0), 0);
  EXPECT_EQ(session->audio_queue_size(), 5u);

  auto link = bound_audio(dev, handle);
  LogCapture log(3);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const bool fits = n <= static_cast<std::size_t>(vek::device::CDevice::kTalkPayload);
    EXPECT_EQ(session->TalkSendT(handle, 0), fits ? 0 : ERR_INVALID_PARAM);
    if (fits) expect_audio(*link, pattern(n, static_cast<int>(n)));
  }
  EXPECT_EQ(session->TalkSendT(handle, 0), ERR_NEED_MORE);
  EXPECT_EQ(log.containing("does not fit a packet").size(), 2u);
  std::string unit;
  EXPECT_FALSE(link->read_unit(unit, 100ms));
}

// ---- The talk signal -----------------------------------------------------------

TEST_F(Talk, TalkSignalRaisesEvent45AndAnswersAllButFlagOne) {
  BlockingDevice dev("SIG1");
  register_device(dev);
  ASSERT_EQ(VEK_NetDevice_SetUserData("SIG1", 4242), 0);
  // Sections 6 .. 26: a position, then the flag in 25 (26 ends the packet).
  auto signal = [&](const std::string& flag, const std::string& time) {
    std::vector<std::string> fields(21);
    fields[6 - 6] = "A0009";
    fields[13 - 6] = "45.5";
    fields[25 - 6] = flag;
    std::string body = ",0,V130,SIG1,," + time;
    for (const std::string& f : fields) body += "," + f;
    return vek::sim::DevicePacketBuilder::frame(body);
  };
  struct Case {
    const char* flag;
    int audioFlag;
    bool answered;
  };
  const Case cases[] = {{"1", 1, false},    {"0", 0, true},     {"", 0, true},      {"yes", 0, true},
                        {"1x", 0, true},    {"+1", 1, false},   {"-1", -1, true},   {"2", 2, true},
                        {"99999999999", 0, true}, {"-", 0, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    const std::string time = "2401" + std::to_string(10 + n) + " 120000";
    ASSERT_TRUE(dev.send(signal(c.flag, time)));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, ++n));
    const auto e = host().of_type(VEK_EVENT_TALK_SIGNAL).back();
    ASSERT_TRUE(is_valid_json(e.text)) << e.text;
    EXPECT_EQ(e.user, 4242);
    const auto j = parse_event(e.text);
    EXPECT_EQ(j["eventtype"], "45");
    EXPECT_EQ(j["deviceid"], "SIG1");
    EXPECT_EQ(j["time"], time);
    EXPECT_EQ(j["audio_flag"], c.audioFlag);
    EXPECT_EQ(j["channel"], 1);
    EXPECT_EQ(j["gpsstatus"], "A0009");
    EXPECT_EQ(j["speed"], 45.5);
    // An unanswered signal is followed by the marker's answer.
    if (!c.answered) {
      ASSERT_TRUE(dev.send(signal("0", "marker")));
    }
    std::string reply;
    ASSERT_TRUE(dev.wait_command("C100", reply));
    const auto r = sections_of(reply);
    ASSERT_EQ(r.size(), 10u) << reply;
    EXPECT_EQ(r[3], "SIG1");
    EXPECT_EQ(r[6], "V130");
    EXPECT_EQ(r[7], c.answered ? time : "marker");
    EXPECT_EQ(reply.substr(reply.size() - 5), ",0,2#");
    if (!c.answered) {
      ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, ++n));
    }
  }
  // Only the head: every member from a section it lacks reads as empty.
  ASSERT_TRUE(dev.send(vek::sim::DevicePacketBuilder::frame(",0,V130,SIG1,")));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, ++n));
  const std::string text = host().of_type(VEK_EVENT_TALK_SIGNAL).back().text;
  ASSERT_TRUE(is_valid_json(text)) << text;
  const auto j = parse_event(text);
  EXPECT_EQ(j["time"], "");
  EXPECT_EQ(j["audio_flag"], 0);
  EXPECT_EQ(j["speed"], 0);
  std::string reply;
  ASSERT_TRUE(dev.wait_command("C100", reply));
  const auto r = sections_of(reply);
  ASSERT_EQ(r.size(), 10u) << reply;
  EXPECT_EQ(r[6], "V130");
  EXPECT_EQ(r[7], "");
}

// ---- Arbitrary packets on live links ---------------------------------------------

// Well-framed packets of every kind talk reads, with any section count and
// contents: V130 on the signalling connection, V105 on new connections,
// media frames of the audio link's types and arbitrary ones (short ones
// included) on the audio link. Nothing reads past a packet (AddressSanitizer),
// every event is valid JSON, every refused link is closed, and afterwards
// both the signalling connection and the audio link still work.
TEST_F(Talk, ArbitraryPacketsNeitherReadPastThemNorStopTheTalk) {
  BlockingDevice dev("RNDT1");
  register_device(dev);
  std::string open;
  void* handle = start_talk(dev, open);
  const std::string sessionId = sections_of(open)[6];
  auto link = bound_audio(dev, handle);
  std::mt19937 rng(20240517);
  // Arbitrary bytes, separators and quotes among them; `plain` keeps the
  // section count as it is.
  auto text = [&](std::size_t most, bool plain = false) {
    std::string s(rng() % (most + 1), '\0');
    for (char& c : s) {
      c = static_cast<char>(rng() % 4 == 0 ? "0123456789,#\"\\"[rng() % 14] : rng());
      if (plain && (c == ',' || c == '#')) c = 'p';
    }
    return s;
  };
  auto sections = [&](int count, bool plain = false) {
    std::vector<std::string> fields(static_cast<std::size_t>(count > 6 ? count - 6 : 0));
    for (auto& f : fields) f = text(12, plain);
    return fields;
  };

  // V130: from the bare head to long ones. With fewer than five sections
  // the id is the last one, '#' and all, and names no device.
  int signals = 0;
  for (int i = 0; i < 300; ++i) {
    const int count = 3 + static_cast<int>(rng() % 40);
    std::vector<std::string> parts = {std::to_string(i), "V130", "RNDT1", "", text(14)};
    for (const std::string& f : sections(count)) parts.push_back(f);
    parts.resize(static_cast<std::size_t>(count - 1));
    std::string body;
    for (const std::string& part : parts) body += "," + part;
    const std::string p = vek::sim::DevicePacketBuilder::frame(body);
    ASSERT_FALSE(p.empty());
    ASSERT_TRUE(dev.send(p));
    if (count >= 5) ++signals;
  }
  // V105 on fresh connections, some naming the talk, some not.
  int bound = 0;
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const int count = 4 + static_cast<int>(rng() % 44);
    const bool talk = i % 4 == 0 && count >= 38;
    std::vector<std::string> fields = sections(count, talk);
    if (talk) fields[30 - 6] = "C550";
    if (count > 29) fields[29 - 6] = i % 2 == 0 ? sessionId : text(40, talk);
    if (i % 6 == 1 && count > 38) fields[37 - 6] = "3";
    auto other = std::make_unique<BlockingDevice>("RNDT1");
    ASSERT_TRUE(other->connect(port));
    ASSERT_TRUE(other->send_packet(105, fields));
    if (talk) {
      expect_answers(*other);
      ++bound;
    } else {
      EXPECT_TRUE(other->wait_closed());
    }
  }
  EXPECT_GT(bound, 0);
  // Media units on the first audio link.
  const unsigned types[] = {0x6411, 0x6013, 0x6005, 0x6401, 0x6015, 0x6002, 0x6000};
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    const unsigned type = i % 5 == 4 ? static_cast<unsigned>(rng() & 0xffff) : types[rng() % std::size(types)];
    burst += media_unit(type, text(40));
  }
  ASSERT_TRUE(link->send(burst));
  const std::string last = pattern(320, 5);
  ASSERT_TRUE(link->send(device_frame(0x6411, 0x5a5a5a5a5a5a5a5aull, last)));
  ASSERT_TRUE(wait_until([&] {
    for (const HostFrame& f : frames.frames())
      if (f.timestamp == 0x5a5a5a5a5a5a5a5all && f.data == last) return true;
    return false;
  }));
  for (const HostFrame& f : frames.frames()) EXPECT_LE(f.data.size(), 320u);

  ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, signals));
  for (const auto& e : host().events()) EXPECT_TRUE(is_valid_json(e.text)) << e.text;
  // The signalling connection still answers, the talk still sends (on the
  // link that registered last).
  auto fresh = bound_audio(dev, handle);
  const std::string audio = pattern(200, 8);
  ASSERT_EQ(VEK_NetDevice_TalkSend(handle, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(audio.data())), 200),
            0);
  expect_audio(*fresh, audio);
  std::vector<std::string> fields(21);
  fields[25 - 6] = "0";
  ASSERT_TRUE(dev.send_packet(130, fields));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, signals + 1));
  EXPECT_TRUE(registry()->get_device("RNDT1")->isOnline());
}

// ---- The simulated device with the test audio -----------------------------------

class SimTalk : public SimDeviceTest<Talk> {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
#ifndef VEK_TEST_TALK
    GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
#else
    m_audio = read_file(VEK_TEST_TALK);
    ASSERT_EQ(m_audio.size(), 80000u);  // 10 s of G.711
    char dir[] = "/tmp/talk_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
#endif
  }
  void TearDown() override {
    SimDeviceTest::TearDown();
    if (!m_dir.empty()) (void)std::system(("rm -rf '" + m_dir + "'").c_str());
  }

  // One simulated device with `audio` as its talk audio (none: empty),
  // recording into the test's directory, registered.
  vek::sim::Device& start_device(const std::string& id, const std::string& audio,
                                 const vek::sim::TalkConfig& talk = {}) {
    vek::sim::FleetConfig f = one_device(id);
    f.device.talk = talk;
    if (!audio.empty()) f.device.talk.audio = std::make_shared<const std::string>(audio);
    f.device.talk.recordDir = m_dir;
    return start_fleet(f);
  }

  std::string m_audio;
  std::string m_dir;
};

TEST_F(SimTalk, AudioArrivesByteIdenticalBothWaysAtTheAudiosRate) {
  // Two seconds and a last frame of 100 bytes, so the loop's seam shows.
  const std::string audio = m_audio.substr(0, 16100);
  vek::sim::Device& device = start_device("SIMT1", audio);
  const vek::sim::DeviceCounters& k = device.counters();
  // Keep 80 frames: the audio once and a half. The hook may run on a library
  // thread until the library is down: it owns what it uses.
  auto seen = std::make_shared<std::atomic<int>>(0);
  frames.set_hook([seen](const HostFrame&) { return seen->fetch_add(1) < 80; });
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_TalkStart("SIMT1", 1, &handle), 0);
  ASSERT_TRUE(frames.wait_count(1));
  const auto first = std::chrono::steady_clock::now();

  // The host's audio goes out as fast as it is handed over: the device
  // records it as it comes.
  const std::string sent = m_audio.substr(20000, 30000);
  for (std::size_t at = 0; at < sent.size(); at += vek::device::CDevice::kTalkPayload) {
    const std::size_t n = std::min<std::size_t>(vek::device::CDevice::kTalkPayload, sent.size() - at);
    ASSERT_EQ(VEK_NetDevice_TalkSend(handle, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(sent.data() + at)),
                                     static_cast<int>(n)),
              0);
  }
  const std::string record = m_dir + "/SIMT1-talk-1.g711";
  ASSERT_TRUE(wait_until([&] { return read_file(record).size() >= sent.size(); })) << read_file(record).size();
  EXPECT_TRUE(read_file(record) == sent) << "the device heard something else";
  EXPECT_EQ(get(k.talk_bytes_received), sent.size());

  ASSERT_TRUE(frames.wait_count(80, std::chrono::seconds(20)));
  // 2 s of audio (the first 50 frames after the first) take 2 s: the real rate.
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1900));
  const auto got = frames.frames();
  ASSERT_EQ(got.size(), 80u);
  std::string heard;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].handle, handle);
    EXPECT_EQ(got[i].code, kCodeWb);
    EXPECT_EQ(got[i].channel, 1);
    EXPECT_EQ(got[i].data.size(), i % 51 == 50 ? 100u : 320u);
    // Stamped with the audio's own time: 125 us a byte.
    EXPECT_EQ(got[i].timestamp - got[0].timestamp, static_cast<long long>(heard.size()) * 125);
    heard += got[i].data;
  }
  EXPECT_TRUE(heard == (audio + audio).substr(0, heard.size())) << "not the audio, looping";

  // The stop reaches the device and its link ends. The stop command comes
  // on the signalling connection, the link's end on its own: either may be
  // seen first.
  EXPECT_EQ(VEK_NetDevice_TalkStop(handle), 0);
  EXPECT_TRUE(wait_until([&] { return k.talk_active.load() == 0; }));
  EXPECT_TRUE(wait_until([&] { return get(k.talk_stops) == 1; })) << get(k.talk_stops);
  EXPECT_EQ(get(k.talk_links), 1u);
  EXPECT_EQ(get(k.talk_requests), 1u);
}

TEST_F(SimTalk, TalkSignalsReachTheHostAndAllButFlagOneAreAnswered) {
  vek::sim::TalkConfig talk;
  talk.signal = true;
  talk.signalFlag = "1";
  talk.signalAfter = vek::sim::Millis(0);
  vek::sim::Device& device = start_device("SIMS1", std::string(), talk);
  ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, 1));
  device.post_talk_signal("0");
  ASSERT_TRUE(host().wait_count(VEK_EVENT_TALK_SIGNAL, 2));
  const auto events = host().of_type(VEK_EVENT_TALK_SIGNAL);
  EXPECT_EQ(parse_event(events[0].text)["audio_flag"], 1);
  EXPECT_EQ(parse_event(events[1].text)["audio_flag"], 0);
  const vek::sim::DeviceCounters& k = device.counters();
  EXPECT_TRUE(wait_until([&] { return get(k.talk_signal_answers) == 1; }));
  EXPECT_EQ(get(k.talk_signals), 2u);
  EXPECT_EQ(get(k.rx_malformed), 0u);
  // Without talk audio the device refuses talk.
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_TalkStart("SIMS1", 1, &handle), 0);
  EXPECT_TRUE(wait_until([&] { return get(k.talk_refused) == 1; }));
}

}  // namespace
