// The gateway's talk sender, with a recording send function in place of the
// library: packets of at most 320 bytes in order at the audio's rate, the
// start on the device's first frame (or after the wait), the notice when a
// file has gone out, and nothing sent once a talk is removed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventWriter.h"
#include "TalkSender.h"
#include "json_check.h"
#include "wait_until.h"

namespace vek {
namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;
using vek::testsupport::wait_until;

struct Packet {
  void* handle;
  std::string bytes;
  Clock::time_point when;
};

// What the library would have been handed.
class Sent {
 public:
  TalkSender::Send send() {
    return [this](void* handle, const unsigned char* data, int len) {
      std::lock_guard<std::mutex> lk(m_lock);
      m_packets.push_back({handle, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)),
                           Clock::now()});
      return 0;
    };
  }
  std::vector<Packet> of(void* handle) {
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<Packet> out;
    for (const Packet& p : m_packets)
      if (p.handle == handle) out.push_back(p);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<Packet> m_packets;
};

std::string audio(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed) % 251);
  return s;
}

std::vector<nlohmann::json> notices(std::FILE* file) {
  std::vector<nlohmann::json> out;
  std::rewind(file);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, file) != nullptr) {
    const nlohmann::json j = vek::testsupport::parse_event(buf);
    if (j.contains("talk")) out.push_back(j);
  }
  return out;
}

TEST(TalkSender, SendsEachFileInOrderAtItsRateOnceItsDeviceIsHeard) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Sent sent;
  int a = 0;
  int b = 0;
  {
    EventWriter writer(file);
    {
      TalkSender sender(writer, sent.send());
      const std::string first = audio(1000, 1);
      const std::string second = audio(640, 2);
      sender.add(&a, "h1", "DEV1", first);
      sender.add(&b, "h2", "DEV2", second);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(sent.of(&a).empty()) << "nothing before the device's audio";
      const Clock::time_point heard = Clock::now();
      sender.on_frame(&a);
      sender.on_frame(&b);
      sender.on_frame(&b);  // later frames change nothing
      ASSERT_TRUE(wait_until([&] { return sent.of(&a).size() == 4 && sent.of(&b).size() == 2; }));
      const auto pa = sent.of(&a);
      std::string joined;
      for (const Packet& p : pa) {
        EXPECT_LE(p.bytes.size(), TalkSender::kPacket);
        joined += p.bytes;
      }
      EXPECT_EQ(joined, first);
      EXPECT_EQ(pa.back().bytes.size(), 40u);
      // The pace runs from the first frame: packet i goes no sooner than the
      // 320*i bytes of G.711 before it last (40 ms each). A late first send
      // is caught up, so the gap between two packets is no measure.
      for (std::size_t i = 0; i < pa.size(); ++i)
        EXPECT_GE(pa[i].when - heard, std::chrono::milliseconds(40 * i)) << "packet " << i;
      EXPECT_EQ(sent.of(&b)[0].bytes + sent.of(&b)[1].bytes, second);
      const TalkSender::Progress p = sender.remove(&a);
      EXPECT_EQ(p.bytes, 1000u);
      EXPECT_EQ(p.packets, 4u);
      EXPECT_TRUE(p.done);
      EXPECT_EQ(sender.remove(&a).packets, 0u) << "removed once";
    }
    writer.close();
  }
  const std::vector<nlohmann::json> n = notices(file);
  ASSERT_EQ(n.size(), 2u);
  for (const nlohmann::json& j : n) {
    EXPECT_EQ(j["talk"], "sent");
    EXPECT_EQ(j["bytes"], j["handle"] == "h1" ? 1000 : 640) << j;
    EXPECT_EQ(j["deviceid"], j["handle"] == "h1" ? "DEV1" : "DEV2") << j;
  }
  std::fclose(file);
}

TEST(TalkSender, ARemovedTalkSendsNothingMoreAndASilentDeviceIsSentToAfterTheWait) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Sent sent;
  int a = 0;
  int b = 0;
  {
    EventWriter writer(file);
    {
      TalkSender sender(writer, sent.send(), std::chrono::milliseconds(0));
      sender.add(&a, "h1", "DEV1", audio(8000, 3));  // a second's worth
      sender.add(&b, "h2", "DEV2", audio(100, 4));
      ASSERT_TRUE(wait_until([&] { return sent.of(&a).size() >= 2 && sent.of(&b).size() == 1; }));
      const TalkSender::Progress p = sender.remove(&a);
      EXPECT_FALSE(p.done);
      const std::size_t count = sent.of(&a).size();
      EXPECT_EQ(p.packets, count);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      EXPECT_EQ(sent.of(&a).size(), count) << "sent after its removal";
      // A new file for a handle starts over.
      sender.add(&b, "h2", "DEV2", audio(50, 5));
      ASSERT_TRUE(wait_until([&] { return sent.of(&b).size() == 2; }));
      EXPECT_EQ(sent.of(&b)[1].bytes, audio(50, 5));
      sender.remove_all();
    }
    writer.close();
  }
  const std::vector<nlohmann::json> n = notices(file);
  ASSERT_EQ(n.size(), 2u) << "h2 twice, h1 never finished";
  EXPECT_EQ(n[0]["handle"], "h2");
  EXPECT_EQ(n[1]["bytes"], 50);
  std::fclose(file);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
