// Direct mode: the library opens a TCP link to a device by address, asks it
// for a live stream on that link and hands the frames straight to the
// host's frame callback. Each stream is a session in the device map under
// "address_channel_streamtype"; every link is an outgoing link of one
// client-mode dispatcher that the registry keeps for all of them.
//
// Threads: the host thread opens and stops streams and reports event 7;
// each link's own thread runs on_arp_proc, the frame callbacks and the
// heartbeats. The link's record handler holds the session weakly, so a
// session that is gone is never called.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "codec/json_text.h"
#include "codec/dev_msg.h"
#include "codec/media_packet.h"
#include "codec/packet_types.h"
#include "codec/str_format.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "net/timing.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

constexpr unsigned kDirectHeartType = vek::media::kTypeLinkControl;
// The media port the stream request names; the device streams on the link.
constexpr int kRequestPort = 6688;

long long now_us() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return (vek::timing::now() - kEpoch).total_microseconds();
}

}  // namespace

struct CDevice::direct_state {
  // Host threads: the dispatcher, the record, the link; read by the link's
  // thread only after init published them (the link starts after).
  boost::shared_ptr<NetManager> net;
  VEK_Device::sdk::st_work_param param{};
  ST_NET_CONFIGEX_tag config{};
  std::atomic<COMMON::connObj*> link{nullptr};  // InitEx's connection: the handle
  std::atomic<COMMON::connObj*> conn{nullptr};  // the session connection, while up
  std::atomic<int> channel{0};
  std::atomic<int> linkState{0};
  std::mutex waitLock;  // connected
  std::condition_variable wake;
  bool connected = false;
  int frames = 0;  // link thread only
  std::atomic<long long> lastHeartUs{0};
};

std::string CDevice::direct_stream_packet(int tran, const std::string& time, int channel,
                                          int streamType, const std::string& address) {
  const std::string body =
      streamType < 2
          ? vek::str_format(",%d,C508,,,%s,,1,%d,%d,0,%s,%d,", tran, time.c_str(), channel,
                            streamType, address.c_str(), kRequestPort)
          : vek::str_format(",%d,C551,,,%s,,1,%d,1,0,%s,%d,", tran, time.c_str(), channel,
                            address.c_str(), kRequestPort);
  return build_packet(body);
}

int CDevice::init(const boost::shared_ptr<NetManager>& net,
                  const VEK_Device::sdk::st_work_param& param) {
  if (!m_direct) m_direct = std::make_shared<direct_state>();
  direct_state& d = *m_direct;
  close_direct_link();  // a reopen after the device dropped the link
  d.net = net;
  d.param = param;
  d.config = ST_NET_CONFIGEX_tag();
  std::memcpy(d.config.szIp, param.szMediaIp, std::min(sizeof d.config.szIp, sizeof param.szMediaIp));
  d.config.szIp[sizeof d.config.szIp - 1] = '\0';
  d.config.nPort = param.nMediaPort;
  boost::weak_ptr<CDevice> weak(shared_from_this());
  NetManager* dispatcher = net.get();  // owns the link, so outlives its records
  d.config.fnProc = [weak, dispatcher](void* record, std::vector<st_dev_msg_str_section>& s) {
    if (boost::shared_ptr<CDevice> self = weak.lock()) return self->on_arp_proc(record, s);
    dispatcher->NetComplete(static_cast<ARP_tag*>(record));
    return 0u;
  };
  {
    std::lock_guard<std::mutex> lk(d.waitLock);
    d.connected = false;
  }
  d.linkState = 0;
  if (!net) return ERR_NOT_FOUND;
  COMMON::connObj* link = nullptr;
  const int result = net->InitEx(&d.config, &link);
  d.link = link;
  return result;
}

int CDevice::uninit() {
  if (!m_direct) return 0;
  direct_state& d = *m_direct;
  std::memset(d.config.szIp, 0, sizeof d.config.szIp);
  d.config.nPort = 0;
  d.config.fnProc = NET_RECORD_PROC();
  // Only this stream's link: the other direct streams keep their frames.
  return d.net ? d.net->UninitEx(d.link.load()) : 0;
}

void CDevice::wait_ret_connect(int ms) {
  if (!m_direct) return;
  direct_state& d = *m_direct;
  std::unique_lock<std::mutex> lk(d.waitLock);
  d.wake.wait_for(lk, std::chrono::milliseconds(ms), [&] { return d.connected; });
}

int CDevice::get_status() const { return m_direct ? m_direct->linkState.load() : 0; }

COMMON::connObj* CDevice::direct_conn() const { return m_direct ? m_direct->link.load() : nullptr; }

unsigned int CDevice::on_arp_proc(void* rec, std::vector<st_dev_msg_str_section>& /*sections*/) {
  ARP_tag* record = static_cast<ARP_tag*>(rec);
  if (record == nullptr || !m_direct) return 0;
  direct_state& d = *m_direct;
  const int kind = record->nEventType;
  if (kind == vek::net::EVENT_TYPE_ONLINE) {
    d.linkState = 1;
    d.conn = record->pConn;
    {
      std::lock_guard<std::mutex> lk(d.waitLock);
      d.connected = true;
    }
    d.wake.notify_all();
  } else if (kind == vek::net::EVENT_TYPE_OFFLINE) {
    if (record->pConn == d.conn.load()) d.linkState = 0;
    d.conn = nullptr;
    std::lock_guard<std::mutex> lk(d.waitLock);
    d.connected = false;
  } else if (kind == vek::net::EVENT_TYPE_FRAME_DB || kind == vek::net::EVENT_TYPE_FRAME_DC ||
             kind == vek::net::EVENT_TYPE_FRAME_WB || kind == vek::net::EVENT_TYPE_FRAME ||
             kind == vek::net::EVENT_TYPE_FRAME_DH) {
    auto* unit = reinterpret_cast<unsigned char*>(record->pData);
    const int len = record->nDataLen;
    const bool dh = kind == vek::net::EVENT_TYPE_FRAME_DH;
    const int head = static_cast<int>(dh ? vek::media::kHeadSize : vek::media::kStampedHeadSize);
    const int code = live_frame_code(kind);
    // A unit shorter than its head carries no frame.
    if (unit != nullptr && len >= head && d.param.fnFrameCB != nullptr) {
      const long long stamp = dh ? 0 : static_cast<long long>(vek::media::get_le64(unit + 8));
      d.param.fnFrameCB(d.link.load(), unit + head, len - head, stamp, code, d.channel,
                        d.param.llUserData);
    }
    UpdateRecvTime();
    DirectSendHeartM();
  }
  if (d.net) d.net->NetComplete(record);
  return 0;
}

int CDevice::DirectOpenStream(const char* address, int channel, int streamType, void*& handle) {
  if (!m_direct) return ERR_NOT_FOUND;
  direct_state& d = *m_direct;
  d.channel = channel;
  setOnline(true);
  UpdateRecvTime();  // the silence check counts from the request
  d.lastHeartUs = now_us();
  const std::string packet = direct_stream_packet(GetTranIndex(), dev_msg_curtime_string(),
                                                  channel, streamType, address);
  COMMON::connObj* link = d.link;
  handle = link;
  if (d.net && !packet.empty()) d.net->SendDataEx(link, packet.data(), static_cast<int>(packet.size()));
  return 0;
}

void CDevice::DirectSendHeartM() {
  direct_state& d = *m_direct;
  if (d.frames++ < vek::timing::kDirectHeartCheckFrames) return;
  d.frames = 0;
  const long long now = now_us();
  if (now - d.lastHeartUs <= vek::timing::kDirectHeartMicros) return;
  unsigned char beat[vek::media::kStampedHeadSize];
  vek::media::write_head(beat, kDirectHeartType, 8);
  vek::media::put_le64(beat + 8, static_cast<std::uint64_t>(get_time_stamp()));
  const int result =
      d.net ? d.net->SendDataEx(d.conn.load(), reinterpret_cast<const char*>(beat), sizeof beat)
            : ERR_NOT_FOUND;
  if (result == 0) VEK_LOG(3, "DirectSendHeartM() - send heartm succ -----------------");
  d.lastHeartUs = now;  // a failed heartbeat counts as sent, too
}

void CDevice::close_direct_link() {
  if (!m_direct) return;
  direct_state& d = *m_direct;
  COMMON::connObj* link = d.link.exchange(nullptr);
  d.conn = nullptr;
  d.linkState = 0;
  if (link == nullptr || !d.net) return;
  d.net->UninitEx(link);
  ARP_tag only;
  only.pConn = link;
  d.net->CloseConn(&only);  // client mode: stops, destroys and removes the link
}

int CDevice::DirectStopStream(void* handle) {
  if (!m_direct) return 0;
  direct_state& d = *m_direct;
  // The link goes even when the device dropped it: its thread would stay.
  if (handle != nullptr && handle == d.link.load()) close_direct_link();
  setOnline(false);
  const std::string text = vek::str_format(
      "{\"ret\":0,\"req_type\":%d,\"deviceid\":\"%s\",\"channel\":%d,\"desc\":\"close direct real "
      "video\"}",
      VEK_EVENT_DIRECT_STREAM_CLOSED,
      vek::json::escape(d.param.szMediaIp, strnlen(d.param.szMediaIp, sizeof d.param.szMediaIp))
          .c_str(),
      d.channel.load());
  if (d.param.fnEventCB != nullptr)
    d.param.fnEventCB(d.param.llUserData, text.c_str(), VEK_EVENT_DIRECT_STREAM_CLOSED);
  return 0;
}

// ---- The registry's side -----------------------------------------------------

boost::shared_ptr<NetManager> DeviceManager::direct_dispatcher() {
  std::lock_guard<std::mutex> lk(m_directLock);
  if (!m_directNet) {
    VEK_Device::sdk::st_work_param record = m_param;
    record.nMediaPort = 0;  // client mode: links only
    m_directNet.reset(new NetManager(record));
  }
  return m_directNet;
}

int DeviceManager::DirectOpenStream(const char* address, int port, int channel, int streamType,
                                    void*& handle) {
  VEK_Device::sdk::st_work_param record = m_param;
  if (address == nullptr || strnlen(address, sizeof record.szMediaIp) >= sizeof record.szMediaIp ||
      port < 1 || port > 65535)
    return ERR_INVALID_PARAM;
  const std::string key = vek::str_format("%s_%d_%d", address, channel, streamType);
  boost::shared_ptr<CDevice> device = get_or_create_device(key);
  if (!device) return ERR_NOT_FOUND;
  // The same stream again while its link is up: the host gets its handle,
  // and the device is not asked for a second stream on the link.
  if (device->is_direct() && device->get_status() == 1 && device->direct_conn() != nullptr) {
    handle = device->direct_conn();
    return 0;
  }
  if (COMMON::connObj* old = device->direct_conn()) delete_buss_device_map(old);
  boost::shared_ptr<NetManager> net = direct_dispatcher();
  std::memset(record.szMediaIp, 0, sizeof record.szMediaIp);
  std::memcpy(record.szMediaIp, address, std::strlen(address));
  record.nMediaPort = port;
  const int result = device->init(net, record);
  if (result == 0) device->wait_ret_connect(vek::timing::direct_connect_wait_ms());
  if (result != 0 || device->get_status() != 1) {
    device->uninit();
    device->close_direct_link();
    delete_device(key);
    return result != 0 ? result : ERR_NO_ANSWER;
  }
  device->DirectOpenStream(address, channel, streamType, handle);
  schedule(device);  // its silence is watched like a device's
  build_buss_device_map(handle, device);
  return 0;
}

int DeviceManager::DirectStopStream(void* handle) {
  boost::shared_ptr<CDevice> device = get_device_by_buss(handle);
  // Another business's handle is left alone.
  if (!device || !device->is_direct()) return 0;
  delete_buss_device_map(handle);  // a second stop finds nothing
  device->uninit();
  device->DirectStopStream(handle);
  // The key names this session unless a reopen replaced it meanwhile.
  if (get_device(device->getDeviceID()) == device) delete_device(device->getDeviceID());
  return 0;
}

}  // namespace device
}  // namespace vek
