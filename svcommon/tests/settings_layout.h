#pragma once
// The scratch layout that svcommon_tests runs in (see relocated_main.cpp):
// <root>/bin/ holds the running copy and the test module, and
// <root>/config/global.ini is the suite's settings file.

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace svtest {

constexpr const char* kLayoutVariable = "SVCOMMON_TEST_LAYOUT";
constexpr const char* kTestModuleName = "libsvcommon_test_module.so";

inline std::string layout_root() {
  const char* root = std::getenv(kLayoutVariable);
  return root != nullptr ? root : "";
}

inline std::string settings_file() { return layout_root() + "/config/global.ini"; }

inline void write_settings(const std::string& ini) { write_file(settings_file(), ini); }

}  // namespace svtest
