#include "session/upgrade_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "codec/media_packet.h"
#include "codec/packet_types.h"

namespace vek {
namespace device {

void upgrade_image::load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return;
  }
  opened = true;
  struct stat st {};
  // The size is a first guess only: the file is read to its end.
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  packets.reserve((room + kChunk) / kChunk * kPacket);
  for (;;) {
    const std::size_t at = packets.size();
    packets.resize(at + kPacket);
    std::size_t got = 0;
    while (got < kChunk) {
      const ssize_t n = ::read(fd, packets.data() + at + kChunkHead + got, kChunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_failed = true;
        error = errno;
      }
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) {
      packets.resize(at);
      break;
    }
    packets.resize(at + kChunkHead + got);
    unsigned char* head = packets.data() + at;
    vek::media::write_head(head, vek::media::kTypeFileData, static_cast<std::uint32_t>(got + 8));
    vek::media::put_le32(head + 8, 0);
    vek::media::put_le32(head + 12, static_cast<std::uint32_t>(got));
    data_bytes += got;
    if (got < kChunk) break;
  }
  packets.shrink_to_fit();
  ::close(fd);
}

std::shared_ptr<const upgrade_image> upgrade_image_cache::get(const std::string& path) {
  struct stat st {};
  std::shared_ptr<slot> held;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not cached: the read says why (or reads what stat could not see).
    held = std::make_shared<slot>();
  } else {
    const version now{st.st_dev, st.st_ino, st.st_size,
                      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end();)
      it = it->second.held.expired() ? m_entries.erase(it) : std::next(it);
    entry& e = m_entries[path];
    held = e.held.lock();
    if (!held || !(e.of == now)) {
      held = std::make_shared<slot>();
      e = entry{now, held};
    }
  }
  std::call_once(held->loaded, [&] { held->image.load(path); });
  return std::shared_ptr<const upgrade_image>(held, &held->image);
}

}  // namespace device
}  // namespace vek
