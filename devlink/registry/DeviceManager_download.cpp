// The registry's forwards of file and snapshot download: by device id (an
// existing session, except DownloadFile2) and by handle.

#include <boost/shared_ptr.hpp>

#include "devlink/vek_errors.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

namespace {

// A plain start: the session's operation, then the handle entered.
template <typename Start>
int start_plain(DeviceManager& registry, const boost::shared_ptr<CDevice>& device, void*& handle,
                Start start) {
  // A null session ends here, before the start runs, so the caller's handle is left as it was.
  if (!device) return ERR_NOT_FOUND;
  // The callers' lambdas capture the same handle by reference, so the session's operation fills it
  // in during this call and the next step reads the new value.
  const int result = start(*device);
  // Only a successful start is entered, because the close calls find the session through this
  // entry. After a failure there is nothing to close by handle.
  if (result == 0) registry.build_buss_device_map(handle, device);
  return result;
}

}  // namespace

int DeviceManager::DownloadSnap(const char* id, const char* fileName, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return start_plain(*this, get_device(id), handle,
                     [&](CDevice& d) { return d.DownloadSnap(fileName, handle); });
}

// Unlike DownloadSnap, this passes the session's result straight on and does not enter the handle
// in the map itself.
int DeviceManager::DownloadSnapCmd(const char* sessionId, const char* id, const char* fileName,
                                   void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_device(id);
  if (!device) return ERR_NOT_FOUND;
  return device->DownloadSnapCmd(sessionId, fileName, handle);
}

int DeviceManager::DownloadFile(const char* id, const char* fileName, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return start_plain(*this, get_device(id), handle,
                     [&](CDevice& d) { return d.DownloadFile(fileName, handle); });
}

int DeviceManager::DownloadFile2(const char* id, const char* fileName, void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  // Checked first: a refused request creates no session either.
  if (!CDevice::download_request_ok(fileName, nullptr)) return ERR_INVALID_PARAM;
  // The session is made when the id has none, so ERR_NOT_FOUND here means that none could be made,
  // not that the id is unknown.
  const int result = start_plain(*this, get_or_create_device(id), handle,
                                 [&](CDevice& d) { return d.DownloadFile(fileName, handle); });
  VEK_LOG(3, "vek::device::DeviceManager::DownloadFile2 0x%p", handle);
  return result;
}

int DeviceManager::DownloadFileEx(const char* id, const char* fileName, int exParam,
                                  void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  return start_plain(*this, get_device(id), handle,
                     [&](CDevice& d) { return d.DownloadFileEx(fileName, exParam, handle); });
}

int DeviceManager::DownloadFileCmd(const char* sessionId, const char* id, const char* fileName,
                                   void*& handle) {
  if (id == nullptr) return ERR_INVALID_PARAM;
  boost::shared_ptr<CDevice> device = get_device(id);
  if (!device) return ERR_NOT_FOUND;
  return device->DownloadFileCmd(sessionId, fileName, handle);
}

// Returns 0 for an unknown handle too, so a repeated close does no harm. The local shared pointer
// keeps the session alive until the return, even once the map entry is gone.
int DeviceManager::CloseDownloadSnap(void* handle) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  if (device) device->CloseDownloadSnap(handle);
  // A handle of another business stays entered: its own close needs it.
  if (!device || !device->check_task_map(handle)) delete_buss_device_map(handle);
  return 0;
}

int DeviceManager::CloseDownloadFile(void* handle) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  if (device) device->CloseDownloadFile(handle);
  // Asked after the close, so the answer reflects what the close did: the entry goes when no
  // session was found or check_task_map no longer reports the handle, and stays otherwise.
  if (!device || !device->check_task_map(handle)) delete_buss_device_map(handle);
  return 0;
}

}  // namespace device
}  // namespace vek
