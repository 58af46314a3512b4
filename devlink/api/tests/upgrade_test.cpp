// Firmware upgrade through the C interface, over loopback: the C152 a
// device receives for each start and the refused starts, the upgrade link
// (V106) with the chunks, the end of file and the status texts, the
// device's result and its end of session, the retries of a send the link
// does not take, and the stop: from a host thread, mid-image, and from
// inside a status callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_frames.h"
#include "library_fixture.h"
#include "log_lines.h"
#include "media_units.h"
#include "codec/media_packet.h"
#include "net/connObj.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::DevicePacketBuilder;
using vek::sim::sections_of;
using vek::testsupport::HostFrame;
using vek::testsupport::HostFrames;
using vek::testsupport::is_valid_json;
using vek::testsupport::Library;
using vek::testsupport::LogCapture;
using vek::testsupport::media_unit;
using vek::testsupport::wait_until;

constexpr int kCodeStat = VEK_FRAME_CODE('s', 't', 'a', 't');
const std::string kAnswer = media_unit(0x6000, std::string("\1\0\0\0\0\0\0\0", 8));
const std::string kEndOfFile = media_unit(0x6102, std::string(8, '\0'));
const std::string kEndOfSession = media_unit(0x6105, std::string());

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 253);
  return s;
}

// One status text as the host saw it.
struct Status {
  void* handle;
  std::string desc;
  long long result;
  int status;
};

long long number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\"" + key + "\":");
  return at == std::string::npos ? -999999 : std::stoll(text.substr(at + key.size() + 3));
}

std::string session_of(void* handle) {
  char text[65] = {};
  VEK_NetDevice_GetHandleParam(handle, text);
  return text;
}

// The device's result packet: 16-bit result, 16-bit error.
std::string result_packet(int result, int error) {
  std::string p(4, '\0');
  vek::media::put_le16(reinterpret_cast<unsigned char*>(&p[0]), static_cast<std::uint32_t>(result));
  vek::media::put_le16(reinterpret_cast<unsigned char*>(&p[2]), static_cast<std::uint32_t>(error));
  return media_unit(0x6501, p);
}

class Upgrade : public Library {
 protected:
  void TearDown() override {
    Library::TearDown();
    for (const std::string& f : m_files) std::remove(f.c_str());
  }

  // A firmware file of `bytes` pattern bytes; its path.
  std::string firmware(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "upg-" + std::to_string(port) + "-" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    m_files.push_back(path);
    return path;
  }

  // The upgrade link of `id`, registered (V106: 29 session id, 30 size) and
  // answered.
  std::unique_ptr<BlockingDevice> upgrade_link(const std::string& id, const std::string& sessionId,
                                               const std::string& size) {
    auto link = std::make_unique<BlockingDevice>(id);
    EXPECT_TRUE(link->connect(port));
    EXPECT_TRUE(link->send(DevicePacketBuilder::link_registration(0, id, 106, sessionId, size, "", "")));
    std::string answer;
    EXPECT_TRUE(link->read_unit(answer));
    EXPECT_EQ(answer, kAnswer);
    return link;
  }

  // Every status text so far, checked for its form: valid JSON with the
  // device id, event 54, and a length one past its visible characters.
  std::vector<Status> statuses(const std::string& id) {
    std::vector<Status> out;
    for (const HostFrame& f : frames.frames()) {
      if (f.code != kCodeStat) continue;
      EXPECT_FALSE(f.data.empty());
      EXPECT_EQ(f.data.back(), '\0');
      const std::string text(f.data.c_str());
      EXPECT_EQ(text.size() + 1, f.data.size());
      std::string why;
      EXPECT_TRUE(is_valid_json(text, &why)) << why << ": " << text;
      EXPECT_NE(text.find("{\"device\":\"" + id + "\",\"eventtype\":54,\"subtype\":0,"), std::string::npos)
          << text;
      EXPECT_EQ(f.timestamp, 0);
      EXPECT_EQ(f.channel, 0);
      const std::size_t d = text.find("\"desc\":\"");
      out.push_back({f.handle, d == std::string::npos ? "" : text.substr(d + 8, text.size() - d - 10),
                     number_after(text, "result"), static_cast<int>(number_after(text, "upgradestatus"))});
    }
    return out;
  }
  bool wait_desc(const std::string& id, const std::string& desc, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] {
      for (const Status& s : statuses(id))
        if (s.desc == desc) return true;
      return false;
    }, limit);
  }
  // Reads data packets until the end of file, the link's close or a pause
  // of `quiet`; the image they carried.
  static std::string read_image(BlockingDevice& link, bool& sawEof, std::vector<int>* chunks = nullptr,
                                std::chrono::milliseconds quiet = 2s) {
    std::string image;
    sawEof = false;
    std::string unit;
    while (link.read_unit(unit, quiet)) {
      if (unit == kEndOfFile) {
        sawEof = true;
        break;
      }
      EXPECT_GE(unit.size(), 16u);
      const auto* p = reinterpret_cast<const unsigned char*>(unit.data());
      EXPECT_EQ(vek::media::get_le16(p + 2), 0x6102);
      const std::uint32_t size = vek::media::get_le32(p + 12);
      EXPECT_EQ(vek::media::get_le32(p + 4), size + 8);
      EXPECT_EQ(vek::media::get_le32(p + 8), 0u);
      EXPECT_EQ(unit.size(), 16u + size);
      if (chunks != nullptr) chunks->push_back(static_cast<int>(size));
      image += unit.substr(16);
    }
    return image;
  }
  static vek::device::CDevice& session(const std::string& id) { return *registry()->get_device(id); }

  HostFrames frames;
  std::vector<std::string> m_files;
};

// ---- Starts ------------------------------------------------------------------

TEST_F(Upgrade, EachStartSendsC152AndBadArgumentsChangeNothing) {
  BlockingDevice dev("UP1");
  register_device(dev);
  const std::string text32(32, 'v');
  const std::string deep = "/" + std::string(121, 'd') + "/a.bin";  // 128 characters
  ASSERT_EQ(deep.size(), 128u);
  const std::string file = firmware("c152.bin", pattern(777, 1));
  struct Case {
    std::string path, text, name, size;
  };
  const Case cases[] = {
      {file, "V1.2", file.substr(file.rfind('/') + 1), "777"},
      {"C:\\fw\\new.img", text32, "new.img", "0"},    // backslash; a file that is not there
      {"/a\\b/c\\last.bin", "", "last.bin", "0"},     // both: the later one
      {"\\x/y.bin", "t", "y.bin", "0"},
      {deep, "", "a.bin", "0"},
  };
  void* first = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_UpgradeStart("UP1", c.path.c_str(), c.text.c_str(), &handle), 0);
    ASSERT_NE(handle, nullptr);
    if (first == nullptr) first = handle;
    EXPECT_EQ(handle, first) << "one upgrade per device: the task is reused";
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C152", cmd));
    const auto s = sections_of(cmd);
    ASSERT_EQ(s.size(), 15u) << cmd;
    EXPECT_EQ(s[3], "UP1");
    EXPECT_EQ(s[4], "");
    EXPECT_EQ(s[5].size(), 13u);
    EXPECT_EQ(s[6], session_of(handle));
    EXPECT_EQ(s[6].size(), 36u);
    EXPECT_EQ(s[7], c.size);
    EXPECT_EQ(s[8], "");
    EXPECT_EQ(s[9], "127.0.0.1");
    EXPECT_EQ(s[10], std::to_string(port));
    EXPECT_EQ(s[11], c.name);
    EXPECT_EQ(s[12], "");
    EXPECT_EQ(s[13], c.text);
    EXPECT_EQ(s[14], "#");
    EXPECT_EQ(session("UP1").get_task_by_buss("7").get(), handle);
  }

  // Refused: nothing sent, the task and its handle as they were.
  struct Refused {
    const char* path;
    std::string text;
    int code;
  };
  const std::string long129 = deep + "x";
  const Refused refused[] = {
      {long129.c_str(), "", ERR_PARAM_TOO_LONG},
      {"/fw.bin", text32 + "w", ERR_PARAM_TOO_LONG},
      {"fw.bin", "", ERR_INVALID_PARAM},
      {nullptr, "", ERR_INVALID_PARAM},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path != nullptr ? r.path : "null");
    void* handle = nullptr;
    EXPECT_EQ(VEK_NetDevice_UpgradeStart("UP1", r.path, r.text.c_str(), &handle), r.code);
    EXPECT_EQ(VEK_NetDevice_UpgradeStartCmd("", "UP1", r.path, r.text.c_str(), &handle), r.code);
  }
  EXPECT_EQ(VEK_NetDevice_UpgradeStart("UP1", "/fw.bin", "", nullptr), ERR_INVALID_PARAM);
  void* none = nullptr;
  EXPECT_EQ(VEK_NetDevice_UpgradeStart(nullptr, "/fw.bin", "", &none), ERR_INVALID_PARAM);
  std::string more;
  EXPECT_FALSE(dev.read_unit(more, 100ms)) << more;
  EXPECT_EQ(session("UP1").get_task_by_buss("7").get(), first);

  // The Cmd form: the host's session id, the task gone after the command.
  EXPECT_EQ(VEK_NetDevice_UpgradeStop(first), 0);
  EXPECT_EQ(registry()->get_device_by_buss(first), nullptr);
  void* handle = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(VEK_NetDevice_UpgradeStartCmd("HOST-UPG", "UP1", "/x/fw.bin", "v9", &handle), 0);
  EXPECT_EQ(handle, nullptr);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C152", cmd));
  const auto s = sections_of(cmd);
  ASSERT_EQ(s.size(), 15u);
  EXPECT_EQ(s[6], "HOST-UPG");
  EXPECT_EQ(s[11], "fw.bin");
  EXPECT_EQ(s[13], "v9");
  EXPECT_TRUE(wait_until([] { return !session("UP1").get_task_by_buss("7"); }));
  // A device the library does not know yet is made known.
  ASSERT_EQ(VEK_NetDevice_UpgradeStart("UPNEW", "/x/fw.bin", "", &handle), 0);
  EXPECT_EQ(registry()->get_device_by_buss(handle), registry()->get_device("UPNEW"));
}

// ---- Sending and the device's result -------------------------------------------

TEST_F(Upgrade, AFileGoesInChunksThenEndOfFileAndTheResultIsAnswered) {
  BlockingDevice dev("US1");
  register_device(dev);
  const std::string image = pattern(10000, 3);
  const std::string file = firmware("ten.bin", image);
  struct Verdict {
    int result;
    int status;
    const char* desc;
  };
  for (const Verdict v : {Verdict{1, 3, "upgrade succ, now reboot"}, Verdict{0, 4, "upgrade failed"},
                          Verdict{2, 4, "upgrade failed"}}) {
    SCOPED_TRACE(v.result);
    frames.clear();
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_UpgradeStart("US1", file.c_str(), "v2", &handle), 0);
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C152", cmd));
    auto link = upgrade_link("US1", session_of(handle), "10000");
    EXPECT_EQ(session("US1").get_file_size(), 10000);
    bool eof = false;
    std::vector<int> chunks;
    EXPECT_EQ(read_image(*link, eof, &chunks), image);
    EXPECT_TRUE(eof);
    EXPECT_EQ(chunks, (std::vector<int>{4096, 4096, 1808}));
    ASSERT_TRUE(wait_desc("US1", "send EndOfFile success"));

    ASSERT_TRUE(link->send(result_packet(v.result, 0x1234)));
    std::string end;
    ASSERT_TRUE(link->read_unit(end));
    EXPECT_EQ(end, kEndOfSession);
    ASSERT_TRUE(wait_desc("US1", v.desc));
    const std::vector<Status> got = statuses("US1");
    ASSERT_EQ(got.size(), 6u);
    const Status expected[] = {{handle, "begin upgradefile", 1, 1},    {handle, "send data upgradefile", 4096, 2},
                               {handle, "send data upgradefile", 8192, 2}, {handle, "send data upgradefile", 10000, 2},
                               {handle, "send EndOfFile success", 10000, 2}, {handle, v.desc, 0, v.status}};
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].handle, expected[i].handle);
      EXPECT_EQ(got[i].desc, expected[i].desc);
      EXPECT_EQ(got[i].result, expected[i].result);
      EXPECT_EQ(got[i].status, expected[i].status);
    }
    // One text whole, as specified.
    EXPECT_EQ(frames.frames()[1].data,
              std::string("{\"device\":\"US1\",\"eventtype\":54,\"subtype\":0,\"result\":4096,"
                          "\"upgradestatus\":2,\"desc\":\"send data upgradefile\"}") +
                  '\0');
    EXPECT_TRUE(wait_until([&] { return !session("US1").upgrade_sending(); }));
    EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
    EXPECT_TRUE(link->wait_closed());
  }
}

TEST_F(Upgrade, NothingToSendIsAFailureWithoutEndOfFile) {
  BlockingDevice dev("UE1");
  register_device(dev);
  LogCapture log(3);
  struct Case {
    const char* what;
    std::string path;
    std::size_t texts;  // status texts the host sees
  };
  const Case cases[] = {
      {"empty file", firmware("empty.bin", ""), 2},
      {"a directory: opened, not readable", ::testing::TempDir(), 2},
      {"no such file", ::testing::TempDir() + "upg-none/missing.bin", 1},  // logged, not reported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frames.clear();
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_UpgradeStart("UE1", c.path.c_str(), "", &handle), 0);
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C152", cmd));
    EXPECT_EQ(sections_of(cmd)[7], "0");
    auto link = upgrade_link("UE1", session_of(handle), "0");
    EXPECT_TRUE(wait_until([&] { return !session("UE1").upgrade_sending(); }));
    std::string unit;
    EXPECT_FALSE(link->read_unit(unit, 100ms)) << "no end of file";
    const std::vector<Status> got = statuses("UE1");
    ASSERT_EQ(got.size(), c.texts);
    EXPECT_EQ(got[0].desc, "begin upgradefile");
    if (c.texts == 2) {
      EXPECT_EQ(got[1].desc, "send EndOfFile failed");
      EXPECT_EQ(got[1].result, 0);
      EXPECT_EQ(got[1].status, 4);
    } else {
      EXPECT_EQ(log.containing("open file " + c.path + " failed: 0x2").size(), 1u);
    }
    EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
  }
}

// A link that takes nothing for a while: each chunk is tried again after the
// retry wait and the image arrives whole once the device reads again; a
// link that is gone: 50 attempts, then "send EndOfFile failed" with the
// send's result.
TEST_F(Upgrade, ChunksTheLinkDoesNotTakeAreTriedAgain) {
  BlockingDevice dev("UR1");
  register_device(dev);
  LogCapture log(3);
  // Past the socket buffers and the connection's 4 MB queue.
  const std::string image = pattern(16u << 20, 7);
  const std::string file = firmware("big.bin", image);
  {
    SCOPED_TRACE("stalled reader");
    vek::timing::testing::set_upgrade_retry_wait_ms(20);  // 50 attempts: a second
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_UpgradeStart("UR1", file.c_str(), "", &handle), 0);
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C152", cmd));
    auto link = upgrade_link("UR1", session_of(handle), std::to_string(image.size()));
    ASSERT_TRUE(wait_until([&] { return log.containing("fail: 0xe0000502, wait(1)").size() >= 1; }));
    bool eof = false;
    EXPECT_EQ(read_image(*link, eof), image);
    EXPECT_TRUE(eof);
    ASSERT_TRUE(wait_desc("UR1", "send EndOfFile success"));
    EXPECT_EQ(statuses("UR1").back().result, static_cast<long long>(image.size()));
    EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
  }
  {
    SCOPED_TRACE("link gone");
    frames.clear();
    vek::timing::testing::set_upgrade_retry_wait_ms(1);
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_UpgradeStart("UR1", file.c_str(), "", &handle), 0);
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C152", cmd));
    auto link = upgrade_link("UR1", session_of(handle), "1");
    link->close();
    ASSERT_TRUE(wait_desc("UR1", "send EndOfFile failed"));
    const Status last = statuses("UR1").back();
    EXPECT_EQ(last.status, 4);
    EXPECT_EQ(last.result, ERR_NOT_FOUND);
    EXPECT_EQ(last.handle, nullptr) << "the link no longer serves the task";
    const auto fails = log.containing("fail: 0xe0000501, wait(");
    ASSERT_EQ(fails.size(), 50u);
    EXPECT_NE(fails.back().find("wait(49) 50ms"), std::string::npos) << fails.back();
    EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
  }
}

// A device that stops reading mid-image and then reports failure: its link
// holds the sender's full queue. The result stops the sender, the queued
// image goes, and the end of session is the next thing on the link; no loop
// waits meanwhile, so devices registering on every loop at that moment are
// answered at once (not after the 50 attempts of 50 ms that a full queue
// would have cost the loop the link is on).
TEST_F(Upgrade, AFailureFromAStalledLinkHoldsNoLoop) {
  BlockingDevice dev("US1");
  register_device(dev);
  const std::string image = pattern(32u << 20, 3);  // past the socket buffers and the queue
  const std::string file = firmware("stall.bin", image);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_UpgradeStart("US1", file.c_str(), "", &handle), 0);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C152", cmd));
  auto link = upgrade_link("US1", session_of(handle), std::to_string(image.size()));
  // It reads nothing more: the sender fills the link's queue.
  auto queued = [&] {
    auto task = session("US1").get_task_by_buss("7");
    auto conn = task ? task->conn.lock() : nullptr;
    return conn ? conn->GetPendingBytes() : -1;
  };
  ASSERT_TRUE(wait_until([&] { return queued() >= COMMON::connObj::kMaxPending; }, 20s)) << queued();
  ASSERT_TRUE(link->send(result_packet(0, 7)));

  // Two registrations per loop, while the result is handled.
  std::vector<std::unique_ptr<BlockingDevice>> others;
  std::vector<std::thread> threads;
  std::vector<long long> waitedMs(2 * static_cast<std::size_t>(vek::device::control::GetInstance()->GetNetManager()->GetLoopCount()), -1);
  for (std::size_t i = 0; i < waitedMs.size(); ++i) others.emplace_back(new BlockingDevice("USX" + std::to_string(i)));
  for (std::size_t i = 0; i < waitedMs.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      std::string reply;
      if (others[i]->connect(port) && others[i]->register_device() && others[i]->wait_command("C100", reply, 10s))
        waitedMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < waitedMs.size(); ++i) {
    EXPECT_GE(waitedMs[i], 0) << i << ": not answered";
    EXPECT_LT(waitedMs[i], 1000) << i << ": a loop was held";
  }
  ASSERT_TRUE(wait_desc("US1", "upgrade failed"));
  EXPECT_LT(queued(), 4096 + 16) << "the queued image went";

  // The device reads again: what the socket holds of the image, then the
  // end of session, and nothing after it.
  std::string unit;
  bool ended = false;
  while (!ended && link->read_unit(unit, 5s)) {
    if (unit == kEndOfSession) {
      ended = true;
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(unit.data());
    ASSERT_EQ(vek::media::get_le16(p + 2), 0x6102) << "only image data before the end";
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(link->read_unit(unit, 300ms)) << "something came after the end of session";
  EXPECT_TRUE(wait_desc("US1", "send EndOfFile failed")) << "the sender ended";
  EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
  EXPECT_FALSE(session("US1").upgrade_sending());
}

// ---- Stop ----------------------------------------------------------------------

TEST_F(Upgrade, StopMidImageWaitsForTheSenderAndSendsNoEndOfFile) {
  BlockingDevice dev("UT1");
  register_device(dev);
  const std::string file = firmware("mid.bin", pattern(100000, 9));
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_UpgradeStart("UT1", file.c_str(), "", &handle), 0);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C152", cmd));
  // The sender is held inside its second progress report.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> progress{0};
  frames.set_hook([&](const HostFrame& f) {
    if (f.data.find("send data upgradefile") != std::string::npos && ++progress == 2) released.wait();
    return true;
  });
  auto link = upgrade_link("UT1", session_of(handle), "100000");
  ASSERT_TRUE(wait_until([&] { return progress.load() == 2; }));
  // Both chunks reach the device before the stop closes the link.
  for (int i = 0; i < 2; ++i) {
    std::string unit;
    ASSERT_TRUE(link->read_unit(unit));
    EXPECT_EQ(unit.size(), 16u + 4096);
  }
  auto stop = std::async(std::launch::async, [&] { return VEK_NetDevice_UpgradeStop(handle); });
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "returned before the sender ended";
  EXPECT_TRUE(link->wait_closed()) << "the stop closes the link meanwhile";
  release.set_value();
  EXPECT_EQ(stop.get(), 0);
  EXPECT_FALSE(session("UT1").upgrade_sending());
  const std::vector<Status> got = statuses("UT1");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].result, 8192);
  EXPECT_EQ(got[3].desc, "send EndOfFile failed");
  EXPECT_EQ(got[3].status, 4);
  // What was queued before the stop may still arrive; the end of file never.
  bool eof = false;
  EXPECT_LT(read_image(*link, eof, nullptr, 100ms).size() + 8192, 100000u);
  EXPECT_FALSE(eof);
  EXPECT_EQ(registry()->get_device_by_buss(handle), nullptr);
  EXPECT_FALSE(session("UT1").check_task_map(handle));
}

// The stop from inside a status callback runs on the sender's own thread:
// it must not wait for itself. It returns 0 at once and the sender ends by
// itself after the callback, with no end of file.
TEST_F(Upgrade, StopFromInsideTheStatusCallbackDoesNotWaitForItself) {
  BlockingDevice dev("UC1");
  register_device(dev);
  const std::string file = firmware("cb.bin", pattern(100000, 4));
  std::atomic<int> stopResult{-1};
  frames.set_hook([&](const HostFrame& f) {
    if (f.data.find("send data upgradefile") != std::string::npos && stopResult == -1) {
      stopResult = VEK_NetDevice_UpgradeStop(f.handle);
    }
    return true;
  });
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_UpgradeStart("UC1", file.c_str(), "", &handle), 0);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C152", cmd));
  auto link = upgrade_link("UC1", session_of(handle), "100000");
  ASSERT_TRUE(wait_desc("UC1", "send EndOfFile failed"));
  EXPECT_EQ(stopResult.load(), 0);
  EXPECT_TRUE(wait_until([] { return !session("UC1").upgrade_sending(); }));
  const std::vector<Status> got = statuses("UC1");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].result, 4096);
  EXPECT_EQ(got[2].handle, nullptr) << "the task went with the stop";
  EXPECT_TRUE(link->wait_closed());
  bool eof = false;
  EXPECT_LT(read_image(*link, eof, nullptr, 100ms).size(), 100000u);  // what was queued before the stop
  EXPECT_FALSE(eof);
  // The session takes a new upgrade afterwards.
  frames.set_hook(nullptr);
  frames.clear();
  ASSERT_EQ(VEK_NetDevice_UpgradeStart("UC1", file.c_str(), "", &handle), 0);
  ASSERT_TRUE(dev.wait_command("C152", cmd));
  auto again = upgrade_link("UC1", session_of(handle), "100000");
  EXPECT_EQ(read_image(*again, eof).size(), 100000u);
  EXPECT_TRUE(eof);
  EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
}

// ---- The upgrade link's input ------------------------------------------------

TEST_F(Upgrade, ShortResultPacketsAreDroppedWithALogLine) {
  BlockingDevice dev("UH1");
  register_device(dev);
  LogCapture log(3);
  const std::string file = firmware("short.bin", pattern(10, 2));
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_UpgradeStart("UH1", file.c_str(), "", &handle), 0);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C152", cmd));
  auto link = upgrade_link("UH1", session_of(handle), "10");
  bool eof = false;
  EXPECT_EQ(read_image(*link, eof).size(), 10u);
  ASSERT_TRUE(wait_desc("UH1", "send EndOfFile success"));
  std::string burst;
  for (std::size_t n = 0; n < 4; ++n) burst += media_unit(0x6501, std::string(n, '\1'));  // 8 to 11 bytes
  ASSERT_TRUE(link->send(burst + result_packet(1, 0)));
  std::string end;
  ASSERT_TRUE(link->read_unit(end));
  EXPECT_EQ(end, kEndOfSession);
  ASSERT_TRUE(wait_desc("UH1", "upgrade succ, now reboot"));
  EXPECT_EQ(session("UH1").short_upgrade_results(), 4u);
  EXPECT_EQ(log.containing("shorter than 12, dropped").size(), 4u);
  EXPECT_FALSE(link->read_unit(end, 50ms)) << "one end of session only";
  EXPECT_EQ(statuses("UH1").size(), 4u);  // begin, one chunk, end of file, the verdict
  // Result packets on a link that serves no upgrade, and a registration
  // without an upgrade: nothing reported, the second link closed.
  EXPECT_EQ(VEK_NetDevice_UpgradeStop(handle), 0);
  auto stray = std::make_unique<BlockingDevice>("UH1");
  ASSERT_TRUE(stray->connect(port));
  ASSERT_TRUE(stray->send(DevicePacketBuilder::link_registration(0, "UH1", 106, "", "5", "", "")));
  EXPECT_TRUE(stray->wait_closed());
  EXPECT_EQ(statuses("UH1").size(), 4u);
}

}  // namespace
