#pragma once
// vek::device::FRAME_AUDIO_S: one frame of the session's audio queue (two-way
// talk): its length and an owned copy of its bytes, at most kMaxBytes.
//
// Ownership: the session's audio queue owns its frames.
// Thread safety: a plain value; the queue's own lock guards it.

#include <cstddef>
#include <memory>

namespace vek {
namespace device {

struct FRAME_AUDIO_S {
  static constexpr int kMaxBytes = 400;

  int len = 0;
  std::unique_ptr<unsigned char[]> data;
};

}  // namespace device
}  // namespace vek
