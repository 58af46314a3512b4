#pragma once
// Small helpers the session's business files share: reading a fixed-size
// text field, the host's untyped handle of a shared object, the frame codes
// the host gets and its channel numbers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "devlink/vek_netdevice.h"

namespace vek {
namespace device {
namespace session_io {

inline void* as_ptr(const void* p) { return const_cast<void*>(p); }

// The frame codes of what the sessions hand to the host's frame callback.
constexpr int kFrameCodeDb = VEK_FRAME_CODE('0', '0', 'd', 'b');
constexpr int kFrameCodeDc = VEK_FRAME_CODE('0', '0', 'd', 'c');
constexpr int kFrameCodeWb = VEK_FRAME_CODE('0', '0', 'w', 'b');
constexpr int kFrameCodeDh = VEK_FRAME_CODE('0', '0', 'd', 'h');
constexpr int kFrameCodeDi = VEK_FRAME_CODE('0', '0', 'd', 'i');
constexpr int kFrameCodeFlst = VEK_FRAME_CODE('f', 'l', 's', 't');
constexpr int kFrameCodeLste = VEK_FRAME_CODE('l', 's', 't', 'e');
constexpr int kFrameCodeSnapDown = VEK_FRAME_CODE('0', 'd', 'a', 't');
constexpr int kFrameCodeFileDown = VEK_FRAME_CODE('0', 'l', 'o', 'g');
constexpr int kFrameCodeSnap = VEK_FRAME_CODE('s', 'n', 'a', 'p');
constexpr int kFrameCodeStat = VEK_FRAME_CODE('s', 't', 'a', 't');

// Channels count from 1 at the host, from 0 inside: any word a device or
// the host gave wraps instead of overflowing.
inline int host_channel(std::uint32_t channel) { return static_cast<int>(channel + 1u); }

// A device's fixed field as text: up to its first NUL, at most `size` bytes.
inline std::string text_of(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace session_io
}  // namespace device
}  // namespace vek
