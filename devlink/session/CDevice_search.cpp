// Record search and replay: the search (C701) and replay (C703) commands,
// their link registrations (V108, V104), search results (0x6101) handed to
// the host as "flst" / "lste" texts, and replay packets (0x6701 to 0x6705)
// as frames.

#include "session/CDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "api/json_text.h"
#include "codec/media_packet.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "registry/DeviceManager.h"
#include "session/session_io.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

using session_io::as_ptr;
using session_io::send_on;
using session_io::text_of;
using session_io::close_conn;

// These tags go to OnFrameCB as the frame code: flst carries one found record, lste the end of a
// search, and the four after them the replay packet kinds chosen in DoReplayFrame.
constexpr int kFrameCodeFlst = VEK_FRAME_CODE('f', 'l', 's', 't');
constexpr int kFrameCodeLste = VEK_FRAME_CODE('l', 's', 't', 'e');
constexpr int kFrameCodeDi = VEK_FRAME_CODE('0', '0', 'd', 'i');
constexpr int kFrameCodeDb = VEK_FRAME_CODE('0', '0', 'd', 'b');
constexpr int kFrameCodeDc = VEK_FRAME_CODE('0', '0', 'd', 'c');
constexpr int kFrameCodeWb = VEK_FRAME_CODE('0', '0', 'w', 'b');

// Both numbers go into the JSON text as quoted decimal strings, not as the frame code: 31 with a
// record, 37 with the end mark.
constexpr int kEventSearchResult = 31;
constexpr int kEventSearchEnd = 37;

// Search result packet (0x6101), offsets from the packet's start.
constexpr int kResultYear = 8;  // with the month, a 16-bit 0 marks the end
constexpr int kResultMonth = 9;
constexpr int kResultDay = 10;
constexpr int kResultHour = 11;
constexpr int kResultMinute = 12;
constexpr int kResultSecond = 13;
constexpr int kResultRecordType = 14;
// The fields at 16, 20 and 272 are read as 32-bit little-endian words; those from 8 to 14 are
// single bytes.
constexpr int kResultTimeLen = 16;
constexpr int kResultFileSize = 20;
constexpr int kResultName = 24;
// The name fills the gap up to the channel word: 24 + 248 = 272. Changing one of these three
// offsets means changing the others.
constexpr std::size_t kResultNameSize = 248;
constexpr int kResultChannel = 272;
// The channel word ends here, 272 + 4 = 276. DoSearchFrame compares the packet length with this
// once, and that one check covers all its reads.
constexpr int kResultSize = 276;

// Replay packets: the description's word that is rewritten, and the frame
// layout (time stamp, channel, data).
constexpr int kMediaHead = static_cast<int>(vek::media::kHeadSize);
// Counted from the packet's start like the other offsets, although the host receives the
// description without its head.
constexpr int kDescriptionWord = 64;
// The stamp is 64 bits wide (8 to 15) and the channel 32 bits (16 to 19), so the data begins at
// 20.
constexpr int kReplayStamp = 8;
constexpr int kReplayChannel = 16;
constexpr int kReplayData = 20;

// Host limits of the task's text fields.
constexpr std::size_t kTimeChars = 23;
constexpr std::size_t kFileNameChars = 127;
constexpr std::size_t kSessionIdChars = 63;

using vek::media::get_le16;
using vek::media::get_le32;
using vek::media::get_le64;
using vek::media::put_le32;
using vek::media::word_packet;

// A host text into a fixed field: at most `chars` characters, the rest of
// the field zero (a null text is empty).
template <std::size_t N>
void copy_text(char (&field)[N], const char* text, std::size_t chars) {
  static_assert(N > 0, "a field");
  // The copy below brings no terminator of its own. The zeros written here end the text and also
  // wipe what a longer earlier text left behind. With N = 24 and chars = 23, at most 23 characters
  // are copied and the last byte stays 0.
  std::memset(field, 0, N);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, std::min(chars, N - 1)));
}

std::string section_text(const ARP_tag* record, const dev_msg_sections& sections,
                         std::size_t index) {
  // A message with too few sections reads as an empty text, which DoReplayReg then treats as a
  // missing session id.
  if (index >= sections.size()) return std::string();
  return dev_msg_Section2String(record->pData, sections, static_cast<int>(index));
}

// The JSON format prints these words with %d, which takes an int. The bits are kept, so 0xffffffff
// prints as -1.
int as_int(std::uint32_t v) { return static_cast<int>(v); }

// Channels count from 1 at the host; a device's word wraps instead of
// overflowing.
int host_channel(std::uint32_t channel) { return static_cast<int>(channel + 1u); }

// Sent multiplied by 1000, wrapping like the 32-bit field it fills.
int times_1000(int v) { return static_cast<int>(static_cast<std::uint32_t>(v) * 1000u); }

}  // namespace

// ---- Host requests -----------------------------------------------------------

CDevice::task_ptr CDevice::start_search(const char* sessionId, int fileType, const char* beginTime,
                                        const char* endTime, int channel) {
  // The id is built from the business alone, so a device has one search task and a second query
  // addresses the same one.
  task_ptr task = get_or_create_task_by_buss(make_buss_id(BUSS_SEARCH), [&](st_device_task& t) {
    // A null or empty id leaves the task's session_id as it is; Query takes this path, QueryCmd
    // normally does not.
    if (sessionId != nullptr && sessionId[0] != '\0')
      copy_text(t.session_id, sessionId, kSessionIdChars);
    t.buss_type = BUSS_SEARCH;
    t.search.file_type = fileType;
    t.search.channel = channel;
    copy_text(t.search.begin_time, beginTime, kTimeChars);
    copy_text(t.search.end_time, endTime, kTimeChars);
  });
  // Reset before the callers run DoTask, so the results of the new search are counted from 0.
  m_searchCount = 0;
  // The first two characters of the begin time are packed low byte first: "20" becomes 0x3032. The
  // loop stops at a terminator, so a one-character text is not read past its end, and a null text
  // gives 0. get_year_prefix unpacks the value with the same shifts.
  std::uint32_t prefix = 0;
  for (int i = 0; i < 2 && beginTime != nullptr && beginTime[i] != '\0'; ++i)
    prefix |= static_cast<std::uint32_t>(static_cast<unsigned char>(beginTime[i])) << (8 * i);
  m_yearPrefix = prefix;
  return task;
}

int CDevice::Query(int fileType, const char* beginTime, const char* endTime, int channel,
                   void*& handle) {
  task_ptr task = start_search(nullptr, fileType, beginTime, endTime, channel);
  DoTask(task.get());
  // The handle is the task's bare address and holds no reference. CloseQuery therefore looks it up
  // through copy_task before it uses anything behind it.
  handle = task.get();
  return 0;
}

int CDevice::QueryCmd(const char* sessionId, int fileType, const char* beginTime,
                      const char* endTime, int channel, void*& handle) {
  task_ptr task = start_search(sessionId, fileType, beginTime, endTime, channel);
  DoTask(task.get(), make_buss_id(BUSS_SEARCH));
  // The command form gives the host no handle; the session id stored in the task is what
  // identifies the search.
  handle = nullptr;
  return 0;
}

int CDevice::CloseQuery(void* handle) {
  // Works on a copy, so the fields can be read here without holding the task lock. An unknown or
  // null handle ends in 0 as well, which makes a repeated close harmless to the caller.
  st_device_task copy;
  // Only a search: another business's handle passed here stays open.
  if (handle == nullptr || !copy_task(handle, copy) || copy.buss_type != BUSS_SEARCH) return 0;
  if (m_svrType < 2) SendStopQueryCmd(copy);
  close_and_delete_task_by_buss(static_cast<st_device_task*>(handle), make_buss_id(BUSS_SEARCH));
  m_searchCount = 0;
  return 0;
}

int CDevice::ReplayGetAdd() {
  // Increment and read happen under one lock, so two replays started at once get different
  // numbers.
  std::lock_guard<std::mutex> lk(m_replayLock);
  // Goes through unsigned because signed overflow is undefined: after 2147483647 the number
  // continues at -2147483648.
  m_replayCounter = static_cast<int>(static_cast<unsigned>(m_replayCounter) + 1u);
  return m_replayCounter;
}

CDevice::task_ptr CDevice::start_replay(const char* sessionId, int channel, const char* fileName,
                                        int param1, int param2, int param3, std::string& buss) {
  // The number is part of the task id, so the same file can be replayed several times at once,
  // each replay with its own task. This differs from the search, where the id is shared.
  const int number = ReplayGetAdd();
  // The name as the task keeps it, so ReplayStop rebuilds the same id.
  char name[sizeof(st_task_replay::file_name)];
  copy_text(name, fileName, kFileNameChars);
  buss = make_buss_id_replay(BUSS_REPLAY, name, number);
  return get_or_create_task_by_buss(buss, [&](st_device_task& t) {
    if (sessionId != nullptr && sessionId[0] != '\0')
      copy_text(t.session_id, sessionId, kSessionIdChars);
    t.buss_type = BUSS_REPLAY;
    t.replay.channel = channel;
    // Copies the whole array including its zero fill, so the field is terminated and equals the
    // name the id was built from.
    std::memcpy(t.replay.file_name, name, sizeof name);
    t.replay.param1 = param1;
    t.replay.param2 = param2;
    t.replay.param3 = param3;
    // Kept because ReplayStop needs the number as well as the name to rebuild the id.
    t.replay.replay_index = number;
  });
}

int CDevice::ReplayStart(int channel, const char* fileName, int param1, int param2, int param3,
                         void*& handle) {
  std::string buss;
  task_ptr task = start_replay(nullptr, channel, fileName, param1, param2, param3, buss);
  DoTask(task.get());
  handle = task.get();
  return 0;
}

int CDevice::ReplayStartCmd(const char* sessionId, int channel, const char* fileName, int param1,
                            int param2, int param3, void*& handle) {
  std::string buss;
  task_ptr task = start_replay(sessionId, channel, fileName, param1, param2, param3, buss);
  // The id goes along to DoTask here, as in QueryCmd; the form that returns a handle passes the
  // task alone.
  DoTask(task.get(), buss);
  handle = nullptr;
  return 0;
}

int CDevice::ReplayStop(void* handle) {
  st_device_task copy;
  // The business check keeps a search or download handle from being closed here with a replay id
  // built from fields that do not belong to it.
  if (handle == nullptr || !copy_task(handle, copy) || copy.buss_type != BUSS_REPLAY) return 0;
  if (m_svrType < 2) SendStopReplayCmd(copy);
  close_and_delete_task_by_buss(
      static_cast<st_device_task*>(handle),
      make_buss_id_replay(BUSS_REPLAY,
                          text_of(copy.replay.file_name, sizeof copy.replay.file_name).c_str(),
                          copy.replay.replay_index));
  return 0;
}

std::string CDevice::get_year_prefix() const {
  // Read once, so both characters come from the same search even if a new one starts meanwhile.
  const std::uint32_t prefix = m_yearPrefix;
  std::string out;
  // A zero byte ends the text: 0x3032 gives "20", 0x32 gives "2", and 0 gives an empty string.
  for (int i = 0; i < 2 && ((prefix >> (8 * i)) & 0xff) != 0; ++i)
    out += static_cast<char>((prefix >> (8 * i)) & 0xff);
  return out;
}

// ---- Commands to the device ------------------------------------------------

void CDevice::SendOpenQueryCmd(const st_device_task& task) {
  const int fileType = task.search.file_type == 7 ? 3 : task.search.file_type;
  const std::string body = vek::str_format(
      ",%d,C701,%s,,%s,%s,%s,%s,%d,%d,%s,%d,", GetTranIndex(), m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), text_of(task.session_id, sizeof task.session_id).c_str(),
      text_of(task.search.begin_time, sizeof task.search.begin_time).c_str(),
      text_of(task.search.end_time, sizeof task.search.end_time).c_str(), fileType,
      task.search.channel, text_of(task.media_ip, sizeof task.media_ip).c_str(), task.media_port);
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::SendOpenQueryCmd() - %s: command too long, not sent", m_deviceId.c_str());
    return;
  }
  const boost::shared_ptr<COMMON::connObj> conn = signal_conn();
  const int result = conn ? send_on(conn.get(), packet.data(), static_cast<int>(packet.size())) : ERR_NOT_FOUND;
  VEK_LOG(3, "CDevice::SendOpenQueryCmd() - hSession: 0x%p, ret: 0x%x. cmd len: %d, cmd str: %s",
          as_ptr(conn.get()), static_cast<unsigned>(result), static_cast<int>(packet.size()),
          packet.c_str());
}

void CDevice::SendOpenReplayCmd(const st_device_task& task) {
  const std::string body = vek::str_format(
      ",%d,C703,%s,,%s,%s,%s,%d,%d,%d,%d,%s,%d", GetTranIndex(), m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), text_of(task.session_id, sizeof task.session_id).c_str(),
      text_of(task.replay.file_name, sizeof task.replay.file_name).c_str(), task.replay.channel,
      times_1000(task.replay.param2), times_1000(task.replay.param3), task.replay.param1,
      text_of(task.media_ip, sizeof task.media_ip).c_str(), task.media_port);
  const std::string packet = build_packet(body);
  if (packet.empty()) {
    VEK_LOG(2, "CDevice::SendOpenReplayCmd() - %s: command too long, not sent", m_deviceId.c_str());
    return;
  }
  send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

// Nothing is sent for a stop; CloseQuery ends the search by closing and deleting its task.
void CDevice::SendStopQueryCmd(const st_device_task& /*task*/) {}

// Likewise empty: ReplayStop ends the replay through its task.
void CDevice::SendStopReplayCmd(const st_device_task& /*task*/) {}

// ---- Link registrations ------------------------------------------------------

CDevice::task_ptr CDevice::bind_record_link(const task_ptr& task, int type, COMMON::connObj* conn,
                                            boost::shared_ptr<COMMON::connObj>& replaced) {
  replaced.reset();
  if (!task) return nullptr;
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  auto owner = m_tasks.find(task.get());
  // Gone meanwhile, or a session id of another business.
  if (owner == m_tasks.end() || owner->second->buss_type != type) return nullptr;
  const COMMON::conn_ref old = task->conn;
  if (!old.empty() && !old.refers_to(conn)) {
    auto c = m_connTasks.find(old.address());
    if (c != m_connTasks.end() && c->second.task == task.get()) {
      m_connTasks.erase(c);
      replaced = old.lock();  // null once it has gone
    }
  }
  task->conn = COMMON::conn_ref(conn);
  m_connTasks[conn] = link_entry{task.get(), COMMON::conn_ref(conn)};
  return task;
}

st_device_task* CDevice::finish_record_reg(const task_ptr& task, int type, COMMON::connObj* conn) {
  boost::shared_ptr<COMMON::connObj> replaced;
  task_ptr bound = bind_record_link(task, type, conn, replaced);
  // The earlier link would deliver under the same handle what was asked
  // before: it goes. Outside the task lock: the dispatcher and the registry
  // come after it.
  // Only a link that still exists and the registry still knows as the
  // task's.
  boost::shared_ptr<DeviceManager> dm = control::GetInstance()->GetDeviceManager();
  if (replaced && dm && dm->get_device_by_conn(replaced.get()).pTask == task.get()) {
    VEK_LOG(3, "CDevice::finish_record_reg() - %s: link 0x%p replaces 0x%p", m_deviceId.c_str(),
            as_ptr(conn), as_ptr(replaced.get()));
    close_conn(replaced.get());
    dm->delete_conn_device_map(replaced.get());
  }
  if (!bound) return nullptr;
  const std::uint32_t words[2] = {1, 0};
  const word_packet<2> answer(0x6000, words);
  send_on(conn, answer.data(), answer.size());
  return bound.get();
}

st_device_task* CDevice::DoSearchReg(ARP_tag* record, dev_msg_sections& /*sections*/) {
  if (record == nullptr || record->pData == nullptr) return nullptr;
  // The one search of the device; the message's session id is not matched.
  return finish_record_reg(get_task_by_buss(make_buss_id(BUSS_SEARCH)), BUSS_SEARCH,
                           record->pConn);
}

st_device_task* CDevice::DoReplayReg(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return nullptr;
  const std::string guid = section_text(record, sections, 29);
  VEK_LOG(3, "CDevice::DoReplayReg() - devid:%s, sessionid: %s", m_deviceId.c_str(), guid.c_str());
  // Refused before the lookup, so a message without an id cannot be matched to a task whose own
  // session id is empty.
  if (guid.empty()) return nullptr;
  // The id may belong to another business, such as a search; the BUSS_REPLAY passed here makes
  // bind_record_link refuse it.
  return finish_record_reg(get_task_by_guid(guid), BUSS_REPLAY, record->pConn);
}

// ---- Data packets --------------------------------------------------------------

void CDevice::note_short_packet(const char* what, int len, int needed) {
  // One counter serves both search and replay packets; the log line tells them apart by the
  // handler's name.
  ++m_shortRecordPackets;
  VEK_LOG(2, "CDevice::%s() - %s: packet of %d bytes, shorter than %d: dropped", what,
          m_deviceId.c_str(), len, needed);
}

// Takes the text by value because the callback wants a writable buffer. That buffer is gone when
// this returns, and the length passed does not include a terminator.
void CDevice::deliver_search_text(const task_ptr& task, std::string text, int frameCode) {
  control::GetInstance()->OnFrameCB(task.get(), reinterpret_cast<unsigned char*>(&text[0]),
                                    static_cast<int>(text.size()), 0, frameCode, 0, 0);
}

void CDevice::DoSearchFrame(ARP_tag* record, dev_msg_sections& /*sections*/, int /*kind*/,
                            st_device_task* task) {
  if (record == nullptr || record->pData == nullptr) return;
  // Held across the callback: the host may close the search meanwhile.
  const task_ptr keep = bound_task(record->pConn, task, nullptr);
  // No task comes back when the connection no longer belongs to the one given, for example after a
  // close; the late packet is dropped.
  if (!keep) return;
  if (record->nDataLen < kResultSize) {
    note_short_packet("DoSearchFrame", record->nDataLen, kResultSize);
    return;
  }
  int fileType = 0;
  {
    // The lock covers just the copy of the file type and is released before the host is called,
    // since the host may close the search from its callback.
    std::shared_lock<std::shared_mutex> lk(m_taskLock);
    fileType = keep->search.file_type;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(record->pData);
  const int year = p[kResultYear];
  const int recordType = p[kResultRecordType];
  // Year, month and record type must all be 0. A packet with zero year and month but record type 2
  // is still handled as a record.
  const bool endMark = get_le16(p + kResultYear) == 0 && recordType == 0;
  if (endMark) {
    // "num" is the number of records handed to the host since the search began; those filtered out
    // below are not in it.
    deliver_search_text(keep,
                        vek::str_format("{\"eventtype\":\"%d\",\"num\":%d,\"ret\":0}",
                                        kEventSearchEnd, m_searchCount.load()),
                        kFrameCodeLste);
    return;
  }
  // Drops record types the host did not ask for. File types up to 3 lose type 3, and file type 7,
  // which was sent as 3, loses type 2. File type 5 loses type 0 unless the year byte is 0. The
  // return comes before the count, so "num" matches the number of flst texts.
  if ((fileType <= 3 && recordType == 3) || (fileType == 7 && recordType == 2) ||
      (fileType == 5 && year != 0 && recordType == 0))
    return;
  // The whole name, however long: a name filling its field has no
  // terminator and ends with the field.
  const char* name = reinterpret_cast<const char*>(p + kResultName);
  // The file name comes from the device and the prefix from the host's begin time, so both are
  // escaped: a quote or backslash in them would otherwise break the JSON.
  const std::string text = vek::str_format(
      "{\"eventtype\":\"%d\",\"filename\":\"%s\",\"beginTime\":\"%s%02d%02d %02d%02d%02d\","
      "\"filesize\":%d,\"timelen\":%d,\"channel\":%d,\"type\":%d}",
      kEventSearchResult, vek::json::escape(name, strnlen(name, kResultNameSize)).c_str(),
      vek::json::escape(get_year_prefix()).c_str(), p[kResultMonth], p[kResultDay],
      p[kResultHour], p[kResultMinute], p[kResultSecond], as_int(get_le32(p + kResultFileSize)),
      as_int(get_le32(p + kResultTimeLen)), as_int(get_le32(p + kResultChannel)), recordType);
  // Counted before delivery, so the count already includes this record while the host's callback
  // runs.
  ++m_searchCount;
  deliver_search_text(keep, text, kFrameCodeFlst);
}

void CDevice::DoReplayFrame(ARP_tag* record, dev_msg_sections& /*sections*/, int kind,
                            st_device_task* task) {
  if (record == nullptr || record->pData == nullptr) return;
  const task_ptr keep = bound_task(record->pConn, task, nullptr);
  if (!keep) return;
  // Not const, because a description packet is changed in place below.
  auto* p = reinterpret_cast<unsigned char*>(record->pData);
  const int len = record->nDataLen;
  control* host = control::GetInstance();
  int code = 0;
  switch (kind) {
    case vek::net::EVENT_TYPE_REPLAY_DI:
      // The reassembler cuts whole packets: the head is always there.
      if (len < kMediaHead) return;
      // The word occupies bytes 64 to 67, so at least 68 bytes are needed; a shorter description
      // is delivered unchanged. A value of 4 becomes 3 in the record's own buffer before the host
      // sees it, and other values stay.
      if (len >= kDescriptionWord + 4 && get_le32(p + kDescriptionWord) == 4)
        put_le32(p + kDescriptionWord, 3);
      host->OnFrameCB(keep.get(), p + kMediaHead, len - kMediaHead, 0, kFrameCodeDi, 0, 0);
      return;
    case vek::net::EVENT_TYPE_REPLAY_DB: code = kFrameCodeDb; break;
    case vek::net::EVENT_TYPE_REPLAY_DC: code = kFrameCodeDc; break;
    case vek::net::EVENT_TYPE_REPLAY_WB: code = kFrameCodeWb; break;
    // An unknown kind leaves before the length check and is not counted as a short packet.
    default: return;
  }
  // A packet of exactly 20 bytes passes and reaches the host with a data length of 0.
  if (len < kReplayData) {
    note_short_packet("DoReplayFrame", len, kReplayData);
    return;
  }
  // The host gets the data without its 20-byte layout; stamp and channel travel as arguments
  // instead. Device channel 0 arrives as 1, and 0xffffffff wraps to 0.
  host->OnFrameCB(keep.get(), p + kReplayData, len - kReplayData,
                  static_cast<long long>(get_le64(p + kReplayStamp)), code,
                  host_channel(get_le32(p + kReplayChannel)), 0);
}

}  // namespace device
}  // namespace vek
