// Record search and replay through the C interface, over loopback: the
// search and replay commands a device receives, the link registrations
// (V108, V104) and their answers, search results reaching the host as
// "flst" / "lste" texts that are valid JSON whatever the device sends,
// replay descriptions and frames, packets too short for their layout, and
// arbitrary packets of every kind the two businesses read.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DevicePacketBuilder.h"
#include "host_frames.h"
#include "library_fixture.h"
#include "media_units.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::DevicePacketBuilder;
using vek::sim::fields_of;
using vek::sim::sections_of;
using vek::testsupport::HostFrame;
using vek::testsupport::HostFrames;
using vek::testsupport::is_valid_json;
using vek::testsupport::Library;
using vek::testsupport::media_unit;
using vek::testsupport::parse_event;
using vek::testsupport::put_le;
using vek::testsupport::wait_until;

constexpr int kCodeFlst = VEK_FRAME_CODE('f', 'l', 's', 't');
constexpr int kCodeLste = VEK_FRAME_CODE('l', 's', 't', 'e');
constexpr int kCodeDi = VEK_FRAME_CODE('0', '0', 'd', 'i');
constexpr int kCodeDb = VEK_FRAME_CODE('0', '0', 'd', 'b');
constexpr int kCodeDc = VEK_FRAME_CODE('0', '0', 'd', 'c');
constexpr int kCodeWb = VEK_FRAME_CODE('0', '0', 'w', 'b');

constexpr std::size_t kResultPacket = 276;
constexpr std::size_t kNameField = 248;

const std::string kLinkAnswer = media_unit(0x6000, std::string("\1\0\0\0\0\0\0\0", 8));

// One search result as a device sends it (packet type 0x6101).
struct Result {
  int year = 24, month = 11, day = 3, hour = 10, minute = 20, second = 30;
  int type = 0;
  std::uint32_t timelen = 60, size = 1000, channel = 0;
  std::string name = "ch1_0001.264";  // up to 248 bytes: the field, zero-filled
};

std::string result_packet(const Result& r) {
  std::string p(kResultPacket - 8, '\0');  // offsets below are the packet's, less its head
  const int bytes[] = {r.year, r.month, r.day, r.hour, r.minute, r.second, r.type};
  for (int i = 0; i < 7; ++i) p[i] = static_cast<char>(bytes[i]);
  put_le(p, 16 - 8, r.timelen, 4);
  put_le(p, 20 - 8, r.size, 4);
  p.replace(24 - 8, std::min(r.name.size(), kNameField), r.name, 0, kNameField);
  put_le(p, 272 - 8, r.channel, 4);
  return media_unit(0x6101, p);
}
std::string end_mark() { return media_unit(0x6101, std::string(kResultPacket - 8, '\0')); }

// A replay frame: 64-bit stamp, 32-bit channel, data.
std::string replay_frame(unsigned type, std::uint64_t stamp, std::uint32_t channel,
                         const std::string& data) {
  std::string p(12, '\0');
  put_le(p, 0, stamp, 8);
  put_le(p, 8, channel, 4);
  return media_unit(type, p + data);
}

// Device text as parse_event() reads it.
std::string as_parsed(const std::string& s) { return vek::testsupport::device_text(s); }

class SearchReplay : public Library {
 protected:
  // The C701 the device received for a search of host channel `channel`.
  void* query(BlockingDevice& dev, int fileType, const char* begin, const char* end, int channel,
              std::string& c701) {
    void* handle = nullptr;
    EXPECT_EQ(VEK_NetDevice_Query(dev.id().c_str(), fileType, begin, end, channel, &handle), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(dev.wait_command("C701", c701));
    return handle;
  }
  void* replay(BlockingDevice& dev, int channel, const std::string& file, int a, int b,
               std::string& c703) {
    void* handle = nullptr;
    EXPECT_EQ(VEK_NetDevice_ReplayStart(dev.id().c_str(), channel, file.c_str(), a, b, &handle), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(dev.wait_command("C703", c703));
    return handle;
  }

  // A link of `id` registered with `command` (108 search, 104 replay).
  std::unique_ptr<BlockingDevice> link(const std::string& id, int command,
                                       const std::string& sessionId) {
    auto l = std::make_unique<BlockingDevice>(id);
    EXPECT_TRUE(l->connect(port));
    EXPECT_TRUE(
        l->send(DevicePacketBuilder::link_registration(0, id, command, sessionId, "", "", "")));
    return l;
  }
  std::unique_ptr<BlockingDevice> bound(const std::string& id, int command,
                                        const std::string& sessionId) {
    auto l = link(id, command, sessionId);
    std::string answer;
    EXPECT_TRUE(l->read_unit(answer));
    EXPECT_EQ(answer, kLinkAnswer);
    return l;
  }
  static std::string session_of(void* handle) {
    char text[65] = {};
    VEK_NetDevice_GetHandleParam(handle, text);
    return text;
  }
  static boost::shared_ptr<vek::device::CDevice> session(const std::string& id) {
    return registry()->get_device(id);
  }
  // Frames of the handle once no more come.
  std::vector<HostFrame> settled(void* handle, std::size_t atLeast) {
    EXPECT_TRUE(wait_until([&] { return frames.of_handle(handle).size() >= atLeast; }));
    std::this_thread::sleep_for(50ms);
    return frames.of_handle(handle);
  }

  HostFrames frames;
};

// ---- Commands ------------------------------------------------------------------

TEST_F(SearchReplay, QuerySendsC701WithTheTaskFieldsAndFileTypeSevenAsThree) {
  BlockingDevice dev("Q1");
  register_device(dev);
  const struct {
    int fileType;
    const char* sent;
  } cases[] = {{0, "0"}, {3, "3"}, {7, "3"}, {5, "5"}, {-1, "-1"}};
  void* first = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileType);
    std::string c701;
    void* handle = query(dev, c.fileType, "191101 000000", "191130 235959", 3, c701);
    if (first == nullptr) first = handle;
    EXPECT_EQ(handle, first);  // one search per device: the same task again
    const auto s = sections_of(c701);
    ASSERT_EQ(s.size(), 14u) << c701;
    EXPECT_EQ(s[3], "Q1");
    EXPECT_EQ(s[6], session_of(handle));
    EXPECT_EQ(s[6].size(), 36u);
    const std::vector<std::string> tail(s.begin() + 7, s.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"191101 000000", "191130 235959", c.sent, "2",
                                              "127.0.0.1", std::to_string(port), "#"}));
  }
  EXPECT_EQ(session("Q1")->get_task_by_buss("3").get(), first);
  EXPECT_EQ(session("Q1")->get_year_prefix(), "19");
  EXPECT_EQ(VEK_NetDevice_CloseQuery(first), 0);
  EXPECT_EQ(session("Q1")->get_task_by_buss("3"), nullptr);
  // Closed, null and foreign handles change nothing.
  int local = 0;
  EXPECT_EQ(VEK_NetDevice_CloseQuery(first), 0);
  EXPECT_EQ(VEK_NetDevice_CloseQuery(nullptr), 0);
  EXPECT_EQ(VEK_NetDevice_CloseQuery(&local), 0);
  std::string more;
  EXPECT_FALSE(dev.read_unit(more, 100ms));
}

TEST_F(SearchReplay, ArgumentsTheFunctionsRefuse) {
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_Query("NEW", 0, "", "", 1, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_ReplayStart("NEW", 1, "f", 0, 0, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(registry()->get_device("NEW"), nullptr);  // refused before the registry
  EXPECT_EQ(VEK_NetDevice_Query(nullptr, 0, "", "", 1, &handle), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_ReplayStart(nullptr, 1, "f", 0, 0, &handle), ERR_INVALID_PARAM);
  // An offline device gets its tasks (the command send fails, logged); null
  // texts are empty.
  EXPECT_EQ(VEK_NetDevice_Query("NEW", 0, nullptr, nullptr, 1, &handle), 0);
  EXPECT_TRUE(registry()->get_device("NEW")->check_task_map(handle));
  EXPECT_EQ(VEK_NetDevice_ReplayStart("NEW", 1, nullptr, 0, 0, &handle), 0);
  EXPECT_TRUE(registry()->get_device("NEW")->check_task_map(handle));
  EXPECT_EQ(VEK_NetDevice_QueryCmd(nullptr, "NEW", 0, "", "", 1, nullptr), 0);
  EXPECT_EQ(VEK_NetDevice_ReplayStartCmd(nullptr, "NEW", 1, "f", 0, 0, 0, nullptr), 0);
}

TEST_F(SearchReplay, QueryCmdSendsOnceUnderTheHostsSessionIdAndForgetsTheTask) {
  BlockingDevice dev("QC1");
  register_device(dev);
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_QueryCmd("HOST-SEARCH", "QC1", 7, "240501 000000", "240501 120000", 1,
                                   &handle),
            0);
  EXPECT_EQ(handle, nullptr);
  std::string c701;
  ASSERT_TRUE(dev.wait_command("C701", c701));
  const auto s = sections_of(c701);
  ASSERT_EQ(s.size(), 14u);
  EXPECT_EQ(s[6], "HOST-SEARCH");
  EXPECT_EQ(s[9], "3");
  EXPECT_EQ(s[10], "0");
  EXPECT_TRUE(wait_until([] { return !session("QC1")->get_task_by_buss("3"); }));
}

TEST_F(SearchReplay, ReplayStartSendsC703AndEveryStartIsAReplayOfItsOwn) {
  BlockingDevice dev("R1");
  register_device(dev);
  std::string first, second;
  void* h1 = replay(dev, 2, "rec_0001.264", 5, 30, first);
  void* h2 = replay(dev, 2, "rec_0001.264", 5, 30, second);
  ASSERT_NE(h1, h2);
  const auto s = sections_of(first);
  ASSERT_EQ(s.size(), 14u) << first;
  EXPECT_EQ(s[6], session_of(h1));
  // Name, channel from 0, the second parameter times 1000, the plain form's
  // 0, the first parameter, media address and port.
  EXPECT_EQ(std::vector<std::string>(s.begin() + 7, s.end()),
            (std::vector<std::string>{"rec_0001.264", "1", "30000", "0", "5", "127.0.0.1",
                                      std::to_string(port) + "#"}));
  EXPECT_EQ(sections_of(second)[6], session_of(h2));
  EXPECT_NE(session_of(h1), session_of(h2));
  // Replay numbers 1 and 2: two business ids.
  auto dev1 = session("R1");
  EXPECT_EQ(dev1->get_task_by_buss("6_rec_0001.264_1").get(), h1);
  EXPECT_EQ(dev1->get_task_by_buss("6_rec_0001.264_2").get(), h2);

  EXPECT_EQ(VEK_NetDevice_ReplayStop(h1), 0);
  EXPECT_FALSE(dev1->check_task_map(h1));
  EXPECT_TRUE(dev1->check_task_map(h2));
  EXPECT_EQ(VEK_NetDevice_ReplayStop(h1), 0);
  EXPECT_EQ(VEK_NetDevice_ReplayStop(nullptr), 0);

  // The Cmd form: the host's session id, its third parameter times 1000.
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(
      VEK_NetDevice_ReplayStartCmd("HOST-REPLAY", "R1", 1, "rec_0002.264", 1, 2, 7, &none), 0);
  EXPECT_EQ(none, nullptr);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C703", cmd));
  const auto c = sections_of(cmd);
  ASSERT_EQ(c.size(), 14u);
  EXPECT_EQ(c[6], "HOST-REPLAY");
  EXPECT_EQ(std::vector<std::string>(c.begin() + 7, c.begin() + 12),
            (std::vector<std::string>{"rec_0002.264", "0", "2000", "7000", "1"}));
  EXPECT_TRUE(wait_until([&] { return !dev1->get_task_by_buss("6_rec_0002.264_3"); }));

  // A name longer than the task's field goes out cut to 127 characters,
  // and the replay still stops.
  const std::string longName(200, 'n');
  std::string cut;
  void* h4 = replay(dev, 1, longName, 0, 0, cut);
  EXPECT_EQ(sections_of(cut)[7], longName.substr(0, 127));
  EXPECT_EQ(VEK_NetDevice_ReplayStop(h4), 0);
  EXPECT_FALSE(dev1->check_task_map(h4));
  EXPECT_EQ(VEK_NetDevice_ReplayStop(h2), 0);
}

// ---- Search link -----------------------------------------------------------------

TEST_F(SearchReplay, ResultsThenTheEndMarkReachTheHostAsTexts) {
  BlockingDevice dev("S1");
  register_device(dev);
  std::string c701;
  void* handle = query(dev, 0, "191101 000000", "191130 235959", 1, c701);
  auto l = bound("S1", 108, "");  // the session id is not matched
  Result r;
  r.year = 99;  // not printed: the search's own year digits are
  r.size = 123456789;
  r.timelen = 600;
  r.channel = 2;
  r.type = 1;
  std::string burst;
  for (int i = 0; i < 3; ++i) {
    r.name = "ch3_" + std::to_string(i) + ".264";
    burst += result_packet(r);
  }
  ASSERT_TRUE(l->send(burst + end_mark()));
  const auto got = settled(handle, 4);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].code, kCodeFlst);
    EXPECT_EQ(got[i].timestamp, 0);
    EXPECT_EQ(got[i].channel, 0);
    EXPECT_EQ(got[i].data,
              "{\"eventtype\":\"31\",\"filename\":\"ch3_" + std::to_string(i) +
                  ".264\",\"beginTime\":\"191103 102030\",\"filesize\":123456789,\"timelen\":600,"
                  "\"channel\":2,\"type\":1}");
  }
  EXPECT_EQ(got[3].code, kCodeLste);
  EXPECT_EQ(got[3].data, "{\"eventtype\":\"37\",\"num\":3,\"ret\":0}");
  EXPECT_EQ(session("S1")->get_search_count(), 3);

  // The end mark deletes nothing; a new query starts the count again.
  frames.clear();
  query(dev, 0, "200101 000000", "200131 000000", 1, c701);
  ASSERT_TRUE(l->send(result_packet(r) + end_mark()));
  const auto again = settled(handle, 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(parse_event(again[0].data)["beginTime"], "201103 102030");
  EXPECT_EQ(again[1].data, "{\"eventtype\":\"37\",\"num\":1,\"ret\":0}");

  EXPECT_EQ(VEK_NetDevice_CloseQuery(handle), 0);
  EXPECT_TRUE(l->wait_closed());
  EXPECT_EQ(session("S1")->get_search_count(), 0);
}

TEST_F(SearchReplay, ResultsAreFilteredByFileTypeButNeverTheEndMark) {
  BlockingDevice dev("F1");
  register_device(dev);
  // Which record types 0 to 3 (year byte 24) reach the host per file type.
  const struct {
    int fileType;
    bool delivered[4];
  } cases[] = {{0, {true, true, true, false}},  {3, {true, true, true, false}},
               {-2, {true, true, true, false}}, {7, {true, true, false, true}},
               {5, {false, true, true, true}},  {4, {true, true, true, true}}};
  std::string c701;
  void* handle = query(dev, 0, "240101 000000", "241231 235959", 1, c701);
  auto l = bound("F1", 108, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileType);
    frames.clear();
    query(dev, c.fileType, "240101 000000", "241231 235959", 1, c701);
    std::string burst;
    std::vector<std::string> expected;
    for (int type = 0; type < 4; ++type) {
      Result r;
      r.type = type;
      r.name = "type" + std::to_string(type);
      burst += result_packet(r);
      if (c.delivered[type]) expected.push_back(r.name);
    }
    // Year byte 0 with record type 0 is no end mark while the month is set,
    // and file type 5 keeps it.
    Result yearZero;
    yearZero.year = 0;
    yearZero.name = "year0";
    burst += result_packet(yearZero);
    expected.push_back("year0");
    ASSERT_TRUE(l->send(burst + end_mark()));
    const auto got = settled(handle, expected.size() + 1);
    ASSERT_EQ(got.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(parse_event(got[i].data)["filename"], expected[i]);
    EXPECT_EQ(got.back().code, kCodeLste);
    EXPECT_EQ(parse_event(got.back().data)["num"], static_cast<int>(expected.size()));
  }
}

TEST_F(SearchReplay, FileNamesOfAnyBytesMakeValidJson) {
  BlockingDevice dev("N1");
  register_device(dev);
  std::string c701;
  void* handle = query(dev, 4, "240101 000000", "241231 235959", 1, c701);
  auto l = bound("N1", 108, "");
  std::string full(kNameField, 'a');  // no terminator: the name ends with its field
  full[0] = '"';
  full[kNameField - 1] = 'z';
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"quotes and backslashes", "a\"b\\c\"\\"},
      {"bytes above 0x7F", "\xd0\x9a\xc3\xa9\xff\x80-\xb0.264"},
      {"control bytes", std::string("tab\there\nline\x01\x1f", 15)},
      {"247 bytes", std::string(247, '\\')},
      {"248 bytes, no terminator", full},
      {"empty", ""},
  };
  std::string burst;
  for (const auto& c : cases) {
    Result r;
    r.name = c.name;
    r.channel = 0x41414141;  // a name without terminator must not run into it
    burst += result_packet(r);
  }
  ASSERT_TRUE(l->send(burst));
  const auto got = settled(handle, std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string why;
    ASSERT_TRUE(is_valid_json(got[i].data, &why)) << why << ": " << got[i].data;
    const auto j = parse_event(got[i].data);
    EXPECT_EQ(j["filename"], as_parsed(cases[i].name));
    EXPECT_EQ(j["channel"], 0x41414141);
  }
  EXPECT_GT(got[4].data.size(), 256u);  // not cut
}

TEST_F(SearchReplay, ShortSearchPacketsAreDroppedAndCountedAndTheLinkGoesOn) {
  BlockingDevice dev("SH1");
  register_device(dev);
  std::string c701;
  void* handle = query(dev, 4, "240101 000000", "241231 235959", 1, c701);
  auto l = bound("SH1", 108, "");
  const std::string good = result_packet(Result());
  std::string burst;
  for (std::size_t len : {0, 1, 7, 8, 100, 267}) burst += media_unit(0x6101, good.substr(8, len));
  burst += media_unit(0x6101, std::string(kResultPacket - 9, '\0'));  // a short end mark
  ASSERT_TRUE(l->send(burst + good + media_unit(0x6101, good.substr(8) + "tail")));
  const auto got = settled(handle, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, got[1].data);  // bytes after the layout are not read
  EXPECT_EQ(session("SH1")->get_short_record_packets(), 7u);
}

TEST_F(SearchReplay, RegistrationsWithoutTheirTaskAreClosedUnanswered) {
  BlockingDevice dev("U1");
  register_device(dev);
  const struct {
    const char* what;
    int command;
    bool openStream;
  } cases[] = {{"V108 without a search", 108, false},
               {"V104 naming no task", 104, false},
               {"V104 naming a live stream's session id", 104, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sessionId = "00000000-0000-0000-8000-000000000000";
    void* stream = nullptr;
    if (c.openStream) {
      ASSERT_EQ(VEK_NetDevice_OpenStream("U1", 1, 0, &stream), 0);
      sessionId = session_of(stream);
    }
    auto l = link("U1", c.command, sessionId);
    EXPECT_TRUE(l->wait_closed());
    std::string unit;
    EXPECT_FALSE(l->read_unit(unit, 0ms));  // no answer came before the close
    if (stream != nullptr) {
      EXPECT_EQ(VEK_NetDevice_CloseStream(stream), 0);
    }
  }
  // A V104 too short to have section 29.
  std::string c703;
  replay(dev, 1, "f", 0, 0, c703);
  auto shortLink = std::make_unique<BlockingDevice>("U1");
  ASSERT_TRUE(shortLink->connect(port));
  ASSERT_TRUE(shortLink->send(shortLink->registration(104, 29)));
  EXPECT_TRUE(shortLink->wait_closed());
  // A stream handle given to the search and replay closes stays open.
  void* stream = nullptr;
  ASSERT_EQ(VEK_NetDevice_OpenStream("U1", 1, 0, &stream), 0);
  EXPECT_EQ(VEK_NetDevice_CloseQuery(stream), 0);
  EXPECT_EQ(VEK_NetDevice_ReplayStop(stream), 0);
  EXPECT_TRUE(session("U1")->check_task_map(stream));
  EXPECT_EQ(registry()->get_device_by_buss(stream), session("U1"));
}

TEST_F(SearchReplay, ALinkRegisteringAgainReplacesTheEarlierOne) {
  BlockingDevice dev("RE1");
  register_device(dev);
  std::string c701;
  void* handle = query(dev, 4, "240101 000000", "241231 235959", 1, c701);
  auto older = bound("RE1", 108, "");
  query(dev, 4, "240101 000000", "241231 235959", 1, c701);
  auto newer = bound("RE1", 108, "");
  EXPECT_TRUE(older->wait_closed());
  ASSERT_TRUE(newer->send(end_mark()));
  ASSERT_EQ(settled(handle, 1).size(), 1u);
  EXPECT_EQ(VEK_NetDevice_CloseQuery(handle), 0);
  EXPECT_TRUE(newer->wait_closed());
}

// ---- Replay link -----------------------------------------------------------------

TEST_F(SearchReplay, ReplayDescriptionAndFramesReachTheHost) {
  BlockingDevice dev("P1");
  register_device(dev);
  std::string c703;
  void* h1 = replay(dev, 1, "rec.264", 0, 0, c703);
  void* h2 = replay(dev, 1, "rec.264", 0, 0, c703);
  // Each link finds its own replay by session id.
  auto l2 = bound("P1", 104, session_of(h2));
  auto l1 = bound("P1", 104, session_of(h1));

  // Descriptions: the word at offset 64 becomes 3 when it is 4, and is
  // neither read nor written in a shorter one.
  struct Description {
    std::size_t payload;
    std::uint32_t word;
    std::uint32_t delivered;
  };
  const Description descriptions[] = {{60, 4, 3}, {80, 4, 3}, {60, 5, 5}, {59, 4, 4}, {0, 0, 0}};
  std::string burst;
  std::vector<std::string> expected;
  for (const Description& d : descriptions) {
    std::string p(d.payload, 'd');
    if (d.payload >= 60) put_le(p, 56, d.word, 4);
    // The word's first three bytes end the packet: read with the byte
    // after it (the record's terminator) it would be 4.
    if (d.payload == 59) p.replace(56, 3, "\x04\0\0", 3);
    burst += media_unit(0x6701, p);
    if (d.payload >= 60) put_le(p, 56, d.delivered, 4);
    expected.push_back(p);
  }
  const struct {
    unsigned type;
    int code;
  } kinds[] = {{0x6702, kCodeDb}, {0x6703, kCodeDc}, {0x6704, kCodeWb}, {0x6705, kCodeWb}};
  for (std::size_t i = 0; i < std::size(kinds); ++i)
    burst += replay_frame(kinds[i].type, 0x0102030405060708ull + i, static_cast<std::uint32_t>(i),
                          std::string(100 + i, static_cast<char>('a' + i)));
  // Too short for stamp and channel: dropped and counted.
  burst += media_unit(0x6703, std::string(11, 'x')) + media_unit(0x6702, "");
  burst += replay_frame(0x6703, 9, 0xffffffffu, "");  // no data, the widest channel
  ASSERT_TRUE(l1->send(burst));
  const auto got = settled(h1, std::size(descriptions) + std::size(kinds) + 1);
  ASSERT_EQ(got.size(), std::size(descriptions) + std::size(kinds) + 1);
  for (std::size_t i = 0; i < std::size(descriptions); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].code, kCodeDi);
    EXPECT_EQ(got[i].data, expected[i]);
    EXPECT_EQ(got[i].timestamp, 0);
    EXPECT_EQ(got[i].channel, 0);
  }
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const HostFrame& f = got[std::size(descriptions) + i];
    SCOPED_TRACE(kinds[i].type);
    EXPECT_EQ(f.code, kinds[i].code);
    EXPECT_EQ(f.data, std::string(100 + i, static_cast<char>('a' + i)));
    EXPECT_EQ(f.timestamp, static_cast<long long>(0x0102030405060708ull + i));
    EXPECT_EQ(f.channel, static_cast<int>(i) + 1);
  }
  EXPECT_EQ(got.back().data, "");
  EXPECT_EQ(got.back().channel, 0);  // wraps, as the 32-bit word does
  EXPECT_EQ(session("P1")->get_short_record_packets(), 2u);
  EXPECT_TRUE(frames.of_handle(h2).empty());

  // Stopping one replay closes its link only.
  EXPECT_EQ(VEK_NetDevice_ReplayStop(h1), 0);
  EXPECT_TRUE(l1->wait_closed());
  ASSERT_TRUE(l2->send(replay_frame(0x6703, 1, 0, "late")));
  ASSERT_EQ(settled(h2, 1).size(), 1u);
  EXPECT_EQ(VEK_NetDevice_ReplayStop(h2), 0);
  EXPECT_TRUE(l2->wait_closed());
}

// ---- Arbitrary input ---------------------------------------------------------------

// Well-framed units of every kind search and replay read, with any length
// and content, on live links; then registrations of any section count.
// Nothing reads past a unit (AddressSanitizer), every text is valid JSON
// and as long as its name allows, each unit gives exactly what its length
// allows, and the links and the device still work afterwards.
TEST_F(SearchReplay, ArbitraryPacketsOnLiveLinks) {
  BlockingDevice dev("RND1");
  register_device(dev);
  std::string c701, c703;
  void* search = query(dev, 4, "240101 000000", "241231 235959", 1, c701);
  void* play = replay(dev, 1, "rnd.264", 0, 0, c703);
  auto sl = bound("RND1", 108, "");
  auto pl = bound("RND1", 104, session_of(play));

  std::mt19937 rng(20240501);
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    return s;
  };
  std::string searchBurst, replayBurst;
  std::vector<std::string> names;  // of the results that must arrive
  std::size_t texts = 0, shortOnes = 0, replayed = 0;
  std::vector<std::string> replayData;
  for (int i = 0; i < 1500; ++i) {
    const std::size_t len = rng() % 3 == 0 ? kResultPacket - 8 + rng() % 3 - 1 : rng() % 400;
    const std::string payload = bytes(len);
    searchBurst += media_unit(0x6101, payload);
    if (len + 8 < kResultPacket) {
      ++shortOnes;
      continue;
    }
    ++texts;
    const bool endMark = payload[0] == 0 && payload[1] == 0 && payload[6] == 0;
    if (!endMark) names.push_back(payload.substr(16, strnlen(payload.data() + 16, kNameField)));
  }
  for (int i = 0; i < 1500; ++i) {
    const unsigned type = 0x6701 + rng() % 5;
    const std::size_t len = rng() % 90;
    std::string payload = bytes(len);
    if (type == 0x6701 && len >= 60 && rng() % 2 == 0) put_le(payload, 56, 4, 4);
    replayBurst += media_unit(type, payload);
    if (type != 0x6701 && len < 12) {
      ++shortOnes;
      continue;
    }
    ++replayed;
    if (type == 0x6701 && len >= 60 && payload.compare(56, 4, std::string("\4\0\0\0", 4)) == 0)
      put_le(payload, 56, 3, 4);
    replayData.push_back(type == 0x6701 ? payload : payload.substr(12));
  }
  ASSERT_TRUE(sl->send(searchBurst));
  ASSERT_TRUE(pl->send(replayBurst));
  const auto found = settled(search, texts);
  const auto played = settled(play, replayed);
  ASSERT_EQ(found.size(), texts);
  ASSERT_EQ(played.size(), replayed);
  std::size_t next = 0;
  for (const HostFrame& f : found) {
    std::string why;
    ASSERT_TRUE(is_valid_json(f.data, &why)) << why << ": " << f.data;
    if (f.code == kCodeLste) continue;
    ASSERT_EQ(f.code, kCodeFlst);
    ASSERT_LT(next, names.size());
    EXPECT_EQ(parse_event(f.data)["filename"], as_parsed(names[next++]));
  }
  EXPECT_EQ(next, names.size());
  for (std::size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i].data, replayData[i]) << i;
  EXPECT_EQ(session("RND1")->get_short_record_packets(), shortOnes);

  // Registrations of any section count naming this device or another, on
  // connections of their own: answered when they name a task of the device,
  // closed when they name the device and no task, ignored otherwise.
  const std::string playId = session_of(play);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    BlockingDevice stray(rng() % 2 == 0 ? "RND1" : "OTHER");
    ASSERT_TRUE(stray.connect(port));
    const int command = rng() % 2 == 0 ? 108 : 104;
    const int count = 2 + static_cast<int>(rng() % 40);
    std::string unit;
    if (count < 6) {
      unit = DevicePacketBuilder::frame(",0,V" + std::to_string(command) +
                                        (count > 3 ? ",RND1" : "") + (count > 4 ? "," : ""));
    } else {
      std::string sid = playId;
      if (rng() % 2 == 0) sid = "sid" + std::to_string(rng());
      unit = stray.registration(command, count, {{29, sid}});
    }
    // A unit of fewer than five sections carries no command.
    const auto s = fields_of(unit);
    const bool named = s.size() >= 5 && s[3] == "RND1";
    const bool task = command == 108 || (s.size() > 29 && s[29] == playId);
    ASSERT_TRUE(stray.send(unit));
    std::string answer;
    if (named && task) {
      ASSERT_TRUE(stray.read_unit(answer)) << unit;
      EXPECT_EQ(answer, kLinkAnswer);
    } else if (named) {
      EXPECT_TRUE(stray.wait_closed()) << unit;
    } else {
      EXPECT_FALSE(stray.read_unit(answer, 20ms)) << unit;
    }
  }
  // The device and its businesses still work: a fresh search and replay
  // bind and deliver.
  frames.clear();
  query(dev, 4, "240101 000000", "241231 235959", 1, c701);
  auto sl2 = bound("RND1", 108, "");
  ASSERT_TRUE(sl2->send(result_packet(Result()) + end_mark()));
  ASSERT_EQ(settled(search, 2).size(), 2u);
  void* play2 = replay(dev, 1, "rnd.264", 0, 0, c703);
  auto pl2 = bound("RND1", 104, session_of(play2));
  ASSERT_TRUE(pl2->send(replay_frame(0x6703, 7, 0, "good")));
  ASSERT_EQ(settled(play2, 1).size(), 1u);
  EXPECT_EQ(frames.of_handle(play2)[0].data, "good");
}

}  // namespace
