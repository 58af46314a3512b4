#pragma once
// An INI file held in memory: read once, asked by "Section.key", and written
// back whole after every change.
//
// Ownership: each object owns its tree; nothing is shared between objects.
// Thread safety: an object is used by one thread at a time; none of its
// operations lock. Two objects on one file see each other's writes only after
// reloading.

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "svcommon/svcommon_export.h"

namespace vek {
namespace ini {

class SVCOMMON_API CConfig {
 public:
  // Empty path, not loaded: every read and write answers false.
  CConfig();
  // Loads the executable's directory followed directly by `relPath`, so the
  // result does not depend on the current directory.
  explicit CConfig(std::string relPath);
  virtual ~CConfig();

  std::string GetPath();
  // (Re)loads from `path` as given. A failed load leaves the object empty.
  bool SetPath(std::string path);

  // Keys are "Section.key" ("IP.media server ip"); names may contain blanks.
  // On false the out value is left as it was, so callers set defaults first.
  bool ReadInt(std::string key, int& value);
  bool ReadString(std::string key, std::string& value);
  // Every key held, in file order: "Section.key", or the name alone for a key
  // outside any section. Empty while not loaded. For callers that refuse
  // keys they do not know.
  std::vector<std::string> GetKeys();

  // Store the value (creating the section when needed) and rewrite the file.
  bool WriteInt(std::string key, int value);
  bool WriteString(std::string key, std::string value);
  bool WriteToFile();

 private:
  std::string path_;
  bool loaded_;
  boost::property_tree::ptree tree_;
};

}  // namespace ini
}  // namespace vek
