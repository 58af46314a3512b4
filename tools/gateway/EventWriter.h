#pragma once
// vek::gateway::EventWriter: the gateway's one output stream. Library
// threads hand it events, the input thread hands it command results; a
// thread of its own writes them, one JSON object per line, and flushes after
// every batch (what gathered in the 5 ms after the last write). So a
// callback only formats a line and queues it: it never waits for a slow
// terminal or pipe.
//
// An event line: {"time":"2024-05-01T12:00:00.123Z","event":26,"user":0,"data":{...}}
// with the library's text as "data" when it is a JSON object, else carried
// as a JSON string (event 34's fragment is one by design; any other such
// text is a library fault, counted and reported on stderr).
// A result line: {"time":"...","cmd":"io",...} with the members given.
// A notice line (the recorder's): {"time":"...","record":"start",...}.
//
// Ownership: main() owns the writer; the writer borrows the output (and the
// echo stream), which must outlive it, and owns its thread.
// Thread safety: event(), result() and notice() from any thread; close() from the
// owner's thread once no more event() can come (after VEK_NetDevice_Uninit).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "JsonLine.h"

namespace vek {
namespace gateway {

// Gets a copy of every line the writer is handed (MqttNode publishes them).
// on_line runs on the thread that produced the line, before the writer
// queues it, also when the writer drops it: the tap keeps its own queue and
// must not block. It may hand the writer lines of its own (a notice).
class LineTap {
 public:
  enum class Kind { Event, Result, Notice };
  virtual ~LineTap() = default;
  // `line`: the output line, no line feed. `eventType` and `libraryText`
  // (the callback's text, may be null) for events; 0 and null otherwise.
  virtual void on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) = 0;
};

// UTC with milliseconds: "2024-05-01T12:00:00.123Z".
std::string utc_timestamp();

// True when `text` is one JSON object (bytes from 0x80 up count as letters
// of device text, as the library passes them on unchanged).
bool is_json_object(const std::string& text);

class EventWriter {
 public:
  struct Counts {
    std::uint64_t events = 0;     // event lines queued
    std::uint64_t results = 0;    // result lines queued
    std::uint64_t notices = 0;    // notice lines queued
    std::uint64_t notObject = 0;  // events whose text should have been a JSON object
    std::uint64_t dropped = 0;    // lines lost because the output fell behind
  };

  // `echo`, when set, gets a copy of every result line (for the person
  // typing commands while the events go to a file).
  explicit EventWriter(std::FILE* out, std::FILE* echo = nullptr, std::size_t maxQueued = 65536);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // From the library's event callback: the arguments as it passed them.
  // `object`: whether the text is known to be one JSON object in valid
  // UTF-8 (read already by the caller), or unknown (null): checked here.
  void event(long long user, const char* text, int eventType, const bool* object = nullptr);
  // One result line: "time" first, then `members`.
  void result(const JsonLine& members);
  // One notice line: "time" first, then `members`; not echoed. Like a
  // result, never dropped for a full queue: it tells what became of a file.
  void notice(const JsonLine& members);
  // The tap for every line from now on; null for none. The tap must stay
  // alive until it is replaced (or the writer closed).
  void set_tap(LineTap* tap) { m_tap.store(tap, std::memory_order_release); }
  // Writes what is queued and stops the thread. Idempotent.
  void close();

  Counts counts() const;
  // Event lines by event number; result lines by command and outcome (the
  // "cmd" and "ok" members, as the command table wrote them).
  std::map<int, std::uint64_t> events_by_type() const;
  std::map<std::pair<std::string, bool>, std::uint64_t> results_by_command() const;
  // True once a write failed (the reader of the output went away); later
  // lines are dropped.
  bool failed() const;

 private:
  void push(std::string line);
  void run();

  std::FILE* const m_out;
  std::FILE* const m_echo;
  const std::size_t m_maxQueued;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::string> m_queue;  // guarded by m_lock
  Counts m_counts;                  // guarded by m_lock
  std::map<int, std::uint64_t> m_eventTypes;                             // guarded by m_lock
  std::map<std::pair<std::string, bool>, std::uint64_t> m_resultCounts;  // guarded by m_lock
  bool m_closing = false;           // guarded by m_lock
  bool m_failed = false;            // guarded by m_lock
  std::atomic<LineTap*> m_tap{nullptr};
  std::thread m_thread;
};

}  // namespace gateway
}  // namespace vek
