// A small program that the log tests copy into scratch directory layouts and
// run there: the log is process-wide and is placed beside the executable, so
// each scenario needs a process of its own.
//
//   log_probe levels              set-up counting, thresholds, re-set-up
//   log_probe fill <lines> <len>  <lines> lines of <len> characters
//   log_probe concurrent <n>      n threads whose first act is InitBoostLog
//   log_probe identity            prints the process identity and a setting
//   log_probe dirs                sets the log up, writes a line, prints the
//                                 directories, the trace level and a setting,
//                                 or the failure of the set-up

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "svcommon/CConfig.h"
#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

namespace {

int levels() {
  UninitBoostLog();  // unbalanced: must not spoil the set-up below
  InitBoostLog("first");
  InitBoostLog("second");  // counts only: no second sink
  for (int n = 0; n <= 4; ++n) VEK_LOG(n, "threshold %d", n);
  std::printf("trace=%d\n", g_nTraceLevel);
  UninitBoostLog();
  UninitBoostLog();
  VEK_LOG(0, "after teardown");  // no logger: skipped
  InitBoostLog("third");
  VEK_LOG(0, "after reinit");
  UninitBoostLog();
  return 0;
}

int fill(int lines, int len) {
  InitBoostLog("fill");
  const std::string text(static_cast<size_t>(len), 'x');
  for (int i = 0; i < lines; ++i) VEK_LOG(1, "line %d %s", i, text.c_str());
  UninitBoostLog();
  return 0;
}

int concurrent(int n) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&go, i] {
      while (!go.load()) std::this_thread::yield();
      InitBoostLog("concurrent");
      VEK_LOG(1, "thread %d", i);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < n; ++i) UninitBoostLog();
  return 0;
}

int identity() {
  std::printf("%s\n", vek::utility::GetProcessFullPathName().c_str());
  std::printf("%s\n", vek::utility::GetExeDirFullPathA().c_str());
  std::printf("%s\n", vek::utility::GetProcessName().c_str());
  vek::ini::CConfig config("../config/global.ini");
  std::string value = "<none>";
  config.ReadString("Probe.value", value);
  std::printf("%s\n", value.c_str());
  return 0;
}

int dirs() {
  std::printf("log=%s\nconfig=%s\n", vek::utility::GetLogDirPath().c_str(),
              vek::utility::GetConfigDirPath().c_str());
  try {
    InitBoostLog("dirs");
  } catch (const boost::filesystem::filesystem_error& e) {
    std::printf("failed=%s errno=%d\n", e.path1().string().c_str(), e.code().value());
    UninitBoostLog();
    return 0;
  }
  VEK_LOG(1, "dirs line");
  std::string value = "<none>";
  vek::utility::ReadString("Probe.value", value);
  std::printf("trace=%d\nvalue=%s\n", g_nTraceLevel, value.c_str());
  UninitBoostLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "levels") return levels();
  if (cmd == "fill" && argc == 4) return fill(std::atoi(argv[2]), std::atoi(argv[3]));
  if (cmd == "concurrent" && argc == 3) return concurrent(std::atoi(argv[2]));
  if (cmd == "identity") return identity();
  if (cmd == "dirs") return dirs();
  std::fprintf(stderr, "usage: log_probe levels|fill <lines> <len>|concurrent <n>|identity|dirs\n");
  return 2;
}
