// The running executable's location, the PID file and loading functions from
// libraries beside the executable.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace utility {

namespace {

// strerror is not thread-safe; this is the GNU form of strerror_r.
std::string error_text(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// A directory named by the environment, with a trailing '/'; empty when the
// variable is unset or empty.
std::string directory_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string();
  std::string dir(value);
  if (dir.back() != '/') dir += '/';
  return dir;
}

struct SuiteDirs {
  std::string log;
  std::string config;
};

// Read once: the directories must not change under a running log, and a
// getter on one thread must not race a setenv on another.
const SuiteDirs& suite_dirs() {
  static const SuiteDirs dirs = [] {
    SuiteDirs d;
    d.log = directory_from_env("VEK_LOG_DIR");
    if (d.log.empty()) d.log = GetExeDirFullPathA() + "logs/";
    d.config = directory_from_env("VEK_CONFIG_DIR");
    if (d.config.empty()) d.config = GetExeDirFullPathA() + "../config/";
    return d;
  }();
  return dirs;
}

}  // namespace

std::string GetProcessFullPathName() {
  char path[512] = {0};
  if (readlink("/proc/self/exe", path, sizeof path - 1) < 0) return std::string();
  return std::string(path);
}

std::string GetExeDirFullPathA() {
  const std::string path = GetProcessFullPathName();
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

std::string GetProcessName() {
  const std::string path = GetProcessFullPathName();
  if (path.empty()) return std::to_string(getpid());
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetLogDirPath() { return suite_dirs().log; }

std::string GetConfigDirPath() { return suite_dirs().config; }

bool WritePIDFile(std::string name, int pid) {
  std::string path = GetPidFilePath();
  // Without a configured directory the file would land wherever the process
  // happens to run; refuse instead.
  if (path.empty()) {
    VEK_LOG(1, "WritePIDFile() - no pid path configured, %s not written", name.c_str());
    return false;
  }
  if (path.back() != '/') path += '/';
  path += name;

  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    VEK_LOG(1, "WritePIDFile() - open %s failed: %s", path.c_str(), error_text(err).c_str());
    return false;
  }
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", pid);
  const ssize_t written = write(fd, text, static_cast<size_t>(n));
  const int err = errno;
  close(fd);
  if (written != n) {
    VEK_LOG(1, "WritePIDFile() - write failed: %s", error_text(err).c_str());
    return false;
  }
  VEK_LOG(3, "WritePIDFile() - write (pid %d) file %s success", pid, path.c_str());
  return true;
}

void* GetDllFunc(void*& handle, std::string library, std::string function) {
  const std::string path = GetExeDirFullPathA() + library;
  handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) return nullptr;
  return dlsym(handle, function.c_str());
}

bool UnloadLibrary(void* handle) {
  // dlclose(NULL) crashes in glibc; a library that never opened is an error.
  if (handle == nullptr) return true;
  return dlclose(handle) != 0;
}

}  // namespace utility
}  // namespace vek
