#pragma once
// vek::sim::DownloadFile: the files a simulated device offers for download.
// A device stores no files: the content of a file is made from its name and
// its size alone, so every device sends the same bytes for the same name and
// size, and a test that knows both knows the SHA-256 of what arrives
// (sha256_hex) without a copy of the file.
//
// Byte i of a file is byte i % 8 of the 64-bit word splitmix64(seed + i / 8),
// little-endian, where the seed is the FNV-1a hash of the name: any piece is
// made on its own, at memory speed.
//
// Thread safety: stateless apart from the object's own seed; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {
namespace sim {

class DownloadFile {
 public:
  explicit DownloadFile(const std::string& name);

  // Bytes [offset, offset + n) of the file into `out`.
  void fill(std::uint64_t offset, unsigned char* out, std::size_t n) const;
  // The SHA-256 (64 hex digits) of the first `size` bytes.
  std::string sha256_hex(std::uint64_t size) const;
  static std::string sha256_hex(const std::string& name, std::uint64_t size) {
    return DownloadFile(name).sha256_hex(size);
  }

 private:
  std::uint64_t m_seed;
};

}  // namespace sim
}  // namespace vek
