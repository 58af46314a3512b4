// The registry's forwards of live video and capture: by device id (the
// session is created when missing) and by handle.

#include <boost/shared_ptr.hpp>

#include "devlink/vek_errors.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

int DeviceManager::OpenStream(const char* id, int channel, int streamType, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  // The counted pointer is kept in a local because the same session is needed again for the map
  // entry after the call.
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  const int result = device->OpenStream(channel, streamType, handle);
  // Only a started stream gets a handle entry, which is how CloseStream and PtzCtrlOnStream later
  // find the session from the handle alone.
  if (result == 0) build_buss_device_map(handle, device);
  VEK_LOG(3, "vek::device::DeviceManager::OpenStream 0x%p", handle);
  return result;
}

int DeviceManager::OpenStreamCmd(const char* sessionId, const char* id, int channel,
                                 int streamType, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  // No map entry is made: the session sends the command once, deletes its task and hands back a
  // null handle, so nothing is left to close.
  return get_or_create_device(id)->OpenStreamCmd(sessionId, channel, streamType, handle);
}

int DeviceManager::CloseStream(void* handle) {
  // The session closes the stream before the entry goes, since the lookup needs that entry. A
  // handle without a session skips this step and still returns 0.
  if (boost::shared_ptr<CDevice> device = get_device_by_buss(handle)) device->CloseStream(handle);
  delete_buss_device_map(handle);
  return 0;
}

int DeviceManager::PtzCtrlOnStream(void* handle, int command, int speed, int parameter) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  // Unlike the closes, a handle with no session is reported to the host here, because no command
  // could be sent.
  if (!device) return ERR_NOT_FOUND;
  return device->PtzCtrlOnStream(handle, command, speed, parameter);
}

int DeviceManager::Capture(const char* id, int channel, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  const int result = device->Capture(channel, handle);
  if (result == 0) build_buss_device_map(handle, device);
  return result;
}

int DeviceManager::CaptureCmd(const char* sessionId, const char* id, int channel,
                              void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return get_or_create_device(id)->CaptureCmd(sessionId, channel, handle);
}

int DeviceManager::CloseCapture(void* handle) {
  if (boost::shared_ptr<CDevice> device = get_device_by_buss(handle)) device->CloseCapture(handle);
  delete_buss_device_map(handle);
  return 0;
}

}  // namespace device
}  // namespace vek
