// Status and position reports: the registration answer. (Position reports,
// the status answer and the input/output values come with their handlers.)

#include "session/CDevice.h"

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "dispatch/NetManager.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

namespace {

std::string section_text(const char* data, const dev_msg_sections& sections, int index) {
  if (data == nullptr || index < 0 || static_cast<std::size_t>(index) >= sections.size())
    return std::string();
  return dev_msg_Section2String(data, sections, index);
}

}  // namespace

void CDevice::DoSignalReg(vek::net::ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr) return;
  UpdateRecvTime();
  m_signalConn = record->pConn;
  const char* data = record->pData;
  m_channelCount = (data != nullptr && sections.size() >= 44)
                       ? static_cast<int>(dev_msg_Section2Int(data, sections, 43))
                       : 1;

  const std::string command = section_text(data, sections, 2);
  const int index = GetTranIndex();
  const std::string now = dev_msg_curtime_string();
  const std::string deviceTime = section_text(data, sections, 5);
  const std::string body =
      command == "V101"
          ? vek::str_format(",%d,C100,%s,,%s,%s,%s,0,1", index, m_deviceId.c_str(), now.c_str(),
                            command.c_str(), deviceTime.c_str())
          : vek::str_format(",%d,C100,%s,,%s,%s,%s,0,0,,,0", index, m_deviceId.c_str(),
                            now.c_str(), command.c_str(), deviceTime.c_str());
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::DoSignalReg() - %s: reply too long, not sent", m_deviceId.c_str());
    return;
  }
  if (boost::shared_ptr<NetManager> net = control::GetInstance()->GetNetManager())
    net->SendDataEx(record->pConn, packet.data(), static_cast<int>(packet.size()));
}

}  // namespace device
}  // namespace vek
