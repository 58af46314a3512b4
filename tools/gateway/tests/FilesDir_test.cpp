// The files directory as a table of words: what resolves inside, what
// leaves it (by "..", an absolute path or a link) and who may name files
// when there is none.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "FilesDir.h"

namespace vek {
namespace gateway {
namespace {

TEST(FilesDir, NamesResolveInsideTheDirectoryOrAreRefused) {
  char tmpl[] = "/tmp/filesdir_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(mkdir((root + "/files").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/files/fw").c_str(), 0700), 0);
  std::ofstream(root + "/files/device.cfg") << "level=3\n";
  std::ofstream(root + "/files/fw/v2.bin") << "image";
  std::ofstream(root + "/secret") << "not for devices";
  ASSERT_EQ(symlink((root + "/secret").c_str(), (root + "/files/out").c_str()), 0);
  ASSERT_EQ(symlink("fw/v2.bin", (root + "/files/in").c_str()), 0);

  FilesDir files(root + "/files");
  std::string error;
  ASSERT_TRUE(files.open(error)) << error;
  const std::string base = files.dir();
  Caller mqtt;
  mqtt.origin = Origin::Mqtt;
  mqtt.role = Role::Operator;
  struct Case {
    std::string word;
    const char* path;  // resolved, relative to the directory; null: refused
    const char* errorPart;
  };
  const Case cases[] = {
      {"device.cfg", "device.cfg", ""},
      {"fw/v2.bin", "fw/v2.bin", ""},
      {"./fw/../device.cfg", "device.cfg", ""},
      {base + "/fw/v2.bin", "fw/v2.bin", ""},
      {"in", "fw/v2.bin", ""},  // a link that stays inside
      {"../secret", nullptr, "outside the files directory"},
      {"fw/../../secret", nullptr, "outside the files directory"},
      {root + "/secret", nullptr, "outside the files directory"},
      {"/etc/passwd", nullptr, "outside the files directory"},
      {"out", nullptr, "outside the files directory"},  // a link that leaves
      {"../nothing-here", nullptr, "outside the files directory"},  // no hint whether it exists
      {"missing.cfg", nullptr, "cannot read"},
      {".", nullptr, "outside the files directory"},  // the directory is no file
      {"", nullptr, "no file"},
  };
  for (const Case& c : cases) {
    std::string path = "unchanged";
    error.clear();
    const bool ok = files.resolve(c.word, mqtt, path, error);
    EXPECT_EQ(ok, c.path != nullptr) << c.word << ": " << error;
    if (c.path != nullptr) {
      EXPECT_EQ(path, base + "/" + c.path) << c.word;
    } else {
      EXPECT_EQ(path, "unchanged") << c.word;
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.word << ": " << error;
    }
  }
  // The same with standard input: the directory binds every caller.
  std::string path;
  EXPECT_FALSE(files.resolve("../secret", Caller(), path, error));

  // Without a directory the gateway's own operator names any file, remote callers none.
  FilesDir none;
  ASSERT_TRUE(none.open(error));
  path.clear();
  EXPECT_TRUE(none.resolve("/etc/hostname", Caller(), path, error));
  EXPECT_EQ(path, "/etc/hostname");
  EXPECT_FALSE(none.resolve("/etc/hostname", mqtt, path, error));
  EXPECT_NE(error.find("--files-dir"), std::string::npos) << error;

  FilesDir bad(root + "/secret");
  EXPECT_FALSE(bad.open(error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
