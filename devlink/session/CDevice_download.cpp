// File and snapshot download: the starts (C702) and closes, the download
// link registration (V103) with its per-device file size, and the data
// packets (0x6102) of downloads and captures.

#include "session/CDevice.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "codec/media_packet.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "session/session_io.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

using session_io::as_ptr;
using session_io::send_on;
using session_io::text_of;

constexpr int kFrameCodeSnapDown = VEK_FRAME_CODE('0', 'd', 'a', 't');
constexpr int kFrameCodeFileDown = VEK_FRAME_CODE('0', 'l', 'o', 'g');
constexpr int kFrameCodeSnap = VEK_FRAME_CODE('s', 'n', 'a', 'p');
// Data packets: the head and 8 bytes nobody reads, then the data.
constexpr int kFileDataHeader = 16;
// The task's file_name holds 127 characters and its terminator; the Cmd
// forms' session id 63.
constexpr std::size_t kMaxFileName = sizeof(st_task_file_down::file_name) - 1;
constexpr std::size_t kMaxCmdSessionId = 63;

std::string section_text(const ARP_tag* record, const dev_msg_sections& sections,
                         std::size_t index) {
  if (index >= sections.size()) return std::string();
  return dev_msg_Section2String(record->pData, sections, static_cast<int>(index));
}

// A decimal section as a 64-bit number (files pass 2 GB); 0 when missing or
// not a number, clamped when out of range.
long long section_ll(const ARP_tag* record, const dev_msg_sections& sections, std::size_t index) {
  const std::string text = section_text(record, sections, index);
  return std::strtoll(text.c_str(), nullptr, 10);  // saturates at LLONG_MIN / LLONG_MAX
}

// Channels count from 1 at the host; wraps instead of overflowing.
int host_channel(int channel) {
  return static_cast<int>(static_cast<std::uint32_t>(channel) + 1u);
}

void copy_text(char* field, std::size_t size, const char* text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, strnlen(text, size - 1));
}

}  // namespace

// ---- Host requests -----------------------------------------------------------

bool CDevice::download_request_ok(const char* fileName, const char* sessionId) {
  // A longer name would be cut to the task's field: the device would be
  // asked for another file. Likewise a longer session id would not be the
  // one the host tracks the session by.
  if (fileName == nullptr || strnlen(fileName, kMaxFileName + 1) > kMaxFileName) return false;
  return sessionId == nullptr || strnlen(sessionId, kMaxCmdSessionId + 1) <= kMaxCmdSessionId;
}

int CDevice::start_download(int business, const char* sessionId, const char* fileName,
                            int exParam, bool commandOnly, void*& handle) {
  if (!download_request_ok(fileName, sessionId)) return ERR_INVALID_PARAM;
  const std::string buss = business == BUSS_SNAP_DOWN ? make_buss_id(BUSS_SNAP_DOWN)
                                                      : make_buss_id_file(BUSS_FILE_DOWN, fileName);
  task_ptr task = get_or_create_task_by_buss(buss, [&](st_device_task& t) {
    if (commandOnly && sessionId != nullptr && sessionId[0] != '\0')
      copy_text(t.session_id, sizeof t.session_id, sessionId);
    t.buss_type = business;
    if (business == BUSS_SNAP_DOWN) {
      copy_text(t.snap_down.file_name, sizeof t.snap_down.file_name, fileName);
    } else {
      copy_text(t.file_down.file_name, sizeof t.file_down.file_name, fileName);
      t.file_down.ex_param = exParam;
    }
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

int CDevice::DownloadSnap(const char* fileName, void*& handle) {
  return start_download(BUSS_SNAP_DOWN, nullptr, fileName, 0, false, handle);
}

int CDevice::DownloadSnapCmd(const char* sessionId, const char* fileName, void*& handle) {
  return start_download(BUSS_SNAP_DOWN, sessionId, fileName, 0, true, handle);
}

int CDevice::DownloadFile(const char* fileName, void*& handle) {
  return start_download(BUSS_FILE_DOWN, nullptr, fileName, 0, false, handle);
}

int CDevice::DownloadFileEx(const char* fileName, int exParam, void*& handle) {
  return start_download(BUSS_FILE_DOWN, nullptr, fileName, exParam, false, handle);
}

int CDevice::DownloadFileCmd(const char* sessionId, const char* fileName, void*& handle) {
  return start_download(BUSS_FILE_DOWN, sessionId, fileName, 0, true, handle);
}

void CDevice::close_download(void* handle, int business) {
  st_device_task copy;
  if (handle == nullptr || !copy_task(handle, copy)) return;
  // Each close ends its own business only: a handle of another business
  // (a stream, the other download) is left to its own close.
  if (copy.buss_type != business) return;
  std::string buss;
  if (business == BUSS_SNAP_DOWN) {
    if (m_svrType < 2) SendStopDownSnapCmd(copy);
    buss = make_buss_id(BUSS_SNAP_DOWN);
  } else {
    if (m_svrType < 2) SendStopDownLogCmd(copy);
    buss = "8_" + text_of(copy.file_down.file_name, sizeof copy.file_down.file_name);
  }
  close_and_delete_task_by_buss(static_cast<st_device_task*>(handle), buss);
}

int CDevice::CloseDownloadSnap(void* handle) {
  close_download(handle, BUSS_SNAP_DOWN);
  return 0;
}

int CDevice::CloseDownloadFile(void* handle) {
  close_download(handle, BUSS_FILE_DOWN);
  return 0;
}

// ---- Commands to the device ------------------------------------------------

void CDevice::SendOpenDownSnapCmd(const st_device_task& task) {
  const std::string sessionId = text_of(task.session_id, sizeof task.session_id);
  const std::string mediaIp = text_of(task.media_ip, sizeof task.media_ip);
  const std::string fileName = text_of(task.snap_down.file_name, sizeof task.snap_down.file_name);
  const int index = GetTranIndex();
  const std::string packet = build_packet(vek::str_format(
      ",%d,C702,%s,,%s,%s,1,0,10240,%s,%d,%s,", index, m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), sessionId.c_str(), mediaIp.c_str(), task.media_port,
      fileName.c_str()));
  // Not logged, and a failed send is not acted on: the host sees no data.
  if (!packet.empty()) send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

void CDevice::SendOpenDownLogCmd(const st_device_task& task) {
  const std::string sessionId = text_of(task.session_id, sizeof task.session_id);
  const std::string mediaIp = text_of(task.media_ip, sizeof task.media_ip);
  const std::string fileName = text_of(task.file_down.file_name, sizeof task.file_down.file_name);
  const int index = GetTranIndex();
  const std::string packet = build_packet(vek::str_format(
      ",%d,C702,%s,,%s,%s,1,%d,102400,%s,%d,%s,", index, m_deviceId.c_str(),
      dev_msg_curtime_string().c_str(), sessionId.c_str(), task.file_down.ex_param,
      mediaIp.c_str(), task.media_port, fileName.c_str()));
  if (!packet.empty()) send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

void CDevice::SendStopDownSnapCmd(const st_device_task& /*task*/) {
  // A download ends with its data link; the device is told nothing.
}

void CDevice::SendStopDownLogCmd(const st_device_task& /*task*/) {}

// ---- Download link -----------------------------------------------------------

st_device_task* CDevice::DoDownReg(ARP_tag* record, dev_msg_sections& sections) {
  if (record == nullptr || record->pData == nullptr) return nullptr;
  // The device's, not a task's: kept even when no task takes the link.
  m_fileSize = section_ll(record, sections, 30);
  // While a snapshot download is open every download link is its; the
  // session id (section 29) is not matched.
  task_ptr task = bind_link(make_buss_id(BUSS_SNAP_DOWN), record->pConn);
  // The name as the device sent it, whole: "%d_%s" would stop at a NUL.
  if (!task) task = bind_link("8_" + section_text(record, sections, 31), record->pConn);
  if (!task) return nullptr;
  const std::uint32_t words[2] = {1, 0};
  const vek::media::word_packet<2> answer(0x6005, words);
  send_on(record->pConn, answer.data(), answer.size());
  return task.get();
}

CDevice::task_ptr CDevice::bound_business(COMMON::connObj* conn, const st_device_task* task,
                                          int& business) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  if (task == nullptr || linked_task_locked(conn) != task) return nullptr;
  auto owner = m_tasks.find(task);
  if (owner == m_tasks.end()) return nullptr;
  business = owner->second->buss_type;
  return owner->second;
}

void CDevice::DoFileDataFrame(ARP_tag* record, dev_msg_sections& /*sections*/, int /*kind*/,
                              st_device_task* task) {
  if (task == nullptr || record == nullptr || record->pData == nullptr) return;
  // Held across the callback: the host may close the download meanwhile.
  int business = BUSS_NONE;
  const task_ptr keep = bound_business(record->pConn, task, business);
  if (!keep) return;
  if (record->nDataLen < kFileDataHeader) {
    const std::uint64_t n = m_shortDataPackets.fetch_add(1, std::memory_order_relaxed) + 1;
    VEK_LOG(3, "CDevice::DoFileDataFrame() - %s: data packet of %d bytes, shorter than its head, "
               "dropped (%llu so far), conn: 0x%p",
            m_deviceId.c_str(), record->nDataLen, static_cast<unsigned long long>(n),
            as_ptr(record->pConn));
    return;
  }
  auto* data = reinterpret_cast<unsigned char*>(record->pData) + kFileDataHeader;
  const int len = record->nDataLen - kFileDataHeader;
  control* host = control::GetInstance();
  switch (business) {
    case BUSS_CAPTURE:
      host->OnFrameCB(keep.get(), data, len, m_captureValue, kFrameCodeSnap,
                      host_channel(m_captureChannel), 0);
      break;
    case BUSS_SNAP_DOWN:
      host->OnFrameCB(keep.get(), data, len, m_fileSize, kFrameCodeSnapDown, 0, 0);
      break;
    case BUSS_FILE_DOWN:
      host->OnFrameCB(keep.get(), data, len, m_fileSize, kFrameCodeFileDown, 0, 0);
      break;
    default:
      break;
  }
}

}  // namespace device
}  // namespace vek
