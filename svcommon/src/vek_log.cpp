// The process-wide log: one rotating file set in the log directory ("logs/"
// beside the executable, or VEK_LOG_DIR), shared by every library of the
// process through g_pLog.

#include "svcommon/vek_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "svcommon/vek_utility.h"

vek_logger_mt* g_pLog = nullptr;
int g_nTraceLevel = 4;

namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace attrs = boost::log::attributes;
namespace keywords = boost::log::keywords;

typedef sinks::synchronous_sink<sinks::text_file_backend> file_sink_t;

constexpr unsigned long kRotationSize = 0x800000;   // 8 MiB per file
constexpr unsigned long kMaxTotalSize = 0xa000000;  // 160 MiB for all files
constexpr unsigned long kMinFreeSpace = 0x2000000;  // 32 MiB left on the disk
constexpr unsigned int kMaxFiles = 8;
constexpr int kDefaultTraceLevel = 4;

// Serialises set-up and tear-down, so that concurrent first calls create one
// sink, and guards the two variables below.
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}
int s_setupCount = 0;
// The core keeps the sink for the rest of the process; a set-up after a
// complete tear-down reuses it instead of adding a second one, which would
// write every line twice.
bool s_sinkAdded = false;

// Marks every descriptor of this process that names a file under `dir`
// close-on-exec. The log's file stream gives no descriptor and opens without
// O_CLOEXEC, so each file is found by its path right after it was opened: a
// child the host starts must not keep the log open.
void close_log_files_on_exec(const std::string& dir) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return;
  std::string prefix = real;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = ::dirfd(fds);
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, prefix.c_str(), prefix.size()) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

void add_file_sink() {
  const std::string dir = vek::utility::GetLogDirPath();
  const std::string pattern = dir + vek::utility::GetProcessName() + "_%Y%m%d_%H%M%S_%5N.log";

  boost::shared_ptr<sinks::text_file_backend> backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = pattern, keywords::rotation_size = kRotationSize);
  // Creates the directory when missing; throws when it cannot.
  backend->set_file_collector(sinks::file::make_collector(
      keywords::target = dir, keywords::max_size = kMaxTotalSize,
      keywords::min_free_space = kMinFreeSpace, keywords::max_files = kMaxFiles));
  // The files are opened at the first line, long after the set-up; a
  // directory the process may not write fails here, where the caller hears
  // of it, instead of there.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    throw boost::filesystem::filesystem_error("cannot write the log directory", boost::filesystem::path(dir),
                                              boost::system::error_code(errno, boost::system::system_category()));
  }
  // Old files count towards the limits, and numbering goes on past them.
  backend->scan_for_files(sinks::file::scan_matching, true);
  backend->auto_flush(true);
  backend->set_open_handler(
      [dir](sinks::text_file_backend::stream_type&) { close_log_files_on_exec(dir); });

  boost::shared_ptr<file_sink_t> sink = boost::make_shared<file_sink_t>(backend);
  sink->set_formatter(expr::format("%1%: [%2%] - %3%") % expr::attr<unsigned int>("RecordID") %
                      expr::attr<boost::posix_time::ptime>("TimeStamp") % expr::smessage);
  sink->set_filter(expr::attr<severity_level>("Severity").or_default(sev_debug) >= sev_debug);
  // A line that cannot be written (disk full, the directory gone) is lost;
  // the failure must not reach the caller, which may be a network thread.
  sink->set_exception_handler(logging::make_exception_suppressor());

  boost::shared_ptr<logging::core> core = logging::core::get();
  core->add_sink(sink);
  core->add_global_attribute("TimeStamp", attrs::local_clock());
  core->add_global_attribute("RecordID", attrs::counter<unsigned int>(0, 1));
}

}  // namespace

int InitBoostLog(std::string /*name: the files are named after the executable*/) {
  std::lock_guard<std::mutex> lock(setup_mutex());
  if (s_setupCount++ != 0) return 0;

  // An exception here (the directory cannot be made or scanned) reaches the
  // caller; the count stays raised, so later calls do not retry.
  if (!s_sinkAdded) {
    add_file_sink();
    s_sinkAdded = true;
  }
  // Published with release order: a thread that sees the pointer sees the
  // whole logger.
  if (g_pLog == nullptr) {
    vek_logger_mt* log = new vek_logger_mt(boost::log::keywords::severity = sev_debug);
    __atomic_store_n(&g_pLog, log, __ATOMIC_RELEASE);
  }

  int level = kDefaultTraceLevel;
  if (!vek::utility::GetTraceLevel(&level)) level = kDefaultTraceLevel;
  __atomic_store_n(&g_nTraceLevel, level, __ATOMIC_RELAXED);
  return 0;
}

int UninitBoostLog() {
  std::lock_guard<std::mutex> lock(setup_mutex());
  // An unbalanced call must not drive the count below zero, or the next
  // InitBoostLog would only count and never set the log up.
  if (s_setupCount == 0) return 0;
  if (--s_setupCount != 0) return 0;
  vek_logger_mt* log = g_pLog;
  __atomic_store_n(&g_pLog, static_cast<vek_logger_mt*>(nullptr), __ATOMIC_RELEASE);
  delete log;
  return 0;
}
