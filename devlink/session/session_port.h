#pragma once
// vek::device::session_port: everything a session reaches outside itself,
// given to it by the registry that makes it, as an executor is given to an
// Asio handler: sending on and closing a connection, the host's events and
// frames, the media address devices are told, the registry-wide alarm
// subscription, and the registry's entries of the links its tasks use.
//
// Ownership: the registry owns the port it gives its sessions and outlives
// every call a session makes through it (the control object stops every
// thread that runs session code before it releases the registry). A test
// gives a session a port of its own.
// Thread safety: every method may be called from any thread, with session
// locks released (a port reaches the dispatcher and the registry, which
// come after them in the lock order).

#include <memory>
#include <string>

namespace COMMON {
class connObj;
}

namespace vek {
namespace device {

struct st_device_task;
struct upgrade_image;

class session_port {
 public:
  // Queues `len` bytes on `conn` (alive: the connection of a record being
  // handled, or one held by a counted pointer): 0, or the dispatcher's
  // refusal (ERR_NOT_FOUND once it no longer serves the connection).
  virtual int send(COMMON::connObj* conn, const char* data, int len) = 0;
  // The same without a copy: the connection writes from `owner`'s bytes at
  // `data` and holds `owner` until then.
  virtual int send_shared(COMMON::connObj* conn, std::shared_ptr<const void> owner, const char* data,
                          int len) = 0;
  // The file at `path` as upgrade packets, read once and shared by every
  // sender that asks while one holds it. A sender's thread, never a loop's.
  virtual std::shared_ptr<const upgrade_image> upgrade_file(const std::string& path) = 0;
  // Stops `conn` (alive) and forgets it; no closed event follows.
  virtual void close(COMMON::connObj* conn) = 0;
  virtual void raise_event(long long user, const char* text, int eventType) = 0;
  virtual void deliver_frame(void* handle, unsigned char* data, int len, long long timestamp,
                             int frameCode, int channel) = 0;
  // The address and port devices are told to open media links to (an empty
  // address: the one the device reached).
  virtual void media_address(std::string& ip, int& port) = 0;
  // The host asked for the alarms of every device.
  virtual bool alarms_of_all() = 0;
  // The registry's entry of `conn` (alive): forgotten, or the task it
  // serves (null when none).
  virtual void forget_link(COMMON::connObj* conn) = 0;
  virtual const st_device_task* link_task(COMMON::connObj* conn) = 0;

 protected:
  ~session_port() = default;
};

}  // namespace device
}  // namespace vek
