// The process log, observed from outside: a probe program is copied into a
// scratch layout <root>/bin/, with its settings in <root>/config/global.ini,
// and the files it leaves in <root>/bin/logs/ are read back.

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr long kRotationSize = 0x800000;

struct LogLine {
  unsigned long id;
  std::string time;
  std::string text;
};

class LogProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = root_.path() + "/bin/";
    svtest::copy_executable(SVCOMMON_LOG_PROBE, bin_ + "logprobe");
  }

  void configure(const std::string& ini) { svtest::write_file(root_.path() + "/config/global.ini", ini); }

  std::string run(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(0, svtest::run_program(bin_ + "logprobe", args, root_.path(), &out));
    return out;
  }

  std::string logs() const { return bin_ + "logs/"; }
  std::vector<std::string> files() const { return svtest::list_files(logs()); }

  // Every line of every file, in file order, checked against the line format.
  std::vector<LogLine> lines() const {
    static const std::regex kLine(
        R"(^(\d+): \[(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} )"
        R"(\d{2}:\d{2}:\d{2}(\.\d{6})?)\] - (.*)$)");
    std::vector<LogLine> result;
    for (const std::string& name : files()) {
      const std::string content = svtest::read_file(logs() + name);
      EXPECT_TRUE(content.empty() || content.back() == '\n') << name;
      std::istringstream in(content);
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
          ADD_FAILURE() << "bad line in " << name << ": " << line.substr(0, 120);
          continue;
        }
        result.push_back({std::stoul(m[1].str()), m[2].str(), m[5].str()});
      }
    }
    return result;
  }

  svtest::TempDir root_;
  std::string bin_;
};

std::string file_name_pattern(const char* seq) {
  return std::string(R"(^logprobe_\d{8}_\d{6}_)") + seq + R"(\.log$)";
}

TEST_F(LogProbe, TraceLevelFromSettingsDecidesWhatIsWrittenOnceWithRisingIds) {
  struct Case {
    const char* ini;  // nullptr: no settings file at all
    int level;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> fourSeverities = {"threshold 0", "threshold 1", "threshold 2",
                                                   "threshold 3", "after reinit"};
  const Case cases[] = {
      {nullptr, 4, fourSeverities},
      {"[Process]\nWatchdogSec = 3\n", 4, fourSeverities},
      {"[Process]\nLog Level = high\n", 4, fourSeverities},
      {"[Process]\nLog Level = 0\n", 0, {}},
      {"[Process]\nLog Level = 2\n", 2, {"threshold 0", "threshold 1", "after reinit"}},
      {"[Process]\nLog Level = 5\n",
       5,
       {"threshold 0", "threshold 1", "threshold 2", "threshold 3", "threshold 4", "after reinit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini != nullptr ? c.ini : "no settings file");
    std::filesystem::remove_all(root_.path() + "/config");
    std::filesystem::remove_all(logs());
    if (c.ini != nullptr) configure(c.ini);

    EXPECT_EQ("trace=" + std::to_string(c.level) + "\n", run({"levels"}));

    // svcommon's own lines about reading the settings are numbered too, but
    // only the probe's lines are compared.
    const std::vector<LogLine> got = lines();
    std::vector<std::string> texts;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(i, got[i].id);  // one sink: every line once, numbered from 0
      if (got[i].text.rfind("CConfig::", 0) != 0) texts.push_back(got[i].text);
    }
    EXPECT_EQ(c.expected, texts);
    if (!c.expected.empty()) {
      ASSERT_EQ(1u, files().size());
      EXPECT_TRUE(std::regex_match(files()[0], std::regex(file_name_pattern("00000"))))
          << files()[0];
    }
  }
}

TEST_F(LogProbe, RotatesAt8MiBIntoTheNextNumberAndNumberingGoesOnAfterRestart) {
  configure("[Process]\n");  // no line about a missing settings file
  // About 9.3 MB of lines: one rotation.
  run({"fill", "9000", "1000"});
  std::vector<std::string> names = files();
  ASSERT_EQ(2u, names.size());
  EXPECT_TRUE(std::regex_match(names[0], std::regex(file_name_pattern("00000")))) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], std::regex(file_name_pattern("00001")))) << names[1];

  const long first = static_cast<long>(std::filesystem::file_size(logs() + names[0]));
  const std::string second = svtest::read_file(logs() + names[1]);
  const long nextLine = static_cast<long>(second.find('\n'));
  EXPECT_LT(first, kRotationSize);
  EXPECT_GE(first + nextLine + 1, kRotationSize);  // the next line would have reached 8 MiB

  const std::vector<LogLine> got = lines();
  ASSERT_EQ(9000u, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(i, got[i].id);
    ASSERT_EQ(0u, got[i].text.rfind("line " + std::to_string(i) + " ", 0));
  }

  run({"fill", "1", "10"});
  names = files();
  ASSERT_EQ(3u, names.size());
  EXPECT_TRUE(std::regex_match(names[2], std::regex(file_name_pattern("00002")))) << names[2];
}

TEST_F(LogProbe, OldFilesAtStartUpCountTowardsTheLimitOfEight) {
  // Eight files of an earlier run, oldest first.
  for (int i = 0; i < 8; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "logprobe_20200101_0000%02d_%05d.log", i, i);
    svtest::write_file(logs() + name, "0: [2020-Jan-01 00:00:00] - old\n");
    struct utimbuf times;
    times.actime = times.modtime = 1577836800 + i * 60;
    ASSERT_EQ(0, utime((logs() + name).c_str(), &times));
  }
  configure("[Process]\n");
  run({"fill", "3", "10"});

  const std::vector<std::string> names = files();
  ASSERT_EQ(8u, names.size());
  EXPECT_EQ("logprobe_20200101_000001_00001.log", names[0]);  // the oldest went
  EXPECT_TRUE(std::regex_match(names[7], std::regex(file_name_pattern("00008")))) << names[7];
}

TEST_F(LogProbe, ConcurrentFirstSetUpsMakeOneSink) {
  configure("[Process]\n");
  run({"concurrent", "8"});
  const std::vector<LogLine> got = lines();
  ASSERT_EQ(8u, got.size());
  // A record takes its number when it is opened, so concurrent lines may
  // reach the file out of order; each number and each line appears once.
  std::vector<unsigned long> ids;
  std::vector<std::string> texts;
  for (const LogLine& line : got) {
    ids.push_back(line.id);
    texts.push_back(line.text);
  }
  std::sort(ids.begin(), ids.end());
  std::sort(texts.begin(), texts.end());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(static_cast<unsigned long>(i), ids[i]);
    EXPECT_EQ("thread " + std::to_string(i), texts[i]);
  }
}

TEST_F(LogProbe, IdentityAndSettingsFollowTheExecutableNotTheCurrentDirectory) {
  configure("[Probe]\nvalue = found beside the executable\n");
  svtest::TempDir elsewhere;
  std::string out;
  ASSERT_EQ(0, svtest::run_program(bin_ + "logprobe", {"identity"}, elsewhere.path(), &out));
  const std::string canonicalBin = std::filesystem::canonical(bin_).string() + "/";
  EXPECT_EQ(canonicalBin + "logprobe\n" + canonicalBin + "\nlogprobe\nfound beside the executable\n",
            out);
}

TEST_F(LogProbe, TheEnvironmentPlacesTheLogAndTheSettingsElsewhereAndAnUnwritableLogDirectoryThrows) {
  // Beside the executable: settings that must not be read when the
  // environment names another directory.
  configure("[Process]\nLog Level = 5\n[Probe]\nvalue = beside\n");
  const std::string etc = root_.path() + "/etc/devlink/";
  svtest::write_file(etc + "global.ini", "[Process]\nLog Level = 2\n[Probe]\nvalue = from etc\n");
  const std::string var = root_.path() + "/var/log/devlink";  // missing: made, without a trailing slash
  svtest::write_file(root_.path() + "/plain", "a file, not a directory\n");
  struct Case {
    std::vector<std::string> env;
    std::string expected;  // with ROOT for the scratch root and BIN for the executable's directory
    std::string logDir;    // where the one log file is; empty: none is written
  };
  const std::string bin = std::filesystem::canonical(bin_).string() + "/";
  const Case cases[] = {
      {{"VEK_LOG_DIR=" + var, "VEK_CONFIG_DIR=" + etc},
       "log=" + var + "/\nconfig=" + etc + "\ntrace=2\nvalue=from etc\n", var + "/"},
      {{"VEK_LOG_DIR=", "VEK_CONFIG_DIR="},
       "log=" + bin + "logs/\nconfig=" + bin + "../config/\ntrace=5\nvalue=beside\n", logs()},
      {{"VEK_LOG_DIR=" + root_.path() + "/plain/logs"},
       "log=" + root_.path() + "/plain/logs/\nconfig=" + bin + "../config/\nfailed=" + root_.path() +
           "/plain/logs errno=20\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.front());
    std::filesystem::remove_all(var);
    std::filesystem::remove_all(logs());
    std::vector<std::string> args = c.env;
    args.push_back(bin_ + "logprobe");
    args.push_back("dirs");
    std::string out;
    ASSERT_EQ(0, svtest::run_program("/usr/bin/env", args, root_.path(), &out));
    EXPECT_EQ(c.expected, out);
    for (const std::string& dir : {var + "/", logs()}) {
      const std::vector<std::string> written = svtest::list_files(dir);
      EXPECT_EQ(dir == c.logDir ? 1u : 0u, written.size()) << dir;
    }
  }
}

}  // namespace
