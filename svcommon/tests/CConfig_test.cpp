// INI files on disk, read and written through vek::ini::CConfig.

#include "svcommon/CConfig.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using vek::ini::CConfig;

// Gives each test its own temporary directory with one INI file, which write() replaces and whose
// path it returns for SetPath. The tests load such files and check what can be read, what stays
// untouched after a failure and what a write leaves on disk. Output variables start with a marker
// value, so a failed read that changes them is noticed.
class IniFile : public ::testing::Test {
 protected:
  std::string write(const std::string& content) {
    svtest::write_file(path_, content);
    return path_;
  }
  // Must be declared before path_, whose initializer calls dir_.path(); members are initialized in
  // order of declaration.
  svtest::TempDir dir_;
  const std::string path_ = dir_.path() + "/test.ini";
};

TEST_F(IniFile, ReadIntAcceptsOnlyWholeIntegersAndLeavesTheValueOtherwise) {
  struct Case {
    const char* line;
    bool ok;
    int value;
  };
  // The failing rows expect -7, the value set before the read. 99999999999 is all digits but
  // exceeds the int maximum of 2147483647, so it must be refused rather than wrapped.
  const Case cases[] = {
      {"Log Level = 5", true, 5},       {"Log Level=5", true, 5},
      {"Log Level =   -12  ", true, -12}, {"Log Level = 5x", false, -7},
      {"Log Level =", false, -7},       {"Log Level = 99999999999", false, -7},
      {"Log Level = 5 6", false, -7},   {"Other = 5", false, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CConfig config;
    ASSERT_TRUE(config.SetPath(write(std::string("; comment\n[Process]\n") + c.line + "\n")));
    int value = -7;
    EXPECT_EQ(c.ok, config.ReadInt("Process.Log Level", value));
    EXPECT_EQ(c.value, value);
  }
}

TEST_F(IniFile, ReadStringHandsOverTheWholeValue) {
  CConfig config;
  ASSERT_TRUE(config.SetPath(write("top = 1\n[IP]\nmedia server ip = 10.0.0.7\nempty =\n")));
  struct Case {
    const char* key;
    bool ok;
    const char* value;
  };
  // An empty value counts as found and replaces the marker, unlike an absent key. "top" stands
  // before the first section and is addressed without a prefix.
  const Case cases[] = {
      {"IP.media server ip", true, "10.0.0.7"},
      {"IP.empty", true, ""},
      {"top", true, "1"},
      {"IP.absent", false, "untouched"},
      {"Absent.key", false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value = "untouched";
    EXPECT_EQ(c.ok, config.ReadString(c.key, value));
    EXPECT_EQ(c.value, value);
  }
}

TEST_F(IniFile, GetKeysListsEveryKeyInFileOrderAndNothingWhileNotLoaded) {
  CConfig config;
  ASSERT_TRUE(config.SetPath(write("port = 1\nmedia-ip =\n[Process]\nLog Level = 2\nb = 3\n")));
  EXPECT_EQ((std::vector<std::string>{"port", "media-ip", "Process.Log Level", "Process.b"}),
            config.GetKeys());
  EXPECT_FALSE(config.SetPath(write("port = 1\nbroken\n")));
  EXPECT_TRUE(config.GetKeys().empty());
}

TEST_F(IniFile, AMalformedOrMissingFileLeavesNothingReadable) {
  // Each text has a valid Log Level = 5 before or beside its error, so a parser that kept the part
  // read so far would hand out 5, and one that kept the earlier load would hand out 1.
  const char* const bad[] = {
      "[Process]\nLog Level = 5\n[Broken\n",
      "[Process]\nLog Level = 5\nno equals sign\n",
      "[Process]\nLog Level = 5\n= value\n",
      "[Process]\nLog Level = 5\n[Process]\n",
      "[Process]\nLog Level = 5\nLog Level = 6\n",
  };
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    CConfig config;
    ASSERT_TRUE(config.SetPath(write("[Process]\nLog Level = 1\n")));
    EXPECT_FALSE(config.SetPath(write(content)));  // a reload that fails empties the object
    int value = -7;
    EXPECT_FALSE(config.ReadInt("Process.Log Level", value));
    EXPECT_EQ(-7, value);
    // The path survives the failed load even though the values do not.
    EXPECT_EQ(path_, config.GetPath());
  }
  CConfig missing;
  EXPECT_FALSE(missing.SetPath(dir_.path() + "/absent.ini"));
  std::string text;
  EXPECT_FALSE(missing.ReadString("Process.Log Level", text));

  CConfig unloaded;
  EXPECT_EQ("", unloaded.GetPath());
  EXPECT_FALSE(unloaded.WriteToFile());
}

TEST_F(IniFile, WritesRewriteTheFileAndCreateSections) {
  CConfig config;
  ASSERT_TRUE(config.SetPath(write("; dropped on rewrite\n[Process]\nLog Level = 4\n")));
  ASSERT_TRUE(config.WriteString("New.key", "v"));
  ASSERT_TRUE(config.WriteInt("Process.Log Level", 2));

  // Nothing is saved explicitly: each write call must have reached the disk by itself. The comment
  // is gone because the file is written anew from the parsed values.
  const std::string text = svtest::read_file(path_);
  EXPECT_NE(std::string::npos, text.find("[New]\nkey=v\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("dropped")) << text;

  // A second object proves the values come from the file and not from the memory of the first.
  CConfig reread;
  ASSERT_TRUE(reread.SetPath(path_));
  std::string value;
  int level = 0;
  EXPECT_TRUE(reread.ReadString("New.key", value));
  EXPECT_EQ("v", value);
  EXPECT_TRUE(reread.ReadInt("Process.Log Level", level));
  EXPECT_EQ(2, level);
}

TEST_F(IniFile, WritesOnAFailedLoadOrToAVanishedDirectoryFail) {
  const std::string malformed = "[Broken\n";
  CConfig broken;
  ASSERT_FALSE(broken.SetPath(write(malformed)));
  // Writing after a failed load would replace the user's malformed file with just the new key, so
  // it must fail and leave the text as it was.
  EXPECT_FALSE(broken.WriteString("New.key", "v"));
  EXPECT_FALSE(broken.WriteInt("New.n", 1));
  EXPECT_EQ(malformed, svtest::read_file(path_));

  CConfig missing;
  ASSERT_FALSE(missing.SetPath(dir_.path() + "/absent.ini"));
  EXPECT_FALSE(missing.WriteString("New.key", "v"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/absent.ini"));

  const std::string sub = dir_.path() + "/sub";
  svtest::write_file(sub + "/x.ini", "[A]\nk = 1\n");
  // Here the load succeeds and only the later write fails, because the directory is removed in
  // between.
  CConfig orphan;
  ASSERT_TRUE(orphan.SetPath(sub + "/x.ini"));
  std::filesystem::remove_all(sub);
  EXPECT_FALSE(orphan.WriteString("A.k", "2"));
}

}  // namespace
