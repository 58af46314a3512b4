#pragma once
// Files built into the gateway (the console's pages, the API description):
// made at build time by cmake/VekEmbedFiles.cmake, so an installed gateway
// serves them without looking for them on disk.

#include <cstddef>
#include <string>

namespace vek {
namespace gateway {

struct EmbeddedFile {
  const char* name;  // "console/index.html"; null ends the table
  const unsigned char* data;
  std::size_t size;
};

const EmbeddedFile* embedded_files();

// The file of that name, or null.
inline const EmbeddedFile* embedded_file(const std::string& name) {
  for (const EmbeddedFile* f = embedded_files(); f->name != nullptr; ++f)
    if (name == f->name) return f;
  return nullptr;
}

}  // namespace gateway
}  // namespace vek
