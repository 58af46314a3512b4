#pragma once
// Scratch directories, files and child processes for svcommon's tests. Much
// of svcommon finds its files relative to the running executable, so the
// tests run programs copied into temporary directory layouts.

#include <string>
#include <vector>

namespace svtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Copies an executable (or a library) and makes the copy executable.
void copy_executable(const std::string& from, const std::string& to);
// Names of the regular files in `dir`, sorted; empty when it does not exist.
std::vector<std::string> list_files(const std::string& dir);

// Runs `exe` with `args` in `cwd`; its standard output is captured into
// `*out` when given, and passed through otherwise. Returns the exit status,
// or -1 when it did not exit normally.
int run_program(const std::string& exe, const std::vector<std::string>& args,
                const std::string& cwd, std::string* out = nullptr);

}  // namespace svtest
