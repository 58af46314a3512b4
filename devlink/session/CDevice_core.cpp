// Session core: identity and state, tasks and their maps, the task and
// command runners, handle operations, heartbeats and the silence check.

#include "session/CDevice.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "codec/media_packet.h"
#include "codec/packet_types.h"
#include "devlink/vek_errors.h"
#include "net/lib_stats.h"
#include "net/timing.h"
#include "session/session_io.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

// One executor for all sessions: both DoTask overloads queue their work here.
vek::business::CBusiness CDevice::m_objTask;

namespace {

using session_io::as_ptr;

// Microseconds since 1970 by the library's clock, the unit of the m_last...Us fields. That clock
// can be moved, so a difference between two readings may be negative; the silence checks allow for
// it.
long long now_us() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return (vek::timing::now() - kEpoch).total_microseconds();
}

}  // namespace

CDevice::CDevice(session_port& port)
    : m_port(port),
      m_lastRecvUs(now_us()),
      m_lastHeartUs(m_lastRecvUs.load()),
      m_lastServerHeartUs(m_lastRecvUs.load()) {}

CDevice::~CDevice() {
  // A sender holds the session, so the last reference goes either after it
  // ended or on its own thread (then it is detached).
  try {
    // Caught here because an exception that leaves a destructor ends the process.
    stop_upgrade_sender();
  } catch (const std::exception& e) {
    VEK_LOG(1, "CDevice::~CDevice() - %s", e.what());
  }
}

// ---- Identity and state ----------------------------------------------------

void CDevice::setOnline(bool value) {
  std::lock_guard<std::mutex> lk(m_presenceLock);
  set_online_locked(value);
}

// The caller must hold m_presenceLock. m_taskLock is taken inside it, which fixes the order as
// presence first, then task; code holding m_taskLock must not take m_presenceLock. The packet
// index restarts at 0 on each call, whether the session goes online or offline, while the user
// data is cleared only when it goes offline.
void CDevice::set_online_locked(bool value) {
  m_online = value;
  if (!value) m_userData = 0;
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  m_tranIndex = 0;
}

bool CDevice::claim_online(COMMON::connObj* conn) {
  std::lock_guard<std::mutex> lk(m_presenceLock);
  if (m_online) return false;
  // Received now, before the flag is up: a session that was offline for
  // hours must not look silent to the liveness thread in between.
  m_lastRecvUs = now_us();
  m_signalConn = COMMON::conn_ref(conn);
  // The first heartbeat after a registration is answered, however recent
  // the last heartbeat sent is; the spacing holds between answers.
  m_heartAnswerDue = true;
  set_online_locked(true);
  return true;
}

bool CDevice::release_online(COMMON::connObj* conn) {
  std::lock_guard<std::mutex> lk(m_presenceLock);
  if (!m_online || !m_signalConn.refers_to(conn)) return false;
  // The connection has closed: there is nothing left to close later.
  m_signalConn.reset();
  set_online_locked(false);
  return true;
}

void CDevice::set_signal_conn(COMMON::connObj* conn) {
  std::lock_guard<std::mutex> lk(m_presenceLock);
  m_signalConn = COMMON::conn_ref(conn);
}

boost::shared_ptr<COMMON::connObj> CDevice::signal_conn() {
  std::lock_guard<std::mutex> lk(m_presenceLock);
  return m_signalConn.lock();
}

std::string CDevice::reached_address() {
  const boost::shared_ptr<COMMON::connObj> conn = signal_conn();
  if (!conn) return std::string();
  const std::string local = conn->getLocalAddress();  // "address:port"
  const std::size_t colon = local.rfind(':');
  return colon == std::string::npos ? local : local.substr(0, colon);
}

int CDevice::send_on_signal(const char* data, int len) {
  const boost::shared_ptr<COMMON::connObj> conn = signal_conn();
  return conn ? send_on(conn.get(), data, len) : ERR_NOT_FOUND;
}

void CDevice::UpdateRecvTime() { m_lastRecvUs = now_us(); }

// Returns the current index and then advances it, so the first packet after a change of state
// carries 0. It takes m_taskLock exclusively, and that lock is not recursive: calling this with
// the lock already held would deadlock.
int CDevice::GetTranIndex() {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  return m_tranIndex++;
}

std::string CDevice::GenerateSessionid() { return GenerateSessionID(); }

// ---- Tasks -----------------------------------------------------------------

CDevice::task_ptr CDevice::get_or_create_task_by_buss(
    const std::string& buss, const std::function<void(st_device_task&)>& init) {
  // Fetched before the task lock: the registry is never entered under it.
  std::string mediaIp;
  int mediaPort = 0;
  m_port.media_address(mediaIp, mediaPort);
  // No address set: the one this device reached the server on, which it
  // can reach again (a host with several addresses cannot know the right
  // one for every device).
  if (mediaIp.empty() || mediaIp == "0.0.0.0") mediaIp = reached_address();
  const bool withId = m_svrType != 1;
  const std::string sessionId = withId ? GenerateSessionid() : std::string();

  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  task_ptr task;
  auto found = m_bussTasks.find(buss);
  if (found != m_bussTasks.end()) {
    auto owner = m_tasks.find(found->second);
    if (owner != m_tasks.end()) task = owner->second;
  }
  if (!task) {
    task = std::make_shared<st_device_task>();  // zero-filled
    m_tasks[task.get()] = task;
    m_bussTasks[buss] = task.get();
  }
  std::memset(task->media_ip, 0, sizeof task->media_ip);
  std::memcpy(task->media_ip, mediaIp.data(),
              std::min(mediaIp.size(), sizeof task->media_ip - 1));
  task->media_port = mediaPort;
  task->sent = 0;
  std::memset(task->session_id, 0, sizeof task->session_id);
  if (withId) {
    std::memcpy(task->session_id, sessionId.data(),
                std::min(sessionId.size(), sizeof task->session_id));
    m_guidTasks.emplace(sessionId, task.get());
  }
  if (init) init(*task);
  // An id the host gave in the start (its Cmd form) binds the links that
  // register under it, like the one generated above.
  const std::string given(task->session_id, strnlen(task->session_id, sizeof task->session_id));
  if (!given.empty() && given != sessionId) m_guidTasks[given] = task.get();
  vek::stats::add_task(task->buss_type);
  return task;
}

// The business map gives only a bare pointer; the shared pointer returned comes from m_tasks and
// keeps the task alive after the lock is released, even if another thread closes it.
CDevice::task_ptr CDevice::get_task_by_buss(const std::string& buss) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  auto it = m_bussTasks.find(buss);
  if (it == m_bussTasks.end()) return nullptr;
  auto owner = m_tasks.find(it->second);
  return owner != m_tasks.end() ? owner->second : nullptr;
}

CDevice::task_ptr CDevice::get_task_by_guid(const std::string& guid) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  auto it = m_guidTasks.find(guid);
  if (it == m_guidTasks.end()) return nullptr;
  auto owner = m_tasks.find(it->second);
  return owner != m_tasks.end() ? owner->second : nullptr;
}

CDevice::task_ptr CDevice::get_task_by_conn(COMMON::connObj* conn) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  auto owner = m_tasks.find(linked_task_locked(conn));
  return owner != m_tasks.end() ? owner->second : nullptr;
}

st_device_task* CDevice::linked_task_locked(COMMON::connObj* conn) const {
  auto it = m_connTasks.find(conn);
  return it != m_connTasks.end() && it->second.conn.refers_to(conn) ? it->second.task : nullptr;
}

// The handle serves only as a search key and is not dereferenced, so one whose task has been
// deleted simply gives null.
CDevice::task_ptr CDevice::get_task(const void* handle) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  auto it = m_tasks.find(static_cast<const st_device_task*>(handle));
  return it != m_tasks.end() ? it->second : nullptr;
}

bool CDevice::check_task_map(const void* handle) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  return m_tasks.count(static_cast<const st_device_task*>(handle)) != 0;
}

// Gives the caller a snapshot taken under the lock, which later changes to the task do not affect.
// out is left alone when the handle is unknown.
bool CDevice::copy_task(const void* handle, st_device_task& out) {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  auto it = m_tasks.find(static_cast<const st_device_task*>(handle));
  if (it == m_tasks.end()) return false;
  out = *it->second;
  return true;
}

void CDevice::build_task_map(const task_ptr& task) {
  if (!task) return;
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  m_tasks.emplace(task.get(), task);
}

void CDevice::build_buss_task_map(const std::string& buss, st_device_task* task) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  // Indexes only tasks that m_tasks owns. emplace keeps an existing entry, so a second task for
  // the same business does not replace the first.
  if (m_tasks.count(task) != 0) m_bussTasks.emplace(buss, task);
}

void CDevice::build_guid_task_map(const std::string& guid, st_device_task* task) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  if (m_tasks.count(task) != 0) m_guidTasks.emplace(guid, task);
}

void CDevice::build_conn_task_map(COMMON::connObj* conn, st_device_task* task) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  if (m_tasks.count(task) != 0) m_connTasks[conn] = link_entry{task, COMMON::conn_ref(conn)};
}

// Drops only the owning entry. The other maps may still hold the pointer, but their lookups go
// through m_tasks and then report the task as not found.
void CDevice::delete_task_map(st_device_task* task) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  m_tasks.erase(task);
}

void CDevice::delete_buss_task_map(const std::string& buss) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  m_bussTasks.erase(buss);
}

void CDevice::delete_guid_task_map(const std::string& guid) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  m_guidTasks.erase(guid);
}

void CDevice::delete_conn_task_map(COMMON::connObj* conn) {
  std::unique_lock<std::shared_mutex> lk(m_taskLock);
  m_connTasks.erase(conn);
}

std::size_t CDevice::bound_link_count() {
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  return m_connTasks.size();
}

void CDevice::close_and_delete_task_by_buss(st_device_task* task, const std::string& buss) {
  task_ptr keep;  // the memory stays until the end of this call
  COMMON::conn_ref conn;
  bool bound = false;
  {
    std::unique_lock<std::shared_mutex> lk(m_taskLock);
    auto owner = m_tasks.find(task);
    if (owner == m_tasks.end()) return;
    keep = owner->second;
    conn = task->conn;
    VEK_LOG(3,
            "CDevice::close_and_delete_task_by_buss() - enter, ptask:0x%p, connptr: 0x%p, "
            "sessionid: [%.64s], bussid: %s\n",
            as_ptr(task), conn.address(), task->session_id, buss.c_str());
    for (auto it = m_guidTasks.begin(); it != m_guidTasks.end();) {
      if (it->second == task)
        it = m_guidTasks.erase(it);
      else
        ++it;
    }
    // Every key of the task, not only `buss`: a close of another business
    // passes its own key, and a key left behind would find whatever task
    // is made at this address next.
    for (auto it = m_bussTasks.begin(); it != m_bussTasks.end();) {
      if (it->second == task)
        it = m_bussTasks.erase(it);
      else
        ++it;
    }
    if (!conn.empty()) {
      auto c = m_connTasks.find(conn.address());
      if (c != m_connTasks.end() && c->second.task == task) {
        bound = true;
        m_connTasks.erase(c);
      }
    }
    m_tasks.erase(owner);
  }
  // Outside the task lock: the dispatcher and the registry come after it.
  // Only the link itself, while it exists: a link that has gone took its
  // registry entry with it, and its address may be another's by now.
  const boost::shared_ptr<COMMON::connObj> link = conn.lock();
  if (!link) return;
  if (bound) close_link(link.get());
  m_port.forget_link(link.get());
}

// Queues the sending on the executor. The closure holds shared pointers to both the session and
// the task, so neither is destroyed before it runs. An unknown handle is ignored, and a failed
// submission is only logged.
void CDevice::DoTask(st_device_task* task) {
  task_ptr sp = get_task(task);
  if (!sp) return;
  boost::shared_ptr<CDevice> self = shared_from_this();
  const int result = m_objTask.SubmitTaskItem([self, sp] {
    try {
      self->DoTaskT(sp.get());
    } catch (const std::exception& e) {
      VEK_LOG(1, "CDevice::DoTaskT() - %s", e.what());
    }
  });
  if (result != 0)
    VEK_LOG(1, "CDevice::DoTask() - SubmitTaskItem(DoTaskT) failed: 0x%x ------- \n",
            static_cast<unsigned>(result));
}

// Same hand-over as the other DoTask, but DoTaskD also closes the task under this business once
// the command is sent.
void CDevice::DoTask(st_device_task* task, const std::string& buss) {
  task_ptr sp = get_task(task);
  if (!sp) return;
  boost::shared_ptr<CDevice> self = shared_from_this();
  const int result = m_objTask.SubmitTaskItem([self, sp, buss] {
    try {
      self->DoTaskD(sp.get(), buss);
    } catch (const std::exception& e) {
      VEK_LOG(1, "CDevice::DoTaskD() - %s", e.what());
    }
  });
  if (result != 0)
    VEK_LOG(1, "CDevice::DoTask() - SubmitTaskItem(DoTaskD) failed: 0x%x ------- \n",
            static_cast<unsigned>(result));
}

// The caller must hold m_taskLock exclusively, since this both tests and sets the mark. If two
// runners are queued for one task, the first finds sent at 0 and gets true, the second finds 1 and
// gets false. A task without a session id is refused and stays unmarked, so it can be claimed
// later.
bool CDevice::claim_locked(st_device_task& task) {
  if (task.sent != 0 || task.session_id[0] == '\0') return false;
  // Taken before sending, so two runners of one task never both send.
  task.sent = 1;
  return true;
}

void CDevice::DoTaskT(st_device_task* task) {
  st_device_task copy;
  {
    std::unique_lock<std::shared_mutex> lk(m_taskLock);
    auto owner = m_tasks.find(task);
    if (owner == m_tasks.end()) return;  // closed meanwhile
    if (!claim_locked(*owner->second)) return;
    if (m_svrType == 2) return;  // a media-only server never commands the device
    // The command is built from a copy after the lock is released. Holding m_taskLock while
    // sending would deadlock as soon as GetTranIndex is called.
    copy = *owner->second;
  }
  send_open_cmd(copy);
}

void CDevice::DoTaskD(st_device_task* task, const std::string& buss) {
  st_device_task copy;
  {
    std::unique_lock<std::shared_mutex> lk(m_taskLock);
    auto owner = m_tasks.find(task);
    if (owner == m_tasks.end()) return;
    if (!claim_locked(*owner->second)) return;
    // Returns before the close at the end, so on this server type the task remains in the maps,
    // already marked as sent.
    if (m_svrType == 2) return;  // the task stays for the media link
    copy = *owner->second;
  }
  send_open_cmd(copy);
  // The task is looked up again inside, so it does no harm if another thread has closed it during
  // the send.
  close_and_delete_task_by_buss(task, buss);
}

void CDevice::send_open_cmd(const st_device_task& task) {
  // Each business brings its open-command builder.
  switch (task.buss_type) {
    case BUSS_LIVE:
      SendOpenStreamCmd(task);
      break;
    case BUSS_CAPTURE:
      SendOpenSnapCmd(task);
      break;
    case BUSS_SEARCH:
      SendOpenQueryCmd(task);
      break;
    case BUSS_REPLAY:
      SendOpenReplayCmd(task);
      break;
    case BUSS_TALK:
      SendOpenTalkCmd(task);
      break;
    case BUSS_SNAP_DOWN:
      SendOpenDownSnapCmd(task);
      break;
    case BUSS_FILE_DOWN:
      SendOpenDownLogCmd(task);
      break;
    case BUSS_UPGRADE:
      SendOpenUpgradeCmd(task);
      break;
    default:
      break;
  }
}

// Writes the id and a terminating zero, so a full 64-byte id needs room for 65 bytes in buffer.
// For an unknown handle nothing is written, not even an empty string.
void CDevice::GetHandleParam(void* handle, char* buffer) {
  if (buffer == nullptr) return;
  std::shared_lock<std::shared_mutex> lk(m_taskLock);
  auto it = m_tasks.find(static_cast<const st_device_task*>(handle));
  if (it == m_tasks.end()) return;
  const char* id = it->second->session_id;
  const std::size_t len = strnlen(id, sizeof it->second->session_id);
  std::memset(buffer, 0, len + 1);
  std::memcpy(buffer, id, len);
}

void CDevice::SetHandleParam(void* handle, const char* text) {
  if (text == nullptr) return;
  const std::size_t len = strnlen(text, 65);
  if (len == 0 || len > 64) return;
  {
    std::unique_lock<std::shared_mutex> lk(m_taskLock);
    auto it = m_tasks.find(static_cast<const st_device_task*>(handle));
    if (it == m_tasks.end()) return;
    std::memset(it->second->session_id, 0, sizeof it->second->session_id);
    std::memcpy(it->second->session_id, text, len);
    // The device registers a link asked for under this id by it (replay).
    m_guidTasks[std::string(text, len)] = it->second.get();
  }
  DoTask(static_cast<st_device_task*>(handle));
}

// ---- Heartbeats and liveness -----------------------------------------------

std::string CDevice::build_packet(const std::string& body) {
  // The count covers the body alone, not the prefix or the closing '#': a body of 45 bytes starts
  // with "$$dc0045". A fifth digit would shift the body for the reader, so longer ones give an
  // empty string, which callers must treat as a failure.
  if (body.size() > 9999) return std::string();
  return vek::str_format("$$dc%04d%s#", static_cast<int>(body.size()), body.c_str());
}

std::string CDevice::heart_packet() {
  const std::string body = vek::str_format(",%d,C501,%s,,%s", GetTranIndex(), m_deviceId.c_str(),
                                           dev_msg_curtime_string().c_str());
  return build_packet(body);
}

void CDevice::SendHeart(ARP_tag* record, dev_msg_sections& /*sections*/) {
  const long long now = now_us();
  if (record != nullptr &&
      (m_heartAnswerDue.exchange(false) || now - m_lastHeartUs > vek::timing::kHeartAnswerMicros)) {
    // Answered here, on the loop thread that read the heartbeat: queueing a
    // send costs less than handing it to an executor thread, which then
    // hands it back to this connection's loop (two thread wake-ups per
    // answer), and the answer keeps its place behind what this thread sent.
    SendHeartT(record->pConn, heart_packet());
    m_lastHeartUs = now;
  }
  m_lastRecvUs = now;
}

int CDevice::SendHeartT(COMMON::connObj* conn, const std::string& packet) {
  int result = ERR_NOT_FOUND;
  if (!packet.empty()) result = send_on(conn, packet.data(), static_cast<int>(packet.size()));
  if (result == 0)
    VEK_LOG(3, "vek::device::CDevice::SendHeart succ %s", m_deviceId.c_str());
  else
    VEK_LOG(3, "vek::device::CDevice::SendHeart fail %s \r\n", m_deviceId.c_str());
  return result;
}

void CDevice::send_heart() {
  const long long now = now_us();
  m_lastHeartUs = now;
  m_lastServerHeartUs = now;
  const std::string packet = heart_packet();
  if (!packet.empty()) send_on_signal(packet.data(), static_cast<int>(packet.size()));
}

bool CDevice::check_sendheart() {
  if (!m_online) return false;
  const long long now = now_us();
  // The later of the two times counts. If the device was last heard 100 seconds ago but the server
  // sent a heartbeat 10 seconds ago, the quiet time is 10 seconds. The return value tells whether
  // the session is online, not whether a heartbeat went out.
  const long long quietSince = std::max(m_lastRecvUs.load(), m_lastServerHeartUs.load());
  if (now - m_lastHeartUs > vek::timing::kHeartAnswerMicros &&
      now - quietSince > vek::timing::kQuietMicros) {
    send_heart();
  }
  return true;
}

void CDevice::SendHeartM(COMMON::connObj* conn, boost::posix_time::ptime& out,
                         st_device_task* /*task*/) {
  if (now_us() - m_lastHeartUs <= vek::timing::kMediaHeartMicros) return;
  const vek::media::word_packet<2> packet(vek::media::kTypeLinkControl, {1, 1});
  const int result = send_on(conn, packet.data(), packet.size());
  if (result == 0)
    VEK_LOG(3, "vek::device::CDevice::SendHeartM succ %s \n", m_deviceId.c_str());
  else
    VEK_LOG(3, "vek::device::CDevice::SendHeartM fail %s \n", m_deviceId.c_str());
  out = vek::timing::now();
  m_lastHeartUs = now_us();
}

bool CDevice::close_due() {
  std::lock_guard<std::mutex> lk(m_presenceLock);
  if (!m_online) return !m_signalConn.empty();
  const long long silentUs = now_us() - m_lastRecvUs;
  const long long limitUs = static_cast<long long>(vek::timing::kSilenceMs) * 1000;
  return silentUs > limitUs || -silentUs > limitUs;
}

long long CDevice::liveness_due_us() {
  if (!m_online) return -1;
  const long long recv = m_lastRecvUs.load();
  const long long quietSince = std::max(recv, m_lastServerHeartUs.load());
  // As check_sendheart and check_close decide: past the limits, by the
  // microsecond after them.
  const long long heartDue =
      std::max(quietSince + vek::timing::kQuietMicros, m_lastHeartUs.load() + vek::timing::kHeartAnswerMicros) + 1;
  const long long silenceDue = recv + static_cast<long long>(vek::timing::kSilenceMs) * 1000 + 1;
  const long long now = now_us();
  // A clock stepped back past the last receive: silent the other way now.
  if (recv - now > static_cast<long long>(vek::timing::kSilenceMs) * 1000) return now;
  return std::min(heartDue, silenceDue);
}

bool CDevice::check_close(boost::shared_ptr<COMMON::connObj>* closed) {
  if (closed != nullptr) closed->reset();
  COMMON::conn_ref ref;
  bool offline = false;
  {
    std::lock_guard<std::mutex> lk(m_presenceLock);
    if (m_online) {
      const long long silentUs = now_us() - m_lastRecvUs;
      const long long limitUs = static_cast<long long>(vek::timing::kSilenceMs) * 1000;
      if (silentUs <= limitUs && -silentUs <= limitUs) return false;
      offline = true;
      set_online_locked(false);
    }
    ref = m_signalConn;
    m_signalConn.reset();
  }
  // Outside the presence lock: the dispatcher's locks come after it. Only
  // the connection itself, while it exists: never whichever connection has
  // its address now.
  const boost::shared_ptr<COMMON::connObj> conn = ref.lock();
  if (conn) {
    close_link(conn.get());
    if (offline)
      VEK_LOG(3, "CDevice::check_close() - GetNetManager::CloseConn - %p", as_ptr(conn.get()));
    else
      VEK_LOG(3, "CDevice::check_close() - not online, GetNetManager::CloseConn - %p",
              as_ptr(conn.get()));
  }
  if (offline && closed != nullptr) *closed = conn;
  return offline;
}

// ---- Free functions ----------------------------------------------------------

long long get_tick_count() {
  // Milliseconds of wall-clock time, not time since start-up, so the value jumps when the system
  // clock is set.
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

long long get_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr)
    throw std::runtime_error("could not convert calendar time to local time");
  // Reads the local calendar time as if it were UTC, so the result is shifted by the zone's
  // offset: at 00:00 UTC in a zone 8 hours ahead it is 28800 seconds larger than the true count.
  const long long asUtc = static_cast<long long>(::timegm(&local));
  // The unit is microseconds, but only whole milliseconds are filled in, so the last three digits
  // are 0.
  return asUtc * 1000000 + (get_tick_count() % 1000) * 1000;
}

long long GetFileSize(const char* path) {
  if (path == nullptr) return 0;
  struct stat st {};
  // A missing path, a directory and an empty file all give 0, so the caller cannot tell them apart
  // from the result.
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<long long>(st.st_size);
}

}  // namespace device
}  // namespace vek
