#include "session/host_callbacks.h"

#include <cstring>

#include "net/lib_stats.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

void host_callbacks::raise_event(long long user, const char* text, int eventType) const {
  if (text == nullptr) return;
  if (eventType == VEK_EVENT_ALARM && std::strlen(text) < 1024)
    VEK_LOG(3, "[devlink] control::OnEventCB() - type: %d, evt string: %s", eventType, text);
  EventCallback callback = m_event.load();
  if (callback == nullptr) return;
  callback(user != 0 ? user : m_user.load(), text, eventType);
}

void host_callbacks::deliver_frame(void* handle, unsigned char* data, int len, long long timestamp,
                                   int frameCode, int channel) const {
  FrameCallback callback = m_frame.load();
  if (callback == nullptr) {
    vek::stats::add(vek::stats::kFramesDropped);
    return;
  }
  vek::stats::add(vek::stats::kFramesDelivered);
  callback(handle, data, len, timestamp, frameCode, channel, m_user.load());
}

int host_callbacks::svr_type() const {
  const bool event = m_event.load() != nullptr;
  const bool frame = m_frame.load() != nullptr;
  if (event && !frame) return 1;
  if (!event && frame) return 2;
  return 0;
}

}  // namespace device
}  // namespace vek
