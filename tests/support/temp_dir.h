#pragma once
// Test support: a fresh directory below /tmp for a test's files, removed
// with its contents at the end unless DEVLINK_E2E_KEEP is set (to look at
// what a failed run left). `path` is empty when mkdtemp failed.
//
// Ownership: the test owns the TempDir and the directory.

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace vek {
namespace testsupport {

class TempDir {
 public:
  // `prefix`: the directory's name up to mkdtemp's six random letters.
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) path = tmpl;
  }
  ~TempDir() {
    // mkdtemp's name: no quote in it.
    if (!path.empty() && std::getenv("DEVLINK_E2E_KEEP") == nullptr)
      (void)std::system(("rm -rf '" + path + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

}  // namespace testsupport
}  // namespace vek
