#pragma once
// The face-recognition thresholds of the settings keys, read from any INI
// file instead of the suite's settings file.
//
// Ownership: owns its configuration.
// Thread safety: an object is used by one thread at a time.

#include <string>

#include "svcommon/CConfig.h"
#include "svcommon/svcommon_export.h"

namespace vek {

class SVCOMMON_API CUtility {
 public:
  // Not loaded: every getter answers false until SetPath succeeds.
  CUtility();
  // Loads `path` as given (no executable directory in front).
  explicit CUtility(std::string path);
  virtual ~CUtility();

  bool SetPath(std::string path);
  std::string GetPath();

  // Each reads one "User." key; on false the value is left as it was.
  bool GetMatchThreshold(int* value);          // User.Match Threshold
  bool GetMatchThresholdLevel2(int* value);    // User.Match Threshold2
  bool GetFaceMaxAngleThreshold(int* value);   // User.Max Angle Threshold
  bool GetFaceMinAngleThreshold(int* value);   // User.Min Angle Threshold
  bool GetFaceFileSizeThreshold(int* value);   // User.File Size Threshold
  bool GetFaceAppType(int* value);             // User.FaceAppType
  bool GetFaceLogCommonPerson(int* value);     // User.FaceLogCommonPerson
  bool GetFaceLogInvalidPicture(int* value);   // User.FaceLogInvalidPicture

 private:
  ini::CConfig config_;
};

}  // namespace vek
