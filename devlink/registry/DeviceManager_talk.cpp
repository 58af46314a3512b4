// The registry's forwards of two-way talk: by device id (the session is
// created when missing) and by handle.

#include <boost/shared_ptr.hpp>

#include "devlink/vek_errors.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace vek {
namespace device {

int DeviceManager::TalkStart(const char* id, int channel, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  const int result = device->TalkStart(channel, handle);
  if (result == 0) build_buss_device_map(handle, device);
  return result;
}

int DeviceManager::TalkStartCmd(const char* sessionId, const char* id, int channel, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return get_or_create_device(id)->TalkStartCmd(sessionId, channel, handle);
}

int DeviceManager::TalkSend(void* handle, int a, const unsigned char* data, int len) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  // The session's refusal of a payload too long for a packet reaches the host.
  return device ? device->TalkSend(handle, a, data, len) : 0;
}

int DeviceManager::TalkStop(void* handle) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  if (device) device->TalkStop(handle);
  // Another business's handle outlives a TalkStop (the session leaves it
  // alone), so it keeps its entry for its own close.
  if (!device || !device->check_task_map(handle)) delete_buss_device_map(handle);
  return 0;
}

}  // namespace device
}  // namespace vek
