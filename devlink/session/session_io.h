#pragma once
// Small helpers the session's business files share: sending on and closing
// a connection through the dispatcher, reading a fixed-size text field, the
// host's untyped handle of a shared object, the frame codes the host gets
// and its channel numbers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/ARP_tag.h"
#include "dispatch/NetManager.h"

namespace vek {
namespace device {
namespace session_io {

inline void* as_ptr(const void* p) { return const_cast<void*>(p); }

// Queues `len` bytes on `conn`; ERR_NOT_FOUND once the dispatcher is gone.
inline int send_on(COMMON::connObj* conn, const char* data, int len) {
  boost::shared_ptr<NetManager> net = control::GetInstance()->GetNetManager();
  return net ? net->SendDataEx(conn, data, len) : ERR_NOT_FOUND;
}

// Closes a connection through the dispatcher (a record carrying only it).
inline void close_conn(COMMON::connObj* conn) {
  if (conn == nullptr) return;
  boost::shared_ptr<NetManager> net = control::GetInstance()->GetNetManager();
  if (!net) return;
  vek::net::ARP_tag only;
  only.pConn = conn;
  net->CloseConn(&only);
}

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
