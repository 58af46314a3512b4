#include "svcommon/CConfig.h"

#include <locale>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace ini {

namespace pt = boost::property_tree;

CConfig::CConfig() : loaded_(false) {}

CConfig::CConfig(std::string relPath) : loaded_(false) {
  // The result is dropped: a failed load shows up later, as false from the reads and writes.
  SetPath(utility::GetExeDirFullPathA() + relPath);
}

CConfig::~CConfig() = default;

std::string CConfig::GetPath() { return path_; }

bool CConfig::SetPath(std::string path) {
  // The old state goes first, so no key of an earlier file can be read after a failed load.
  loaded_ = false;
  path_.clear();
  tree_.clear();
  tree_.data().clear();

  // Kept even when the load fails, so GetPath then gives the path that was tried.
  path_ = path;
  VEK_LOG(4, "CConfig::SetPath() - open file: %s", path_.c_str());
  try {
    // Parsed into a local tree and swapped in only when complete; if parsing throws, tree_ stays
    // empty.
    pt::ptree fresh;
    pt::ini_parser::read_ini(path_, fresh, std::locale());
    tree_.swap(fresh);
    loaded_ = true;
    return true;
  } catch (const pt::ini_parser_error& e) {
    VEK_LOG(1, "CConfig::SetPath() - %s, %s", e.message().c_str(), path_.c_str());
  } catch (...) {
    VEK_LOG(1, "CConfig::SetPath() - open file failed: %s", path_.c_str());
  }
  return false;
}

bool CConfig::ReadInt(std::string key, int& value) {
  if (!loaded_) return false;
  try {
    // "User.Match Threshold" is split at the dot into section "User" and key "Match Threshold".
    // The assignment happens only after a successful conversion, which keeps the caller's default
    // otherwise.
    value = tree_.get<int>(pt::ptree::path_type(key, '.'));
    return true;
  } catch (const pt::ptree_bad_data& e) {
    // The key exists but its text is not an int, such as "abc"; a missing key goes to the handler
    // below.
    VEK_LOG(3, "CConfig::ReadInt() - %s, %s", key.c_str(), e.what());
  } catch (...) {
    VEK_LOG(4, "CConfig::ReadInt() - %s, no option, use default.", key.c_str());
  }
  return false;
}

bool CConfig::ReadString(std::string key, std::string& value) {
  if (!loaded_) return false;
  try {
    value = tree_.get<std::string>(pt::ptree::path_type(key, '.'));
    return true;
  } catch (const pt::ptree_bad_data& e) {
    VEK_LOG(4, "CConfig::ReadString() - %s, failed: %s", key.c_str(), e.what());
  } catch (...) {
    VEK_LOG(4, "CConfig::ReadString() - %s, no option, use default.", key.c_str());
  }
  return false;
}

std::vector<std::string> CConfig::GetKeys() {
  std::vector<std::string> keys;
  if (!loaded_) return keys;
  for (const auto& top : tree_) {
    if (top.second.empty()) {
      keys.push_back(top.first);
      continue;
    }
    for (const auto& key : top.second) keys.push_back(top.first + "." + key.first);
  }
  return keys;
}

bool CConfig::WriteInt(std::string key, int value) {
  if (!loaded_) return false;
  try {
    tree_.put(pt::ptree::path_type(key, '.'), value);
  } catch (const pt::ptree_bad_data& e) {
    VEK_LOG(3, "CConfig::WriteInt() - failed: %s = %d, %s", key.c_str(), value, e.what());
    return false;
  } catch (...) {
    VEK_LOG(1, "CConfig::WriteInt() - failed: %s = %d, failed", key.c_str(), value);
    return false;
  }
  // The tree already holds the new value here, so later reads return it even if saving gives
  // false.
  return WriteToFile();
}

bool CConfig::WriteString(std::string key, std::string value) {
  if (!loaded_) return false;
  try {
    tree_.put(pt::ptree::path_type(key, '.'), value);
  } catch (const pt::ptree_bad_data& e) {
    VEK_LOG(3, "CConfig::WriteString() - failed: %s = %s, %s", key.c_str(), value.c_str(), e.what());
    return false;
  } catch (...) {
    VEK_LOG(1, "CConfig::WriteString() - %s : %s failed", key.c_str(), value.c_str());
    return false;
  }
  return WriteToFile();
}

bool CConfig::WriteToFile() {
  if (!loaded_) return false;
  try {
    // The file is rebuilt from the tree alone, so comment lines it had are not carried over.
    pt::ini_parser::write_ini(path_, tree_, 0, std::locale());
    return true;
  } catch (const pt::ini_parser_error& e) {
    // The writer's text begins with the file name itself.
    VEK_LOG(3, "%s%s", path_.c_str(), e.what());
  } catch (...) {
    VEK_LOG(1, "CConfig::WriteToFile() - %s, failed.", path_.c_str());
  }
  return false;
}

}  // namespace ini
}  // namespace vek
