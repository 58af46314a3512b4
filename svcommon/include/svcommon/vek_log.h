#pragma once
// The process-wide log: the two exported globals, the set-up entry points and
// the one way every library of the process writes a line.
//
// The files go to the log directory: "logs/" beside the executable, or the
// directory the environment variable VEK_LOG_DIR names (read once; see
// vek::utility::GetLogDirPath in vek_utility.h). The trace level comes from
// "Process.Log Level" of the settings file (VEK_CONFIG_DIR, ibid.).
//
// Thread safety: VEK_LOG may be used from any thread; it reads the two
// globals with plain-cost atomic loads, so a set-up running on another thread
// is no data race. InitBoostLog and UninitBoostLog may be called from any
// thread and are serialised; the last UninitBoostLog destroys the logger, so
// it runs only once no other thread logs any more.

#include <cstdarg>
#include <cstdio>
#include <string>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include "svcommon/svcommon_export.h"

enum severity_level {
  sev_debug = 0,
  sev_info = 1,
  sev_warning = 2,
  sev_error = 3,
  sev_banner = 4,
};

typedef boost::log::sources::severity_logger_mt<severity_level> vek_logger_mt;

// Null until the first InitBoostLog and after the last UninitBoostLog; the
// logger is owned by svcommon's set-up, never by the callers.
SVCOMMON_API extern vek_logger_mt* g_pLog;
// A line with threshold N is written only when g_nTraceLevel > N.
SVCOMMON_API extern int g_nTraceLevel;

// Sets the log up (counted: only the first call works) and returns 0.
// Throws boost::filesystem::filesystem_error, carrying the directory and the
// errno, when the log directory cannot be made, scanned or written; the
// count stays raised, so the caller's UninitBoostLog balances it.
SVCOMMON_API int InitBoostLog(std::string name);
SVCOMMON_API int UninitBoostLog();

namespace vek {
namespace logline {

constexpr int kLineBufferSize = 2048;

// Copies `in` to `out` (capacity `cap`, always NUL-terminated) with control
// characters escaped, so text that came from a device cannot start a forged
// line. Line ends at the very end are dropped: the sink ends every record.
inline void escape_controls(const char* in, char* out, int cap) {
  int len = 0;
  while (in[len] != '\0') ++len;
  while (len > 0 && (in[len - 1] == '\n' || in[len - 1] == '\r')) --len;
  static const char kHex[] = "0123456789abcdef";
  int o = 0;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const bool ctl = c < 0x20 || c == 0x7f;
    const int need = ctl ? 4 : 1;
    if (o + need > cap - 1) break;
    if (!ctl) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xf];
    }
  }
  out[o] = '\0';
}

// Formats into a bounded buffer (cut at kLineBufferSize - 1) and writes the
// line at severity 4 - threshold. Callers go through VEK_LOG, which tests the
// threshold before any argument is evaluated.
inline void write(int threshold, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void write(int threshold, const char* fmt, ...) {
  char raw[kLineBufferSize];
  va_list ap;
  va_start(ap, fmt);
  // On a formatting error the buffer's contents are unspecified.
  if (std::vsnprintf(raw, sizeof raw, fmt, ap) < 0) raw[0] = '\0';
  va_end(ap);
  vek_logger_mt* log = __atomic_load_n(&g_pLog, __ATOMIC_ACQUIRE);
  if (log == nullptr) return;
  char line[kLineBufferSize];
  escape_controls(raw, line, sizeof line);
  boost::log::record rec =
      log->open_record(boost::log::keywords::severity = static_cast<severity_level>(4 - threshold));
  if (rec) {
    boost::log::record_ostream strm(rec);
    strm << line;
    strm.flush();
    log->push_record(boost::move(rec));
  }
}

}  // namespace logline
}  // namespace vek

// VEK_LOG(N, fmt, ...): threshold N from 0 (banner) to 4 (debug).
#define VEK_LOG(threshold, ...)                                           \
  do {                                                                    \
    if (__atomic_load_n(&::g_nTraceLevel, __ATOMIC_RELAXED) > (threshold)) { \
      ::vek::logline::write((threshold), __VA_ARGS__);                    \
    }                                                                     \
  } while (0)
