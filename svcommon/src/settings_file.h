#pragma once
// The suite's settings file, as every getter of svcommon opens it.

#include <string>

#include "svcommon/CConfig.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace utility {

inline std::string settings_file_path() { return GetConfigDirPath() + "global.ini"; }

// Loads the settings file into `config`; false (logged by CConfig) when it
// cannot be read.
inline bool load_settings(ini::CConfig& config) { return config.SetPath(settings_file_path()); }

}  // namespace utility
}  // namespace vek
