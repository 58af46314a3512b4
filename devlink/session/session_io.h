#pragma once
// Small helpers the session's business files share: sending on and closing
// a connection through the dispatcher, reading a fixed-size text field, and
// the host's untyped handle of a shared object.

#include <cstddef>
#include <cstring>
#include <string>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "devlink/vek_errors.h"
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

// A device's fixed field as text: up to its first NUL, at most `size` bytes.
inline std::string text_of(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace session_io
}  // namespace device
}  // namespace vek
