// Getters over the suite's settings file. Each call reads the file afresh
// through a short-lived configuration object, so changes are seen at once.

#include <string>

#include "settings_file.h"
#include "svcommon/CConfig.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace utility {

namespace {

bool read_settings_int(const char* key, int* value) {
  ini::CConfig config;
  load_settings(config);
  return config.ReadInt(key, *value);
}

bool read_settings_string(const char* key, std::string& value) {
  ini::CConfig config;
  load_settings(config);
  return config.ReadString(key, value);
}

}  // namespace

bool ReadInt(const char* key, int& value) { return read_settings_int(key, &value); }

bool ReadString(const char* key, std::string& value) { return read_settings_string(key, value); }

// A missing key or a text that is not an integer gives def; otherwise 0 is false and other
// numbers, negative ones included, are true.
bool GetBoolFlag(const char* key, bool def) {
  int value = 0;
  if (!read_settings_int(key, &value)) return def;
  return value != 0;
}

bool GetTraceLevel(int* level) { return read_settings_int("Process.Log Level", level); }

bool GetWatchDogInternal(int* seconds) { return read_settings_int("Process.WatchdogSec", seconds); }

// The read result is dropped because an empty path already says "not configured"; WritePIDFile
// refuses to write in that case.
std::string GetPidFilePath() {
  std::string path;
  read_settings_string("Process.pid path", path);
  return path;
}

bool GetDBName(std::string& name) { return read_settings_string("Database.db_name", name); }

bool GetMatchThreshold(int* value) { return read_settings_int("User.Match Threshold", value); }

bool GetFaceMaxAngleThreshold(int* value) {
  return read_settings_int("User.Max Angle Threshold", value);
}

bool GetFaceMinAngleThreshold(int* value) {
  return read_settings_int("User.Min Angle Threshold", value);
}

bool GetFaceFileSizeThreshold(int* value) {
  return read_settings_int("User.File Size Threshold", value);
}

bool GetFaceRunningPeriod(std::string& period) {
  return read_settings_string("User.FaceAIRunningPeriod", period);
}

bool GetFaceAllowRunPeriod(int* value) {
  return read_settings_int("User.AllowFaceAIRunPeriod", value);
}

bool GetFaceAppType(int* value) { return read_settings_int("User.FaceAppType", value); }

bool GetFaceLogCommonPerson(int* value) {
  return read_settings_int("User.FaceLogCommonPerson", value);
}

bool GetFaceLogInvalidPicture(int* value) {
  return read_settings_int("User.FaceLogInvalidPicture", value);
}

bool GetAllowMultipleLocationLogin(int* value) {
  return read_settings_int("User.allow multiple location login", value);
}

// Stricter than GetBoolFlag: 2 or -1 counts as unsupported, as does a failed read.
// GetServerInfoList sizes its result by this answer.
bool IsLoadBalanceSupported() {
  int value = 0;
  return read_settings_int("User.LoadBalanceSupport", &value) && value == 1;
}

}  // namespace utility
}  // namespace vek

bool GetMatchThresholdLevel2(int* value) {
  return vek::utility::ReadInt("User.Match Threshold2", *value);
}
