#pragma once
// Test support: the host side of the C interface. Records every event and
// frame the library hands to its callbacks, lets a test wait for them, and
// runs an optional hook on the calling library thread (outside the
// recorder's lock), so a test can call back into the library from a
// callback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"
#include "free_port.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {

struct HostEvent {
  long long user;
  std::string text;
  int type;
  std::thread::id thread;
};

class HostEvents {
 public:
  static HostEvents& instance() {
    static HostEvents events;
    return events;
  }

  static void on_event(long long user, const char* json, int type) {
    HostEvents& self = instance();
    HostEvent e{user, json != nullptr ? json : "", type, std::this_thread::get_id()};
    std::function<void(const HostEvent&)> hook;
    {
      std::lock_guard<std::mutex> lk(self.m_lock);
      self.m_events.push_back(e);
      hook = self.m_hook;
    }
    self.m_cv.notify_all();
    if (hook) hook(e);
  }

  // Frames go to the sink a test installs (host_frames.h); dropped without.
  static std::atomic<FrameCallback>& frame_sink() {
    static std::atomic<FrameCallback> sink{nullptr};
    return sink;
  }
  static void on_frame(void* handle, unsigned char* data, int len, long long timestamp, int code,
                       int channel, long long user) {
    if (FrameCallback sink = frame_sink().load()) sink(handle, data, len, timestamp, code, channel, user);
  }

  void clear() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_events.clear();
    m_hook = nullptr;
  }
  void set_hook(std::function<void(const HostEvent&)> hook) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_hook = std::move(hook);
  }
  std::vector<HostEvent> events() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_events;
  }
  std::vector<HostEvent> of_type(int type) {
    std::vector<HostEvent> out;
    for (const HostEvent& e : events())
      if (e.type == type) out.push_back(e);
    return out;
  }
  int count(int type) { return static_cast<int>(of_type(type).size()); }
  bool wait_count(int type, int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] {
      int c = 0;
      for (const HostEvent& e : m_events)
        if (e.type == type) ++c;
      return c >= n;
    });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<HostEvent> m_events;
  std::function<void(const HostEvent&)> m_hook;
};

inline st_work_param work_param(int port, bool event = true, bool frame = true,
                                long long user = 77, const char* mediaIp = "127.0.0.1") {
  st_work_param p;
  std::memset(&p, 0, sizeof p);
  std::strncpy(p.szMediaIp, mediaIp, sizeof p.szMediaIp - 1);
  p.nMediaPort = port;
  p.fnEventCB = event ? &HostEvents::on_event : nullptr;
  p.fnFrameCB = frame ? &HostEvents::on_frame : nullptr;
  p.llUserData = user;
  return p;
}

// Initialises the library with `param` on a free port. Another process may
// take the port between the pick and the library's bind: then another port
// is tried. The port, or 0 when none could be had (Init's result in
// `result`).
inline unsigned short init_on_free_port(st_work_param param, int* result = nullptr) {
  int r = ERR_INIT_FAILED;
  for (int attempt = 0; attempt < 20; ++attempt) {
    param.nMediaPort = free_port();
    r = VEK_NetDevice_Init(param);
    if (r == 0) break;
    VEK_NetDevice_Uninit();  // what a failed Init made
  }
  if (result != nullptr) *result = r;
  return r == 0 ? static_cast<unsigned short>(param.nMediaPort) : 0;
}

}  // namespace testsupport
}  // namespace vek
