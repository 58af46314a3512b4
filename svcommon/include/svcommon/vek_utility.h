#pragma once
// Shared helpers of the suite's processes: where the executable lives, where
// the suite's files live (the log directory and the settings file), the
// getters over the suite's settings file global.ini, the server-address
// lookups, the PID file, loading a function from a library beside the
// executable, time texts and numeric tokens.
//
// Where the files live. By default the suite keeps them beside the
// executable: the log files in "logs/" there, the settings file in
// "../config/global.ini" relative to it (whatever the current directory). A
// process installed elsewhere (a service under /usr/bin, say) names the two
// directories in its environment:
//   VEK_LOG_DIR     the directory of the log files (made when missing)
//   VEK_CONFIG_DIR  the directory that holds global.ini
// An unset or empty variable keeps the default; a relative path is taken
// from the current directory. Both are read once, at the first call that
// needs them (in practice the first InitBoostLog or settings getter), and
// kept for the life of the process.
//
// Thread safety: every function may be called from any thread. The settings
// getters keep no state and read the file afresh on every call.
// GenerateToken serialises its callers.

#include <cstdint>
#include <string>

#include "svcommon/svcommon_export.h"

namespace vek {
namespace center {

// Server kinds of the suite; 0, 9, 10 and 11 are not used.
enum ENUM_SERVER_TYPE_tag : int32_t {
  SERVER_TYPE_USER = 1,
  SERVER_TYPE_MEDIA = 2,
  SERVER_TYPE_LOADING_BALANCE = 3,
  SERVER_TYPE_SIGNAL = 4,
  SERVER_TYPE_CENTER = 5,
  SERVER_TYPE_DB = 6,
  SERVER_TYPE_WEB_SERVICE = 7,
  SERVER_TYPE_BACKUP = 8,
  SERVER_TYPE_ADMIN = 12,
};

// One server's address. The layout is fixed: callers allocate arrays of it.
struct S_REG_INFO {
  char ip[30];    // zero-terminated address text
  uint16_t port;
  ENUM_SERVER_TYPE_tag type;
  char reserved[12];  // left zero
};
static_assert(sizeof(S_REG_INFO) == 48, "S_REG_INFO is 48 bytes");

}  // namespace center

namespace app {

struct st_server_entry {
  char ip[32];  // zero-terminated address text
  int32_t port;
};

// The suite's servers in this fixed order.
struct st_server_list {
  st_server_entry center;
  st_server_entry user;
  st_server_entry device;
  st_server_entry media;
  st_server_entry web;
  st_server_entry load_balance;
};
static_assert(sizeof(st_server_list) == 216, "st_server_list is 216 bytes");

}  // namespace app

namespace utility {

// ---- Process identity ------------------------------------------------------

// Target of /proc/self/exe (at most 511 bytes); empty when it cannot be read.
SVCOMMON_API std::string GetProcessFullPathName();
// That path up to and including its last '/'; empty when there is none.
SVCOMMON_API std::string GetExeDirFullPathA();
// The executable's file name, or the process id in decimal when the link
// cannot be read.
SVCOMMON_API std::string GetProcessName();

// ---- Where the suite's files live ------------------------------------------

// The log directory, with a trailing '/': VEK_LOG_DIR, or "logs/" in the
// executable's directory.
SVCOMMON_API std::string GetLogDirPath();
// The directory of the settings file global.ini, with a trailing '/':
// VEK_CONFIG_DIR, or "../config/" in the executable's directory.
SVCOMMON_API std::string GetConfigDirPath();

// ---- Settings file ---------------------------------------------------------
// Each getter reads GetConfigDirPath() + "global.ini" afresh.
// No key has a default here: on false the out value is left as it was.
// Pointer arguments must not be null.

SVCOMMON_API bool ReadInt(const char* key, int& value);
SVCOMMON_API bool ReadString(const char* key, std::string& value);
// The key read as an int, true when not 0; `def` when it cannot be read.
SVCOMMON_API bool GetBoolFlag(const char* key, bool def);

SVCOMMON_API bool GetTraceLevel(int* level);                  // Process.Log Level
SVCOMMON_API bool GetWatchDogInternal(int* seconds);          // Process.WatchdogSec
SVCOMMON_API std::string GetPidFilePath();                    // Process.pid path, "" when absent
SVCOMMON_API bool GetDBName(std::string& name);               // Database.db_name
SVCOMMON_API bool GetMatchThreshold(int* value);              // User.Match Threshold
SVCOMMON_API bool GetFaceMaxAngleThreshold(int* value);       // User.Max Angle Threshold
SVCOMMON_API bool GetFaceMinAngleThreshold(int* value);       // User.Min Angle Threshold
SVCOMMON_API bool GetFaceFileSizeThreshold(int* value);       // User.File Size Threshold
SVCOMMON_API bool GetFaceRunningPeriod(std::string& period);  // User.FaceAIRunningPeriod
SVCOMMON_API bool GetFaceAllowRunPeriod(int* value);          // User.AllowFaceAIRunPeriod
SVCOMMON_API bool GetFaceAppType(int* value);                 // User.FaceAppType
SVCOMMON_API bool GetFaceLogCommonPerson(int* value);         // User.FaceLogCommonPerson
SVCOMMON_API bool GetFaceLogInvalidPicture(int* value);       // User.FaceLogInvalidPicture
SVCOMMON_API bool GetAllowMultipleLocationLogin(int* value);  // User.allow multiple location login
// True only when User.LoadBalanceSupport is read and equals 1.
SVCOMMON_API bool IsLoadBalanceSupported();

// ---- Server information ----------------------------------------------------

// The name of a server type ("User", "Media", ...), "Unknown" for others.
SVCOMMON_API std::string ServerType2Str(center::ENUM_SERVER_TYPE_tag type);

// Reads an address key and a port key. When both are read: the address is
// copied (with its zero) only if shorter than `len`, otherwise the buffer is
// left as it was; the port is stored cut to 16 bits; true.
SVCOMMON_API bool GetAddressPortFromIni(const std::string& addrKey, char* addr, int len,
                                        const std::string& portKey, uint16_t& port);

// Fills `info->ip` and `info->port` for `info->type` (not null).
// 0, or 0xE0000501 for an unknown type, a failed read, or an address of 30
// characters or more.
SVCOMMON_API int GetServerInfo(center::S_REG_INFO* info);

// `infos` null: a size query, `*len` becomes the bytes needed and `*count`
// the number of records. Otherwise `*len` is the array's size in bytes:
// 0xE0000506 when too small, 0xE0000501 when a read fails or an address does
// not fit (the array is left zeroed), 0 when filled.
SVCOMMON_API int GetServerInfoList(center::S_REG_INFO* infos, int* len, int* count);

// Fill all six entries, or leave the list zeroed when any read fails or an
// address does not fit; always 0. The local form reads the "local ... ip"
// address keys with the ordinary port keys.
SVCOMMON_API int get_server_info(app::st_server_list& list);
SVCOMMON_API int get_local_server_info(app::st_server_list& list);

// True when both are dotted addresses of four parts whose first three parts
// are equal integers (same /24 network).
SVCOMMON_API bool IsLocalNetworkIp(const std::string& ip1, const std::string& ip2);

// ---- Process utilities -----------------------------------------------------

// Writes `pid` in decimal into <Process.pid path>/<name>. False (with a log
// line) when the path is not configured or the file cannot be written.
SVCOMMON_API bool WritePIDFile(std::string name, int pid);

// Opens <executable directory><library> with lazy binding; `handle` receives
// the library (null when it cannot be opened). Returns the symbol or null.
SVCOMMON_API void* GetDllFunc(void*& handle, std::string library, std::string function);
// True when unloading fails (or `handle` is null), false when unloaded.
SVCOMMON_API bool UnloadLibrary(void* handle);

// ---- Time and tokens -------------------------------------------------------

// Milliseconds since 1970-01-01 00:00:00 UTC.
SVCOMMON_API int64_t GetTimeStampNow();
// Local time as the device text "yymmdd HHMMSS".
SVCOMMON_API std::string GetSimpleTimeNow();
// Local time as "yyyy-mm-dd HH:MM:SS".
SVCOMMON_API std::string GetCurrentIsoExtTime();
// "yymmdd HHMMSS" -> "20yy-mm-dd HH:MM:SS"; "" unless exactly 13 characters.
SVCOMMON_API std::string ConvertZIVFormat2DateTime(std::string text);
// "yyyy-mm-dd HH:MM:SS" -> "yymmdd HHMMSS"; "" for "". Text that lacks two
// '-' and two ':' throws std::out_of_range.
SVCOMMON_API std::string ConvertDateTime2ZIVFormat(std::string text);

// Two tokens in 0..0x7fffffff: `second` is drawn first, and the returned one
// from a generator seeded with `second`; the returned one seeds the next call.
SVCOMMON_API int GenerateToken(int& second);

}  // namespace utility
}  // namespace vek

// User.Match Threshold2 of the settings file. Outside any namespace for the
// suite's older callers.
SVCOMMON_API bool GetMatchThresholdLevel2(int* value);
