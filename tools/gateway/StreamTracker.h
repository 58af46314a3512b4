#pragma once
// vek::gateway::StreamTracker: how each stream the gateway opens gets
// going. For every live video, replay or direct stream it notes when the
// command went out, when the media link was seen and when the first frame
// came, and every gap of more than kGapOver between two frames. It writes one
// line per start:
//   {"stream":"start","handle":"h1","deviceid":...,"kind":"live",...,"ms_to_first_frame":N}
// or, when the start fails, one with the cause:
//   {"stream":"failed","handle":...,"cause":"no media link within 10 s",...}
// and a {"stream":"gap",...,"gap_ms":N} line at the frame that ends a gap.
//
// Causes: "device not online" (the device was not registered when the
// stream was asked for, or it went offline before the first frame),
// "command not sent" (the library refused to send it), "no media link
// within 10 s", "link registered but no frame within 5 s" and "link closed
// before the first frame". A stream that failed and later gets a frame
// still gets its start line (with its late figure). A host that closes a
// stream before its first frame ends its tracking with no line: nothing
// failed.
//
// A direct stream, or any other source, is fed with opened() and then the
// same calls: the tracker knows nothing of the library.
//
// The start-up times go into a histogram (buckets kBuckets, in seconds) for
// the metrics.
//
// Clock: steady time plus a shift that only tests move (advance()), so the
// 10 s and 5 s deadlines are stepped, never waited out.
//
// Ownership: the Gateway owns its tracker and borrows the EventWriter,
// which outlives both.
// Thread safety: on_frame() from library threads (the frame callback),
// concurrently for different handles; histogram() and the counts from any
// thread (the metrics server's); everything else from the input thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventWriter.h"

namespace vek {
namespace gateway {

class StreamTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // The timings of a start, in one place.
  static constexpr std::chrono::seconds kLinkWithin{10};   // command sent -> media link
  static constexpr std::chrono::seconds kFrameWithin{5};   // media link -> first frame
  static constexpr std::chrono::seconds kGapOver{2};       // between two frames
  // Upper bounds of the start-up histogram's buckets, in seconds (+Inf after).
  static constexpr std::array<double, 9> kBuckets{{0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30}};

  enum class Kind { Live, Replay, Direct };
  // What a stream is of; `token` is the gateway's name of its handle.
  struct Info {
    std::string token;
    std::string deviceId;
    Kind kind = Kind::Live;
    int channel = 0;
    int streamType = 0;
    std::string replayOf;   // a replay: the device's file name
    std::string sessionId;  // event 48 names the link by it
  };

  struct Histogram {
    std::array<std::uint64_t, kBuckets.size()> cumulative{};  // starts within each bound
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };

  explicit StreamTracker(EventWriter& writer) : m_writer(writer) {}
  // Told of every failed start (with the tracker's locks held: it must not
  // call back); set before the first stream.
  void set_failure_listener(std::function<void(void*, const char*)> f) { m_onFailure = std::move(f); }
  StreamTracker(const StreamTracker&) = delete;
  StreamTracker& operator=(const StreamTracker&) = delete;

  // ---- input thread ----

  // The command for `handle` went out: tracking starts (again, for a handle
  // opened again before its first frame; a started stream keeps its figures).
  // `linkUp`: the link was up when the command went (a direct stream), taken
  // at the same instant.
  void opened(void* handle, const Info& info, bool linkUp = false);
  // The stream could not be asked for: its failed line, at once. `ret` is
  // the library's result (0 when none was called).
  void refused(const Info& info, const std::string& cause, int ret);
  // The stream's media link is there (seen by the caller: a direct link
  // that connected, or a link whose end was reported).
  void link_registered(void* handle);
  // The media link ended (event 48): before the first frame the start failed.
  void link_closed(void* handle);
  // The device went offline: before the first frame the start failed.
  void device_offline(void* handle);
  // The host closed the stream: tracking ends.
  void closed(void* handle);
  // Fails the starts whose deadline passed; at most every 250 ms is enough.
  void tick();
  void forget_all();
  // The open streams with their figures, a JSON array for "streams".
  std::string list_json() const;
  // The tracked stream whose session id is `sessionId`; null when none.
  void* handle_of_session(const std::string& sessionId) const;

  // ---- library threads ----

  void on_frame(void* handle);

  // ---- any thread ----

  Histogram histogram() const;
  // Streams open, and of them those that have had their first frame.
  std::size_t open_count() const;
  std::size_t live_count() const;
  // Failed starts by cause.
  std::map<std::string, std::uint64_t> failures() const;

  // Test seam: moves the tracker's clock forward.
  void advance(Clock::duration d) { m_shift.fetch_add(d.count(), std::memory_order_relaxed); }
  Clock::time_point now() const { return Clock::now() + Clock::duration(m_shift.load(std::memory_order_relaxed)); }

  static const char* const kCauseNotOnline;
  static const char* const kCauseNotSent;
  static const char* const kCauseNoLink;
  static const char* const kCauseNoFrame;
  static const char* const kCauseClosedEarly;

 private:
  struct Stream;
  std::shared_ptr<Stream> find(void* handle) const;
  // Under the stream's lock.
  void fail(Stream& s, const char* cause, Clock::time_point now);
  void record_start(Stream& s, Clock::time_point now);
  JsonLine members_of(const Stream& s) const;

  EventWriter& m_writer;
  std::function<void(void*, const char*)> m_onFailure;
  std::atomic<Clock::rep> m_shift{0};
  mutable std::shared_mutex m_mapLock;
  std::unordered_map<void*, std::shared_ptr<Stream>> m_streams;  // guarded by m_mapLock
  mutable std::mutex m_figuresLock;  // the histogram and failure counts
  Histogram m_histogram;
  std::map<std::string, std::uint64_t> m_failures;
};

}  // namespace gateway
}  // namespace vek
