#pragma once
// vek::gateway::Downloads: the gateway's sink for file and snapshot
// downloads. Each download handle gets a file of its own in the record
// directory (STEM-dl-NAME.bin for a file, STEM-snap-NAME.jpg for a
// snapshot: STEM is file_stem() of the device id, NAME file_stem() of the
// device's file name, so neither reaches outside the directory; created
// exclusively, "-2", "-3", ... when the name exists). The library hands a
// download over in pieces ("0log", "0dat") and says nothing about its end;
// each piece carries the file size the device announced, so the file is
// complete when its bytes reach that size: a "complete" line then gives
// the bytes and their SHA-256, and the file is closed. A download that ends
// before (closed, its link or device lost) gets an "incomplete" line; one
// without a size (0) or whose bytes pass it ends only so, then with its
// bytes and SHA-256 all the same.
//
// Lines: {"time":...,"download":"complete","handle":"h3","deviceid":...,
// "name":<the device's file name>,"file":<in the directory>,"bytes":N,
// "file_size":N,"sha256":"..."}; "incomplete" adds "reason".
//
// Ownership: the Gateway owns it and borrows the EventWriter.
// Thread safety: on_frame() from library threads, concurrently for
// different handles (a lock per download; the map under a reader-writer
// lock); everything else from the input thread. As with the Recorder, the
// input thread holds admit() from before the call that makes a handle until
// the download is entered, and a piece of an unknown handle waits for it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventWriter.h"
#include "JsonLine.h"

namespace vek {
namespace gateway {

class Downloads {
 public:
  struct Info {
    std::string token;
    std::string deviceId;
    std::string name;  // the device's file name
    bool snapshot = false;
    std::string sessionId;  // event 48 names the link by it
  };

  explicit Downloads(EventWriter& writer) : m_writer(writer) {}
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // A device's file name as a command gives it: 1 to 127 printable ASCII
  // characters without ',' and '#' (they would split the request's fields).
  static bool parse_name(const std::string& word, std::string& error);

  // ---- input thread ----
  bool open(const std::string& dir, std::string& error);
  bool enabled() const { return m_dir >= 0; }
  std::unique_lock<std::mutex> admit() { return std::unique_lock<std::mutex>(m_admit); }
  // Starts a download's file; `file` gets its name. Again for a handle held
  // already: the file goes on (the library asked the device anew).
  bool start(void* handle, const Info& info, std::string& file, std::string& error);
  // Ends the download (an "incomplete" line when it is not complete);
  // `summary` gets its members. False when the handle is not held.
  bool stop(void* handle, const std::string& reason, JsonLine* summary = nullptr);
  void stop_all(const std::string& reason);
  // The held handle of a token, of a session id; null when none.
  void* handle_of_token(const std::string& token) const;
  std::string token_of(void* handle) const;
  void* handle_of_session(const std::string& sessionId) const;
  bool is_snapshot(void* handle) const;
  // The handles of a device's downloads.
  std::vector<void*> handles_of_device(const std::string& deviceId) const;
  std::string list_json() const;

  // ---- library threads ----
  void on_frame(void* handle, const unsigned char* data, int len, long long fileSize);

  std::uint64_t stray() const { return m_stray.load(std::memory_order_relaxed); }

 private:
  struct Download;
  std::shared_ptr<Download> find(void* handle) const;
  void finish(Download& d, const char* what, const std::string& reason, JsonLine* summary);

  EventWriter& m_writer;
  std::mutex m_admit;
  int m_dir = -1;
  mutable std::shared_mutex m_mapLock;
  std::unordered_map<void*, std::shared_ptr<Download>> m_downloads;  // guarded by m_mapLock
  std::atomic<std::uint64_t> m_stray{0};
};

}  // namespace gateway
}  // namespace vek
