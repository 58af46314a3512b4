/*
 * Follows each stream from its command to its first frame and then watches for pauses between
 * frames. opened() enters a handle in the map, link and frame calls move its Stream forward, and
 * tick() fails the starts whose deadline passed. Outcomes go out as JSON lines and also into the
 * histogram and failure counts, which outlive the streams themselves. Locks nest in one order:
 * map, then stream, then figures; taking them the other way round could deadlock.
 */
#include "StreamTracker.h"

namespace vek {
namespace gateway {

// These texts are both the "cause" in the output and the keys of the failure counts. Two of them
// spell out 10 s and 5 s, so they must change together with kLinkWithin and kFrameWithin.
const char* const StreamTracker::kCauseNotOnline = "device not online";
const char* const StreamTracker::kCauseNotSent = "command not sent";
const char* const StreamTracker::kCauseNoLink = "no media link within 10 s";
const char* const StreamTracker::kCauseNoFrame = "link registered but no frame within 5 s";
const char* const StreamTracker::kCauseClosedEarly = "link closed before the first frame";

constexpr std::chrono::seconds StreamTracker::kLinkWithin;
constexpr std::chrono::seconds StreamTracker::kFrameWithin;
constexpr std::chrono::seconds StreamTracker::kGapOver;
constexpr std::array<double, 9> StreamTracker::kBuckets;

namespace {

// Cuts off the fraction: 1.9 ms becomes 1.
long long millis(StreamTracker::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

const char* kind_name(StreamTracker::Kind k) {
  switch (k) {
    case StreamTracker::Kind::Replay: return "replay";
    case StreamTracker::Kind::Direct: return "direct";
    case StreamTracker::Kind::Live: break;
  }
  return "live";
}

}  // namespace

// One tracked stream. Guarded by its lock.
struct StreamTracker::Stream {
  std::mutex lock;
  void* handle = nullptr;
  Info info;
  Clock::time_point sent;
  bool linked = false;
  // Means something only while `linked` is true; opened() fills it in either way.
  Clock::time_point linkedAt;
  bool started = false;  // first frame came
  Clock::time_point firstFrame;
  // Not set until the first frame, so read it only once `started` is true.
  Clock::time_point lastFrame;
  // Stays set when a frame comes after all, so a stream can be both failed and started.
  const char* failed = nullptr;  // the cause, once failed
  std::uint64_t frames = 0;
  std::uint64_t gaps = 0;
  Clock::duration longestGap{};
};

// The returned shared_ptr keeps the Stream alive after the map lock is released, so a frame being
// handled while closed() erases the handle still has a valid object.
std::shared_ptr<StreamTracker::Stream> StreamTracker::find(void* handle) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  const auto it = m_streams.find(handle);
  return it == m_streams.end() ? nullptr : it->second;
}

JsonLine StreamTracker::members_of(const Stream& s) const {
  JsonLine m;
  m.text("handle", s.info.token).text("deviceid", s.info.deviceId).text("kind", kind_name(s.info.kind));
  m.number("channel", s.info.channel);
  if (s.info.kind == Kind::Replay) {
    m.text("replay", s.info.replayOf);
  } else {
    m.number("stream_type", s.info.streamType);
  }
  return m;
}

void StreamTracker::opened(void* handle, const Info& info, bool linkUp) {
  const Clock::time_point t = now();
  if (std::shared_ptr<Stream> s = find(handle)) {
    std::lock_guard<std::mutex> lk(s->lock);
    // Updated even for a started stream, so that handle_of_session() finds it by its latest id.
    s->info.sessionId = info.sessionId;
    if (s->started) return;
    // Asked again before anything came: the new command starts the clock.
    s->info = info;
    s->sent = t;
    s->linked = linkUp;
    s->linkedAt = t;
    // Clearing the cause lets tick() judge the new attempt, which may then fail and be counted
    // once more.
    s->failed = nullptr;
    return;
  }
  auto s = std::make_shared<Stream>();
  s->handle = handle;
  s->info = info;
  s->sent = t;
  s->linked = linkUp;
  s->linkedAt = t;
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  m_streams[handle] = std::move(s);
}

// The Stream here is a local that only carries the info to members_of(). It never enters the map,
// and the failure listener is not called.
void StreamTracker::refused(const Info& info, const std::string& cause, int ret) {
  Stream s;
  s.info = info;
  JsonLine line;
  line.text("stream", "failed").members(members_of(s)).text("cause", cause);
  if (ret != 0) line.number("ret", ret);
  m_writer.notice(line);
  std::lock_guard<std::mutex> lk(m_figuresLock);
  ++m_failures[cause];
}

// Callers hold the stream's lock and have checked that it neither started nor failed, which keeps
// it to one failed line per attempt.
void StreamTracker::fail(Stream& s, const char* cause, Clock::time_point t) {
  s.failed = cause;
  JsonLine line;
  line.text("stream", "failed").members(members_of(s)).text("cause", cause);
  line.number("ms", millis(t - s.sent));
  if (s.linked) line.number("ms_to_link", millis(s.linkedAt - s.sent));
  m_writer.notice(line);
  if (m_onFailure) m_onFailure(s.handle, cause);
  std::lock_guard<std::mutex> lk(m_figuresLock);
  ++m_failures[cause];
}

void StreamTracker::link_registered(void* handle) {
  std::shared_ptr<Stream> s = find(handle);
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  if (s->linked) return;
  s->linked = true;
  s->linkedAt = now();
}

void StreamTracker::link_closed(void* handle) {
  std::shared_ptr<Stream> s = find(handle);
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  const Clock::time_point t = now();
  // The end of a link says it was there.
  if (!s->linked) {
    // Marking the link now gives the failed line an "ms_to_link", here equal to its "ms".
    s->linked = true;
    s->linkedAt = t;
  }
  if (!s->started && s->failed == nullptr) fail(*s, kCauseClosedEarly, t);
}

void StreamTracker::device_offline(void* handle) {
  std::shared_ptr<Stream> s = find(handle);
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  if (!s->started && s->failed == nullptr) fail(*s, kCauseNotOnline, now());
}

// Drops only the map's reference; the histogram and failure counts keep what the stream added.
void StreamTracker::closed(void* handle) {
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  m_streams.erase(handle);
}

void StreamTracker::forget_all() {
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  m_streams.clear();
}

void StreamTracker::tick() {
  const Clock::time_point t = now();
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_streams) {
    Stream& s = *kv.second;
    std::lock_guard<std::mutex> sl(s.lock);
    if (s.started || s.failed != nullptr) continue;
    // The two deadlines run one after the other: a link seen 9 s after the command leaves until 14
    // s for the first frame. Exactly 10 s is still in time.
    if (!s.linked && t - s.sent > kLinkWithin) {
      fail(s, kCauseNoLink, t);
    } else if (s.linked && t - s.linkedAt > kFrameWithin) {
      fail(s, kCauseNoFrame, t);
    }
  }
}

void StreamTracker::record_start(Stream& s, Clock::time_point t) {
  s.started = true;
  s.firstFrame = t;
  if (!s.linked) {
    // A frame comes only over a registered link.
    s.linked = true;
    s.linkedAt = t;
  }
  const Clock::duration took = t - s.sent;
  JsonLine line;
  line.text("stream", "start").members(members_of(s));
  line.number("ms_to_link", millis(s.linkedAt - s.sent)).number("ms_to_first_frame", millis(took));
  // A late start keeps its failure count and enters the histogram as well.
  if (s.failed != nullptr) line.text("late_after", s.failed);
  m_writer.notice(line);
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard<std::mutex> lk(m_figuresLock);
  // Buckets are cumulative: a start of 0.3 s raises the six from 0.5 to 30. One of 40 s raises
  // none and shows only in count and sum.
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++m_histogram.cumulative[i];
  ++m_histogram.count;
  m_histogram.sumSeconds += seconds;
}

void StreamTracker::on_frame(void* handle) {
  std::shared_ptr<Stream> s = find(handle);
  if (!s) return;
  const Clock::time_point t = now();
  std::lock_guard<std::mutex> lk(s->lock);
  ++s->frames;
  // The first frame has no predecessor, so the gap test applies from the second on. Frames 3.5 s
  // apart give a gap of 3500 ms; exactly 2 s gives none.
  if (!s->started) {
    record_start(*s, t);
  } else if (t - s->lastFrame > kGapOver) {
    const Clock::duration gap = t - s->lastFrame;
    ++s->gaps;
    if (gap > s->longestGap) s->longestGap = gap;
    JsonLine line;
    line.text("stream", "gap").members(members_of(*s)).number("gap_ms", millis(gap));
    m_writer.notice(line);
  }
  s->lastFrame = t;
}

std::string StreamTracker::list_json() const {
  const Clock::time_point t = now();
  std::string out = "[";
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_streams) {
    Stream& s = *kv.second;
    std::lock_guard<std::mutex> sl(s.lock);
    JsonLine m = members_of(s);
    m.text("state", s.started ? "streaming" : (s.failed != nullptr ? "failed" : (s.linked ? "linked" : "asked")));
    m.number("ms_open", millis(t - s.sent));
    if (s.linked) m.number("ms_to_link", millis(s.linkedAt - s.sent));
    if (s.started) {
      m.number("ms_to_first_frame", millis(s.firstFrame - s.sent));
      // A pause still going on shows only here; "gaps" and "longest_gap_ms" change when the next
      // frame comes.
      m.number("ms_since_frame", millis(t - s.lastFrame));
    }
    if (s.failed != nullptr) m.text("cause", s.failed);
    m.number("frames", static_cast<long long>(s.frames)).number("gaps", static_cast<long long>(s.gaps));
    m.number("longest_gap_ms", millis(s.longestGap));
    // A size above 1 means an entry already follows the opening bracket, so a comma is due.
    out += (out.size() > 1 ? "," : "") + m.str();
  }
  return out + "]";
}

void* StreamTracker::handle_of_session(const std::string& sessionId) const {
  // Streams whose session id is not set hold an empty one, and an empty search would match them.
  if (sessionId.empty()) return nullptr;
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_streams) {
    std::lock_guard<std::mutex> sl(kv.second->lock);
    if (kv.second->info.sessionId == sessionId) return kv.first;
  }
  return nullptr;
}

// Copied under the lock, so buckets, count and sum belong to the same set of starts.
StreamTracker::Histogram StreamTracker::histogram() const {
  std::lock_guard<std::mutex> lk(m_figuresLock);
  return m_histogram;
}

std::size_t StreamTracker::open_count() const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  return m_streams.size();
}

// Counts a started stream until it is closed, even when its frames have stopped.
std::size_t StreamTracker::live_count() const {
  std::size_t n = 0;
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_streams) {
    std::lock_guard<std::mutex> sl(kv.second->lock);
    if (kv.second->started) ++n;
  }
  return n;
}

std::map<std::string, std::uint64_t> StreamTracker::failures() const {
  std::lock_guard<std::mutex> lk(m_figuresLock);
  return m_failures;
}

}  // namespace gateway
}  // namespace vek
