// The registry's forwards of firmware upgrade: by device id (the session is
// created when missing) and by handle; the senders' stop at Uninit.

#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "devlink/vek_errors.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace vek {
namespace device {

int DeviceManager::UpgradeStart(const char* id, const char* path, const char* text,
                                void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  if (!device) return ERR_NOT_FOUND;
  const int result = device->UpgradeStart(path, text, handle);
  if (result == 0) build_buss_device_map(handle, device);
  return result;
}

int DeviceManager::UpgradeStartCmd(const char* sessionId, const char* id, const char* path,
                                   const char* text, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  if (!device) return ERR_NOT_FOUND;
  return device->UpgradeStartCmd(sessionId, path, text, handle);
}

int DeviceManager::UpgradeStop(void* handle) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  if (device) device->UpgradeStop(handle);
  if (!device || !device->check_task_map(handle)) delete_buss_device_map(handle);
  return 0;
}

void DeviceManager::stop_upgrades() {
  std::vector<boost::shared_ptr<CDevice>> devices;
  {
    std::shared_lock<std::shared_mutex> lk(m_lock);
    for (const auto& d : m_devices) devices.push_back(d.second);
  }
  // Outside the registry lock: a sender may be in a callback that calls in.
  for (const boost::shared_ptr<CDevice>& d : devices) d->stop_upgrade_sender();
}

}  // namespace device
}  // namespace vek
