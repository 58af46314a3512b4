#pragma once
// Test support: a file's bytes, for comparing what a program wrote with
// what it was sent. Empty when the file cannot be read.

#include <fstream>
#include <sstream>
#include <string>

namespace vek {
namespace testsupport {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
}  // namespace vek
