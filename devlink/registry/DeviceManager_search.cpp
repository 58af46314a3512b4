// The registry's forwards of record search and replay: by device id (the
// session is created when missing) and by handle.

#include <boost/shared_ptr.hpp>

#include "devlink/vek_errors.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace vek {
namespace device {

int DeviceManager::Query(const char* id, int fileType, const char* beginTime, const char* endTime,
                         int channel, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  const int result = device->Query(fileType, beginTime, endTime, channel, handle);
  if (result == 0) build_buss_device_map(handle, device);
  return result;
}

int DeviceManager::QueryCmd(const char* sessionId, const char* id, int fileType,
                            const char* beginTime, const char* endTime, int channel,
                            void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return get_or_create_device(id)->QueryCmd(sessionId, fileType, beginTime, endTime, channel,
                                            handle);
}

int DeviceManager::CloseQuery(void* handle) {
  if (boost::shared_ptr<CDevice> device = get_device_by_buss(handle)) {
    device->CloseQuery(handle);
    // A live handle of another business, passed here by mistake, stays
    // known: its own close still finds it.
    if (device->check_task_map(handle)) return 0;
  }
  delete_buss_device_map(handle);
  return 0;
}

int DeviceManager::ReplayStart(const char* id, int channel, const char* fileName, int param1,
                               int param2, int param3, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  const int result = device->ReplayStart(channel, fileName, param1, param2, param3, handle);
  if (result == 0) build_buss_device_map(handle, device);
  return result;
}

int DeviceManager::ReplayStartCmd(const char* sessionId, const char* id, int channel,
                                  const char* fileName, int param1, int param2, int param3,
                                  void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return get_or_create_device(id)->ReplayStartCmd(sessionId, channel, fileName, param1, param2,
                                                  param3, handle);
}

int DeviceManager::ReplayStop(void* handle) {
  if (boost::shared_ptr<CDevice> device = get_device_by_buss(handle)) {
    device->ReplayStop(handle);
    // A live handle of another business, passed here by mistake, stays
    // known: its own close still finds it.
    if (device->check_task_map(handle)) return 0;
  }
  delete_buss_device_map(handle);
  return 0;
}

}  // namespace device
}  // namespace vek
