// End to end through devlink-gateway with a low open-file limit: a flood of
// connections uses up its descriptors, so accepting fails (EMFILE) while
// the flood lasts; once the flood goes, the gateway gives the descriptors
// back at once and accepts again, new devices register within 2 s, and the
// devices that were online all along stayed online and answered.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BlockingDevice.h"
#include "child_process.h"
#include "descriptors.h"
#include "free_port.h"
#include "json_check.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {
namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;

constexpr int kFileLimit = 256;  // the gateway's, set by the shell that starts it
constexpr int kFlood = 400;      // more connections than it can hold
constexpr int kGood = 10;
// Waits are generous (a loaded machine, a sanitizer build); the run itself
// does not depend on them.
constexpr std::chrono::seconds kLimit{30};

// Event numbers and device ids of the gateway's event lines.
struct Events {
  std::multiset<int> numbers;
  std::multiset<std::string> ids[64];
};

Events events_of(ChildProcess& gateway) {
  Events e;
  for (const std::string& line : gateway.stdout_lines()) {
    if (!is_valid_json(line)) continue;
    const nlohmann::json j = parse_event(line);
    if (!j.contains("event") || !j["event"].is_number_integer()) continue;
    const int n = j["event"].get<int>();
    e.numbers.insert(n);
    if (n >= 0 && n < 64 && j.contains("data") && j["data"].is_object() &&
        j["data"].contains("deviceid"))
      e.ids[n].insert(j["data"]["deviceid"].get<std::string>());
  }
  return e;
}

std::string id_of(const char* prefix, int n) { return prefix + std::to_string(n); }

bool registered(BlockingDevice& dev, unsigned short port, std::chrono::milliseconds limit) {
  std::string reply;
  return dev.connect(port) && dev.register_device() && dev.wait_command("C100", reply, limit);
}

TEST(GatewayFaults, DescriptorExhaustionEndsWhenTheFloodGoes) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The address sanitizer build has UBSan's vptr check, whose runtime opens
  // a pipe to probe memory: out of descriptors, it reports every virtual
  // call as undefined behaviour. The release and thread sanitizer builds
  // run this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
#endif
  ChildProcess gateway;
  int port = -1;
  std::string error;
  for (int attempt = 0; attempt < 3 && port < 0; ++attempt) {
    const int candidate = free_tcp_port();
    // The limit is set where it is inherited: in the shell that then
    // becomes the gateway.
    ASSERT_TRUE(gateway.start("/bin/sh",
                              {"-c", "ulimit -n " + std::to_string(kFileLimit) + " && exec \"$0\" --port " +
                                         std::to_string(candidate),
                               DEVLINK_GATEWAY_PATH},
                              error))
        << error;
    const long init = gateway.wait_stdout(
        [](const std::string& l) { return l.find("\"cmd\":\"init\"") != std::string::npos; }, kLimit);
    if (init >= 0 && gateway.stdout_lines()[init].find("\"ok\":true") != std::string::npos) port = candidate;
  }
  ASSERT_GT(port, 0) << "the gateway did not start: " << gateway.stderr_tail();
  const unsigned short p = static_cast<unsigned short>(port);

  std::vector<std::unique_ptr<BlockingDevice>> good;
  for (int n = 0; n < kGood; ++n) {
    good.emplace_back(new BlockingDevice(id_of("GOOD", n)));
    ASSERT_TRUE(registered(*good.back(), p, kLimit)) << good.back()->id();
  }

  // The flood: connections that never register. The kernel completes them
  // all (the listen queue is long); the gateway takes them until it has no
  // descriptor left.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> flood;
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::address_v4::loopback(), p);
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back(new boost::asio::ip::tcp::socket(io));
    boost::system::error_code ec;
    flood.back()->connect(server, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Accepted connections show as event 24; they stop coming once it is full.
  std::size_t accepted = 0;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = events_of(gateway).numbers.count(24);
    still = now == accepted ? still + 1 : 0;
    accepted = now;
  }
  EXPECT_LT(accepted, static_cast<std::size_t>(kGood + kFlood)) << "the flood never filled the gateway";
  EXPECT_LE(server_descriptors(p, std::to_string(gateway.pid())), kFileLimit);
  // Online devices still get answers while it cannot accept.
  for (auto& dev : good) {
    std::string heart;
    ASSERT_TRUE(dev->send_packet(109));
    EXPECT_TRUE(dev->wait_command("C501", heart, kLimit)) << dev->id();
  }

  flood.clear();  // FIN on every one
  const auto released = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<BlockingDevice>> fresh;
  for (int n = 0; n < kGood; ++n) {
    fresh.emplace_back(new BlockingDevice(id_of("NEW", n)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        released + 2s - std::chrono::steady_clock::now());
    EXPECT_TRUE(registered(*fresh.back(), p, std::max(left, 1ms)))
        << fresh.back()->id() << " did not register within 2 s of the flood's end";
  }
  // The flood's descriptors are gone, not waiting out a grace period.
  EXPECT_TRUE(wait_until([&] { return server_descriptors(p, std::to_string(gateway.pid())) == 2 * kGood; }, 5s))
      << server_descriptors(p, std::to_string(gateway.pid())) << " connections held";

  // Nothing was lost: the devices online all along are online and answer.
  for (auto& dev : good) {
    std::string heart;
    ASSERT_TRUE(dev->send_packet(109));
    EXPECT_TRUE(dev->wait_command("C501", heart, kLimit)) << dev->id();
  }
  const Events e = events_of(gateway);
  for (int n = 0; n < kGood; ++n) {
    EXPECT_EQ(e.ids[25].count(id_of("GOOD", n)), 0u) << "GOOD" << n << " went offline";
    EXPECT_EQ(e.ids[26].count(id_of("GOOD", n)), 1u);
    EXPECT_EQ(e.ids[26].count(id_of("NEW", n)), 1u);
  }

  ASSERT_TRUE(gateway.signal(SIGINT));
  int status = -1;
  ASSERT_TRUE(gateway.wait_exit(kLimit, status));
  EXPECT_EQ(status, 0) << gateway.stderr_tail();
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
