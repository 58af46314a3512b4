// The operators' dashboard and alert rules name metrics the gateway serves:
// every devlink_* name in them is a family (or a histogram's series) of the
// text render_metrics() writes, so a renamed metric cannot leave a panel or
// an alert silently empty. (promtool checks the rules themselves.)

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Metrics.h"

namespace vek {
namespace gateway {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> metric_names(const std::string& text) {
  static const std::regex kName(R"(\bdevlink_[a-z_]+\b)");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) names.insert(it->str());
  return names;
}

TEST(Monitoring, DashboardAndAlertsNameServedMetrics) {
  const std::string served = render_metrics(MetricsSnapshot());
  std::set<std::string> families;
  std::istringstream lines(served);
  for (std::string l; std::getline(lines, l);) {
    if (l.compare(0, 7, "# TYPE ") != 0) continue;
    const std::string name = l.substr(7, l.find(' ', 7) - 7);
    families.insert(name);
    if (l.find(" histogram") != std::string::npos)
      for (const char* suffix : {"_bucket", "_sum", "_count"}) families.insert(name + suffix);
  }
  ASSERT_GT(families.size(), 20u);

  const std::string dashboard = read(DEVLINK_MONITORING_DIR "/devlink-gateway.dashboard.json");
  const nlohmann::json d = nlohmann::json::parse(dashboard, nullptr, false);
  ASSERT_TRUE(d.is_object()) << "the dashboard is no JSON object";
  ASSERT_TRUE(d.contains("panels") && d["panels"].is_array());
  std::string exprs;
  for (const nlohmann::json& p : d["panels"]) {
    ASSERT_TRUE(p.contains("targets")) << p.value("title", "?");
    for (const nlohmann::json& t : p["targets"]) exprs += t.value("expr", "") + "\n";
  }
  const std::string rules = read(DEVLINK_MONITORING_DIR "/devlink-gateway.rules.yml");
  for (const std::string* text : {static_cast<const std::string*>(&exprs), &rules}) {
    const std::set<std::string> used = metric_names(*text);
    EXPECT_FALSE(used.empty());
    for (const std::string& name : used) EXPECT_EQ(families.count(name), 1u) << name << " is not served";
  }
}

}  // namespace
}  // namespace gateway
}  // namespace vek
