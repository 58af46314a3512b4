// The getters over the suite's settings file <exe dir>/../config/global.ini
// and vek::CUtility over a file of its own.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "settings_layout.h"
#include "svcommon/CConfig.h"
#include "svcommon/CUtility.h"
#include "svcommon/vek_utility.h"
#include "test_support.h"

namespace {

namespace vu = vek::utility;

class Settings : public ::testing::Test {
 protected:
  // The file belongs to the whole suite, so it must not outlive the test that wrote it; otherwise
  // a later test that expects absent keys would find them.
  void TearDown() override { std::filesystem::remove(svtest::settings_file()); }
};

// One row ties a key to the getter that must read it. The same row builds the settings text and
// checks the result, so a getter reading some other key is caught.
struct IntGetter {
  const char* section;
  const char* key;
  std::function<bool(int*)> get;
};

// A row's position sets its test value, so a new row can go anywhere in the table as long as its
// section is Process or User. Note that GetMatchThresholdLevel2 is taken from the global
// namespace, unlike its neighbours.
const IntGetter kIntGetters[] = {
    {"Process", "Log Level", vu::GetTraceLevel},
    {"Process", "WatchdogSec", vu::GetWatchDogInternal},
    {"User", "Match Threshold", vu::GetMatchThreshold},
    {"User", "Match Threshold2", ::GetMatchThresholdLevel2},
    {"User", "Max Angle Threshold", vu::GetFaceMaxAngleThreshold},
    {"User", "Min Angle Threshold", vu::GetFaceMinAngleThreshold},
    {"User", "File Size Threshold", vu::GetFaceFileSizeThreshold},
    {"User", "AllowFaceAIRunPeriod", vu::GetFaceAllowRunPeriod},
    {"User", "FaceAppType", vu::GetFaceAppType},
    {"User", "FaceLogCommonPerson", vu::GetFaceLogCommonPerson},
    {"User", "FaceLogInvalidPicture", vu::GetFaceLogInvalidPicture},
    {"User", "allow multiple location login", vu::GetAllowMultipleLocationLogin},
};

TEST_F(Settings, TheFileIsFoundBesideTheExecutable) {
  vek::ini::CConfig config("../config/global.ini");
  // The relative path is appended to the executable's directory as it stands; the ".." is not
  // folded away.
  EXPECT_EQ(vu::GetExeDirFullPathA() + "../config/global.ini", config.GetPath());
  // The scratch root may be reached through a symbolic link, while the executable's directory is
  // expected in resolved form, so the root is made canonical before comparing.
  EXPECT_EQ(std::filesystem::canonical(svtest::layout_root()).string() + "/bin/",
            vu::GetExeDirFullPathA());
  EXPECT_EQ("svcommon_tests", vu::GetProcessName());
}

TEST_F(Settings, EachGetterReadsItsKeyAndLeavesItsValueWhenAbsent) {
  std::string process, user;
  for (size_t i = 0; i < std::size(kIntGetters); ++i) {
    // The rows are sorted into one text per section, so that each section header appears once in
    // the file with all its keys below it.
    std::string& section = std::string(kIntGetters[i].section) == "Process" ? process : user;
    // Values are 100 plus the row index: "Log Level" gets 100 and "FaceAppType", at index 8, gets
    // 108. No two keys share a value, and none equals the -1 used as a marker.
    section += std::string(kIntGetters[i].key) + " = " + std::to_string(100 + i) + "\n";
  }
  const std::string ini = "[Process]\npid path = /run/x\n" + process + "[Database]\ndb_name = vekdb\n" +
        "[User]\nFaceAIRunningPeriod = 08:00-18:00\n" + user;
  svtest::write_settings(ini);

  for (size_t i = 0; i < std::size(kIntGetters); ++i) {
    SCOPED_TRACE(kIntGetters[i].key);
    int value = -1;
    EXPECT_TRUE(kIntGetters[i].get(&value));
    EXPECT_EQ(static_cast<int>(100 + i), value);
  }
  std::string text;
  EXPECT_TRUE(vu::GetDBName(text));
  EXPECT_EQ("vekdb", text);
  EXPECT_TRUE(vu::GetFaceRunningPeriod(text));
  EXPECT_EQ("08:00-18:00", text);
  EXPECT_EQ("/run/x", vu::GetPidFilePath());
  EXPECT_TRUE(vu::ReadString("Database.db_name", text));
  int n = 0;
  EXPECT_TRUE(vu::ReadInt("User.FaceAppType", n));

  // An empty file, then no file at all: every getter fails and keeps the value.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "empty file" : "no file");
    if (present) {
      svtest::write_settings("");
    } else {
      std::filesystem::remove(svtest::settings_file());
    }
    for (const IntGetter& g : kIntGetters) {
      int value = -1;
      EXPECT_FALSE(g.get(&value)) << g.key;
      EXPECT_EQ(-1, value) << g.key;
    }
    // The getters with a bool result must leave the text alone on failure. GetPidFilePath has no
    // such result, so an empty string is its sign of failure.
    text = "kept";
    EXPECT_FALSE(vu::GetDBName(text));
    EXPECT_FALSE(vu::GetFaceRunningPeriod(text));
    EXPECT_EQ("kept", text);
    EXPECT_EQ("", vu::GetPidFilePath());
    EXPECT_FALSE(vu::IsLoadBalanceSupported());
  }
}

TEST_F(Settings, FlagsAndLoadBalanceSupport) {
  struct Case {
    const char* value;  // nullptr: key absent
    bool def;
    bool flag;
    bool balance;
  };
  // Any non-zero number makes the flag true, even -1, and the default counts only when the key is
  // absent or not a number. Load balancing is stricter and takes no default: just the value 1
  // turns it on, so "2" gives a true flag but no balancing.
  const Case cases[] = {
      {"0", true, false, false},   {"0", false, false, false}, {"1", false, true, true},
      {"2", false, true, false},   {"-1", false, true, false}, {"yes", true, true, false},
      {"yes", false, false, false}, {nullptr, true, true, false}, {nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "absent");
    svtest::write_settings(c.value != nullptr
                               ? std::string("[User]\nLoadBalanceSupport = ") + c.value + "\n"
                               : "[User]\n");
    EXPECT_EQ(c.flag, vu::GetBoolFlag("User.LoadBalanceSupport", c.def));
    EXPECT_EQ(c.balance, vu::IsLoadBalanceSupported());
  }
}

TEST(CUtility, ReadsTheFaceKeysFromItsOwnFile) {
  svtest::TempDir dir;
  const std::string path = dir.path() + "/face.ini";
  svtest::write_file(path,
                     "[User]\nMatch Threshold = 1\nMatch Threshold2 = 2\nMax Angle Threshold = 3\n"
                     "Min Angle Threshold = 4\nFile Size Threshold = 5\nFaceAppType = 6\n"
                     "FaceLogCommonPerson = 7\nFaceLogInvalidPicture = 8\n");
  using Getter = bool (vek::CUtility::*)(int*);
  // The order follows the values in the file, so getter i must return i + 1. Reordering one
  // without the other breaks the loop below.
  const Getter getters[] = {
      &vek::CUtility::GetMatchThreshold,        &vek::CUtility::GetMatchThresholdLevel2,
      &vek::CUtility::GetFaceMaxAngleThreshold, &vek::CUtility::GetFaceMinAngleThreshold,
      &vek::CUtility::GetFaceFileSizeThreshold, &vek::CUtility::GetFaceAppType,
      &vek::CUtility::GetFaceLogCommonPerson,   &vek::CUtility::GetFaceLogInvalidPicture,
  };

  // An object without a file must fail like one whose keys are absent, and keep the caller's
  // value.
  vek::CUtility unloaded;
  vek::CUtility loaded(path);  // used as given, not beside the executable
  EXPECT_EQ(path, loaded.GetPath());
  for (size_t i = 0; i < std::size(getters); ++i) {
    int value = -1;
    EXPECT_FALSE((unloaded.*getters[i])(&value));
    EXPECT_EQ(-1, value);
    EXPECT_TRUE((loaded.*getters[i])(&value));
    EXPECT_EQ(static_cast<int>(i + 1), value);
  }
  // SetPath loads at once, with its result telling whether that worked.
  EXPECT_TRUE(unloaded.SetPath(path));
  int value = 0;
  EXPECT_TRUE(unloaded.GetFaceAppType(&value));
  EXPECT_EQ(6, value);
  // A failed SetPath does not keep the old settings: the value 6 read a moment ago is no longer
  // available.
  EXPECT_FALSE(unloaded.SetPath(dir.path() + "/absent.ini"));
  EXPECT_FALSE(unloaded.GetFaceAppType(&value));
}

}  // namespace
