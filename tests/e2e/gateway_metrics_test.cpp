// End to end through the real programs: devlink-gateway with --metrics on
// a free loopback port, devlink-sim with a small fleet against it, and a
// real Prometheus server (Debian's, scripts/deps) with its own temporary
// configuration and storage scraping the gateway every 250 ms. promtool
// accepts a scrape's text, and Prometheus' query API reports
// devlink_devices_online equal to the fleet's size.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "gateway_run.h"
#include "http_get.h"
#include "json_check.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 20;
const char kPrometheus[] = "/usr/bin/prometheus";
const char kPromtool[] = "/usr/bin/promtool";

// The body of an HTTP answer; empty unless it is a 200.
std::string body_of(const std::string& answer) {
  const std::size_t head = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) return std::string();
  return answer.substr(head + 4);
}

// The value of an instant query's single sample, or -1.
double query_value(int port, const std::string& query) {
  const std::string body = body_of(http_get(port, "/api/v1/query?query=" + query));
  if (!is_valid_json(body)) return -1;
  const nlohmann::json j = parse_event(body);
  if (j.value("status", "") != "success") return -1;
  const nlohmann::json& result = j["data"]["result"];
  if (!result.is_array() || result.size() != 1) return -1;
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST(GatewayMetrics, PrometheusSeesTheFleetOnline) {
  ASSERT_EQ(access(kPrometheus, X_OK), 0) << "no " << kPrometheus << ": scripts/deps installs Debian's prometheus";
  ASSERT_EQ(access(kPromtool, X_OK), 0) << "no " << kPromtool;
  TempDir dir("e2e_metrics_");
  ASSERT_FALSE(dir.path.empty());
  const int metricsPort = free_tcp_port();
  std::string error;
  RunningGateway gw = start_gateway({"--metrics", "127.0.0.1:" + std::to_string(metricsPort)}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH, quiet_sim_args(gw.port, "1", {"--devices", std::to_string(kDevices)}), error))
      << error;
  ASSERT_TRUE(gw.out->wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= kDevices; }))
      << sim.stderr_tail() << gw.process->stderr_tail();

  // promtool takes the text as a scrape gets it.
  const std::string text = body_of(http_get(metricsPort, "/metrics"));
  ASSERT_NE(text.find("devlink_devices_online 20\n"), std::string::npos) << text;
  ChildProcess promtool;
  ASSERT_TRUE(promtool.start(kPromtool, {"check", "metrics"}, error)) << error;
  ASSERT_TRUE(promtool.write_stdin(text));
  promtool.close_stdin();
  int status = -1;
  ASSERT_TRUE(promtool.wait_exit(kProgramLimit, status));
  EXPECT_EQ(status, 0) << promtool.stderr_tail(40) << "\n" << text;

  // A Prometheus of its own, scraping the gateway.
  const int webPort = free_tcp_port();
  {
    std::ofstream cfg(dir.path + "/prometheus.yml");
    cfg << "global:\n  scrape_interval: 250ms\n  scrape_timeout: 250ms\n"
           "scrape_configs:\n  - job_name: devlink\n    static_configs:\n      - targets: ['127.0.0.1:"
        << metricsPort << "']\n";
  }
  const auto begin = std::chrono::steady_clock::now();
  ChildProcess prometheus;
  ASSERT_TRUE(prometheus.start(kPrometheus,
                               {"--config.file=" + dir.path + "/prometheus.yml",
                                "--storage.tsdb.path=" + dir.path + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(webPort), "--log.level=warn"},
                               error))
      << error;
  double online = -1;
  const auto limit = begin + kProgramLimit;
  while (std::chrono::steady_clock::now() < limit) {
    online = query_value(webPort, "devlink_devices_online");
    if (online == kDevices) break;
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(online, kDevices) << prometheus.stderr_tail() << gw.process->stderr_tail();
  std::printf("prometheus start to devlink_devices_online == %d: %.2f s\n", kDevices, seconds);
  EXPECT_EQ(query_value(webPort, "up%7Bjob%3D%22devlink%22%7D"), 1);

  ASSERT_TRUE(prometheus.signal(SIGTERM));
  ASSERT_TRUE(prometheus.wait_exit(kProgramLimit, status));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*gw.process));
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
