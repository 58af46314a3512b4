#pragma once
// Test support: the host's frame callback. Records every frame the library
// delivers (a copy of the payload with its arguments), lets a test wait for
// them, and runs an optional hook on the calling library thread outside the
// recorder's lock, so a test can call back into the library (close the
// stream) from inside the callback. Installed as the frame sink of
// HostEvents for the lifetime of the object, which must outlive the
// library's loops (a fixture member: destroyed after TearDown's Uninit).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_events.h"

namespace vek {
namespace testsupport {

struct HostFrame {
  void* handle;
  std::string data;
  long long timestamp;
  int code;
  int channel;
  long long user;
  std::thread::id thread;
};

class HostFrames {
 public:
  HostFrames() {
    self() = this;
    HostEvents::frame_sink() = &HostFrames::on_frame;
  }
  ~HostFrames() {
    HostEvents::frame_sink() = nullptr;
    self() = nullptr;
  }
  HostFrames(const HostFrames&) = delete;
  HostFrames& operator=(const HostFrames&) = delete;

  // Runs before the frame is recorded; return false to not record it.
  void set_hook(std::function<bool(const HostFrame&)> hook) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_hook = std::move(hook);
  }
  std::vector<HostFrame> frames() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_frames;
  }
  std::vector<HostFrame> of_handle(void* handle) {
    std::vector<HostFrame> out;
    for (HostFrame& f : frames())
      if (f.handle == handle) out.push_back(std::move(f));
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_frames.size();
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] { return m_frames.size() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_frames.clear();
  }

 private:
  static std::atomic<HostFrames*>& self() {
    static std::atomic<HostFrames*> instance{nullptr};
    return instance;
  }
  static void on_frame(void* handle, unsigned char* data, int len, long long timestamp, int code,
                       int channel, long long user) {
    HostFrames* me = self();
    if (me == nullptr) return;
    HostFrame f{handle,
                len > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))
                        : std::string(),
                timestamp, code, channel, user, std::this_thread::get_id()};
    std::function<bool(const HostFrame&)> hook;
    {
      std::lock_guard<std::mutex> lk(me->m_lock);
      hook = me->m_hook;
    }
    if (hook && !hook(f)) return;
    {
      std::lock_guard<std::mutex> lk(me->m_lock);
      me->m_frames.push_back(std::move(f));
    }
    me->m_cv.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<HostFrame> m_frames;
  std::function<bool(const HostFrame&)> m_hook;
};

}  // namespace testsupport
}  // namespace vek
