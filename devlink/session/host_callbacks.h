#pragma once
// vek::device::host_callbacks: the host's event and frame callbacks and its
// user value, as the initialisation record gave them, and the one place
// every event and frame goes to the host through.
//
// Ownership: the control object makes one per Init and shares it with the
// registry (which hands it on to the sessions through their port); forget()
// at the start of Uninit makes every later event and frame a no-op.
// Thread safety: every method from any thread; the callbacks are atomics,
// and no library lock is held while one runs.

#include <atomic>

#include "devlink/vek_netdevice.h"

namespace vek {
namespace device {

class host_callbacks {
 public:
  explicit host_callbacks(const VEK_Device::sdk::st_work_param& param)
      : m_event(param.fnEventCB), m_frame(param.fnFrameCB), m_user(param.llUserData) {}
  host_callbacks(const host_callbacks&) = delete;
  host_callbacks& operator=(const host_callbacks&) = delete;

  // One event: `user`, or the host's value when it is 0.
  void raise_event(long long user, const char* text, int eventType) const;
  // One frame, with the host's value; counted as delivered or dropped.
  void deliver_frame(void* handle, unsigned char* data, int len, long long timestamp, int frameCode,
                     int channel) const;
  // 1: only the event callback set; 2: only the frame callback; else 0.
  int svr_type() const;
  // From now on nothing reaches the host.
  void forget() {
    m_event = nullptr;
    m_frame = nullptr;
    m_user = 0;
  }

 private:
  std::atomic<EventCallback> m_event;
  std::atomic<FrameCallback> m_frame;
  std::atomic<long long> m_user;
};

}  // namespace device
}  // namespace vek
