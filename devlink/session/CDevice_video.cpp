// Live video and capture: opening and closing streams (C508 / C551), the
// media link registration and its frames, PTZ over the media link, and
// captures (C510) with their pictures on the capture link.

#include "session/CDevice.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "codec/media_packet.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "net/lib_stats.h"
#include "session/session_io.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

using session_io::as_ptr;
using session_io::send_on;
using session_io::text_of;

// Along with kFrameCodeNone, these are the values live_frame_code returns; OnFrameCB receives one
// of them with each delivered frame.
constexpr int kFrameCodeDb = VEK_FRAME_CODE('0', '0', 'd', 'b');
constexpr int kFrameCodeDc = VEK_FRAME_CODE('0', '0', 'd', 'c');
constexpr int kFrameCodeWb = VEK_FRAME_CODE('0', '0', 'w', 'b');
constexpr int kFrameCodeDh = VEK_FRAME_CODE('0', '0', 'd', 'h');
constexpr int kFrameCodeNone = -1;  // kind 7: a frame without a known code

using vek::media::get_le32;
using vek::media::get_le64;
using vek::media::put_le32;
using vek::media::word_packet;

// Kept as a signed int, like the record lengths it is compared with and subtracted from in
// DoFrame, so a negative length tests as too short instead of turning into a huge unsigned number.
constexpr int kMediaHeader = static_cast<int>(vek::media::kHeadSize);
// Frames of kinds 7 and 17 to 19 carry a 64-bit time stamp after it.
constexpr int kStampedHeader = static_cast<int>(vek::media::kStampedHeadSize);

std::string section_text(const ARP_tag* record, const dev_msg_sections& sections,
                         std::size_t index) {
  // A message with too few sections yields an empty text. In DoMediaReg that leaves a gap in the
  // key, such as two underscores in a row, which matches no key made from numbers.
  if (index >= sections.size()) return std::string();
  return dev_msg_Section2String(record->pData, sections, static_cast<int>(index));
}

// A decimal section as an int, clamped; 0 when missing or not a number.
int section_int(const ARP_tag* record, const dev_msg_sections& sections, std::size_t index) {
  if (index >= sections.size()) return 0;
  // The clamp matters where long is wider than int: 3000000000 becomes INT_MAX instead of a
  // wrapped negative number.
  const long v = dev_msg_Section2Int(record->pData, sections, static_cast<int>(index));
  return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, v)));
}

// Channels count from 1 at the host. Any int a device or host gave wraps
// instead of overflowing.
int host_channel(int channel) {
  // The sum is done unsigned because signed overflow is undefined. Channel 0 becomes 1, -1 becomes
  // 0, and INT_MAX becomes INT_MIN.
  return static_cast<int>(static_cast<std::uint32_t>(channel) + 1u);
}

void copy_session_id(st_device_task& t, const char* sessionId) {
  // A null or empty id leaves the task's present id as it is. Otherwise the field is cleared first
  // and at most its size less one is copied, so a longer id is cut and the text stays terminated.
  if (sessionId == nullptr || sessionId[0] == '\0') return;
  std::memset(t.session_id, 0, sizeof t.session_id);
  std::memcpy(t.session_id, sessionId, strnlen(sessionId, sizeof t.session_id - 1));
}

// The capture command's field after the session id: the capture task's
// first business field. No capture operation writes it, so it is whatever
// the zero-filled task holds.
int first_business_field(const st_device_task& t) {
  int v = 0;
  // Copying the bytes reads the start of live as an int whatever the member there is called,
  // without a pointer cast that would break the aliasing rules.
  std::memcpy(&v, &t.live, sizeof v);
  return v;
}

}  // namespace

int live_frame_code(int kind) {
  switch (kind) {
    case vek::net::EVENT_TYPE_FRAME_DB: return kFrameCodeDb;
    case vek::net::EVENT_TYPE_FRAME_DC: return kFrameCodeDc;
    case vek::net::EVENT_TYPE_FRAME_WB: return kFrameCodeWb;
    case vek::net::EVENT_TYPE_FRAME_DH: return kFrameCodeDh;
    // An unlisted kind is not an error: DoFrame still delivers such a frame, with -1 as its code.
    default: return kFrameCodeNone;
  }
}

// ---- Host requests -----------------------------------------------------------

int CDevice::OpenStream(int channel, int streamType, void*& handle) {
  // This key has to equal the text DoMediaReg puts together from the device's registration,
  // otherwise the media link never finds its task. For channel 0 and stream type 1 that is the
  // BUSS_LIVE number followed by _0_1.
  const std::string buss = make_buss_id(BUSS_LIVE, channel, streamType);
  task_ptr task = get_or_create_task_by_buss(buss, [&](st_device_task& t) {
    t.buss_type = BUSS_LIVE;
    t.live.channel = channel;
    t.live.stream_type = streamType;
  });
  DoTask(task.get());
  // The handle is a bare address and owns nothing. CloseStream and PtzCtrlOnStream look it up
  // among the tasks before using what it points to, so it means something only while the task is
  // registered there.
  handle = task.get();
  return 0;
}

int CDevice::OpenStreamCmd(const char* sessionId, int channel, int streamType, void*& handle) {
  const std::string buss = make_buss_id(BUSS_LIVE, channel, streamType);
  VEK_LOG(3, "CDevice::OpenStreamCmd() - enter, task str(business type:chn:stream) %s.",
          buss.c_str());
  {
    // Held over both the task lookup and DoTask, so two open commands on the same device cannot
    // interleave between these steps.
    std::lock_guard<std::mutex> lk(m_cmdLock);
    task_ptr task = get_or_create_task_by_buss(buss, [&](st_device_task& t) {
      copy_session_id(t, sessionId);
      t.buss_type = BUSS_LIVE;
      t.live.channel = channel;
      t.live.stream_type = streamType;
    });
    DoTask(task.get(), buss);
    // The command route gives the caller no handle; the key, passed on to DoTask here, is what
    // names the task.
    handle = nullptr;
  }
  return 0;
}

void CDevice::CloseStream(void* handle) {
  st_device_task copy;
  // Working from a copy means the stop command can be built without holding the task lock or
  // relying on the task staying alive. A null handle, or one copy_task does not accept, ends the
  // call without sending or deleting anything.
  if (handle == nullptr || !copy_task(handle, copy)) return;
  // Only server types 0 and 1 send the device a stop command; for other types the task is just
  // closed and removed.
  if (m_svrType == 0 || m_svrType == 1) SendStopStreamCmd(copy);
  close_and_delete_task_by_buss(static_cast<st_device_task*>(handle),
                                make_buss_id(BUSS_LIVE, copy.live.channel, copy.live.stream_type));
}

int CDevice::PtzCtrlOnStream(void* handle, int command, int speed, int parameter) {
  boost::shared_ptr<COMMON::connObj> conn;
  {
    std::shared_lock<std::shared_mutex> lk(m_taskLock);
    auto it = m_tasks.find(static_cast<const st_device_task*>(handle));
    if (it == m_tasks.end()) return 0;
    conn = it->second->conn.lock();
  }
  if (!conn) return 0;  // the media link has not registered yet, or has gone
  const int action = get_ptz_action(command);
  const std::uint32_t words[3] = {static_cast<std::uint32_t>(action),
                                  static_cast<std::uint32_t>(parameter),
                                  static_cast<std::uint32_t>(speed)};
  const word_packet<3> packet(0x6005, words);
  send_on(conn.get(), packet.data(), packet.size());
  VEK_LOG(3, "[devlink]CDevice::PtzCtrlOnStream() - cmd: %d, speed: %d, param: %d", action, speed,
          parameter);
  return 0;
}

int CDevice::Capture(int channel, void*& handle) {
  task_ptr task = get_or_create_task_by_buss(
      make_buss_id(BUSS_CAPTURE), [](st_device_task& t) { t.buss_type = BUSS_CAPTURE; });
  // The capture key holds no channel, so captures on different channels share one key and the
  // channel is kept on the device object. Both fields are set before DoTask so that values
  // DoSnapReg stores from a later registration are not overwritten here.
  m_captureChannel = channel;
  m_captureValue = 0;
  DoTask(task.get());
  handle = task.get();
  return 0;
}

int CDevice::CaptureCmd(const char* sessionId, int channel, void*& handle) {
  const std::string buss = make_buss_id(BUSS_CAPTURE);
  task_ptr task = get_or_create_task_by_buss(buss, [&](st_device_task& t) {
    copy_session_id(t, sessionId);
    t.buss_type = BUSS_CAPTURE;
  });
  // Set ahead of DoTask for the same reason as in Capture: a registration that follows must have
  // the last word.
  m_captureChannel = channel;
  m_captureValue = 0;
  DoTask(task.get(), buss);
  handle = nullptr;
  return 0;
}

int CDevice::CloseCapture(void* handle) {
  st_device_task copy;
  if (handle == nullptr || !copy_task(handle, copy)) return 0;
  // SendStopSnapCmd has an empty body, so closing a capture comes down to removing its task,
  // whatever the server type.
  if (m_svrType == 0 || m_svrType == 1) SendStopSnapCmd(copy);
  close_and_delete_task_by_buss(static_cast<st_device_task*>(handle), make_buss_id(BUSS_CAPTURE));
  return 0;
}

// ---- Commands to the device ------------------------------------------------

void CDevice::send_signal(const std::string& packet, const char* what) {
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::%s() - %s: command too long, not sent", what, m_deviceId.c_str());
    return;
  }
  send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

// The C508 (main and sub stream) or C551 (other stream types) body that
// opens (1) or closes (0) the task's live video.
std::string CDevice::stream_cmd_body(const st_device_task& task, int open) {
  const std::string sessionId = text_of(task.session_id, sizeof task.session_id);
  const std::string mediaIp = text_of(task.media_ip, sizeof task.media_ip);
  const int index = GetTranIndex();
  const std::string now = dev_msg_curtime_string();
  // C508 carries the stream type in its own field, while C551 has a fixed 1 there, so the real
  // type is not sent. Opening channel 2 with type 1 gives C508 with 1,2,1,0 after the session id;
  // type 3 gives the same four numbers under C551.
  return task.live.stream_type <= 1
             ? vek::str_format(",%d,C508,%s,,%s,%s,%d,%d,%d,0,%s,%d,", index, m_deviceId.c_str(),
                               now.c_str(), sessionId.c_str(), open, task.live.channel,
                               task.live.stream_type, mediaIp.c_str(), task.media_port)
             : vek::str_format(",%d,C551,%s,,%s,%s,%d,%d,1,0,%s,%d,", index, m_deviceId.c_str(),
                               now.c_str(), sessionId.c_str(), open, task.live.channel,
                               mediaIp.c_str(), task.media_port);
}

void CDevice::SendOpenStreamCmd(const st_device_task& task) {
  const std::string packet = build_packet(stream_cmd_body(task, 1));
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::SendOpenStreamCmd() - %s: command too long, not sent", m_deviceId.c_str());
    return;
  }
  const boost::shared_ptr<COMMON::connObj> conn = signal_conn();
  const int result = conn ? send_on(conn.get(), packet.data(), static_cast<int>(packet.size())) : ERR_NOT_FOUND;
  VEK_LOG(3, "CDevice::SendOpenStreamCmd() - hSession: 0x%p, ret: 0x%x. cmd len: %d, cmd str: %s",
          as_ptr(conn.get()), static_cast<unsigned>(result), static_cast<int>(packet.size()),
          packet.c_str());
}

void CDevice::SendStopStreamCmd(const st_device_task& task) {
  // Apart from the flag 0, the index and the time, the body is built from the same task fields as
  // the open command, so the device sees the same session id, channel and media address.
  send_signal(build_packet(stream_cmd_body(task, 0)), "SendStopStreamCmd");
}

void CDevice::SendOpenSnapCmd(const st_device_task& task) {
  const std::string sessionId = text_of(task.session_id, sizeof task.session_id);
  const std::string mediaIp = text_of(task.media_ip, sizeof task.media_ip);
  const int index = GetTranIndex();
  // The time string is a temporary, but it lives until the whole statement ends, so its c_str()
  // stays valid during the formatting.
  const std::string body = vek::str_format(
      ",%d,C510,%s,,%s,%s,%d,%s,%d,", index, m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), sessionId.c_str(), first_business_field(task),
      mediaIp.c_str(), task.media_port);
  send_signal(build_packet(body), "SendOpenSnapCmd");
}

void CDevice::SendStopSnapCmd(const st_device_task& /*task*/) {
  // A capture ends on its own; the device is told nothing.
}

// ---- Media links -------------------------------------------------------------

CDevice::task_ptr CDevice::bind_link(const std::string& buss, COMMON::connObj* conn) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  auto b = m_bussTasks.find(buss);
  if (b == m_bussTasks.end()) return nullptr;
  auto owner = m_tasks.find(b->second);
  if (owner == m_tasks.end()) return nullptr;
  owner->second->conn = COMMON::conn_ref(conn);
  // The latest registration of a connection address is the one that holds.
  m_connTasks[conn] = link_entry{owner->second.get(), COMMON::conn_ref(conn)};
  return owner->second;
}

CDevice::task_ptr CDevice::bound_task(COMMON::connObj* conn, const st_device_task* task,
                                      int* channel) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  if (task == nullptr || linked_task_locked(conn) != task) return nullptr;
  auto owner = m_tasks.find(task);
  if (owner == m_tasks.end()) return nullptr;
  if (channel != nullptr) *channel = owner->second->live.channel;
  return owner->second;
}

bool CDevice::is_bound(COMMON::connObj* conn, const st_device_task* task) {
  // The answer holds only for the moment of the call, as the lock is released on return; code that
  // goes on to use the task needs the pointer from bound_task.
  return bound_task(conn, task, nullptr) != nullptr;
}

st_device_task* CDevice::DoMediaReg(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return nullptr;
  // Section 29 (the session id given to the device) is not matched: a
  // media link is found by channel and stream type, as texts.
  const std::string buss =
      vek::str_format("%d_%s_%s", static_cast<int>(BUSS_LIVE),
                      section_text(record, sections, 31).c_str(),
                      section_text(record, sections, 32).c_str());
  VEK_LOG(3, "CDevice::DoMediaReg() - devid:%s, bussid(BussType_chn_streamtype): %s",
          m_deviceId.c_str(), buss.c_str());
  // Binding comes before the answer, so frames the device sends once it is answered already find
  // their task. In the reverse order the first ones could be dropped as unbound.
  task_ptr task = bind_link(buss, record->pConn);
  if (!task) return nullptr;
  const std::uint32_t words[2] = {1, 1};
  const word_packet<2> answer(0x6000, words);
  send_on(record->pConn, answer.data(), answer.size());
  return task.get();
}

void CDevice::DoFrame(ARP_tag* record, dev_msg_sections& /*sections*/, int kind,
                      st_device_task* task) {
  if (record == nullptr || record->pData == nullptr) return;
  std::int32_t frames = 0;
  std::int32_t bytes = 0;
  {
    // Counting happens before the binding and length checks, so the totals include dropped frames,
    // and the bytes include headers. Both values are copied out under the lock so the log line
    // shows a matching pair.
    std::lock_guard<std::mutex> lk(m_frameLock);
    // Both counters wrap around like the 32-bit values they are.
    m_frameCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_frameCount) + 1u);
    m_frameBytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_frameBytes) +
                                             static_cast<std::uint32_t>(record->nDataLen));
    frames = m_frameCount;
    bytes = m_frameBytes;
  }
  if (frames % 100 == 0)
    VEK_LOG(3, "vek::device::CDevice::DoFrame  recv frames %d   bytes %d   this 0x%p  ---", frames,
            bytes, as_ptr(this));

  // Held across the callback: the host may close the stream meanwhile, from
  // another thread or from inside the callback.
  int channel = 0;
  const task_ptr keep = bound_task(record->pConn, task, &channel);
  if (!keep) {
    vek::stats::add(vek::stats::kFramesDropped);
    return;
  }
  auto* frame = reinterpret_cast<unsigned char*>(record->pData);
  const int len = record->nDataLen;
  control* host = control::GetInstance();
  if (kind == vek::net::EVENT_TYPE_FRAME_DH) {
    // A record of exactly the header size passes and is delivered with a length of 0.
    if (len < kMediaHeader) {
      vek::stats::add(vek::stats::kFramesDropped);
      return;
    }
    // Offset 12 is the second 32-bit word of the payload after the 8-byte header. A value of 4
    // there is changed to 3 in the record's own buffer, so the host sees 3. The length test makes
    // sure all four bytes exist; a shorter frame is delivered unchanged.
    if (len >= kMediaHeader + 8 && get_le32(frame + 12) == 4) put_le32(frame + 12, 3);
    host->OnFrameCB(keep.get(), frame + kMediaHeader, len - kMediaHeader, 0, kFrameCodeDh,
                    host_channel(channel), 0);
    // On the record's connection, which still exists in the dispatcher's
    // eyes unless the host closed the stream in the callback.
    const unsigned char ack[kMediaHeader] = {0x40, 0x40, 0x02, 0x60, 0, 0, 0, 0};
    // Sent only after the callback has returned, so a slow host delays the acknowledgement. Only
    // this frame kind is acknowledged here.
    send_on(record->pConn, reinterpret_cast<const char*>(ack), sizeof ack);
    return;
  }
  const int code = live_frame_code(kind);
  // Shorter than its time stamp: nothing to deliver.
  if (len < kStampedHeader) {
    vek::stats::add(vek::stats::kFramesDropped);
    return;
  }
  // The stamp is read from offset 8 and the payload starts after it: a 1016-byte record gives the
  // host 1000 bytes.
  host->OnFrameCB(keep.get(), frame + kStampedHeader, len - kStampedHeader,
                  static_cast<long long>(get_le64(frame + 8)),
                  code, host_channel(channel), 0);
}

int CDevice::get_ptz_action(int command) {
  // Commands 1 and 2 swap places with 3 and 4, 9 and 10 become 13 and 14, and 11 to 14 become 9 to
  // 12. The other listed commands keep their number.
  static const struct {
    int command;
    int action;
  } kActions[] = {{1, 3},   {2, 4},   {3, 1},   {4, 2},   {5, 5},   {6, 6},   {7, 7},   {8, 8},
                  {9, 13},  {10, 14}, {11, 9},  {12, 10}, {13, 11}, {14, 12}, {15, 15}, {16, 16},
                  {17, 17}, {18, 18}, {19, 19}, {22, 22}, {23, 23}, {24, 24}};
  for (const auto& a : kActions)
    if (a.command == command) return a.action;
  // Commands outside the table, 20 and 21 among them, give 99, which PtzCtrlOnStream sends like
  // any other action.
  return 99;
}

// ---- Capture link (its data packets: CDevice_download.cpp) -----------------

st_device_task* CDevice::DoSnapReg(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return nullptr;
  // These three are stored before the task is looked up, so they change even when no capture is
  // open and the call returns null. A missing section is stored as 0.
  m_captureChannel = section_int(record, sections, 30);
  m_captureValue = section_int(record, sections, 31);
  m_captureExtra = section_int(record, sections, 32);
  // The key has no channel, so the link binds to the device's capture task whatever channel
  // section 30 reported. As with media links, binding precedes the answer.
  task_ptr task = bind_link(make_buss_id(BUSS_CAPTURE), record->pConn);
  if (!task) return nullptr;
  const std::uint32_t words[2] = {1, 0};
  const word_packet<2> answer(0x6005, words);
  send_on(record->pConn, answer.data(), answer.size());
  return task.get();
}

}  // namespace device
}  // namespace vek
