// The registry's forwards of device control, configuration transfer and
// serial data: by device id, to a session that exists.

#include <boost/shared_ptr.hpp>

#include "devlink/vek_errors.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace vek {
namespace device {

namespace {

// The session's result, or ERR_NOT_FOUND. The counted copy keeps the
// session alive through a wait; the registry lock is not held meanwhile.
template <typename F>
int with_session(DeviceManager& registry, const char* id, F&& f) {
  boost::shared_ptr<CDevice> device = id != nullptr ? registry.get_device(id) : nullptr;
  return device ? f(*device) : ERR_NOT_FOUND;
}

}  // namespace

int DeviceManager::PtzCtrl(const char* id, int channel, int command, int speed, int parameter) {
  return with_session(*this, id,
                      [&](CDevice& d) { return d.PtzCtrl(channel, command, speed, parameter); });
}

int DeviceManager::Ctrl(const char* id, int code) {
  return with_session(*this, id, [&](CDevice& d) { return d.Ctrl(code); });
}

int DeviceManager::GetColourParam(const char* id, int channel, int& v1, int& v2, int& v3, int& v4,
                                  int& v5) {
  return with_session(*this, id,
                      [&](CDevice& d) { return d.GetColourParam(channel, v1, v2, v3, v4, v5); });
}

int DeviceManager::SetColourParam(const char* id, int channel, int v1, int v2, int v3, int v4,
                                  int v5) {
  return with_session(*this, id,
                      [&](CDevice& d) { return d.SetColourParam(channel, v1, v2, v3, v4, v5); });
}

int DeviceManager::TranConfig(const char* id, int type, const st_device_config* request,
                              st_device_config* answer) {
  return with_session(*this, id, [&](CDevice& d) { return d.TranConfig(type, request, answer); });
}

int DeviceManager::TranConfigExx(const char* id, int type, const st_device_config* request) {
  return with_session(*this, id, [&](CDevice& d) { return d.TranConfigExx(type, request); });
}

int DeviceManager::SendData2CommonPort_Transparent(const char* id, const unsigned char* data,
                                                   int len) {
  return with_session(*this, id,
                      [&](CDevice& d) { return d.SendData2CommonPort_Transparent(data, len); });
}

}  // namespace device
}  // namespace vek
