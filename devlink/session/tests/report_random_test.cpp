// The fuzz target's messages from a seeded engine, so every build runs
// them: many thousands of reports with arbitrary section counts and bytes,
// through the dispatch and the handlers; every event must be valid JSON
// (and, under AddressSanitizer, nothing may read past a packet).

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include <boost/log/core.hpp>

#include "registry/fuzz/report_messages.h"

namespace {

class engine_source : public vek::fuzzing::choice_source {
 public:
  explicit engine_source(uint32_t seed) : m_engine(seed) {}
  int pick(int lo, int hi) override { return std::uniform_int_distribution<int>(lo, hi)(m_engine); }
  std::string bytes(std::size_t max) override {
    std::string s(static_cast<std::size_t>(pick(0, static_cast<int>(max))), '\0');
    // Separators and the bytes JSON must escape come often.
    static const char kSpecial[] = {',', '#', '\0', '"', '\\', '\n', '\x01', '\x7f', '\xff', '|', '_'};
    for (char& c : s)
      c = pick(0, 3) == 0 ? kSpecial[pick(0, sizeof kSpecial - 1)] : static_cast<char>(pick(0, 255));
    return s;
  }

 private:
  std::mt19937 m_engine;
};

std::atomic<int> g_events{0};

void on_event(long long, const char* text, int type) {
  vek::fuzzing::check_event(text, type);  // aborts the test on a bad event
  ++g_events;
}

TEST(ReportRandom, EveryEventOfTwentyThousandArbitraryReportsIsJson) {
  boost::log::core::get()->set_logging_enabled(false);
  {
    vek::fuzzing::report_harness harness(&on_event);
    engine_source src(20240506);
    for (int i = 0; i < 20000; ++i) {
      if (i % 50 == 0) harness.subscribe(src.pick(0, 1), src.pick(0, 1), src.pick(0, 1), src.pick(0, 1));
      harness.run(vek::fuzzing::make_report_message(src, vek::fuzzing::report_harness::kId));
    }
  }
  boost::log::core::get()->set_logging_enabled(true);
  EXPECT_GT(g_events.load(), 20000);  // the messages reach the events
}

}  // namespace
