// Two-way talk: starting and stopping talk (C550), the audio link
// registration with its two answers, the host's audio to the device (one
// packet per call, or from the session's audio queue), and the device's
// talk signal (event 45). The device's audio comes back on the audio link
// as media frames, which the live-video frame path delivers.

#include "session/CDevice.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "api/json_text.h"
#include "codec/media_packet.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/NetManager.h"
#include "session/report_text.h"
#include "session/session_io.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

using session_io::send_on;
using session_io::text_of;

constexpr unsigned kTypeAudio = 0x6411;        // host audio on the audio link
constexpr unsigned kTypeAnswerFirst = 0x6005;  // audio link answers, in this order
constexpr unsigned kTypeAnswerSecond = 0x6401;
// A V105 carries what DoAudioReg reads up to section 37.
constexpr std::size_t kAudioRegSections = 38;
constexpr std::size_t kSectionFlag = 25;
constexpr std::size_t kSectionLinkCommand = 30;
constexpr std::size_t kSectionLinkChannel = 37;

const std::string kTalkBuss = make_buss_id(BUSS_TALK);

// The talk's session id may fill all 64 bytes of the field.
void copy_talk_session_id(st_device_task& t, const char* sessionId) {
  if (sessionId == nullptr || sessionId[0] == '\0') return;
  std::memset(t.session_id, 0, sizeof t.session_id);
  std::memcpy(t.session_id, sessionId, strnlen(sessionId, sizeof t.session_id));
}

// A whole decimal integer: an optional sign, then digits only, within int.
bool whole_int(std::string_view text, int& out) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  const long long limit = negative ? 2147483648LL : 2147483647LL;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > limit) return false;
  }
  out = static_cast<int>(negative ? -v : v);
  return true;
}

}  // namespace

// ---- Host requests -----------------------------------------------------------

int CDevice::TalkStart(int /*channel*/, void*& handle) {
  task_ptr task = get_or_create_task_by_buss(kTalkBuss,
                                             [](st_device_task& t) { t.buss_type = BUSS_TALK; });
  DoTask(task.get());
  handle = task.get();
  return 0;
}

int CDevice::TalkStartCmd(const char* sessionId, int /*channel*/, void*& handle) {
  task_ptr task = get_or_create_task_by_buss(kTalkBuss, [&](st_device_task& t) {
    copy_talk_session_id(t, sessionId);
    t.buss_type = BUSS_TALK;
  });
  DoTask(task.get(), kTalkBuss);
  handle = nullptr;
  return 0;
}

boost::shared_ptr<COMMON::connObj> CDevice::audio_link(const void* handle) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  auto it = m_tasks.find(static_cast<const st_device_task*>(handle));
  return it != m_tasks.end() ? it->second->conn.lock() : nullptr;
}

int CDevice::send_audio(COMMON::connObj* conn, const unsigned char* data, int len) {
  // The whole packet is built for its payload: the head says exactly what follows.
  const std::string packet = vek::media::stamped_packet(
      kTypeAudio, static_cast<std::uint64_t>(get_time_stamp()), data, static_cast<std::size_t>(len));
  return send_on(conn, packet.data(), static_cast<int>(packet.size()));
}

int CDevice::TalkSend(void* handle, int /*a*/, const unsigned char* data, int len) {
  if (len < 0 || len > kTalkPayload) {
    VEK_LOG(2, "CDevice::TalkSend() - %s: %d audio bytes do not fit a packet (at most %d), not sent",
            m_deviceId.c_str(), len, kTalkPayload);
    return ERR_INVALID_PARAM;
  }
  if (data == nullptr && len > 0) {
    VEK_LOG(2, "CDevice::TalkSend() - %s: no audio bytes given for %d, not sent", m_deviceId.c_str(), len);
    return ERR_INVALID_PARAM;
  }
  const boost::shared_ptr<COMMON::connObj> conn = audio_link(handle);
  if (!conn) return 0;  // not a live task, or its link has not registered yet (or has gone)
  send_audio(conn.get(), data, len);
  return 0;
}

int CDevice::TalkStop(void* handle) {
  st_device_task copy;
  if (handle != nullptr && copy_task(handle, copy) && copy.buss_type == BUSS_TALK) {
    if (m_svrType == 0 || m_svrType == 1) SendStopTalkCmd(copy);
    close_and_delete_task_by_buss(static_cast<st_device_task*>(handle), kTalkBuss);
  }
  std::list<FRAME_AUDIO_S> dropped;
  {
    std::unique_lock<std::shared_mutex> lk(m_audioLock);
    dropped.swap(m_audioFrames);
  }
  return 0;
}

// ---- The audio queue -----------------------------------------------------------

void CDevice::PushAudioFrame(int /*a*/, const unsigned char* data, int len) {
  if (static_cast<unsigned>(len) > static_cast<unsigned>(FRAME_AUDIO_S::kMaxBytes) ||
      (data == nullptr && len > 0)) {
    VEK_LOG(3, "vek::device::CDevice::PushAudioFrame len err - %d   %s", len, m_deviceId.c_str());
    return;
  }
  FRAME_AUDIO_S frame;
  frame.len = len;
  frame.data.reset(new unsigned char[len > 0 ? len : 1]);
  if (len > 0) std::memcpy(frame.data.get(), data, static_cast<std::size_t>(len));
  std::list<FRAME_AUDIO_S> dropped;  // freed after the lock
  std::unique_lock<std::shared_mutex> lk(m_audioLock);
  if (m_audioFrames.size() >= kAudioQueueMax) {
    auto keepFrom = m_audioFrames.begin();
    std::advance(keepFrom, m_audioFrames.size() - kAudioQueueKeep);
    dropped.splice(dropped.end(), m_audioFrames, m_audioFrames.begin(), keepFrom);
  }
  m_audioFrames.push_back(std::move(frame));
}

int CDevice::PopAudioFrame(int& /*a*/, unsigned char* out, int& len) {
  FRAME_AUDIO_S frame;
  {
    std::unique_lock<std::shared_mutex> lk(m_audioLock);
    if (m_audioFrames.empty()) return ERR_NEED_MORE;
    frame = std::move(m_audioFrames.front());
    m_audioFrames.pop_front();
  }
  if (out != nullptr && frame.len > 0)
    std::memcpy(out, frame.data.get(), static_cast<std::size_t>(frame.len));
  len = frame.len;
  return 0;
}

int CDevice::TalkSendT(void* handle, int a) {
  const boost::shared_ptr<COMMON::connObj> conn = audio_link(handle);
  if (!conn) return 0;
  unsigned char frame[FRAME_AUDIO_S::kMaxBytes];
  int len = 0;
  const int result = PopAudioFrame(a, frame, len);
  if (result != 0) return result;
  if (len > kTalkPayload) {
    VEK_LOG(2, "CDevice::TalkSendT() - %s: a queued frame of %d bytes does not fit a packet (at most %d), dropped",
            m_deviceId.c_str(), len, kTalkPayload);
    return ERR_INVALID_PARAM;
  }
  send_audio(conn.get(), frame, len);
  return 0;
}

std::size_t CDevice::audio_queue_size() {
  std::unique_lock<std::shared_mutex> lk(m_audioLock);
  return m_audioFrames.size();
}

// ---- Commands to the device ------------------------------------------------

std::string CDevice::talk_cmd_body(const st_device_task& task, int open) {
  const std::string sessionId = text_of(task.session_id, sizeof task.session_id);
  const std::string mediaIp = text_of(task.media_ip, sizeof task.media_ip);
  const int index = GetTranIndex();
  return vek::str_format(",%d,C550,%s,,%s,%s,%d,,1,0,%s,%d,", index, m_deviceId.c_str(),
                         dev_msg_curtime_string().c_str(), sessionId.c_str(), open,
                         mediaIp.c_str(), task.media_port);
}

void CDevice::SendOpenTalkCmd(const st_device_task& task) {
  send_signal(build_packet(talk_cmd_body(task, 1)), "SendOpenTalkCmd");
}

void CDevice::SendStopTalkCmd(const st_device_task& task) {
  send_signal(build_packet(talk_cmd_body(task, 0)), "SendStopTalkCmd");
}

// ---- The audio link and the talk signal ------------------------------------

st_device_task* CDevice::DoAudioReg(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr || sections.size() < kAudioRegSections)
    return nullptr;
  const char* data = record->pData;
  // A device answering C550 says so in section 30; otherwise the link is
  // the audio of a live-video channel, opened with stream type 2.
  const std::string_view command = report::section(data, sections, kSectionLinkCommand);
  const std::string buss =
      command == "C550"
          ? kTalkBuss
          : vek::str_format("%d_%s_2", static_cast<int>(BUSS_LIVE),
                            std::string(report::section(data, sections, kSectionLinkChannel)).c_str());
  task_ptr task = bind_link(buss, record->pConn);
  if (!task) return nullptr;
  const vek::media::word_packet<2> first(kTypeAnswerFirst, {1, 0});  // the 64-bit value 1
  // 0x60000001, then the 16-bit values 1 and 0.
  const vek::media::word_packet<2> second(kTypeAnswerSecond, {0x60000001u, 1});
  send_on(record->pConn, first.data(), first.size());
  send_on(record->pConn, second.data(), second.size());
  return task.get();
}

void CDevice::DoAudioComm(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr || sections.empty()) return;
  const char* data = record->pData;
  auto at = [&](std::size_t index) { return report::section(data, sections, index); };
  int flag = 0;
  if (!whole_int(at(kSectionFlag), flag)) flag = 0;  // empty, or not a number
  // The command text ("V130") begins with no number, so this is channel 1
  // for every ordinary message.
  const int channel =
      static_cast<int>(static_cast<unsigned>(report::read_int(at(2))) + 1u);
  const std::string text = vek::str_format(
      "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"time\":\"%s\",\"audio_flag\":%d,"
      "\"channel\":%d, %s}",
      VEK_EVENT_TALK_SIGNAL, vek::json::escape(m_deviceId).c_str(), report::escape(at(5)).c_str(),
      flag, channel, get_gps_str(record, sections).c_str());
  control::GetInstance()->OnEventCB(m_userData, text.c_str(), VEK_EVENT_TALK_SIGNAL);
  if (flag == 1) return;

  const std::string body = vek::str_format(",%d,C100,%s,,%s,%s,%s,0,2", GetTranIndex(),
                                           m_deviceId.c_str(), dev_msg_curtime_string().c_str(),
                                           std::string(at(2)).c_str(), std::string(at(5)).c_str());
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::DoAudioComm() - %s: reply too long, not sent", m_deviceId.c_str());
    return;
  }
  send_on(record->pConn, packet.data(), static_cast<int>(packet.size()));
  VEK_LOG(3, "[devlink] CDevice::DoAudioComm() - response device %s to stop talk.",
          m_deviceId.c_str());
}

}  // namespace device
}  // namespace vek
