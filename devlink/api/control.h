#pragma once
// vek::device::control: the process-wide object at the top of devlink,
// behind the C interface. It keeps the host's initialisation record, owns
// the host's callbacks, the registry and the dispatcher between Init and
// Uninit, wires them to each other (the registry handles the dispatcher's
// records and sends through it; sessions reach both through the port their
// registry gives them), and starts and stops the task executor. Only the C
// interface reaches the library through it.
//
// Ownership: one instance, created on first GetInstance and destroyed by
// Uninit (the next GetInstance creates a fresh one). It holds the registry
// and the dispatcher by counted pointer; GetDeviceManager / GetNetManager
// hand out copies that keep them alive while a caller uses them.
//
// Thread safety: GetInstance, IsInited, GetDeviceManager, GetNetManager,
// GetSvrType, OnEventCB and OnFrameCB may be called from any thread. The
// host callbacks (host_callbacks) are atomics, so Uninit can forget them
// while loop threads still raise events (those events are dropped). Init
// and Uninit run alone (no other call concurrently), never on a library
// thread. OnEventCB and OnFrameCB call the host with no library lock held.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/shared_ptr.hpp>

#include "devlink/vek_netdevice.h"

namespace vek {
namespace device {

class DeviceManager;
class NetManager;
class host_callbacks;

class control {
 public:
  static control* GetInstance();

  // 0, or ERR_INIT_FAILED when a manager cannot be created (the library is
  // then not initialised; Uninit releases what was made) or when the
  // library is initialised already (nothing changes then). Exceptions of
  // the log set-up reach the caller.
  int Init(VEK_Device::sdk::st_work_param& param);
  // Tears everything down and destroys the instance. Nothing when nothing
  // was made.
  void Uninit();
  bool IsInited() const { return m_inited; }

  boost::shared_ptr<DeviceManager> GetDeviceManager();
  boost::shared_ptr<NetManager> GetNetManager();
  // 1: only the event callback set; 2: only the frame callback; else 0.
  int GetSvrType() const;

  // Hands one event to the host: `user`, or the host's llUserData when it is 0.
  int OnEventCB(long long user, const char* text, int eventType);
  // Hands one frame to the host with the host's llUserData (the last
  // argument is not used).
  int OnFrameCB(void* handle, unsigned char* data, int len, long long timestamp, int frameCode,
                int channel, long long unused);

  virtual ~control();

 private:
  // Undoes a log set-up that threw.
  void log_failed();
  control();
  control(const control&) = delete;
  control& operator=(const control&) = delete;

  // Destroys the instance (Uninit).
  static void destroy_instance();

  static std::atomic<control*> m_control;

  std::shared_ptr<host_callbacks> host() const;

  VEK_Device::sdk::st_work_param m_param;  // Init's copy; read by Init only

  mutable std::shared_mutex m_memberLock;  // the three pointers below
  // The host's callbacks, shared with the registry; forgotten at Uninit.
  std::shared_ptr<host_callbacks> m_host;
  boost::shared_ptr<DeviceManager> m_deviceManager;
  boost::shared_ptr<NetManager> m_netManager;
  std::atomic<bool> m_inited{false};
  bool m_logUp = false;  // InitBoostLog was called and not yet balanced
};

}  // namespace device
}  // namespace vek
