/*
 * Makes file bytes on demand: the constructor hashes the name into a seed, fill() derives a byte
 * range from that seed, and sha256_hex() digests what fill() yields, so the digest matches the
 * bytes sent.
 */
#include "DownloadFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Sha256.h"

namespace vek {
namespace sim {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void put_word(unsigned char* p, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(w >> (8 * i));
}

}  // namespace

DownloadFile::DownloadFile(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  m_seed = h;
}

void DownloadFile::fill(std::uint64_t offset, unsigned char* out, std::size_t n) const {
  std::uint64_t word = offset / 8;
  // Nonzero only for the first word. Offset 13 with n 10 takes 3 bytes from word 1 at skip 5, then
  // 7 bytes of word 2.
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  unsigned char w[8];
  while (n > 0) {
    if (skip == 0 && n >= 8) {
      put_word(out, splitmix64(m_seed + word));
      out += 8;
      n -= 8;
      ++word;
      continue;
    }
    put_word(w, splitmix64(m_seed + word));
    const std::size_t take = std::min<std::size_t>(8 - skip, n);
    std::memcpy(out, w + skip, take);
    out += take;
    n -= take;
    skip = 0;
    ++word;
  }
}

std::string DownloadFile::sha256_hex(std::uint64_t size) const {
  Sha256 h;
  // Bounds memory for large files; the piece size cannot change the digest. A size of 0 gives the
  // digest of empty input.
  std::vector<unsigned char> buf(1 << 20);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    fill(at, buf.data(), n);
    h.update(buf.data(), n);
    at += n;
  }
  return h.hex();
}

}  // namespace sim
}  // namespace vek
