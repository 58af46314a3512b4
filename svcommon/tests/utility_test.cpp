// Time texts, tokens, the PID file and loading functions from libraries.

#include <ctime>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings_layout.h"
#include "svcommon/vek_utility.h"
#include "test_support.h"

namespace {

namespace vu = vek::utility;

TEST(TimeTexts, ConvertBetweenDeviceAndDateTimeTexts) {
  struct Case {
    const char* device;
    const char* dateTime;
  };
  // The device text has a two-digit year that always means 20xx, so 99 becomes 2099.
  const Case both[] = {
      {"191103 175749", "2019-11-03 17:57:49"},
      {"000101 000000", "2000-01-01 00:00:00"},
      {"991231 235959", "2099-12-31 23:59:59"},
  };
  for (const Case& c : both) {
    EXPECT_EQ(c.dateTime, vu::ConvertZIVFormat2DateTime(c.device));
    EXPECT_EQ(c.device, vu::ConvertDateTime2ZIVFormat(c.dateTime));
  }
  // A device text has exactly 13 characters; these have 12, 14 and none, and each gives an empty
  // result instead of an exception.
  for (const char* wrongLength : {"191103 17574", "191103 1757490", ""}) {
    EXPECT_EQ("", vu::ConvertZIVFormat2DateTime(wrongLength)) << wrongLength;
  }
  EXPECT_EQ("", vu::ConvertDateTime2ZIVFormat(""));
  // In this direction only the empty text is answered with an empty one. Other incomplete texts
  // throw, so callers must be ready for out_of_range.
  for (const char* malformed : {"2", "20", "2019-11-03", "2019-11-03 17:57", "20191103175749"}) {
    EXPECT_THROW(vu::ConvertDateTime2ZIVFormat(malformed), std::out_of_range) << malformed;
  }
}

TEST(TimeTexts, NowInEveryFormAgreesWithTheSystemClock) {
  // Taken twice around the calls, so a second boundary in between is retried.
  for (int attempt = 0;; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const std::string simple = vu::GetSimpleTimeNow();
    const std::string iso = vu::GetCurrentIsoExtTime();
    const std::time_t after = std::time(nullptr);
    // If the second changed during the calls, the two texts may differ, so the attempt is
    // repeated, up to three times. The fourth attempt is checked in any case, which keeps the loop
    // finite.
    if (before != after && attempt < 3) continue;

    EXPECT_TRUE(std::regex_match(simple, std::regex(R"(\d{6} \d{6})"))) << simple;
    EXPECT_TRUE(std::regex_match(iso, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << iso;
    // The expected text is built from local time, so both functions must use the local zone and
    // not UTC.
    struct tm local;
    localtime_r(&before, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(expected, iso);
    EXPECT_EQ(vu::ConvertDateTime2ZIVFormat(iso), simple);
    break;
  }
  const int64_t ms = vu::GetTimeStampNow();
  // The system clock is read after the call, so the difference cannot be negative while the clock
  // runs forward. The upper bound leaves a second for a slow machine.
  const int64_t sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(sys - ms, 1000);
  EXPECT_GE(sys - ms, 0);
}

TEST(GenerateToken, ChainsEachTokenIntoTheNextCall) {
  int second1 = -1;
  // The argument is an output: it receives the draw that seeds the generator for the returned
  // token.
  const int token1 = vu::GenerateToken(second1);
  int second2 = -1;
  const int token2 = vu::GenerateToken(second2);
  EXPECT_NE(token1, token2);
  for (int v : {second1, token1, second2, token2}) {
    EXPECT_GE(v, 0);
  }
  // The second call's first draw comes from a generator seeded with token1,
  // and its token from one seeded with that draw.
  std::uniform_int_distribution<int> dist(0, 0x7fffffff);
  std::mt19937 fromToken(static_cast<uint32_t>(token1));
  EXPECT_EQ(second2, dist(fromToken));
  std::mt19937 fromSecond(static_cast<uint32_t>(second2));
  EXPECT_EQ(token2, dist(fromSecond));
}

TEST(GenerateToken, ConcurrentCallersContinueOneChain) {
  // The chain is serialised: every call starts from the token of the call
  // before it, so concurrent callers together get exactly the tokens one
  // caller would have got, each once (as a multiset: the chain itself may
  // come round to a token again). Unserialised callers that read the same
  // seed would get equal tokens and leave the chain.
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  int ignored = 0;
  // This call fixes a known point in the chain, from which the next 2000 tokens (4 threads of 500)
  // can be worked out in advance.
  const int start = vu::GenerateToken(ignored);
  std::multiset<int> expected;
  std::uniform_int_distribution<int> dist(0, 0x7fffffff);
  for (int i = 0, token = start; i < kThreads * kEach; ++i) {
    std::mt19937 gen(static_cast<uint32_t>(token));
    // One link of the chain: seed with the last token, draw, seed again with that draw, and draw
    // the new token.
    gen.seed(static_cast<uint32_t>(dist(gen)));
    token = dist(gen);
    expected.insert(token);
  }
  // The outer vector gets its full size before the threads start and each thread appends to its
  // own element, so collecting needs no lock. The joins below must come before the results are
  // read.
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) {
        int second = 0;
        got[t].push_back(vu::GenerateToken(second));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<int> all;
  for (const std::vector<int>& v : got) all.insert(v.begin(), v.end());
  EXPECT_TRUE(all == expected);
}

class PidFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(svtest::settings_file()); }
  svtest::TempDir dir_;
};

TEST_F(PidFile, WritesTheDigitsIntoTheConfiguredDirectory) {
  struct Case {
    std::string ini;
    bool ok;
  };
  // The directory works with or without a trailing slash. An empty path, an absent key and a
  // directory that does not exist all fail; missing directories are not created.
  const Case cases[] = {
      {"[Process]\npid path = " + dir_.path() + "\n", true},
      {"[Process]\npid path = " + dir_.path() + "/\n", true},
      {"[Process]\npid path =\n", false},
      {"[Process]\n", false},
      {"[Process]\npid path = " + dir_.path() + "/absent/dir\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // The file of the case before must go first, or the existence check would pass or fail on old
    // contents.
    std::filesystem::remove(dir_.path() + "/server.pid");
    svtest::write_settings(c.ini);
    EXPECT_EQ(c.ok, vu::WritePIDFile("server.pid", 12345));
    EXPECT_EQ(c.ok, std::filesystem::exists(dir_.path() + "/server.pid"));
    if (c.ok) {
      EXPECT_EQ("12345", svtest::read_file(dir_.path() + "/server.pid"));
    }
  }
  // An existing, longer file is truncated.
  svtest::write_settings(cases[0].ini);
  svtest::write_file(dir_.path() + "/server.pid", "99999999\n");
  ASSERT_TRUE(vu::WritePIDFile("server.pid", 7));
  EXPECT_EQ("7", svtest::read_file(dir_.path() + "/server.pid"));
}

TEST(GetDllFunc, LoadsFromBesideTheExecutable) {
  typedef int (*answer_fn)();
  void* handle = nullptr;
  void* fn = vu::GetDllFunc(handle, svtest::kTestModuleName, "svcommon_test_answer");
  ASSERT_NE(nullptr, handle);
  ASSERT_NE(nullptr, fn);
  EXPECT_EQ(42, reinterpret_cast<answer_fn>(fn)());
  // The result is the reverse of what one might expect: false after unloading a real handle, true
  // when the handle is null.
  EXPECT_FALSE(vu::UnloadLibrary(handle));

  // A missing function does not undo the load: the result is null but the handle is set, so the
  // caller still has to unload it.
  handle = nullptr;
  EXPECT_EQ(nullptr, vu::GetDllFunc(handle, svtest::kTestModuleName, "no_such_function"));
  EXPECT_NE(nullptr, handle);
  EXPECT_FALSE(vu::UnloadLibrary(handle));

  // The handle starts as a non-null dummy to show that a failed load resets it to null, which
  // makes the UnloadLibrary call below harmless.
  handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(nullptr, vu::GetDllFunc(handle, "libno_such_library.so", "svcommon_test_answer"));
  EXPECT_EQ(nullptr, handle);
  EXPECT_TRUE(vu::UnloadLibrary(handle));  // nothing was loaded
}

}  // namespace
