#include "api/control.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <boost/system/system_error.hpp>

#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "net/lib_stats.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace device {

std::atomic<control*> control::m_control{nullptr};

namespace {
// The settings file's keys: the limit of bytes queued for sending, in MiB,
// and the server's event loops.
const char kSendQueueSetting[] = "Devlink.Send Queue MB";
const char kEventLoopsSetting[] = "Devlink.Event Loops";

// A function-local static is built on first use, so the lock is ready even when GetInstance is
// called during static initialisation.
std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

control::control() { std::memset(&m_param, 0, sizeof m_param); }

control::~control() {
  // Dispatcher first, then registry.
  std::unique_lock<std::shared_mutex> lk(m_memberLock);
  m_netManager.reset();
  m_deviceManager.reset();
}

control* control::GetInstance() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object, without taking the mutex.
  control* instance = m_control.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<std::mutex> lk(instance_mutex());
  // Looks again under the mutex, since another thread may have created the object in between.
  instance = m_control.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new control();
    m_control.store(instance, std::memory_order_release);
  }
  return instance;
}

void control::destroy_instance() {
  std::lock_guard<std::mutex> lk(instance_mutex());
  // The pointer is cleared before the destructor runs, so a concurrent GetInstance waits for the
  // mutex and then makes a new object.
  delete m_control.exchange(nullptr);
}

void control::log_failed() {
  // The set-up count was raised all the same: balance it now, so that the
  // next Init tries again.
  UninitBoostLog();
  m_logUp = false;
}

int control::Init(VEK_Device::sdk::st_work_param& param) {
  if (m_inited) return ERR_INIT_FAILED;  // a second Init changes nothing
  m_param = param;
  {
    std::unique_lock<std::shared_mutex> lk(m_memberLock);
    m_host = std::make_shared<host_callbacks>(param);
  }

  if (!m_logUp) {
    m_logUp = true;  // balanced by Uninit even when the set-up throws
    try {
      InitBoostLog("devlink");
    } catch (const boost::system::system_error& e) {
      // There is no log to say it in, and "cannot start" alone sends the
      // operator after the port.
      const int err = e.code().value();
      std::fprintf(stderr, "devlink: cannot open the log in %s: %s (errno %d); VEK_LOG_DIR names another directory\n",
                   vek::utility::GetLogDirPath().c_str(), e.code().message().c_str(), err);
      log_failed();
      return ERR_LOG_FAILED;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devlink: cannot open the log in %s: %s\n", vek::utility::GetLogDirPath().c_str(),
                   e.what());
      log_failed();
      return ERR_LOG_FAILED;
    }
  }
  VEK_LOG(0, "==================== devlink (built %s %s) ====================", __DATE__, __TIME__);
  VEK_LOG(0, "LOG Begin(devlink): control::Init() - process: %s(%d)",
          vek::utility::GetProcessFullPathName().c_str(), static_cast<int>(::getpid()));

  try {
    VEK_LOG(2, "[devlink]control::Init() - m_deviceManager.reset!");
    boost::shared_ptr<DeviceManager> registry(new DeviceManager(m_param, host()));
    {
      std::unique_lock<std::shared_mutex> lk(m_memberLock);
      m_deviceManager.swap(registry);
    }
    if (registry) registry->stopwork();  // left by an Init that failed

    VEK_LOG(2, "[devlink]control::Init() - CDevice::m_objTask.Start()!");
    CDevice::m_objTask.Start();

    // The registry handles every record of the server's connections and
    // sends through the dispatcher: both are wired before the server
    // accepts its first connection.
    DeviceManager* const handler = GetDeviceManager().get();
    int loops = 0;
    if (!vek::utility::ReadInt(kEventLoopsSetting, loops) || loops <= 0) loops = NetManager::default_loops();
    boost::shared_ptr<NetManager> dispatcher(new NetManager(
        m_param,
        [handler](void* record, std::vector<st_dev_msg_str_section>& sections) {
          return handler->DoProc(record, sections);
        },
        false, loops));
    VEK_LOG(2, "[devlink]control::Init() - %d event loops", dispatcher->GetLoopCount());
    // A fleet of peers that stop reading holds at most this much.
    int sendQueueMb = 0;
    if (vek::utility::ReadInt(kSendQueueSetting, sendQueueMb) && sendQueueMb > 0)
      dispatcher->SetSendQueueLimit(static_cast<long long>(sendQueueMb) << 20);
    {
      std::unique_lock<std::shared_mutex> lk(m_memberLock);
      m_netManager = dispatcher;
    }
    handler->attach(dispatcher);
    dispatcher->Init();
  } catch (...) {
    return ERR_INIT_FAILED;
  }
  m_inited = true;
  VEK_LOG(0, "LOG Begin(devlink): control::Init() end - process: %s(%d)",
          vek::utility::GetProcessFullPathName().c_str(), static_cast<int>(::getpid()));
  return 0;
}

void control::Uninit() {
  boost::shared_ptr<DeviceManager> registry = GetDeviceManager();
  if (!registry && !m_logUp) return;  // nothing was made
  m_inited = false;
  // From here events and frames are dropped.
  std::memset(&m_param, 0, sizeof m_param);
  if (std::shared_ptr<host_callbacks> h = host()) h->forget();

  if (registry) {
    registry->stop_upgrades();  // their threads send through the dispatcher
    registry->stop_lan();  // search and direct streams call the host on threads of their own
    registry->stopwork();
  }
  boost::shared_ptr<NetManager> dispatcher;
  {
    std::unique_lock<std::shared_mutex> lk(m_memberLock);
    dispatcher.swap(m_netManager);
  }
  if (dispatcher) dispatcher->Uninit();
  CDevice::m_objTask.Stop();
  // Nothing runs library code any more: the registry lets the dispatcher go.
  if (registry) registry->attach(nullptr);
  dispatcher.reset();
  {
    std::unique_lock<std::shared_mutex> lk(m_memberLock);
    m_deviceManager.reset();
  }
  registry.reset();  // the sessions go with the last reference
  const bool logUp = m_logUp;
  destroy_instance();
  if (logUp) UninitBoostLog();
}

boost::shared_ptr<DeviceManager> control::GetDeviceManager() {
  std::shared_lock<std::shared_mutex> lk(m_memberLock);
  return m_deviceManager;
}

boost::shared_ptr<NetManager> control::GetNetManager() {
  std::shared_lock<std::shared_mutex> lk(m_memberLock);
  return m_netManager;
}

std::shared_ptr<host_callbacks> control::host() const {
  std::shared_lock<std::shared_mutex> lk(m_memberLock);
  return m_host;
}

int control::GetSvrType() const {
  const std::shared_ptr<host_callbacks> h = host();
  return h ? h->svr_type() : 0;
}

int control::OnEventCB(long long user, const char* text, int eventType) {
  if (const std::shared_ptr<host_callbacks> h = host()) h->raise_event(user, text, eventType);
  return 0;
}

int control::OnFrameCB(void* handle, unsigned char* data, int len, long long timestamp,
                       int frameCode, int channel, long long /*unused*/) {
  const std::shared_ptr<host_callbacks> h = host();
  if (h) {
    h->deliver_frame(handle, data, len, timestamp, frameCode, channel);
  } else {
    vek::stats::add(vek::stats::kFramesDropped);
  }
  return 0;
}

}  // namespace device
}  // namespace vek
