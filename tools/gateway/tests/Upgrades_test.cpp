// The gateway's upgrade lines without the library: progress thinned to one
// line per percent and never falling, the result as an upgrade's last line
// (with the input thread told), texts of unknown devices or after the
// result dropped, silence failing an upgrade, a removal of an open upgrade
// reported as a failure.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Upgrades.h"
#include "json_check.h"

namespace vek {
namespace gateway {
namespace {

class UpgradesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_out = std::tmpfile();
    m_writer.reset(new EventWriter(m_out));
    m_upgrades.reset(new Upgrades(*m_writer, [this](const std::string& id) { m_final.push_back(id); }));
  }
  void TearDown() override {
    m_upgrades.reset();
    if (m_writer) m_writer->close();
    std::fclose(m_out);
  }
  std::vector<nlohmann::json> lines() {
    m_writer->close();
    return vek::testsupport::json_lines_of(m_out);
  }
  void start(const std::string& id, long long size) {
    Upgrades::Info i;
    i.token = "h1";
    i.deviceId = id;
    i.file = "/fw.bin";
    i.fileSize = size;
    m_upgrades->start(i);
  }
  void status(const std::string& id, long long result, int st, const std::string& desc) {
    const std::string t = "{\"device\":\"" + id + "\",\"eventtype\":54,\"subtype\":0,\"result\":" +
                          std::to_string(result) + ",\"upgradestatus\":" + std::to_string(st) + ",\"desc\":\"" +
                          desc + "\"}";
    m_upgrades->on_status(reinterpret_cast<const unsigned char*>(t.c_str()), static_cast<int>(t.size()) + 1);
  }

  std::FILE* m_out = nullptr;
  std::unique_ptr<EventWriter> m_writer;
  std::unique_ptr<Upgrades> m_upgrades;
  std::vector<std::string> m_final;
};

TEST_F(UpgradesTest, ProgressIsThinnedAndTheResultIsTheLastLine) {
  start("D1", 409600);
  status("D1", 1, 1, "begin upgradefile");
  for (long long sent = 4096; sent <= 409600; sent += 4096) status("D1", sent, 2, "send data upgradefile");
  status("D1", 4096, 2, "send data upgradefile");  // never backwards
  status("D1", 409600, 2, "send EndOfFile success");
  status("NOBODY", 0, 3, "upgrade succ, now reboot");
  status("D1", 0, 3, "upgrade succ, now reboot");
  status("D1", -5, 4, "send EndOfFile failed");  // after the result: dropped
  EXPECT_EQ(m_final, std::vector<std::string>{"D1"});
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u + 100 + 1 + 1);
  EXPECT_EQ(got.front()["upgrade"], "begin");
  long long bytes = 0;
  for (std::size_t i = 1; i <= 100; ++i) {
    EXPECT_EQ(got[i]["upgrade"], "progress");
    EXPECT_EQ(got[i]["percent"], static_cast<int>(i));
    EXPECT_GT(got[i]["bytes"].get<long long>(), bytes);
    bytes = got[i]["bytes"];
  }
  EXPECT_EQ(got[101]["upgrade"], "sent");
  EXPECT_EQ(got[102]["upgrade"], "succeeded");
  EXPECT_EQ(got[102]["bytes"], 409600);
  EXPECT_EQ(got[102]["deviceid"], "D1");
  EXPECT_EQ(got[102]["handle"], "h1");
}

TEST_F(UpgradesTest, SilenceAndRemovalFailAnOpenUpgrade) {
  start("D1", 100);
  start("D2", 100);
  start("D3", 100);
  status("D3", 0, 4, "upgrade failed");
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(61);
  EXPECT_EQ(m_upgrades->expire(later, std::chrono::seconds(60)), (std::vector<std::string>{"D1", "D2"}));
  m_upgrades->remove("D1", "no progress");
  m_upgrades->remove("D3", "stopped");  // ended already: no second line
  m_upgrades->forget("D2");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["upgrade"], "failed");
  EXPECT_EQ(got[0]["deviceid"], "D3");
  EXPECT_EQ(got[1]["upgrade"], "failed");
  EXPECT_EQ(got[1]["reason"], "no progress");
}

}  // namespace
}  // namespace gateway
}  // namespace vek
