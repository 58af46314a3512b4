#include "session/upgrade_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "codec/media_packet.h"
#include "codec/packet_types.h"
#include "temp_dir.h"

namespace {

using vek::device::upgrade_image;
using vek::device::upgrade_image_cache;

std::string file_of(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The image is the chunk packets the link carries, back to back: each 4 KiB
// (the last one shorter) behind "@@", the file-data type, its length + 8, 0
// and its size.
TEST(UpgradeImage, HoldsTheFileAsChunkPackets) {
  vek::testsupport::TempDir dir("devlink-image-");
  ASSERT_FALSE(dir.path.empty());
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097},
                                 std::size_t{3 * 4096 + 100}}) {
    SCOPED_TRACE(size);
    const std::string path = dir.path + "/fw" + std::to_string(size) + ".bin";
    const std::string bytes = file_of(size, static_cast<int>(size));
    write_file(path, bytes);
    upgrade_image_cache cache;
    const auto image = cache.get(path);
    ASSERT_TRUE(image->opened);
    EXPECT_FALSE(image->read_failed);
    EXPECT_EQ(image->data_bytes, size);
    EXPECT_EQ(image->packets.size(), size + image->chunk_count() * upgrade_image::kChunkHead);
    std::string data;
    std::size_t at = 0;
    for (std::size_t i = 0; i < image->chunk_count(); ++i) {
      const unsigned char* p = image->packets.data() + at;
      unsigned type = 0;
      std::uint32_t payload = 0;
      ASSERT_TRUE(vek::media::read_head(p, image->packets.size() - at, type, payload));
      EXPECT_EQ(type, vek::media::kTypeFileData);
      EXPECT_EQ(payload, image->chunk_bytes(i) + 8);
      EXPECT_EQ(vek::media::get_le32(p + 8), 0u);
      EXPECT_EQ(vek::media::get_le32(p + 12), image->chunk_bytes(i));
      data.append(reinterpret_cast<const char*>(p) + upgrade_image::kChunkHead, image->chunk_bytes(i));
      at += upgrade_image::kChunkHead + image->chunk_bytes(i);
    }
    EXPECT_EQ(at, image->packets.size());
    EXPECT_TRUE(data == bytes);
  }
}

// Every sender of a file shares one read while one holds it; a file
// changed on disk, or asked for after every holder let go, is read again.
TEST(UpgradeImage, IsReadOncePerFileWhileHeld) {
  vek::testsupport::TempDir dir("devlink-image-");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/fw.bin";
  write_file(path, file_of(10000, 1));
  upgrade_image_cache cache;
  auto first = cache.get(path);
  auto second = cache.get(path);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(cache.get(dir.path + "/other.bin")->error, ENOENT);

  write_file(path, file_of(20000, 2));
  auto changed = cache.get(path);
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(changed->data_bytes, 20000u);
  EXPECT_EQ(first->data_bytes, 10000u);  // what its senders send stays whole

  const std::weak_ptr<const upgrade_image> gone = changed;
  first.reset();
  second.reset();
  changed.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(cache.get(path)->data_bytes, 20000u);
}

}  // namespace
