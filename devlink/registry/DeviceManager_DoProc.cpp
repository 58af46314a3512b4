// Message dispatch: every record of a server connection, by event kind.
// Every branch hands the record back to the dispatcher at the end, except
// where the connection is closed through CloseConn, which releases it.

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "codec/json_text.h"
#include "codec/str_format.h"
#include "dispatch/ARP_tag.h"
#include "dispatch/NetManager.h"
#include "net/connObj.h"
#include "net/timing.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

void* as_ptr(const void* p) { return const_cast<void*>(p); }

// Text of a section the list has; empty otherwise.
std::string section(const ARP_tag* record, const dev_msg_sections& sections, std::size_t index) {
  if (record->pData == nullptr || index >= sections.size()) return std::string();
  return dev_msg_Section2String(record->pData, sections, static_cast<int>(index));
}

// Section `index` where it lies (no copy); empty when the list is shorter.
std::string_view report_section(const ARP_tag* record, const dev_msg_sections& sections,
                                std::size_t index) {
  if (record->pData == nullptr || index >= sections.size()) return {};
  const st_dev_msg_str_section& s = sections[index];
  if (s.nBegin < 0 || s.nEnd < s.nBegin) return {};
  std::size_t len = static_cast<std::size_t>(s.nEnd - s.nBegin) + 1;
  if (index + 1 == sections.size() && record->pData[s.nEnd] == '#') --len;
  return std::string_view(record->pData + s.nBegin, len);
}

// A registration field: `missing` when the list is shorter, `empty` when
// the section is empty.
std::string reg_field(const ARP_tag* record, const dev_msg_sections& sections, std::size_t index,
                      const char* missing, const char* empty) {
  if (sections.size() < index + 1) return missing;
  std::string text = section(record, sections, index);
  return text.empty() ? std::string(empty) : text;
}

// Records of units the device sent, as opposed to connection events and the
// registration (which claims the session itself).
bool from_device(int kind) {
  switch (kind) {
    case vek::net::EVENT_TYPE_ONLINE:
    case vek::net::EVENT_TYPE_OFFLINE:
    case vek::net::EVENT_TYPE_MEDIA_OFFLINE:
    case vek::net::EVENT_TYPE_REGISTER:
      return false;
    default:
      return true;
  }
}

}  // namespace

boost::shared_ptr<CDevice> DeviceManager::device_of(ARP_tag* record,
                                                     const dev_msg_sections& sections) {
  if (record->pData == nullptr || sections.size() < 4) return nullptr;
  return get_device(section(record, sections, 3));
}

unsigned int DeviceManager::DoProc(void* arg, std::vector<st_dev_msg_str_section>& sections) {
  ARP_tag* record = static_cast<ARP_tag*>(arg);
  NetManager* const net = this->net();
  if (record == nullptr) {
    if (net) net->NetComplete(record);
    return 0;
  }
  VEK_LOG(4, "DeviceManager::DoProc() - arp valid enter, event: %d arp: 0x%p, arp->pData: 0x%p",
          record->nEventType, as_ptr(record), as_ptr(record->pData));

  // Whatever arrives on a connection bound to a session (its signalling
  // connection or one of its media links) shows the device is there, so
  // the silence check starts over whatever the unit is. A bound
  // connection's record carries its entry: no search.
  st_device_buss looked;
  const st_device_buss* bound = &looked;
  if (from_device(record->nEventType)) {
    const auto* entry = static_cast<const conn_entry*>(record->pBinding);
    if (entry != nullptr && !entry->stale.load(std::memory_order_acquire))
      bound = &entry->buss;
    else
      looked = get_device_by_conn(record->pConn);
    if (bound->spDevice) bound->spDevice->UpdateRecvTime();
  }
  const st_device_buss& buss = *bound;
  // The time of the link's last media heartbeat, as this record leaves it.
  boost::posix_time::ptime heartAt = buss.tmUpdate;

  switch (record->nEventType) {
    case vek::net::EVENT_TYPE_ONLINE:
      do_online(record);
      break;
    case vek::net::EVENT_TYPE_OFFLINE:
      do_offline(record);
      break;
    case vek::net::EVENT_TYPE_KIND3:
    case vek::net::EVENT_TYPE_V110:
      break;
    case vek::net::EVENT_TYPE_REGISTER:
      if (do_register(record, sections)) return 0;  // released by CloseConn
      break;
    case vek::net::EVENT_TYPE_HEART:
      if (record->pData != nullptr) {
        // The session the connection is bound to when the heartbeat names
        // it (its receive time is fresh already), else the one it names.
        boost::shared_ptr<CDevice> named;
        CDevice* device = buss.spDevice.get();
        if (device == nullptr || report_section(record, sections, 3) != device->getDeviceID()) {
          named = device_of(record, sections);
          device = named.get();
          if (device != nullptr) device->UpdateRecvTime();
        }
        if (device != nullptr) {
          device->SendHeart(record, sections);
          if (m_reportAllGps || device->IsReportGps()) device->DoGps(record, sections);
        }
      }
      break;
    case vek::net::EVENT_TYPE_ALARM:
    case vek::net::EVENT_TYPE_ALARM_EX:
      if (boost::shared_ptr<CDevice> device = device_of(record, sections)) {
        device->UpdateRecvTime();
        device->DoAlarm(record, sections);
      }
      break;
    case vek::net::EVENT_TYPE_FRAME:
    case vek::net::EVENT_TYPE_FRAME_DB:
    case vek::net::EVENT_TYPE_FRAME_DC:
    case vek::net::EVENT_TYPE_FRAME_WB:
    case vek::net::EVENT_TYPE_FRAME_DH: {
      if (buss.spDevice && buss.pTask != nullptr) {
        buss.spDevice->DoFrame(record, sections, record->nEventType, buss.pTask);
        buss.spDevice->SendHeartM(record->pConn, heartAt, buss.pTask);
      }
      break;
    }
    case vek::net::EVENT_TYPE_FILE_DATA: {
      if (buss.spDevice && buss.pTask != nullptr) {
        buss.spDevice->DoFileDataFrame(record, sections, record->nEventType, buss.pTask);
        buss.spDevice->SendHeartM(record->pConn, heartAt, buss.pTask);
      }
      break;
    }
    case vek::net::EVENT_TYPE_REPLAY_DI:
    case vek::net::EVENT_TYPE_REPLAY_DB:
    case vek::net::EVENT_TYPE_REPLAY_DC:
    case vek::net::EVENT_TYPE_REPLAY_WB: {
      if (buss.spDevice && buss.pTask != nullptr) {
        buss.spDevice->DoReplayFrame(record, sections, record->nEventType, buss.pTask);
        buss.spDevice->SendHeartM(record->pConn, heartAt, buss.pTask);
      }
      break;
    }
    case vek::net::EVENT_TYPE_SEARCH_DATA:
      if (buss.spDevice && buss.pTask != nullptr)
        buss.spDevice->DoSearchFrame(record, sections, record->nEventType, buss.pTask);
      break;
    case vek::net::EVENT_TYPE_UPGRADE_FINISH:
      if (buss.spDevice && buss.pTask != nullptr)
        buss.spDevice->DoUpgradeFinish(record, sections, record->nEventType, buss.pTask);
      break;
    case vek::net::EVENT_TYPE_HEART_REQ:
      if (boost::shared_ptr<CDevice> device = device_of(record, sections)) {
        device->UpdateRecvTime();
        device->send_heart();
      }
      break;
    case vek::net::EVENT_TYPE_MEDIA_HEART: {
      if (buss.spDevice && buss.pTask != nullptr)
        buss.spDevice->SendHeartM(record->pConn, heartAt, buss.pTask);
      update_sendhearttme(record->pConn, heartAt);
      break;
    }
    case vek::net::EVENT_TYPE_MEDIA_REG:
      if (do_link_registration(record, sections, &CDevice::DoMediaReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_SNAP_REG:
      if (do_link_registration(record, sections, &CDevice::DoSnapReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_DOWN_REG:
      if (do_link_registration(record, sections, &CDevice::DoDownReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_AUDIO_REG:
      if (do_link_registration(record, sections, &CDevice::DoAudioReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_SEARCH_REG:
      if (do_link_registration(record, sections, &CDevice::DoSearchReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_REPLAY_REG:
      if (do_link_registration(record, sections, &CDevice::DoReplayReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_UPGRADE_REG:
      if (do_link_registration(record, sections, &CDevice::DoUpgradeReg)) return 0;
      break;
    case vek::net::EVENT_TYPE_ANSWER:
      do_answer(record, sections);
      break;
    case vek::net::EVENT_TYPE_AUDIO_COM:
      if (boost::shared_ptr<CDevice> device = device_of(record, sections))
        device->DoAudioComm(record, sections);
      break;
    case vek::net::EVENT_TYPE_COM_TRAN:
      if (boost::shared_ptr<CDevice> device = device_of(record, sections))
        device->DoComTran(record, sections);
      break;
    case vek::net::EVENT_TYPE_MEDIA_OFFLINE:
      do_media_offline(record);
      break;
    default:
      VEK_LOG(4, "DeviceManager::DoProc() - UNKNOWN event %d, arp: 0x%p", record->nEventType,
              as_ptr(record));
      break;
  }
  VEK_LOG(4, "DeviceManager::DoProc() - end process arp: 0x%p\n", as_ptr(record));
  if (net) net->NetComplete(record);
  return 0;
}

void DeviceManager::refuse_conn(NetManager& net, ARP_tag* record) {
  COMMON::connObj* conn = record->pConn;  // the record goes with the close
  net.CloseConn(record);
  // Closed here, so no close event comes for it: should it be a device's
  // own signalling connection (a device repeating its registration, or
  // registering a link on it), the device goes offline now, and the entry
  // goes now rather than when the liveness thread finds it 30 s later.
  conn_ended(conn, std::string());
}

bool DeviceManager::registered(COMMON::connObj* conn) {
  return conn != nullptr && get_device_by_conn(conn).spDevice != nullptr;
}

void DeviceManager::conn_ended(COMMON::connObj* conn, const std::string& named) {
  // The session the registry bound to the connection, and the one its last
  // registration named: the two differ when the device registered another
  // id, or a link, on it, or an id the dispatcher could not keep whole.
  // Each goes offline only if this is its signalling connection, so a
  // refused or stray connection that named an online id takes nothing
  // offline; and a session goes offline once.
  boost::shared_ptr<CDevice> sessions[2];
  const st_device_buss buss = get_device_by_conn(conn);
  if (buss.spDevice && buss.pTask == nullptr) sessions[0] = buss.spDevice;
  if (!named.empty() || sessions[0] == nullptr) sessions[1] = get_device(named);
  for (const boost::shared_ptr<CDevice>& device : sessions) {
    if (!device || !device->release_online(conn)) continue;
    raise_event(vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"desc\":\"offline\"}",
                                VEK_EVENT_OFFLINE, vek::json::escape(device->getDeviceID()).c_str()),
                VEK_EVENT_OFFLINE);
  }
  // A link that ended serves its task no more, though the task lives on (a
  // live video waits for the device's next link): the session forgets it,
  // so its address can serve another task once it is reused.
  if (buss.spDevice && buss.pTask != nullptr) buss.spDevice->delete_conn_task_map(conn);
  delete_conn_device_map(conn);
}

void DeviceManager::do_online(ARP_tag* record) {
  st_device_buss buss;
  buss.tmUpdate = vek::timing::now();
  build_conn_device_map(record->pConn, buss);
  bind_conn(record->pConn);
  {
    // Looked at once its wait for a registration is over.
    const long long due = (buss.tmUpdate - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                              .total_microseconds() +
                          static_cast<long long>(vek::timing::kUnregisteredCloseMs) * 1000 + 1;
    std::lock_guard<std::mutex> lk(m_dueLock);
    m_dueConns.emplace(due, COMMON::conn_ref(record->pConn));
    m_lastPassUs = std::max(m_lastPassUs, due - static_cast<long long>(vek::timing::kUnregisteredCloseMs) * 1000);
  }
  raise_event(vek::str_format("{\"eventtype\":\"%d\",\"desc\":\"online\"}", VEK_EVENT_CONNECTED),
              VEK_EVENT_CONNECTED);
}

void DeviceManager::do_offline(ARP_tag* record) {
  conn_ended(record->pConn,
             record->pData != nullptr
                 ? std::string(record->pData, static_cast<std::size_t>(record->nDataLen))
                 : std::string());
}

bool DeviceManager::do_register(ARP_tag* record, dev_msg_sections& sections) {
  VEK_LOG(4, "DeviceManager::DoProc() - process event EVENT_TYPE_REGISTER, arp: 0x%p",
          as_ptr(record));
  if (record->pData == nullptr) {
    VEK_LOG(2, "DeviceManager::DoProc() - arp: 0x%p, process reg, error: pData is null ----\n",
            as_ptr(record));
    return false;
  }
  const std::string id = section(record, sections, 3);
  const std::string type = reg_field(record, sections, 26, "", "");
  const std::string nettype = reg_field(record, sections, 32, "0", "0");
  const std::string audiotype = reg_field(record, sections, 34, "0", "0");
  const std::string disktype = reg_field(record, sections, 35, "1", "1");
  const std::string factorytype = reg_field(record, sections, 36, "18", "18");
  const std::string channels = reg_field(record, sections, 43, "1", "");
  const std::string addr = record->pConn != nullptr ? record->pConn->getRemoteAddress() : "";

  // A connection registers once: a second registration on it (another id,
  // or the link it already is) would leave a session behind on it that no
  // close takes offline. Refused like a duplicate, which ends the session
  // it has.
  if (registered(record->pConn)) {
    VEK_LOG(2, "DeviceManager::DoProc() - arp: 0x%p, conn 0x%p registered already, close it ----\n",
            as_ptr(record), as_ptr(record->pConn));
    if (NetManager* net = this->net()) {
      refuse_conn(*net, record);
      return true;
    }
    return false;
  }
  // Check and claim in one step: of two registrations of one id on two loop
  // threads exactly one takes the session online; the other is refused.
  boost::shared_ptr<CDevice> device = get_or_create_device(id);
  if (!device->claim_online(record->pConn)) {
    VEK_LOG(2, "DeviceManager::DoProc() - arp: 0x%p, device %s is existed, close it... ----\n",
            as_ptr(record), id.c_str());
    if (NetManager* net = this->net()) {
      refuse_conn(*net, record);
      return true;
    }
    return false;
  }
  device->DoSignalReg(record, sections);
  device->UpdateRecvTime();
  schedule(device);
  st_device_buss buss;
  buss.spDevice = device;
  buss.tmUpdate = vek::timing::now();
  build_conn_device_map(record->pConn, buss);
  bind_conn(record->pConn);

  using vek::json::escape;
  const std::string text = vek::str_format(
      "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"channels\":\"%s\",\"type\":\"%s\","
      "\"nettype\":\"%s\",\"disktype\":\"%s\",\"factorytype\":\"%s\",\"audiotype\":\"%s\","
      "\"addr\":\"%s\",\"desc\":\"register\"}",
      VEK_EVENT_REGISTER, escape(id).c_str(), escape(channels).c_str(), escape(type).c_str(),
      escape(nettype).c_str(), escape(disktype).c_str(), escape(factorytype).c_str(),
      escape(audiotype).c_str(), escape(addr).c_str());
  VEK_LOG(3, "[devlink]DeviceManger::DoProc() - do signal reg - %s", text.c_str());
  raise_event(text, VEK_EVENT_REGISTER);
  return false;
}

void DeviceManager::do_answer(ARP_tag* record, dev_msg_sections& sections) {
  if (sections.size() < 26) {
    VEK_LOG(2, "[devlink]DeviceManager::DoProc EVENT_TYPE_ANSWER err  - %s",
            record->pData != nullptr ? record->pData : "");
    return;
  }
  boost::shared_ptr<CDevice> device = device_of(record, sections);
  if (!device) return;
  device->UpdateRecvTime();
  // Section 25 names the command answered (read without the unit's closing
  // '#' when it is the last); anything not listed is dropped.
  using answer_handler = void (CDevice::*)(ARP_tag*, dev_msg_sections&);
  static const struct {
    const char* command;
    answer_handler handler;
  } kRoutes[] = {{"C517", &CDevice::DoTranConfig},
                 {"C150", &CDevice::DoCtrlAnswer},
                 {"C723", &CDevice::DoColourGetAnswer},
                 {"C722", &CDevice::DoColourSetAnswer},
                 {"C588", &CDevice::DoDevStatusAnswer}};
  const std::string answered = section(record, sections, 25);
  for (const auto& route : kRoutes) {
    if (answered == route.command) {
      ((*device).*route.handler)(record, sections);
      break;
    }
  }
}

bool DeviceManager::do_link_registration(ARP_tag* record, dev_msg_sections& sections,
                                         link_binder bind) {
  if (record->pData == nullptr) return false;
  boost::shared_ptr<CDevice> device = device_of(record, sections);
  if (!device) return false;
  // Not on a connection that registered already (a signalling connection
  // made a task's link would be closed with the task, its device left
  // online on it): refused before any task takes it.
  st_device_task* task = registered(record->pConn) ? nullptr : ((*device).*bind)(record, sections);
  if (task == nullptr) {
    if (record->pConn == nullptr) return false;
    NetManager* const net = this->net();
    if (net == nullptr) return false;
    refuse_conn(*net, record);
    return true;
  }
  st_device_buss buss;
  buss.spDevice = device;
  buss.pTask = task;
  buss.tmUpdate = vek::timing::now();
  build_conn_device_map(record->pConn, buss);
  // A host closing the task meanwhile removed the connection's entry before
  // it was made: take the entry back, or it outlives the closed connection.
  if (!device->is_bound(record->pConn, task) && get_device_by_conn(record->pConn).pTask == task)
    delete_conn_device_map(record->pConn);
  bind_conn(record->pConn);
  return false;
}

void DeviceManager::do_media_offline(ARP_tag* record) {
  if (record->pData != nullptr) {
    // The dispatcher built the fragment with its texts escaped.
    raise_event(vek::str_format("{\"eventtype\":\"%d\",%s,\"desc\":\"mediaoffline\"}",
                                VEK_EVENT_MEDIA_OFFLINE, record->pData),
                VEK_EVENT_MEDIA_OFFLINE);
  }
  // A link registration on a signalling connection makes its close look
  // like a media link's: the device it belongs to still goes offline.
  conn_ended(record->pConn, std::string());
}

}  // namespace device
}  // namespace vek
