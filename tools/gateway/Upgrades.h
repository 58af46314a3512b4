#pragma once
// vek::gateway::Upgrades: the gateway's firmware upgrades, one per device.
// The library reports an upgrade's progress as status texts (frame code
// "stat"); each becomes a notice line:
//
//   {"time":...,"upgrade":"begin"|"progress"|"sent"|"succeeded"|"failed",
//    "handle":"h4","deviceid":...,"file":...,"file_size":N,"bytes":N,
//    "percent":P,"desc":<the library's text>[,"reason":...]}
//
// "progress" lines are thinned to one per whole percent of the file (a
// 10 MB image makes 2,560 status texts); "bytes" never falls within an
// upgrade. "succeeded" or "failed" is an upgrade's last line: texts after
// it are not written, and the input thread is asked (through `on_final`)
// to stop the upgrade in the library. An upgrade that reports nothing for
// the time-out given to tick() (a device that stalls after the last chunk
// was queued) fails with "reason":"no progress".
//
// Ownership: the Gateway owns it and borrows the EventWriter.
// Thread safety: on_status() from library threads (the sender threads and
// the loop threads, concurrently for different devices); everything else
// from the input thread. One lock guards the map.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "EventWriter.h"
#include "JsonLine.h"

namespace vek {
namespace gateway {

class Upgrades {
 public:
  struct Info {
    void* handle = nullptr;
    std::string token;
    std::string deviceId;
    std::string file;
    long long fileSize = 0;
  };

  // `on_final(deviceId)` is called on a library thread after an upgrade's
  // last line; it must not call the library.
  Upgrades(EventWriter& writer, std::function<void(const std::string&)> on_final)
      : m_writer(writer), m_onFinal(std::move(on_final)) {}
  Upgrades(const Upgrades&) = delete;
  Upgrades& operator=(const Upgrades&) = delete;

  // ---- input thread ----
  // Enters the device's upgrade (replacing one it had), before the library
  // is asked, so its first text finds it; set_handle() once it answered,
  // forget() (no line) when it refused.
  void start(const Info& info);
  void set_handle(const std::string& deviceId, void* handle);
  void forget(const std::string& deviceId);
  // Forgets the device's upgrade; its handle (null when there was none).
  // When it had not ended, a "failed" line with `reason` is written first.
  void* remove(const std::string& deviceId, const std::string& reason);
  std::vector<std::string> devices() const;
  // Upgrades silent for `timeout` fail with "no progress"; their devices.
  std::vector<std::string> expire(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout);
  std::string list_json() const;

  // ---- library threads ----
  void on_status(const unsigned char* data, int len);

 private:
  struct Entry {
    Info info;
    long long bytes = 0;
    int percent = -1;  // of the last progress line
    bool ended = false;
    std::chrono::steady_clock::time_point last;
  };
  void write(const Entry& e, const char* what, const std::string& desc, const std::string& reason);

  EventWriter& m_writer;
  const std::function<void(const std::string&)> m_onFinal;
  mutable std::mutex m_lock;
  std::map<std::string, Entry> m_entries;  // by device id; guarded by m_lock
};

}  // namespace gateway
}  // namespace vek
