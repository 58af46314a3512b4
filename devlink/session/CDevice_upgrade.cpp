// Firmware upgrade: the starts (C152) and the stop, the upgrade link
// registration (V106) with its sender thread, and the device's result
// (0x6501). Every report is a short JSON text through the frame callback,
// frame code "stat".

#include "session/CDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "codec/json_text.h"
#include "codec/media_packet.h"
#include "codec/packet_types.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"
#include "net/connObj.h"
#include "net/timing.h"
#include "session/session_io.h"
#include "session/upgrade_image.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

using session_io::as_ptr;
using session_io::text_of;
using session_io::kFrameCodeStat;

constexpr int kStatusEvent = 54;  // eNetEvent of the upgrade status texts
constexpr std::size_t kMaxPath = 128;
constexpr std::size_t kMaxText = sizeof(st_task_upgrade::extra_text);  // 32, no terminator
constexpr std::size_t kMaxCmdSessionId = 63;
constexpr unsigned kTypeRegAnswer = vek::media::kTypeLinkAnswer;
constexpr unsigned kTypeData = vek::media::kTypeFileData;
using vek::media::kTypeEndOfSession;
constexpr int kResultLen = 12;  // the head, then the 16-bit result and error
// Chunk packets per send: as many as one write block of the connection holds.
constexpr int kBatchChunks = COMMON::connObj::kChunkPayload / static_cast<int>(upgrade_image::kPacket);
static_assert(kBatchChunks >= 1, "a chunk packet fits a write block");

// The device whose sender runs on this thread, if any: UpgradeStop must not
// wait for the thread it runs on.
thread_local const CDevice* t_senderOf = nullptr;

long long section_ll(const ARP_tag* record, const dev_msg_sections& sections, std::size_t index) {
  if (index >= sections.size()) return 0;
  const std::string text = dev_msg_Section2String(record->pData, sections, static_cast<int>(index));
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The sender's wait between two attempts: on its own thread, never a loop's.
void retry_wait() {
  std::this_thread::sleep_for(std::chrono::milliseconds(vek::timing::upgrade_retry_wait_ms()));
}

}  // namespace

// ---- Host requests -----------------------------------------------------------

int CDevice::start_upgrade(const char* sessionId, const char* path, const char* text,
                           bool commandOnly, void*& handle) {
  if (path == nullptr) return ERR_INVALID_PARAM;
  if (text == nullptr) text = "";
  if (strnlen(path, kMaxPath + 1) > kMaxPath || strnlen(text, kMaxText + 1) > kMaxText)
    return ERR_PARAM_TOO_LONG;
  // A longer session id would not be the one the host tracks the upgrade by.
  if (commandOnly && sessionId != nullptr &&
      strnlen(sessionId, kMaxCmdSessionId + 1) > kMaxCmdSessionId)
    return ERR_INVALID_PARAM;
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* sep = slash > backslash ? slash : backslash;
  if (sep == nullptr) return ERR_INVALID_PARAM;
  const long long size = GetFileSize(path);
  {
    std::lock_guard<std::mutex> lk(m_upgradeLock);
    m_upgradePath = path;
  }
  const std::string buss = make_buss_id(BUSS_UPGRADE);
  task_ptr task = get_or_create_task_by_buss(buss, [&](st_device_task& t) {
    if (commandOnly && sessionId != nullptr && sessionId[0] != '\0') {
      std::memset(t.session_id, 0, sizeof t.session_id);
      std::memcpy(t.session_id, sessionId, std::strlen(sessionId));
    }
    t.buss_type = BUSS_UPGRADE;
    std::memset(&t.upgrade, 0, sizeof t.upgrade);
    std::memcpy(t.upgrade.file_name, sep + 1, std::strlen(sep + 1));  // < 128: the path has sep
    t.upgrade.file_size = static_cast<int>(size);
    std::memcpy(t.upgrade.extra_text, text, std::strlen(text));  // up to all 32 bytes
    t.upgrade.value = 48;
  });
  if (commandOnly) {
    DoTask(task.get(), buss);
    handle = nullptr;
  } else {
    DoTask(task.get());
    handle = task.get();
  }
  return 0;
}

int CDevice::UpgradeStart(const char* path, const char* text, void*& handle) {
  return start_upgrade(nullptr, path, text, false, handle);
}

int CDevice::UpgradeStartCmd(const char* sessionId, const char* path, const char* text,
                             void*& handle) {
  return start_upgrade(sessionId, path, text, true, handle);
}

int CDevice::UpgradeStop(void* handle) {
  st_device_task copy;
  if (handle != nullptr && copy_task(handle, copy)) {
    if (m_svrType < 2) SendStopUpgradeCmd(copy);
    if (task_ptr task = get_task_by_buss(make_buss_id(BUSS_UPGRADE)))
      close_and_delete_task_by_buss(task.get(), make_buss_id(BUSS_UPGRADE));
  }
  stop_upgrade_sender();
  return 0;
}

void CDevice::stop_upgrade_sender() {
  std::shared_ptr<std::thread> sender;
  {
    std::lock_guard<std::mutex> lk(m_upgradeLock);
    sender.swap(m_upgradeSender);
  }
  // Set with or without a sender in hand: a stop racing the sender's start
  // is seen by the sender as soon as it runs.
  m_upgradeStop = true;
  if (!sender || !sender->joinable()) return;
  if (t_senderOf == this || sender->get_id() == std::this_thread::get_id()) {
    // Inside a status callback: the sender sees the flag once the callback
    // returns and ends by itself.
    sender->detach();
    return;
  }
  sender->join();
}

// ---- Commands to the device ------------------------------------------------

void CDevice::SendOpenUpgradeCmd(const st_device_task& task) {
  const std::string sessionId = text_of(task.session_id, sizeof task.session_id);
  const std::string mediaIp = text_of(task.media_ip, sizeof task.media_ip);
  const std::string fileName = text_of(task.upgrade.file_name, sizeof task.upgrade.file_name);
  const std::string text = text_of(task.upgrade.extra_text, sizeof task.upgrade.extra_text);
  const int index = GetTranIndex();
  const std::string packet = build_packet(vek::str_format(
      ",%d,C152,%s,,%s,%s,%d,,%s,%d,%s,,%s,", index, m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), sessionId.c_str(), task.upgrade.file_size,
      mediaIp.c_str(), task.media_port, fileName.c_str(), text.c_str()));
  if (packet.empty()) return;
  VEK_LOG(3, "CDevice::SendOpenUpgradeCmd() - send upgrade  cmd  %s", packet.c_str());
  send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

void CDevice::SendStopUpgradeCmd(const st_device_task& /*task*/) {
  // An upgrade ends with its data link; the device is told nothing.
}

// ---- Upgrade link ----------------------------------------------------------

void CDevice::report_upgrade(void* handle, std::string text) {
  // The callback takes mutable bytes: the text is this call's own.
  m_port.deliver_frame(handle, reinterpret_cast<unsigned char*>(&text[0]),
                                    static_cast<int>(text.size()) + 1, 0, kFrameCodeStat, 0);
}

std::string CDevice::upgrade_status(int result, int status, const char* desc) const {
  return vek::str_format(
      "{\"device\":\"%s\",\"eventtype\":%d,\"subtype\":0,\"result\":%d,\"upgradestatus\":%d,"
      "\"desc\":\"%s\"}",
      vek::json::escape(m_deviceId).c_str(), kStatusEvent, result, status, desc);
}

st_device_task* CDevice::DoUpgradeReg(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return nullptr;
  // The device's, not the task's (download data report it too).
  m_fileSize = section_ll(record, sections, 30);
  COMMON::connObj* conn = record->pConn;
  const COMMON::conn_ref link(conn);
  task_ptr task = bind_link(make_buss_id(BUSS_UPGRADE), conn);
  if (!task) return nullptr;
  const std::uint32_t words[2] = {1, 0};
  const vek::media::word_packet<2> answer(kTypeRegAnswer, words);
  const int sent = send_on(conn, answer.data(), answer.size());
  if (sent != 0) {
    report_upgrade(task.get(), vek::str_format("{\"device\":\"%s\",\"eventtype\":%d,\"subtype\":0,"
                                               "\"result\":1,\"upgradestatus\":4,\"desc\":\"send "
                                               "upgrade reg resp fail:0x%x\"}",
                                               vek::json::escape(m_deviceId).c_str(),
                                               kStatusEvent, static_cast<unsigned>(sent)));
    // The registry closes the connection: it serves the task no more.
    delete_conn_task_map(conn);
    return nullptr;
  }
  // Cleared before the first status: a stop from inside its callback holds.
  m_upgradeStop = false;
  report_upgrade(task.get(), upgrade_status(1, 1, "begin upgradefile"));
  boost::shared_ptr<CDevice> self = shared_from_this();
  ++m_upgradeRunning;
  std::shared_ptr<std::thread> previous;
  {
    // Started under the lock the sender takes first: it is m_upgradeSender
    // before its first status, so a stop from inside a status callback
    // finds it.
    std::lock_guard<std::mutex> lk(m_upgradeLock);
    std::shared_ptr<std::thread> sender;
    try {
      sender = std::make_shared<std::thread>([self, link] {
        try {
          self->send_upgrade_file2(link);
        } catch (const std::exception& e) {
          VEK_LOG(1, "CDevice::send_upgrade_file2() - %s", e.what());
        }
        --self->m_upgradeRunning;
      });
    } catch (const std::exception& e) {
      --m_upgradeRunning;
      VEK_LOG(1, "CDevice::DoUpgradeReg() - no sender thread: %s", e.what());
      return task.get();
    }
    previous.swap(m_upgradeSender);
    m_upgradeSender = sender;
  }
  // Runs to its end on its own.
  if (previous && previous->joinable()) previous->detach();
  return task.get();
}

bool CDevice::send_with_retries(const COMMON::conn_ref& conn, const std::shared_ptr<const void>& owner,
                                const char* data, int len, bool watchStop,
                                const std::function<void(int result, int attempt)>& failed,
                                int& result) {
  for (int attempt = 0; attempt < vek::timing::kUpgradeSendAttempts; ++attempt) {
    {
      std::lock_guard<std::mutex> gate(m_upgradeSendLock);
      if (watchStop && m_upgradeStop) return false;
      const boost::shared_ptr<COMMON::connObj> live = conn.lock();
      if (!live)
        result = ERR_NOT_FOUND;
      else
        result = owner ? m_port.send_shared(live.get(), owner, data, len) : send_on(live.get(), data, len);
    }
    if (result == 0) return true;
    failed(result, attempt);
    retry_wait();
    if (watchStop && m_upgradeStop) return false;
  }
  return false;
}

void CDevice::send_upgrade_file2(const COMMON::conn_ref& link) {
  // For log lines and the task's look-up by connection only.
  COMMON::connObj* const conn = link.address();
  struct mark {
    explicit mark(const CDevice* d) { t_senderOf = d; }
    ~mark() { t_senderOf = nullptr; }
  } senderMark(this);
  std::string path;
  {
    std::lock_guard<std::mutex> lk(m_upgradeLock);
    path = m_upgradePath;
  }
  // Read once for every sender of the same file; the connection writes
  // from it.
  const std::shared_ptr<const upgrade_image> image = m_port.upgrade_file(path);
  if (!image->opened) {
    VEK_LOG(2, "[devlink]send_upgrade_file2() - conn 0x%p, open file %s failed: 0x%x",
            as_ptr(conn), path.c_str(), static_cast<unsigned>(image->error));
    return;
  }
  int sentBytes = 0;
  int last = 0;
  bool eofSent = false;
  // Chunk packets go to the connection several at a time, as many as one
  // of its write blocks holds: the same packets on the wire, a write per
  // block instead of per 4 KiB. Each chunk is reported as before.
  const std::string sample = upgrade_status(0, 2, "send data upgradefile");
  const std::size_t at = sample.find("\"result\":0,") + 9;
  const std::string progressHead = sample.substr(0, at);
  const std::string progressTail = sample.substr(at + 1);
  const std::size_t chunkCount = image->chunk_count();
  std::size_t next = 0;
  bool stopped = false;
  while (!m_upgradeStop && next < chunkCount) {
    const std::size_t end = std::min(chunkCount, next + static_cast<std::size_t>(kBatchChunks));
    const std::size_t from = next * upgrade_image::kPacket;
    const std::size_t to = std::min(end * upgrade_image::kPacket, image->packets.size());
    const int bytes = static_cast<int>(std::min(image->data_bytes, end * upgrade_image::kChunk) -
                                       next * upgrade_image::kChunk);
    if (!send_with_retries(link, image, reinterpret_cast<const char*>(image->packets.data() + from),
                           static_cast<int>(to - from), true,
                           [&](int r, int attempt) {
                             VEK_LOG(2,
                                     "send_upgrade_file2() - conn 0x%p, sending, datalen: %d "
                                     "fail: 0x%x, wait(%d) 50ms ......",
                                     as_ptr(conn), bytes, static_cast<unsigned>(r), attempt);
                           },
                           last)) {
      stopped = true;
      break;
    }
    for (; next < end && !stopped; ++next) {
      sentBytes += static_cast<int>(image->chunk_bytes(next));
      VEK_LOG(4, "send_upgrade_file2() - conn 0x%p, sending, sum len: %d success.", as_ptr(conn),
              sentBytes);
      // The same text as upgrade_status(sentBytes, 2, "send data
      // upgradefile"), without formatting it anew for every 4 KiB.
      std::string progress;
      progress.reserve(progressHead.size() + 12 + progressTail.size());
      progress += progressHead;
      progress += std::to_string(sentBytes);
      progress += progressTail;
      report_upgrade(get_task_by_conn(conn).get(), std::move(progress));
      // A stop after a chunk ends the sending before the end of file: the
      // device must not take the part it has for the whole image.
      stopped = m_upgradeStop;
    }
  }
  if (image->read_failed) {
    // A read error is not the end of the image: no end of file for it.
    VEK_LOG(2, "send_upgrade_file2() - conn 0x%p, read %s failed: 0x%x", as_ptr(conn), path.c_str(),
            static_cast<unsigned>(image->error));
  } else if (!stopped && !m_upgradeStop && chunkCount > 0) {
    const std::uint32_t words[2] = {0, 0};
    const vek::media::word_packet<2> eof(kTypeData, words);
    eofSent = send_with_retries(link, nullptr, eof.data(), eof.size(), true,
                                [&](int r, int attempt) {
                                  VEK_LOG(2,
                                          "send_upgrade_file2() - conn 0x%p, send EOF, fail: "
                                          "0x%x, wait(%d) 50ms ......",
                                          as_ptr(conn), static_cast<unsigned>(r), attempt);
                                },
                                last);
    if (eofSent)
      VEK_LOG(3, "send_upgrade_file2() - conn 0x%p, send EOF success, len: %d.", as_ptr(conn),
              sentBytes);
  }
  const std::string result = eofSent ? upgrade_status(sentBytes, 2, "send EndOfFile success")
                                     : upgrade_status(last, 4, "send EndOfFile failed");
  VEK_LOG(3, "send_upgrade_file2() - conn 0x%p, end of file, json result: %s", as_ptr(conn),
          result.c_str());
  report_upgrade(get_task_by_conn(conn).get(), result);
  m_upgradeStop = false;
}

void CDevice::DoUpgradeFinish(ARP_tag* record, dev_msg_sections& /*sections*/, int /*kind*/,
                              st_device_task* task) {
  if (task == nullptr || record == nullptr || record->pData == nullptr) return;
  int business = BUSS_NONE;
  const task_ptr keep = bound_business(record->pConn, task, business);
  if (!keep || business != BUSS_UPGRADE) return;
  if (record->nDataLen < kResultLen) {
    const std::uint64_t n = m_shortUpgradeResults.fetch_add(1, std::memory_order_relaxed) + 1;
    VEK_LOG(2, "CDevice::DoUpgradeFinish() - %s: result packet of %d bytes, shorter than %d, "
               "dropped (%llu so far), conn: 0x%p",
            m_deviceId.c_str(), record->nDataLen, kResultLen, static_cast<unsigned long long>(n),
            as_ptr(record->pConn));
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(record->pData);
  const int result = vek::media::get_le16(p + 8);
  const int error = vek::media::get_le16(p + 10);
  VEK_LOG(3, "[devlink]CDevice::DoUpgradeFinish() - result: %d, error: 0x%x", result,
          static_cast<unsigned>(error));
  // The device has decided: the sender sends nothing more, and what it
  // queued of the image and not yet written goes, so the end of session is
  // next on the link. Waiting instead for a queue that a device no longer
  // reads to drain would only hold the loop.
  {
    std::lock_guard<std::mutex> gate(m_upgradeSendLock);
    m_upgradeStop = true;
  }
  record->pConn->ClearSendBuf();
  send_end_of_session(COMMON::conn_ref(record->pConn), keep, result == 1, 0);
}

void CDevice::send_end_of_session(const COMMON::conn_ref& link, const task_ptr& task, bool succeeded,
                                  int attempt) {
  const std::string end = vek::media::packet(kTypeEndOfSession, nullptr, 0);
  const boost::shared_ptr<COMMON::connObj> conn = link.lock();
  const int sent = conn ? send_on(conn.get(), end.data(), static_cast<int>(end.size())) : ERR_NOT_FOUND;
  if (sent == 0) {
    VEK_LOG(3, "CDevice::DoUpgradeFinish()() - conn 0x%p, send EndOfSession success.",
            as_ptr(link.address()));
  } else {
    VEK_LOG(2,
            "CDevice::DoUpgradeFinish() - conn 0x%p, send EndOfSession, fail: 0x%x, wait(%d) 50ms ......",
            as_ptr(link.address()), static_cast<unsigned>(sent), attempt);
    // Tried again by a timer on the link's strand while the link exists.
    if (conn && attempt + 1 < vek::timing::kUpgradeSendAttempts) {
      boost::shared_ptr<CDevice> self = shared_from_this();
      conn->run_after(std::chrono::milliseconds(vek::timing::upgrade_retry_wait_ms()),
                      [self, link, task, succeeded, attempt] {
                        self->send_end_of_session(link, task, succeeded, attempt + 1);
                      });
      return;
    }
  }
  report_upgrade(task.get(), succeeded ? upgrade_status(0, 3, "upgrade succ, now reboot")
                                       : upgrade_status(0, 4, "upgrade failed"));
}

}  // namespace device
}  // namespace vek
