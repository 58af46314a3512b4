// svcommon reads the suite's settings file and loads libraries relative to
// the running executable, so this suite never runs from the build tree: it
// copies itself into a scratch layout <root>/bin/ (with the test module
// beside it) and runs the copy, whose tests write <root>/config/global.ini.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_layout.h"
#include "test_support.h"

namespace {

int run_relocated(int argc, char** argv) {
  svtest::TempDir root;
  const std::string bin = root.path() + "/bin/";
  svtest::copy_executable(std::filesystem::read_symlink("/proc/self/exe").string(),
                          bin + "svcommon_tests");
  svtest::copy_executable(SVCOMMON_TEST_MODULE, bin + svtest::kTestModuleName);
  setenv(svtest::kLayoutVariable, root.path().c_str(), 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Same working directory, so that relative paths in gtest flags still work.
  const int status =
      svtest::run_program(bin + "svcommon_tests", args, std::filesystem::current_path().string());
  return status < 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(svtest::kLayoutVariable) == nullptr) return run_relocated(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
