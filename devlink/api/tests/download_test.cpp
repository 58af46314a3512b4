// File and snapshot download through the C interface, over loopback: the
// C702 a device receives for each start, the download link registration
// (V103) and what binds it, the data reaching the host as "0log" / "0dat"
// with the file size as time stamp, the closes, the registry's forwards;
// then arbitrary well-framed registrations and data packets on live links.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DownloadFile.h"
#include "Fleet.h"
#include "Sha256.h"
#include "host_frames.h"
#include "library_fixture.h"
#include "media_units.h"
#include "sim_device_fixture.h"
#include "codec/str_format.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::sim::DevicePacketBuilder;
using vek::sim::sections_of;
using vek::testsupport::HostFrame;
using vek::testsupport::HostFrames;
using vek::testsupport::is_valid_json;
using vek::testsupport::Library;
using vek::testsupport::SimDeviceTest;
using vek::testsupport::media_unit;
using vek::testsupport::wait_until;

constexpr int kCodeLog = VEK_FRAME_CODE('0', 'l', 'o', 'g');
constexpr int kCodeDat = VEK_FRAME_CODE('0', 'd', 'a', 't');
const std::string kAnswer = media_unit(0x6005, std::string("\1\0\0\0\0\0\0\0", 8));

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) % 251);
  return s;
}

// A data packet: the 8 bytes after the head the library does not read,
// then the data.
std::string data_packet(const std::string& data) { return media_unit(0x6102, "offs" "size" + data); }

std::string session_of(void* handle) {
  char text[65] = {};
  VEK_NetDevice_GetHandleParam(handle, text);
  return text;
}

class Download : public Library {
 protected:
  // A download link of `id` registered with V103: 29 session id, 30 file
  // size, 31 file name.
  std::unique_ptr<BlockingDevice> down_link(const std::string& id, const std::string& sessionId,
                                            const std::string& size, const std::string& name) {
    auto link = std::make_unique<BlockingDevice>(id);
    EXPECT_TRUE(link->connect(port));
    EXPECT_TRUE(link->send(DevicePacketBuilder::link_registration(0, id, 103, sessionId, size, name, "")));
    return link;
  }
  // The same, answered with the 16-byte registration answer.
  std::unique_ptr<BlockingDevice> bound_link(const std::string& id, const std::string& sessionId,
                                             const std::string& size, const std::string& name) {
    auto link = down_link(id, sessionId, size, name);
    std::string answer;
    EXPECT_TRUE(link->read_unit(answer));
    EXPECT_EQ(answer, kAnswer);
    return link;
  }
  static vek::device::CDevice& session(const std::string& id) { return *registry()->get_device(id); }

  HostFrames frames;
};

// ---- Commands ------------------------------------------------------------------

TEST_F(Download, EachStartSendsC702WithItsFields) {
  BlockingDevice dev("DL1");
  register_device(dev);
  struct Case {
    const char* what;
    std::function<int(void**)> start;
    const char* name;
    const char* buss;
    std::vector<std::string> fields;  // sections 7, 8, 9
  };
  const Case cases[] = {
      {"DownloadFileEx", [](void** h) { return VEK_NetDevice_DownloadFileEx("DL1", "rec/ch1.264", 4096, h); },
       "rec/ch1.264", "8_rec/ch1.264", {"1", "4096", "102400"}},
      {"DownloadFile", [](void** h) { return VEK_NetDevice_DownloadFile("DL1", "log 2.txt", h); }, "log 2.txt",
       "8_log 2.txt", {"1", "0", "102400"}},
      {"DownloadFile2", [](void** h) { return VEK_NetDevice_DownloadFile2("DL1", "x", h); }, "x", "8_x",
       {"1", "0", "102400"}},
      {"DownloadSnap", [](void** h) { return VEK_NetDevice_DownloadSnap("DL1", "pic/1.jpg", h); }, "pic/1.jpg",
       "4", {"1", "0", "10240"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* handle = nullptr;
    ASSERT_EQ(c.start(&handle), 0);
    ASSERT_NE(handle, nullptr);
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C702", cmd));
    const auto s = sections_of(cmd);
    ASSERT_EQ(s.size(), 14u) << cmd;
    EXPECT_EQ(s[3], "DL1");
    EXPECT_EQ(s[4], "");
    EXPECT_EQ(s[5].size(), 13u);  // YYMMDD HHMMSS
    EXPECT_EQ(s[6], session_of(handle));
    EXPECT_EQ(s[6].size(), 36u);
    EXPECT_EQ(std::vector<std::string>(s.begin() + 7, s.begin() + 10), c.fields);
    EXPECT_EQ(s[10], "127.0.0.1");
    EXPECT_EQ(s[11], std::to_string(port));
    EXPECT_EQ(s[12], c.name);
    EXPECT_EQ(s[13], "#");
    EXPECT_EQ(session("DL1").get_task_by_buss(c.buss).get(), handle);
  }
}

TEST_F(Download, CmdFormsSendOnceUnderTheHostsSessionIdAndForgetTheTask) {
  BlockingDevice dev("DC1");
  register_device(dev);
  void* handle = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(VEK_NetDevice_DownloadFileCmd("HOST-1", "DC1", "a.log", &handle), 0);
  EXPECT_EQ(handle, nullptr);
  std::string cmd;
  ASSERT_TRUE(dev.wait_command("C702", cmd));
  auto s = sections_of(cmd);
  ASSERT_EQ(s.size(), 14u);
  EXPECT_EQ(s[6], "HOST-1");
  EXPECT_EQ(s[12], "a.log");
  // An empty session id: the generated one.
  ASSERT_EQ(VEK_NetDevice_DownloadSnapCmd("", "DC1", "p.jpg", nullptr), 0);
  ASSERT_TRUE(dev.wait_command("C702", cmd));
  s = sections_of(cmd);
  EXPECT_EQ(s[6].size(), 36u);
  EXPECT_EQ(s[9], "10240");
  EXPECT_TRUE(wait_until([] {
    return !session("DC1").get_task_by_buss("8_a.log") && !session("DC1").get_task_by_buss("4");
  }));
}

TEST_F(Download, RegistryForwardsAndRefusedArguments) {
  void* handle = reinterpret_cast<void*>(0x1);
  // Unknown device: only DownloadFile2 creates it.
  EXPECT_EQ(VEK_NetDevice_DownloadFile("NEW", "f", &handle), ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_DownloadFileEx("NEW", "f", 1, &handle), ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_DownloadSnap("NEW", "f", &handle), ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_DownloadFileCmd("", "NEW", "f", &handle), ERR_NOT_FOUND);
  EXPECT_EQ(VEK_NetDevice_DownloadSnapCmd("", "NEW", "f", &handle), ERR_NOT_FOUND);
  EXPECT_EQ(registry()->get_device("NEW"), nullptr);
  EXPECT_EQ(VEK_NetDevice_DownloadFile2("NEW", "f", &handle), 0);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(registry()->get_device("NEW"), nullptr);
  EXPECT_TRUE(session("NEW").check_task_map(handle));
  EXPECT_EQ(registry()->get_device_by_buss(handle), registry()->get_device("NEW"));
  // Now it is known, the others find it.
  void* other = nullptr;
  EXPECT_EQ(VEK_NetDevice_DownloadFile("NEW", "g", &other), 0);
  EXPECT_NE(other, handle);

  // Arguments: no handle to write to, no name, a name longer than the
  // task's field, a Cmd session id longer than 63: nothing made or sent.
  const std::string name128(128, 'n');
  const std::string id64(64, 's');
  EXPECT_EQ(VEK_NetDevice_DownloadFile("NEW", "h", nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadSnap("NEW", "h", nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFileEx("NEW", "h", 0, nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFile2("NEW2", "h", nullptr), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFile("NEW", nullptr, &other), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFile("NEW", name128.c_str(), &other), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFile2("NEW3", name128.c_str(), &other), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFileCmd(id64.c_str(), "NEW", "h", &other), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DownloadFile(nullptr, "h", &other), ERR_INVALID_PARAM);
  EXPECT_EQ(registry()->get_device("NEW2"), nullptr);
  EXPECT_EQ(registry()->get_device("NEW3"), nullptr);
  EXPECT_EQ(session("NEW").get_task_by_buss("8_h"), nullptr);
  EXPECT_EQ(VEK_NetDevice_DownloadFile("NEW", name128.substr(1).c_str(), &other), 0);  // 127: taken

  // Each close ends its own business only, then forgets the handle.
  EXPECT_EQ(VEK_NetDevice_CloseDownloadSnap(handle), 0);
  EXPECT_TRUE(session("NEW").check_task_map(handle));
  EXPECT_NE(registry()->get_device_by_buss(handle), nullptr);
  EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(handle), 0);
  EXPECT_FALSE(session("NEW").check_task_map(handle));
  EXPECT_EQ(session("NEW").get_task_by_buss("8_f"), nullptr);
  EXPECT_EQ(registry()->get_device_by_buss(handle), nullptr);
  EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(handle), 0);  // again, and unknown ones
  int local = 0;
  EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(&local), 0);
  EXPECT_EQ(VEK_NetDevice_CloseDownloadSnap(nullptr), 0);
}

// ---- Download link -------------------------------------------------------------

TEST_F(Download, DataReachesTheHostAfterItsHeadWithTheFileSizeAsStamp) {
  BlockingDevice dev("DD1");
  register_device(dev);
  struct Case {
    bool snapshot;
    int code;
  };
  for (const Case c : {Case{false, kCodeLog}, Case{true, kCodeDat}}) {
    SCOPED_TRACE(c.snapshot ? "snapshot" : "file");
    frames.clear();
    void* handle = nullptr;
    ASSERT_EQ(c.snapshot ? VEK_NetDevice_DownloadSnap("DD1", "p.jpg", &handle)
                         : VEK_NetDevice_DownloadFile("DD1", "f.log", &handle),
              0);
    std::string cmd;
    ASSERT_TRUE(dev.wait_command("C702", cmd));
    const std::string size = c.snapshot ? "5000000000" : "3001";  // past 32 bits, too
    auto link = bound_link("DD1", session_of(handle), size, c.snapshot ? "p.jpg" : "f.log");
    EXPECT_EQ(session("DD1").get_file_size(), std::stoll(size));
    const std::string a = pattern(3000, 1);
    // Data of 3000 and 1 bytes, and none: the head alone.
    ASSERT_TRUE(link->send(data_packet(a) + data_packet("z") + data_packet("")));
    ASSERT_TRUE(frames.wait_count(3));
    const auto got = frames.frames();
    ASSERT_EQ(got.size(), 3u);
    const std::string expected[] = {a, "z", ""};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].handle, handle);
      EXPECT_EQ(got[i].data, expected[i]);
      EXPECT_EQ(got[i].timestamp, std::stoll(size));
      EXPECT_EQ(got[i].code, c.code);
      EXPECT_EQ(got[i].channel, 0);
      EXPECT_EQ(got[i].user, 77);
    }
    // The close ends the link; nothing more arrives.
    ASSERT_EQ(c.snapshot ? VEK_NetDevice_CloseDownloadSnap(handle) : VEK_NetDevice_CloseDownloadFile(handle), 0);
    EXPECT_TRUE(link->wait_closed());
    EXPECT_FALSE(session("DD1").check_task_map(handle));
    std::string more;
    EXPECT_FALSE(dev.read_unit(more, 50ms)) << "no stop command";
  }
  EXPECT_EQ(kCodeLog, 0x676F6C30);
  EXPECT_EQ(kCodeDat, 0x74616430);
}

TEST_F(Download, WhatARegistrationBindsTo) {
  BlockingDevice dev("DR1");
  register_device(dev);
  void* file = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadFile("DR1", "a.log", &file), 0);
  // Names that are not the open file's are refused, closed, yet the
  // device's file size is taken from each.
  struct Refused {
    const char* size;
    const char* name;
    long long kept;
  };
  const Refused refused[] = {{"77", "b.log", 77}, {"12", "a.log ", 12}, {"x", "", 0}, {"-5", "A.LOG", -5}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto link = down_link("DR1", "any", r.size, r.name);
    EXPECT_TRUE(link->wait_closed());
    EXPECT_EQ(session("DR1").get_file_size(), r.kept);
  }
  // The file's own name binds, whatever the session id.
  auto fileLink = bound_link("DR1", "not-the-session-id", "9", "a.log");

  // With a snapshot download open, any registration binds to it: another
  // name, the open file's name, none.
  void* snap = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadSnap("DR1", "s.jpg", &snap), 0);
  for (const char* name : {"other.log", "a.log", ""}) {
    SCOPED_TRACE(name);
    frames.clear();
    auto link = bound_link("DR1", "", "4", name);
    ASSERT_TRUE(link->send(data_packet("abcd")));
    ASSERT_TRUE(frames.wait_count(1));
    EXPECT_EQ(frames.frames()[0].handle, snap);
    EXPECT_EQ(frames.frames()[0].code, kCodeDat);
  }
  // The file link still delivers to the file, with the last registration's size.
  frames.clear();
  ASSERT_TRUE(fileLink->send(data_packet("efgh")));
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_EQ(frames.frames()[0].handle, file);
  EXPECT_EQ(frames.frames()[0].code, kCodeLog);
  EXPECT_EQ(frames.frames()[0].timestamp, 4);

  // A registration of a device the library does not know is ignored.
  auto stray = down_link("NOBODY", "", "1", "a.log");
  EXPECT_FALSE(stray->wait_closed(200ms));
}

TEST_F(Download, ShortDataPacketsAreDroppedAndCountedAndTheLinkGoesOn) {
  BlockingDevice dev("DS1");
  register_device(dev);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadFile("DS1", "f", &handle), 0);
  auto link = bound_link("DS1", session_of(handle), "10", "f");
  std::string burst;
  for (std::size_t n = 0; n < 8; ++n) burst += media_unit(0x6102, std::string(n, 'q'));  // 8 to 15 bytes
  burst += data_packet("0123456789");
  ASSERT_TRUE(link->send(burst));
  ASSERT_TRUE(frames.wait_count(1));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(frames.count(), 1u);
  EXPECT_EQ(frames.frames()[0].data, "0123456789");
  EXPECT_EQ(session("DS1").short_data_packets(), 8u);
  EXPECT_FALSE(link->wait_closed(50ms));
}

TEST_F(Download, ClosingFromInsideTheFrameCallbackStopsTheDownload) {
  BlockingDevice dev("DX1");
  register_device(dev);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadFile("DX1", "big", &handle), 0);
  auto link = bound_link("DX1", session_of(handle), "100000", "big");
  frames.set_hook([](const HostFrame& f) {
    EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(f.handle), 0);
    return true;
  });
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += data_packet(pattern(10000, i));
  // The close may come while the burst is still being written.
  (void)link->send(burst);
  EXPECT_TRUE(link->wait_closed());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames.count(), 1u);
  EXPECT_EQ(frames.frames()[0].data, pattern(10000, 0));
  EXPECT_EQ(registry()->get_device_by_buss(handle), nullptr);
}

// Arbitrary well-framed units of every kind the downloads read: V103 with
// any section count and contents on fresh connections, 0x6102 of any
// length (short ones included) on a bound link. Nothing reads past a unit
// (AddressSanitizer), every event is valid JSON, every delivered piece is
// what its packet held after the head, and the links work afterwards.
TEST_F(Download, ArbitraryRegistrationsAndDataKeepTheLinksWorking) {
  BlockingDevice dev("DZ1");
  register_device(dev);
  void* handle = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadFile("DZ1", "keep", &handle), 0);
  auto link = bound_link("DZ1", session_of(handle), "1", "keep");
  std::mt19937 rng(20240607);
  auto random_text = [&](std::size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s) {
      c = static_cast<char>(rng());
      if (c == ',') c = ';';  // the section count is chosen, not the commas
    }
    return s;
  };

  // Registrations: section 3 is the device's (or not), every other one
  // anything, 30 now and then a number, 31 now and then the open file's
  // name (when it is not the last section, which keeps the closing '#').
  std::vector<std::unique_ptr<BlockingDevice>> links;
  for (int i = 0; i < 60; ++i) {
    const int count = 4 + static_cast<int>(rng() % 40);
    std::string body = vek::str_format(",%d,V103,%s", i, rng() % 5 ? "DZ1" : "DZ9");
    for (int s = 4; s < count; ++s) {
      std::string f = random_text(24);
      if (s == 30 && rng() % 2) f = std::to_string(static_cast<long long>(rng()) - (1ll << 31));
      if (s == 31 && rng() % 3 == 0) f = "keep";
      body += "," + f;
    }
    auto l = std::make_unique<BlockingDevice>("DZ1");
    ASSERT_TRUE(l->connect(port));
    ASSERT_TRUE(l->send(DevicePacketBuilder::frame(body)));
    links.push_back(std::move(l));
  }

  // Data of every length up to a little past the head, with arbitrary bytes.
  std::string burst;
  std::vector<std::string> delivered;
  int shortOnes = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string payload(rng() % 40, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    burst += media_unit(0x6102, payload);
    if (payload.size() < 8) {
      ++shortOnes;
    } else {
      delivered.push_back(payload.substr(8));
    }
  }
  const std::string last = "the end of it all";
  ASSERT_TRUE(link->send(burst + data_packet(last)));
  ASSERT_TRUE(wait_until([&] { return frames.count() >= delivered.size() + 1; }, 20s));
  std::vector<HostFrame> got;
  for (const HostFrame& f : frames.frames())
    if (f.handle == handle) got.push_back(f);
  ASSERT_EQ(got.size(), delivered.size() + 1);
  for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(got[i].data, delivered[i]) << i;
  EXPECT_EQ(got.back().data, last);
  EXPECT_GE(session("DZ1").short_data_packets(), static_cast<std::uint64_t>(shortOnes));

  for (auto& l : links) l->close();
  // Every event the host saw is valid JSON.
  ASSERT_TRUE(wait_until([&] { return host().count(VEK_EVENT_MEDIA_OFFLINE) >= 1; }));
  std::this_thread::sleep_for(200ms);
  for (const auto& e : host().events()) {
    std::string why;
    EXPECT_TRUE(is_valid_json(e.text, &why)) << why << ": " << e.text;
  }
  // The signalling connection and the download still work.
  EXPECT_TRUE(send_and_wait_received(dev, "DZ1", dev.packet(109)));
  frames.clear();
  auto again = bound_link("DZ1", "", "2", "keep");
  ASSERT_TRUE(again->send(data_packet("still")));
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_EQ(frames.frames()[0].handle, handle);
  EXPECT_EQ(frames.frames()[0].timestamp, 2);
}

}  // namespace

// ---- The simulated device ------------------------------------------------------

namespace {

class SimDownload : public SimDeviceTest<Download> {
 protected:
  vek::sim::Device& start_device(const std::string& id, std::uint64_t fileSize, std::size_t chunk,
                                 std::shared_ptr<const std::string> picture = nullptr, double rate = 0) {
    vek::sim::FleetConfig f = one_device(id);
    f.device.media.fileSize = fileSize;
    f.device.media.downloadChunk = chunk;
    f.device.media.picture = std::move(picture);
    f.device.media.downloadRate = rate;
    return start_fleet(f);
  }
  // The pieces of `handle`, joined, once they add up to their time stamp.
  std::string joined(void* handle, int code) {
    std::string all;
    EXPECT_TRUE(wait_until([&] {
      all.clear();
      long long size = -1;
      for (const HostFrame& f : frames.of_handle(handle)) {
        EXPECT_EQ(f.code, code);
        all += f.data;
        size = f.timestamp;
      }
      return size >= 0 && static_cast<long long>(all.size()) >= size;
    }));
    return all;
  }
};

TEST_F(SimDownload, TwoFilesAtOnceArriveAsTheDeviceMadeThem) {
  vek::sim::Device& device = start_device("SIMD1", 300001, 7000);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadFile("SIMD1", "rec/a.264", &a), 0);
  ASSERT_EQ(VEK_NetDevice_DownloadFileEx("SIMD1", "rec/b.264", 4096, &b), 0);
  for (const auto& h : {std::make_pair(a, "rec/a.264"), std::make_pair(b, "rec/b.264")}) {
    SCOPED_TRACE(h.second);
    const std::string got = joined(h.first, kCodeLog);
    EXPECT_EQ(got.size(), 300001u);
    EXPECT_EQ(vek::sim::Sha256::hex_of(got.data(), got.size()),
              vek::sim::DownloadFile::sha256_hex(h.second, 300001));
    EXPECT_EQ(frames.of_handle(h.first).size(), (300001u + 6999) / 7000);
  }
  const vek::sim::DeviceCounters& k = device.counters();
  EXPECT_TRUE(wait_until([&] { return get(k.downloads_completed) == 2 && k.download_active.load() == 0; }));
  EXPECT_EQ(get(k.download_bytes), 2u * 300001);
  EXPECT_EQ(get(k.download_server_closes), 0u);
  // The device dropped its links once done; the tasks stay for the host.
  EXPECT_TRUE(host().wait_count(VEK_EVENT_MEDIA_OFFLINE, 2));
  EXPECT_TRUE(registry()->get_device("SIMD1")->check_task_map(a));
  EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(a), 0);
  EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(b), 0);
}

TEST_F(SimDownload, ASnapshotDownloadIsThePictureAndAClosedDownloadEndsOnTheDevice) {
  const auto picture = std::make_shared<const std::string>(pattern(25000, 5));
  vek::sim::Device& device = start_device("SIMD2", 50u << 20, 0, picture, 2e6);  // 2 MB/s: 25 s for the file
  void* snap = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadSnap("SIMD2", "pic/0001.jpg", &snap), 0);
  EXPECT_EQ(joined(snap, kCodeDat), *picture);
  EXPECT_EQ(frames.of_handle(snap).size(), 3u);  // the request's 10240 per piece
  EXPECT_EQ(VEK_NetDevice_CloseDownloadSnap(snap), 0);

  // A 50 MB file closed once pieces flow: the device sees the server's close.
  frames.clear();  // the new task may take the freed one's address
  void* file = nullptr;
  ASSERT_EQ(VEK_NetDevice_DownloadFile("SIMD2", "big.bin", &file), 0);
  ASSERT_TRUE(wait_until([&] { return frames.of_handle(file).size() >= 3; }));
  EXPECT_EQ(VEK_NetDevice_CloseDownloadFile(file), 0);
  const vek::sim::DeviceCounters& k = device.counters();
  EXPECT_TRUE(wait_until([&] { return get(k.download_server_closes) == 1; }));
  EXPECT_LT(get(k.download_bytes), (50u << 20) + 25000u);
  // The snapshot: its link counts once its last write completed, which may
  // be after the host has the picture. The closed file never completes.
  EXPECT_TRUE(wait_until([&] { return get(k.downloads_completed) == 1; })) << get(k.downloads_completed);
}

}  // namespace
