// The registry: maps, parameters and flags, host requests forwarded by
// handle, and the liveness thread. The message dispatch is in
// DeviceManager_DoProc.cpp.

#include "registry/DeviceManager.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "codec/json_text.h"
#include "codec/str_format.h"
#include "dispatch/ARP_tag.h"
#include "dispatch/NetManager.h"
#include "net/timing.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

namespace {

// A null text gives an empty string. The length search stops at `cap`, so a fixed-size field
// filled to its last byte, with no terminator, is not read past its end.
std::string bounded_text(const char* text, std::size_t cap) {
  return text != nullptr ? std::string(text, strnlen(text, cap)) : std::string();
}

}  // namespace

// The port every session of this registry is made with: the dispatcher
// while attached, the host's callbacks, the registry's own address, flag
// and link entries.
class DeviceManager::registry_port final : public session_port {
 public:
  // Only stores the reference: the registry is still under construction when this runs, so nothing
  // of it may be used here.
  explicit registry_port(DeviceManager& registry) : m_registry(registry) {}

  int send(COMMON::connObj* conn, const char* data, int len) override {
    // Read once into a local, so the null test and the call see the same pointer even when attach
    // changes it in between.
    NetManager* net = m_registry.net();
    return net != nullptr ? net->SendDataEx(conn, data, len) : ERR_NOT_FOUND;
  }
  int send_shared(COMMON::connObj* conn, std::shared_ptr<const void> owner, const char* data,
                  int len) override {
    // Without a dispatcher `owner` is not moved on; this call's reference to the buffer simply
    // ends with the call.
    NetManager* net = m_registry.net();
    return net != nullptr ? net->SendSharedEx(conn, std::move(owner), data, len) : ERR_NOT_FOUND;
  }
  std::shared_ptr<const upgrade_image> upgrade_file(const std::string& path) override {
    return m_registry.m_upgradeImages.get(path);
  }
  void close(COMMON::connObj* conn) override {
    NetManager* net = m_registry.net();
    if (net == nullptr || conn == nullptr) return;
    // CloseConn takes a record, not a connection, so a temporary one is made with just the
    // connection filled in.
    vek::net::ARP_tag only;
    only.pConn = conn;
    net->CloseConn(&only);
  }
  void raise_event(long long user, const char* text, int eventType) override {
    m_registry.m_host->raise_event(user, text, eventType);
  }
  void deliver_frame(void* handle, unsigned char* data, int len, long long timestamp, int frameCode,
                     int channel) override {
    m_registry.m_host->deliver_frame(handle, data, len, timestamp, frameCode, channel);
  }
  void media_address(std::string& ip, int& port) override {
    ip = m_registry.GetMediaIp();
    port = m_registry.GetMediaPort();
  }
  bool alarms_of_all() override { return m_registry.IsSubscribeAlarm(); }
  void forget_link(COMMON::connObj* conn) override { m_registry.delete_conn_device_map(conn); }
  const st_device_task* link_task(COMMON::connObj* conn) override {
    // The entry is a temporary copy, but the task pointer in it is plain: it keeps no task alive
    // and must be checked before it is dereferenced. Null for an unknown connection.
    return m_registry.get_device_by_conn(conn).pTask;
  }

 private:
  DeviceManager& m_registry;
};

// A null `host` is replaced by callbacks built from the record, so m_host is set in either case.
// The thread is started in the body, not in the initializer list, because it uses the locks, the
// maps and the stop flag at once and all members must exist by then.
DeviceManager::DeviceManager(const VEK_Device::sdk::st_work_param& param,
                             std::shared_ptr<host_callbacks> host)
    : m_host(host ? std::move(host) : std::make_shared<host_callbacks>(param)),
      m_port(new registry_port(*this)),
      m_mediaIp(bounded_text(param.szMediaIp, sizeof param.szMediaIp)),
      m_mediaPort(param.nMediaPort),
      m_param(param) {
  m_liveness.reset(new boost::thread([this] { check_device(); }));
}

// The raw pointer is switched before the counted one. On taking back, net() therefore returns null
// before the old dispatcher's reference is dropped; on giving, the caller's own reference covers
// the moment until m_net holds one.
void DeviceManager::attach(const boost::shared_ptr<NetManager>& net) {
  m_netPtr.store(net.get(), std::memory_order_release);
  m_net = net;
}

session_port& DeviceManager::port() { return *m_port; }

DeviceManager::~DeviceManager() {
  try {
    // An exception leaving a destructor would end the process, so a failed join is logged instead.
    // The thread has to end first because its passes work on the maps that reset empties below.
    stopwork();
  } catch (const std::exception& e) {
    VEK_LOG(1, "DeviceManager::~DeviceManager() - %s", e.what());
  }
  stop_lan();
  reset();
}

// ---- Sessions, connections, handles -----------------------------------------

boost::shared_ptr<CDevice> DeviceManager::get_device(const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(m_lock);
  // The result is a counted copy made under the lock, so the session outlives a delete_device that
  // runs right after.
  auto it = m_devices.find(id);
  return it != m_devices.end() ? it->second : nullptr;
}

// True only for a session that is online: a known device that is offline gives false, the same as
// an unknown id.
bool DeviceManager::DevIsExist(const std::string& id) {
  boost::shared_ptr<CDevice> device = get_device(id);
  return device && device->isOnline();
}

boost::shared_ptr<CDevice> DeviceManager::create_device(const std::string& id) {
  // Made outside the lock; a session that lost the race is simply dropped.
  boost::shared_ptr<CDevice> device(new CDevice(*m_port));
  device->setDeviceID(id);
  device->setSvrType(m_host->svr_type());
  std::unique_lock<std::shared_mutex> lk(m_lock);
  // emplace leaves an existing entry alone, so two threads racing for one id both get the session
  // that went in first. `device` is declared before the lock and so is destroyed after it, which
  // keeps the loser's destructor outside the lock.
  auto inserted = m_devices.emplace(id, device);
  return inserted.first->second;
}

boost::shared_ptr<CDevice> DeviceManager::get_or_create_device(const std::string& id) {
  // The common case needs just the shared lock. Another thread may add the id between the two
  // calls; create_device then returns that thread's session.
  if (boost::shared_ptr<CDevice> device = get_device(id)) return device;
  return create_device(id);
}

void DeviceManager::delete_device(const std::string& id) {
  boost::shared_ptr<CDevice> last;  // destroyed after the lock is released
  std::unique_lock<std::shared_mutex> lk(m_lock);
  auto it = m_devices.find(id);
  if (it == m_devices.end()) return;
  last = std::move(it->second);
  m_devices.erase(it);
}

boost::shared_ptr<CDevice> DeviceManager::get_device_by_buss(const void* handle) {
  std::shared_lock<std::shared_mutex> lk(m_lock);
  auto it = m_bussDevices.find(handle);
  return it != m_bussDevices.end() ? it->second : nullptr;
}

void DeviceManager::build_buss_device_map(const void* handle,
                                          const boost::shared_ptr<CDevice>& device) {
  std::unique_lock<std::shared_mutex> lk(m_lock);
  // Assignment, not emplace: a handle value that is in the map already moves to the new session.
  m_bussDevices[handle] = device;
}

void DeviceManager::delete_buss_device_map(const void* handle) {
  std::unique_lock<std::shared_mutex> lk(m_lock);
  m_bussDevices.erase(handle);
}

st_device_buss DeviceManager::get_device_by_conn(COMMON::connObj* conn) {
  std::shared_lock<std::shared_mutex> lk(m_lock);
  auto it = m_conns.find(conn);
  // The address alone proves nothing, since a new connection can get the address of one that has
  // gone. On a mismatch the caller gets an empty record: no session, no task and a time that is
  // not a date-time.
  return it != m_conns.end() && it->second->buss.conn.refers_to(conn) ? it->second->buss : st_device_buss();
}

void DeviceManager::build_conn_device_map(COMMON::connObj* conn, st_device_buss record) {
  // Taken now, because `record` is moved from below.
  const bool withSession = static_cast<bool>(record.spDevice);
  int online = 0;
  {
    std::unique_lock<std::shared_mutex> lk(m_lock);
    record.conn = COMMON::conn_ref(conn);
    auto made = std::make_shared<conn_entry>();
    made->buss = std::move(record);
    auto it = m_conns.find(conn);
    if (it == m_conns.end()) {
      m_conns.emplace(conn, std::move(made));
    } else if (!it->second->buss.spDevice || !it->second->buss.conn.refers_to(conn)) {
      // The old entry is replaced as a whole, not rewritten, as the dispatcher may still hand it
      // to a record handler without the registry lock. The mark tells such a holder to look the
      // connection up again. When neither branch applies, the entry has a session and belongs to
      // this connection: it stays, and `made` is dropped.
      it->second->stale = true;
      it->second = std::move(made);
    }
    if (withSession && __atomic_load_n(&g_nTraceLevel, __ATOMIC_RELAXED) > 4) {
      for (const auto& entry : m_conns)
        if (entry.second->buss.spDevice && entry.second->buss.spDevice->isOnline()) ++online;
    }
  }
  if (withSession) VEK_LOG(4, "DeviceManager::build_conn_device_map() - online devices: %d", online);
}

void DeviceManager::delete_conn_device_map(COMMON::connObj* conn) {
  std::shared_ptr<conn_entry> gone;  // its session reference goes after the lock
  std::unique_lock<std::shared_mutex> lk(m_lock);
  auto it = m_conns.find(conn);
  if (it == m_conns.end()) return;
  gone = std::move(it->second);
  // Set on the shared object, so the dispatcher's copy of the pointer shows it too after the map
  // has let go.
  gone->stale = true;
  m_conns.erase(it);
}

// The entry is copied out under the shared lock and bound after its release. With no entry, or one
// from an earlier connection at this address, null is bound.
void DeviceManager::bind_conn(COMMON::connObj* conn) {
  NetManager* const net = this->net();
  if (net == nullptr || conn == nullptr) return;
  std::shared_ptr<conn_entry> entry;
  {
    std::shared_lock<std::shared_mutex> lk(m_lock);
    auto it = m_conns.find(conn);
    if (it != m_conns.end() && it->second->buss.conn.refers_to(conn)) entry = it->second;
  }
  net->Bind(conn, std::move(entry));
}

void DeviceManager::update_sendhearttme(COMMON::connObj* conn,
                                        const boost::posix_time::ptime& when) {
  // Exclusive although no entry is added or removed: close_stale_connections reads tmUpdate under
  // the shared lock.
  std::unique_lock<std::shared_mutex> lk(m_lock);
  auto it = m_conns.find(conn);
  if (it != m_conns.end()) it->second->buss.tmUpdate = when;
}

void DeviceManager::reset() {
  // The maps are swapped into locals, so the sessions and entries are destroyed when the function
  // returns, with neither lock held. Destroying them inside the block would run session
  // destructors under the registry lock.
  std::unordered_map<std::string, boost::shared_ptr<CDevice>> devices;
  std::map<const void*, boost::shared_ptr<CDevice>> handles;
  std::unordered_map<COMMON::connObj*, std::shared_ptr<conn_entry>> conns;
  {
    std::unique_lock<std::shared_mutex> lk(m_lock);
    devices.swap(m_devices);
    handles.swap(m_bussDevices);
    conns.swap(m_conns);
  }
  std::lock_guard<std::mutex> lk(m_dueLock);
  m_dueSessions.clear();
  m_dueConns.clear();
}

std::size_t DeviceManager::GetConnCount() {
  std::shared_lock<std::shared_mutex> lk(m_lock);
  return m_conns.size();
}

void DeviceManager::CountSessions(std::size_t& known, std::size_t& online) {
  std::shared_lock<std::shared_mutex> lk(m_lock);
  known = m_devices.size();
  // `known` counts offline sessions too; `online` is the part of them that is connected now. Both
  // come from one hold of the lock, so online cannot exceed known.
  online = 0;
  for (const auto& kv : m_devices)
    if (kv.second && kv.second->isOnline()) ++online;
}

// ---- Parameters and flags -----------------------------------------------------

int DeviceManager::SetMediaParam(const char* address, int port) {
  std::lock_guard<std::mutex> lk(m_paramLock);
  m_mediaIp = address != nullptr ? address : "";
  m_mediaPort = port;
  return 0;
}

int DeviceManager::GetMediaParam(char* address, int* port) {
  if (port != nullptr) *port = m_mediaPort;
  if (address != nullptr) {
    std::lock_guard<std::mutex> lk(m_paramLock);
    std::memset(address, 0, 20);
    // At most 19 bytes are copied, so byte 20 stays zero and ends the text; a longer address is
    // cut.
    std::memcpy(address, m_mediaIp.data(), std::min<std::size_t>(m_mediaIp.size(), 19));
  }
  return 0;
}

std::string DeviceManager::GetMediaIp() {
  std::lock_guard<std::mutex> lk(m_paramLock);
  return m_mediaIp;
}

std::string DeviceManager::GenerateSessionid() { return GenerateSessionID(); }

int DeviceManager::SetUserData(const char* id, long long user) {
  if (id == nullptr) return 0;
  // An unknown id is ignored and still returns 0; no session is created to keep the value.
  if (boost::shared_ptr<CDevice> device = get_device(id)) device->set_user_data(user);
  return 0;
}

int DeviceManager::GetGps(const char* id, bool on) {
  if (id == nullptr || id[0] == '\0') {
    m_reportAllGps = on;
  } else if (boost::shared_ptr<CDevice> device = get_device(id)) {
    device->GetGps(on);
  }
  return 0;
}

int DeviceManager::GetAlarm(const char* id, bool on) {
  if (id == nullptr || id[0] == '\0') {
    m_subscribeAllAlarms = on;
  } else if (boost::shared_ptr<CDevice> device = get_device(id)) {
    device->GetAlarm(on);
  }
  return 0;
}

int DeviceManager::Login(const char* address, int port, const char* user,
                         const char* /*password: nothing reads it, so it is not kept*/,
                         int /*reserved*/) {
  {
    std::lock_guard<std::mutex> lk(m_paramLock);
    m_login.address = address != nullptr ? address : "";
    m_login.port = static_cast<uint16_t>(port);
    m_login.user = user != nullptr ? user : "";
  }
  // Raised after the fields are filled, so a reader that sees the first login as on does not find
  // an empty record.
  m_login.on = true;
  return 0;
}

int DeviceManager::Logout() {
  // Just the flag is cleared; address, port and user stay until the next Login overwrites them.
  m_login.on = false;
  return 0;
}

// ---- Status reports, by device id ---------------------------------------------

int DeviceManager::GetIoStatus(const char* id, unsigned int* inStatus, int* inCount,
                               unsigned int* outStatus, int* outCount) {
  boost::shared_ptr<CDevice> device = id != nullptr ? get_device(id) : nullptr;
  if (!device) return ERR_NOT_FOUND;
  // The session fills locals, which lets the caller pass null for the values it does not want. For
  // an unknown id the outputs are left unwritten.
  unsigned int in = 0, out = 0;
  int inN = 0, outN = 0;
  device->GetIoStatus(in, inN, out, outN);
  if (inStatus != nullptr) *inStatus = in;
  if (inCount != nullptr) *inCount = inN;
  if (outStatus != nullptr) *outStatus = out;
  if (outCount != nullptr) *outCount = outN;
  return 0;
}

int DeviceManager::RequestDeviceInfo(const char* id) {
  boost::shared_ptr<CDevice> device = id != nullptr ? get_device(id) : nullptr;
  if (!device) return ERR_NOT_FOUND;
  return device->RequestDeviceInfo();
}

// ---- Forwarded by handle ------------------------------------------------------

int DeviceManager::GetHandleParam(void* handle, char* text) {
  // An unknown handle also returns 0 and leaves `text` as it was, so the result does not tell
  // whether the handle was found.
  if (boost::shared_ptr<CDevice> device = get_device_by_buss(handle))
    device->GetHandleParam(handle, text);
  return 0;
}

int DeviceManager::SetHandleParam(void* handle, const char* text) {
  if (boost::shared_ptr<CDevice> device = get_device_by_buss(handle))
    device->SetHandleParam(handle, text);
  return 0;
}

// ---- Liveness -----------------------------------------------------------------

void DeviceManager::stopwork() {
  // Makes a second call harmless, for example the destructor's after the owner has already stopped
  // the work.
  if (!m_liveness) return;
  {
    std::lock_guard<std::mutex> lk(m_stopLock);
    // Set under the mutex that wait_period waits with. Otherwise the flag could change between its
    // test and its sleep, and the notification would be missed until the period ran out.
    m_stop = true;
  }
  m_stopWake.notify_all();
  m_liveness->join();  // on the liveness thread itself: resource-deadlock error
  m_liveness.reset();
}

// The predicate makes a spurious wakeup go back to waiting, so a period is cut short by the stop
// flag alone.
bool DeviceManager::wait_period() {
  std::unique_lock<std::mutex> lk(m_stopLock);
  if (m_stop) return false;
  m_stopWake.wait_for(lk, std::chrono::milliseconds(vek::timing::kLivenessPeriodMs),
                      [this] { return m_stop; });
  return !m_stop;
}

// With the default constants a pass starts after 31 waits of 100 ms, about 3.1 s after the
// previous one ended. A stop is noticed at the next wait, or between two entries inside a pass.
void DeviceManager::check_device() {
  for (;;) {
    // Read every period, so a shortened pass takes effect at once.
    for (int i = 0; i < vek::timing::liveness_periods(); ++i)
      if (!wait_period()) return;
    // An exception out of the thread function would end the liveness work for good. Caught here,
    // it costs the rest of one pass, and the next follows after the usual wait.
    try {
      check_pass();
    } catch (const std::exception& e) {
      VEK_LOG(1, "DeviceManager::check_device() - pass failed: %s", e.what());
    } catch (...) {
      VEK_LOG(1, "DeviceManager::check_device() - pass failed");
    }
  }
}

namespace {

// Microseconds since 1970 in local time, not UTC: at an offset of one hour the value is
// 3,600,000,000 above Unix time. Use it just against other values of this clock; a change of the
// local offset moves it like any clock step.
long long clock_us() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return (vek::timing::now() - kEpoch).total_microseconds();
}

// A step of the clock back by more than this (tests step it; so may an
// administrator): every entry is looked at again, as the old due times
// lie far ahead.
constexpr long long kBackStepUs = 1000000;

}  // namespace

void DeviceManager::schedule(const boost::shared_ptr<CDevice>& device) {
  if (!device) return;
  const long long due = device->liveness_due_us();
  // A negative due time means there is nothing to wait for, so no entry is made.
  if (due < 0) return;
  const long long now = clock_us();
  std::lock_guard<std::mutex> lk(m_dueLock);
  // The session remembers its newest key, and entries under older keys are left in the map. Keyed
  // at 100 and then at 200, it is skipped when entry 100 comes up, because 100 is no longer its
  // key. This saves searching the map on each new keying.
  device->m_livenessKey = due;
  m_dueSessions.emplace(due, device);
  // Raised here as well as in a pass, so a step back is noticed even if it comes after this keying
  // and before the next pass.
  if (now > m_lastPassUs) m_lastPassUs = now;
}

void DeviceManager::check_pass() {
  const long long now = clock_us();
  {
    std::lock_guard<std::mutex> lk(m_dueLock);
    // Against the latest time seen, at a pass or when something was keyed.
    if (now < m_lastPassUs - kBackStepUs) {
      // Stepped back: everything is due now, and keyed anew after.
      std::multimap<long long, boost::weak_ptr<CDevice>> sessions;
      // The keys of a multimap cannot be changed in place, so each order is rebuilt under the new
      // time and swapped in.
      for (auto& e : m_dueSessions) sessions.emplace(now, std::move(e.second));
      m_dueSessions.swap(sessions);
      std::multimap<long long, COMMON::conn_ref> conns;
      for (auto& e : m_dueConns) conns.emplace(now, std::move(e.second));
      m_dueConns.swap(conns);
      // The sessions' own keys must follow their entries; otherwise visit_due_sessions would take
      // every one of them for outdated and drop it unvisited.
      for (auto& e : m_dueSessions)
        if (boost::shared_ptr<CDevice> d = e.second.lock()) d->m_livenessKey = now;
    }
    // Assigned even when it is lower than before. Keeping the larger value would make each later
    // pass see the same step back again.
    m_lastPassUs = now;
  }
  close_stale_connections(now);
  visit_due_sessions(now);
}

void DeviceManager::close_stale_connections(long long nowUs) {
  std::vector<COMMON::conn_ref> due;
  {
    std::lock_guard<std::mutex> lk(m_dueLock);
    // upper_bound includes entries due exactly at nowUs. They are taken out under m_dueLock, which
    // is released before the loop: below, m_dueLock is taken inside the registry lock, and the
    // opposite order could deadlock.
    auto end = m_dueConns.upper_bound(nowUs);
    for (auto it = m_dueConns.begin(); it != end; ++it) due.push_back(std::move(it->second));
    m_dueConns.erase(m_dueConns.begin(), end);
  }
  const boost::posix_time::ptime now = vek::timing::now();
  for (const COMMON::conn_ref& ref : due) {
    {
      // Asked before each connection, so that stopwork does not have to wait for a long list to be
      // closed.
      std::lock_guard<std::mutex> lk(m_stopLock);
      if (m_stop) return;
    }
    // Still the same connection's entry, without a session, and past its
    // wait (in either clock direction)? The connection may have registered
    // or gone meanwhile.
    bool stale = false;
    long long ageMs = 0;
    {
      std::shared_lock<std::shared_mutex> lk(m_lock);
      auto it = m_conns.find(ref.address());
      if (it != m_conns.end() && it->second->buss.conn.same_as(ref) && !it->second->buss.spDevice &&
          !it->second->buss.tmUpdate.is_special()) {
        ageMs = (now - it->second->buss.tmUpdate).total_milliseconds();
        // A clock set back after the entry was made gives a negative age. An age of -31,000 ms is
        // therefore as stale as one of 31,000 ms, and the connection does not stay until the clock
        // has caught up.
        stale = ageMs > vek::timing::kUnregisteredCloseMs || -ageMs > vek::timing::kUnregisteredCloseMs;
        if (!stale) {
          // Looked at early (a clock step): again once its wait is over.
          const long long again = nowUs + (vek::timing::kUnregisteredCloseMs - std::abs(ageMs)) * 1000 + 1;
          std::lock_guard<std::mutex> dk(m_dueLock);
          m_dueConns.emplace(again, ref);
        }
      }
    }
    if (!stale) continue;
    // Only that connection itself, while it exists; once it has gone its
    // address may be a new connection's, which is left alone.
    const boost::shared_ptr<COMMON::connObj> conn = ref.lock();
    // The counted pointer keeps the connection alive during the close, and no registry lock is
    // held, as closing takes the dispatcher's locks.
    if (conn) m_port->close(conn.get());
    // Looked up anew, since the lock was free during the close and the entry may have been removed
    // or replaced. `ref.address()` serves as a map key and is not dereferenced.
    std::unique_lock<std::shared_mutex> lk(m_lock);
    // Only the entry that was found stale: the connection may have
    // registered since it was looked at.
    auto it = m_conns.find(ref.address());
    if (it != m_conns.end() && !it->second->buss.spDevice && it->second->buss.conn.same_as(ref)) {
      it->second->stale = true;
      m_conns.erase(it);
    }
  }
}

void DeviceManager::visit_due_sessions(long long nowUs) {
  std::vector<std::pair<long long, boost::shared_ptr<CDevice>>> due;
  {
    // Sessions that no longer exist fail to lock and vanish with their entries. The others are
    // held by counted pointers until the function returns, so none is destroyed under m_dueLock.
    std::lock_guard<std::mutex> lk(m_dueLock);
    auto end = m_dueSessions.upper_bound(nowUs);
    for (auto it = m_dueSessions.begin(); it != end; ++it)
      if (boost::shared_ptr<CDevice> d = it->second.lock()) due.emplace_back(it->first, std::move(d));
    m_dueSessions.erase(m_dueSessions.begin(), end);
  }
  // Closed outside every registry lock (closing takes the dispatcher's
  // locks and raises events); check_close decides again, so one that heard
  // from its device meanwhile stays.
  std::vector<std::pair<std::string, boost::shared_ptr<CDevice>>> offline;
  for (auto& entry : due) {
    {
      std::lock_guard<std::mutex> lk(m_stopLock);
      if (m_stop) return;
    }
    CDevice& device = *entry.second;
    // An entry under an older key: the session was keyed anew since.
    if (device.m_livenessKey.load() != entry.first) continue;
    device.check_sendheart();
    boost::shared_ptr<COMMON::connObj> conn;
    // `conn` is filled by the session and may stay null; then there is no connection entry to
    // remove. A session closed here is not keyed again, and it stays in the device map.
    if (device.check_close(&conn)) {
      VEK_LOG(3, "DeviceManager::check_close - %s", device.getDeviceID().c_str());
      if (conn) delete_conn_device_map(conn.get());
      offline.emplace_back(device.getDeviceID(), entry.second);
      continue;
    }
    // Goes into the map, not into `due`, so a session that is due again at once waits for the next
    // pass and cannot keep this one running.
    schedule(entry.second);
  }
  // Reported in the order of their ids, whatever the order they were due in.
  std::sort(offline.begin(), offline.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : offline) {
    // The id is escaped because a quote or backslash in it would break the JSON text.
    const std::string text =
        vek::str_format("{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"desc\":\"offline\"}",
                        VEK_EVENT_OFFLINE, vek::json::escape(entry.first).c_str());
    VEK_LOG(3, "DeviceManager::check_device() - offline - %s", text.c_str());
    // Raised after all closing is done and with no registry lock held, so the host may call back
    // into the registry from its handler.
    raise_event(text, VEK_EVENT_OFFLINE);
  }
}

void DeviceManager::raise_event(const std::string& text, int eventType) {
  // The 0 stands where a session's event carries its user value; these events come from the
  // registry itself.
  m_host->raise_event(0, text.c_str(), eventType);
}

}  // namespace device
}  // namespace vek
