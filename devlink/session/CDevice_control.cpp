// Device control commands: the status request. (PTZ, control and colour
// commands come with their handlers.)

#include "session/CDevice.h"

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

int CDevice::RequestDeviceInfo() {
  const std::string body = vek::str_format(",%d,C588,%s,,%s", GetTranIndex(), m_deviceId.c_str(),
                                           dev_msg_curtime_string().c_str());
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::RequestDeviceInfo() - %s: request too long, not sent", m_deviceId.c_str());
    return ERR_INVALID_PARAM;
  }
  boost::shared_ptr<NetManager> net = control::GetInstance()->GetNetManager();
  if (!net) return ERR_NOT_FOUND;
  return net->SendDataEx(m_signalConn, packet.data(), static_cast<int>(packet.size()));
}

}  // namespace device
}  // namespace vek
