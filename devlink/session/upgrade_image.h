#pragma once
// vek::device::upgrade_image: a firmware file as the upgrade link carries
// it, its 4 KiB chunks each behind its 16-byte packet head, read once and
// shared by every device's sender; connections write from it without a
// copy of their own. upgrade_image_cache hands out the image of a path.
//
// Ownership: the registry owns the cache (a test may own one); an image
// lives while a sender or a queued write holds it, so the cache keeps only
// weak entries and a file changed on disk is read again.
// Thread safety: get() from any thread; an image is immutable once
// returned. A first get() of a file reads it on the calling thread (a
// sender's, never a loop's); others asking for it meanwhile wait for that
// read.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vek {
namespace device {

struct upgrade_image {
  static constexpr std::size_t kChunk = 4096;
  static constexpr std::size_t kChunkHead = 16;  // "@@", type, length, 0, chunk size
  static constexpr std::size_t kPacket = kChunkHead + kChunk;

  bool opened = false;       // false: nothing else is set
  bool read_failed = false;  // the packets hold what was read before the error
  int error = 0;             // errno of the failed open or read
  std::size_t data_bytes = 0;
  std::vector<unsigned char> packets;  // back to back; only the last chunk is short

  std::size_t chunk_count() const { return (data_bytes + kChunk - 1) / kChunk; }
  // Chunk `i`'s data bytes (i < chunk_count()).
  std::size_t chunk_bytes(std::size_t i) const {
    return i + 1 < chunk_count() ? kChunk : data_bytes - i * kChunk;
  }

  // Reads `path` whole (O_CLOEXEC). On a read error the chunks read so far
  // stay: the sender sends them and no end of file.
  void load(const std::string& path);
};

class upgrade_image_cache {
 public:
  std::shared_ptr<const upgrade_image> get(const std::string& path);

 private:
  // What tells one version of a file from another.
  struct version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const version& o) const {
      return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
  };
  struct slot {
    std::once_flag loaded;
    upgrade_image image;
  };
  struct entry {
    version of;
    std::weak_ptr<slot> held;
  };

  std::mutex m_lock;  // m_entries
  std::map<std::string, entry> m_entries;
};

}  // namespace device
}  // namespace vek
