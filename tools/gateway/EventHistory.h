#pragma once
// vek::gateway::EventHistory: the last output lines of the gateway, each
// under an id counted from 1, for the HTTP API's event stream
// (Server-Sent Events): a client that reconnects with Last-Event-ID gets
// what it missed while it is still held. Every line the writer is handed
// comes here (it is a LineTap): events with their number as type, result
// lines as "cmd", notices as their first member ("record", "stream",
// "upgrade", "download", "search", "talk", "mqtt", ...).
//
// Bounds: at most kMaxLines lines and kMaxBytes bytes; the oldest go
// first. A client asking for an id older than what is held is told so
// (the "gap" of since()).
//
// TapList hands each line to several taps (the MQTT node, the history,
// the jobs); its taps are added before the writer gets it.
//
// Thread safety: on_line() from any thread (library threads among them:
// it only copies the line in under the lock and wakes waiters); the rest
// from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "EventWriter.h"

namespace vek {
namespace gateway {

class TapList : public LineTap {
 public:
  void add(LineTap* tap) { m_taps.push_back(tap); }
  bool empty() const { return m_taps.empty(); }
  void on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) override {
    for (LineTap* t : m_taps) t->on_line(kind, line, eventType, libraryText);
  }

 private:
  std::vector<LineTap*> m_taps;
};

class EventHistory : public LineTap {
 public:
  static constexpr std::size_t kMaxLines = 10000;
  static constexpr std::size_t kMaxBytes = 8u << 20;

  struct Entry {
    std::uint64_t id = 0;
    std::string type;      // "26", "cmd", "record", ...
    std::string deviceId;  // empty when the line names none
    std::string line;      // valid UTF-8 (utf8_clean)
  };
  // Which lines a client wants: empty members match everything.
  struct Filter {
    std::vector<std::string> devices;
    std::vector<std::string> types;
    bool matches(const Entry& e) const;
  };

  explicit EventHistory(std::size_t maxLines = kMaxLines, std::size_t maxBytes = kMaxBytes)
      : m_maxLines(maxLines), m_maxBytes(maxBytes) {}

  void on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) override;

  // The lines after `after` that match, at most `max`; `gap` is set when
  // lines after `after` were dropped already, `upTo` to the last id looked
  // at (where the next call goes on).
  std::vector<Entry> since(std::uint64_t after, const Filter& filter, std::size_t max, bool* gap = nullptr,
                           std::uint64_t* upTo = nullptr) const;
  // The id of the last line (0 before any).
  std::uint64_t last_id() const;
  // Waits until a line after `after` has come, `timeout` passed or
  // wake_all() was called; the last id.
  std::uint64_t wait(std::uint64_t after, std::chrono::milliseconds timeout) const;
  void wake_all();

 private:
  const std::size_t m_maxLines;
  const std::size_t m_maxBytes;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::deque<Entry> m_entries;  // guarded by m_lock
  std::size_t m_bytes = 0;      // guarded by m_lock
  std::uint64_t m_last = 0;     // guarded by m_lock
  std::uint64_t m_wakes = 0;    // guarded by m_lock
};

// One Server-Sent Event: "id: N", "data: LINE", a blank line.
std::string sse_event(const EventHistory::Entry& e);

}  // namespace gateway
}  // namespace vek
