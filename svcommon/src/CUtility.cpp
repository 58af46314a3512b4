/*
 * Answers each threshold getter with one ReadInt on its own CConfig, under a fixed "User." key.
 * SetPath or the path constructor must have loaded a file first; a later SetPath switches all
 * getters to the new file.
 */
#include "svcommon/CUtility.h"

namespace vek {

CUtility::CUtility() = default;

// A failed load is not reported here; the getters then return false.
CUtility::CUtility(std::string path) { config_.SetPath(path); }

CUtility::~CUtility() = default;

bool CUtility::SetPath(std::string path) { return config_.SetPath(path); }

std::string CUtility::GetPath() { return config_.GetPath(); }

bool CUtility::GetMatchThreshold(int* value) {
  // The pointer is dereferenced to bind ReadInt's reference, so it must not be null, here and in
  // the getters below.
  return config_.ReadInt("User.Match Threshold", *value);
}

bool CUtility::GetMatchThresholdLevel2(int* value) {
  return config_.ReadInt("User.Match Threshold2", *value);
}

bool CUtility::GetFaceMaxAngleThreshold(int* value) {
  return config_.ReadInt("User.Max Angle Threshold", *value);
}

bool CUtility::GetFaceMinAngleThreshold(int* value) {
  return config_.ReadInt("User.Min Angle Threshold", *value);
}

bool CUtility::GetFaceFileSizeThreshold(int* value) {
  return config_.ReadInt("User.File Size Threshold", *value);
}

bool CUtility::GetFaceAppType(int* value) { return config_.ReadInt("User.FaceAppType", *value); }

bool CUtility::GetFaceLogCommonPerson(int* value) {
  return config_.ReadInt("User.FaceLogCommonPerson", *value);
}

bool CUtility::GetFaceLogInvalidPicture(int* value) {
  return config_.ReadInt("User.FaceLogInvalidPicture", *value);
}

}  // namespace vek
