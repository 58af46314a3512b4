#include "LiveStreams.h"

#include <algorithm>
#include <cstdio>

#include "HttpRoutes.h"

namespace vek {
namespace gateway {

namespace {

constexpr int kCodeDc = 0x63643030;  // "00dc"
constexpr int kCodeDb = 0x62643030;  // "00db"
constexpr int kCodeWb = 0x62773030;  // "00wb"

std::int64_t micros(LiveStreams::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The status a viewer gets for a stream that could not start.
beasthttp::status status_of(const std::string& cause) {
  if (cause == "device not online") return beasthttp::status::not_found;
  if (cause.find("within") != std::string::npos) return beasthttp::status::gateway_timeout;
  return beasthttp::status::bad_gateway;
}

}  // namespace

std::string LiveStreams::Key::str() const {
  std::string out;
  switch (kind) {
    case Kind::Live: out = "live/"; break;
    case Kind::Replay: out = "replay/"; break;
    case Kind::Direct: out = "direct/"; break;
  }
  return out + key_path(*this);
}

std::string key_path(const LiveStreams::Key& key) {
  switch (key.kind) {
    case LiveStreams::Kind::Live:
      return percent_encode(key.deviceId) + "/" + std::to_string(key.channel) +
             (key.streamType != 0 ? "/" + std::to_string(key.streamType) : std::string());
    case LiveStreams::Kind::Replay: return percent_encode(key.deviceId) + "/" + percent_encode(key.file);
    case LiveStreams::Kind::Direct:
      return key.deviceId + "/" + std::to_string(key.port) + "/" + std::to_string(key.channel) +
             (key.streamType != 0 ? "/" + std::to_string(key.streamType) : std::string());
  }
  return std::string();
}

struct LiveStreams::Source {
  Key key;
  std::string name;
  // The members below are guarded by `lock`; `handle` and `recorded` are
  // the input thread's (and the map lock's).
  std::mutex lock;
  void* handle = nullptr;
  bool recorded = false;
  bool failed = false;
  bool ended = false;
  std::string cause;
  H264Timeline timeline;
  bool started = false;  // a key frame came
  Clock::time_point startedAt;
  Clock::time_point lastAudio;
  bool audio = false;  // an audio frame came
  std::vector<VideoFrame> gop;
  std::size_t gopBytes = 0;
  bool gopKept = true;  // false: the group outgrew kMaxGopBytes
  Fmp4Muxer muxer;
  bool muxerFailed = false;
  std::string init;
  std::string scratch;  // the muxer's bytes of the frame being written
  std::vector<std::shared_ptr<const std::string>> gopFragments;
  struct Watching {
    std::shared_ptr<Viewer> viewer;
    bool started = false;
  };
  std::vector<Watching> viewers;
  Clock::time_point idleSince;
  // HLS.
  struct Segment {
    std::uint64_t seq = 0;
    double seconds = 0;
    std::shared_ptr<const std::string> bytes;
  };
  bool hls = false;
  Clock::time_point lastHls;
  std::deque<Segment> segments;
  std::string current;
  std::int64_t currentStart = -1;
  std::int64_t lastDts = 0;
  std::uint64_t nextSeq = 1;
  std::vector<std::shared_ptr<HttpExchange>> hlsWaiting;

  bool wants_fmp4() const {
    if (hls) return true;
    for (const Watching& w : viewers)
      if (w.viewer->fmp4()) return true;
    return false;
  }

  // The muxer's fragment of one frame.
  std::shared_ptr<const std::string> mux(const VideoFrame& f) {
    scratch.clear();
    if (!muxer.write(f, true)) {
      muxerFailed = true;
      return nullptr;
    }
    return std::make_shared<const std::string>(std::move(scratch));
  }

  // Opens the muxer on the group kept (it starts at a key frame) and muxes
  // the group, all but its last frame unless `all` (the caller muxes that
  // one); false while that cannot be.
  bool open_muxer(bool all) {
    if (muxer.is_open()) return true;
    if (muxerFailed || gop.empty() || !gopKept || timeline.parameter_sets().empty()) return false;
    std::string error;
    scratch.clear();
    if (!muxer.open(timeline.parameter_sets(), timeline.width(), timeline.height(),
                    [this](const unsigned char* d, std::size_t n) {
                      scratch.append(reinterpret_cast<const char*>(d), n);
                      return true;
                    },
                    error)) {
      std::fprintf(stderr, "devlink-gateway: %s: %s\n", name.c_str(), error.c_str());
      muxerFailed = true;
      return false;
    }
    init = std::move(scratch);
    gopFragments.clear();
    for (std::size_t i = 0; i + (all ? 0 : 1) < gop.size(); ++i) {
      auto f = mux(gop[i]);
      if (!f) return false;
      gopFragments.push_back(std::move(f));
    }
    return true;
  }

  void start_viewer(Watching& w) {
    if (w.started || !started || !gopKept) return;
    if (w.viewer->fmp4()) {
      if (!muxer.is_open() || gopFragments.size() != gop.size()) return;
      w.viewer->fragments(init, gopFragments);
    } else {
      w.viewer->start(gop);
    }
    w.started = true;
  }

  void start_hls() {
    if (current.empty() && !gopFragments.empty() && gopFragments.size() == gop.size()) {
      for (const auto& f : gopFragments) current += *f;
      currentStart = gop.front().dtsUs;
    }
  }

  void add_hls(const VideoFrame& f, const std::shared_ptr<const std::string>& fragment, Clock::time_point now) {
    if (!hls) return;
    if (f.key && !current.empty() &&
        f.dtsUs - currentStart >= std::chrono::duration_cast<std::chrono::microseconds>(kHlsTarget).count()) {
      Segment seg;
      seg.seq = nextSeq++;
      seg.seconds = static_cast<double>(f.dtsUs - currentStart) / 1e6;
      seg.bytes = std::make_shared<const std::string>(std::move(current));
      segments.push_back(seg);
      // One more than the playlist names, for a client that read it just before.
      while (segments.size() > kHlsSegments + 1) segments.pop_front();
      current.clear();
      std::vector<std::shared_ptr<HttpExchange>> waiting;
      waiting.swap(hlsWaiting);
      for (const auto& x : waiting) answer_playlist(x);
    }
    if (current.empty()) {
      if (!f.key) return;
      currentStart = f.dtsUs;
    }
    current += *fragment;
    (void)now;
  }

  std::string playlist() const {
    double target = 1;
    for (const Segment& s : segments) target = std::max(target, s.seconds);
    std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" +
                      std::to_string(static_cast<int>(target + 0.999)) + "\n";
    const std::size_t first = segments.size() > kHlsSegments ? segments.size() - kHlsSegments : 0;
    out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(segments.empty() ? 0 : segments[first].seq) + "\n";
    out += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    char line[64];
    for (std::size_t i = first; i < segments.size(); ++i) {
      std::snprintf(line, sizeof line, "#EXTINF:%.3f,\n", segments[i].seconds);
      out += line;
      out += std::to_string(segments[i].seq) + ".m4s\n";
    }
    return out;
  }

  void answer_playlist(const std::shared_ptr<HttpExchange>& x) const {
    HttpResponse r{beasthttp::status::ok, x->request().message.version()};
    r.set(beasthttp::field::content_type, "application/vnd.apple.mpegurl");
    r.set(beasthttp::field::cache_control, "no-cache");
    r.keep_alive(x->request().message.keep_alive());
    r.body() = playlist();
    r.prepare_payload();
    x->respond(std::move(r));
  }

  // Ends every viewer and waiting request; under the lock.
  void end_all(const std::string& reason, bool asFailure) {
    std::vector<Watching> v;
    v.swap(viewers);
    for (Watching& w : v) w.viewer->end(reason, asFailure || !w.started);
    std::vector<std::shared_ptr<HttpExchange>> waiting;
    waiting.swap(hlsWaiting);
    for (const auto& x : waiting) x->fail(status_of(reason), reason);
  }
};

namespace {

// A viewer of fMP4 fragments: a chunked HTTP body or a WebSocket.
class Fmp4Viewer : public LiveStreams::Viewer, public std::enable_shared_from_this<Fmp4Viewer> {
 public:
  Fmp4Viewer(LiveStreams& live, std::shared_ptr<HttpExchange> x) : m_live(live), m_exchange(std::move(x)) {}

  // A WebSocket is accepted at once (a failure then closes it with its
  // reason); a chunked body waits for the first picture, so a failure can
  // still be an HTTP error.
  void accept(const std::string& name) {
    m_name = name;
    if (!m_exchange->request().websocket) return;
    std::weak_ptr<Fmp4Viewer> weak = shared_from_this();
    LiveStreams* live = &m_live;
    m_out = m_exchange->websocket(nullptr, [weak, live, name] {
      if (auto self = weak.lock()) live->detach(name, self);
    });
    m_exchange.reset();
  }

  bool fmp4() const override { return true; }
  void start(const std::vector<VideoFrame>&) override {}
  void frame(const VideoFrame&) override {}

  void fragments(const std::string& init, const std::vector<std::shared_ptr<const std::string>>& gop) override {
    if (!m_out) {
      if (!m_exchange) return;
      HttpHead head{beasthttp::status::ok, 11};
      head.set(beasthttp::field::content_type, "video/mp4");
      head.set(beasthttp::field::cache_control, "no-store");
      std::weak_ptr<Fmp4Viewer> weak = shared_from_this();
      LiveStreams* live = &m_live;
      const std::string name = m_name;
      m_out = m_exchange->stream(std::move(head), [weak, live, name] {
        if (auto self = weak.lock()) live->detach(name, self);
      });
      m_exchange.reset();
    }
    send(std::make_shared<const std::string>(init));
    for (const auto& f : gop) send(f);
  }

  void fragment(const std::shared_ptr<const std::string>& f, bool key) override {
    if (!m_out || m_out->ended()) return;
    const auto now = m_live.now();
    if (m_skipping) {
      if (!key) {
        ++m_live.m_skipped;
        if (now - m_behindSince > LiveStreams::kDropAfter) drop();
        return;
      }
      if (behind(now)) {
        ++m_live.m_skipped;
        if (++m_skips >= LiveStreams::kMaxSkips || now - m_behindSince > LiveStreams::kDropAfter) drop();
        return;
      }
      m_skipping = false;
    } else if (behind(now)) {
      // Behind: this frame and the rest of its group go.
      m_skipping = true;
      m_skips = 0;
      m_behindSince = now;
      ++m_live.m_skipped;
      return;
    }
    send(f);
  }

  void end(const std::string& reason, bool failed) override {
    if (m_exchange) {
      m_exchange->fail(status_of(reason), reason);
      m_exchange.reset();
      return;
    }
    if (!m_out) return;
    if (failed) {
      m_out->close_with(reason);
    } else {
      m_out->close();
    }
  }

 private:
  void send(const std::shared_ptr<const std::string>& piece) {
    if (!m_out->send(piece)) return;
    m_marks.emplace_back(m_out->queued_bytes(), m_live.now());
  }

  bool behind(LiveStreams::Clock::time_point now) {
    const std::uint64_t written = m_out->written_bytes();
    while (!m_marks.empty() && m_marks.front().first <= written) m_marks.pop_front();
    if (m_marks.empty()) return false;
    return m_out->queued_bytes() - written > LiveStreams::kMaxBacklogBytes ||
           now - m_marks.front().second > LiveStreams::kMaxBacklogAge;
  }

  void drop() {
    ++m_live.m_dropped;
    m_out->abort();
    m_skipping = false;
  }

  LiveStreams& m_live;
  std::shared_ptr<HttpExchange> m_exchange;  // until it is answered
  std::shared_ptr<HttpStream> m_out;
  std::string m_name;
  // Bytes queued up to each piece (the stream's count after it) and when.
  std::deque<std::pair<std::uint64_t, LiveStreams::Clock::time_point>> m_marks;
  bool m_skipping = false;
  int m_skips = 0;
  LiveStreams::Clock::time_point m_behindSince;
};

}  // namespace

std::shared_ptr<LiveStreams::Source> LiveStreams::find(void* handle) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  const auto it = m_byHandle.find(handle);
  return it == m_byHandle.end() ? nullptr : it->second;
}

std::shared_ptr<LiveStreams::Source> LiveStreams::find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  const auto it = m_byName.find(name);
  return it == m_byName.end() ? nullptr : it->second;
}

void LiveStreams::remove(const std::shared_ptr<Source>& s) {
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  const auto it = m_byName.find(s->name);
  if (it != m_byName.end() && it->second == s) m_byName.erase(it);
  if (s->handle != nullptr) {
    const auto h = m_byHandle.find(s->handle);
    if (h != m_byHandle.end() && h->second == s) m_byHandle.erase(h);
  }
}

const std::shared_ptr<LiveStreams::Source>& LiveStreams::slot_locked(const Key& key, const std::string& name,
                                                                    bool askOpen, bool* opened) {
  auto& slot = m_byName[name];
  if (!slot) {
    slot = std::make_shared<Source>();
    slot->key = key;
    slot->name = name;
    slot->idleSince = now();
    if (askOpen) m_openRequests.push_back(key);
    if (opened != nullptr) *opened = askOpen;
  }
  return slot;
}

std::shared_ptr<LiveStreams::Source> LiveStreams::source_for(const Key& key, const std::string& name, bool askOpen,
                                                             bool& opened) {
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  return slot_locked(key, name, askOpen, &opened);
}

std::string LiveStreams::attach(const Key& key, const std::shared_ptr<Viewer>& viewer) {
  const std::string name = key.str();
  bool opening = false;
  const std::shared_ptr<Source> s = source_for(key, name, true, opening);
  {
    std::lock_guard<std::mutex> lk(s->lock);
    if (s->failed || s->ended) {
      viewer->end(s->cause, s->failed);
    } else {
      s->viewers.push_back({viewer, false});
      if (viewer->fmp4()) s->open_muxer(true);
      s->start_viewer(s->viewers.back());
    }
  }
  if (opening && m_wake) m_wake();
  return name;
}

void LiveStreams::detach(const std::string& name, const std::shared_ptr<Viewer>& viewer) {
  const std::shared_ptr<Source> s = find(name);
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  const auto it = std::find_if(s->viewers.begin(), s->viewers.end(),
                               [&](const Source::Watching& w) { return w.viewer == viewer; });
  if (it == s->viewers.end()) return;
  s->viewers.erase(it);
  if (s->viewers.empty()) s->idleSince = now();
}

std::vector<LiveStreams::Key> LiveStreams::take_open_requests() {
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  std::vector<Key> out;
  out.swap(m_openRequests);
  return out;
}

void LiveStreams::bind(const Key& key, void* handle, bool recorded) {
  const std::string name = key.str();
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  const std::shared_ptr<Source>& slot = slot_locked(key, name, false);
  if (slot->handle != nullptr && slot->handle != handle) m_byHandle.erase(slot->handle);
  slot->handle = handle;
  slot->recorded = slot->recorded || recorded;
  m_byHandle[handle] = slot;
}

void LiveStreams::fail(const Key& key, const std::string& cause) {
  const std::shared_ptr<Source> s = find(key.str());
  if (!s) return;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->failed = true;
    s->cause = cause;
    s->end_all(cause, true);
  }
  if (s->handle == nullptr) remove(s);
}

void LiveStreams::fail(void* handle, const std::string& cause) {
  const std::shared_ptr<Source> s = find(handle);
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  if (s->started) return;  // a late failure of a stream that did start
  s->failed = true;
  s->cause = cause;
  s->end_all(cause, true);
}

void LiveStreams::ended(void* handle, const std::string& reason) {
  const std::shared_ptr<Source> s = find(handle);
  if (!s) return;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->ended = true;
    if (s->cause.empty()) s->cause = reason;
    s->end_all(reason, false);
    if (s->muxer.is_open()) s->muxer.finish();
  }
  remove(s);
}

std::vector<void*> LiveStreams::expired() {
  std::vector<std::shared_ptr<Source>> all;
  {
    std::shared_lock<std::shared_mutex> lk(m_mapLock);
    for (const auto& kv : m_byName) all.push_back(kv.second);
  }
  const Clock::time_point t = now();
  std::vector<void*> out;
  for (const std::shared_ptr<Source>& s : all) {
    if (s->handle == nullptr || s->recorded) continue;
    bool close = false;
    {
      std::lock_guard<std::mutex> lk(s->lock);
      Clock::time_point idle = s->idleSince;
      if (s->hls) idle = std::max(idle, s->lastHls + kHlsIdle);
      close = s->failed || s->ended || (s->viewers.empty() && t >= idle && t - idle >= m_linger);
      if (close && !s->failed && !s->ended) {
        s->ended = true;
        s->cause = "no viewers";
        s->end_all(s->cause, false);
      }
    }
    if (close) {
      out.push_back(s->handle);
      remove(s);
    }
  }
  return out;
}

void LiveStreams::end_all(const std::string& reason) {
  std::vector<std::shared_ptr<Source>> all;
  {
    std::unique_lock<std::shared_mutex> lk(m_mapLock);
    for (const auto& kv : m_byName) all.push_back(kv.second);
    m_byName.clear();
    m_byHandle.clear();
    m_openRequests.clear();
  }
  for (const auto& s : all) {
    std::lock_guard<std::mutex> lk(s->lock);
    s->ended = true;
    s->end_all(reason, false);
  }
}

void LiveStreams::on_frame(void* handle, const unsigned char* data, int len, long long timestamp, int code) {
  if ((code != kCodeDc && code != kCodeDb && code != kCodeWb) || data == nullptr || len <= 0) return;
  const std::shared_ptr<Source> s = find(handle);
  if (!s) return;
  if (code == kCodeWb) {
    on_audio(*s, data, static_cast<std::size_t>(len), timestamp);
    return;
  }
  // The one copy: the library's buffer is valid only during its call.
  auto au = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  const Clock::time_point t = now();
  std::lock_guard<std::mutex> lk(s->lock);
  if (s->ended || s->failed) return;
  VideoFrame f;
  if (!s->timeline.add(std::move(au), timestamp, micros(t), f)) return;
  if (!s->started && !f.key) return;
  if (!s->started) s->startedAt = t;
  s->started = true;
  if (f.key) {
    s->gop.clear();
    s->gopFragments.clear();
    s->gopBytes = 0;
    s->gopKept = true;
  }
  if (s->gopKept && s->gopBytes + f.bytes->size() <= kMaxGopBytes) {
    s->gop.push_back(f);
    s->gopBytes += f.bytes->size();
  } else {
    s->gopKept = false;
    s->gop.clear();
    s->gopFragments.clear();
  }
  std::shared_ptr<const std::string> fragment;
  if (s->muxer.is_open() || (s->wants_fmp4() && f.key && s->open_muxer(false))) {
    fragment = s->mux(f);
    if (fragment && s->gopKept) s->gopFragments.push_back(fragment);
    if (fragment) s->add_hls(f, fragment, t);
  }
  for (Source::Watching& w : s->viewers) {
    if (!w.started) {
      s->start_viewer(w);
      continue;
    }
    if (w.viewer->fmp4()) {
      if (fragment) w.viewer->fragment(fragment, f.key);
    } else {
      w.viewer->frame(f);
    }
  }
}

void LiveStreams::on_audio(Source& s, const unsigned char* data, std::size_t len, long long timestamp) {
  const Clock::time_point t = now();
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.ended || s.failed || !s.started) return;  // no time line before the first picture
  AudioFrame a;
  a.ptsUs = s.timeline.stream_time(timestamp, micros(t));
  if (a.ptsUs < 0) return;
  a.durationUs = static_cast<std::int64_t>(len * 1000000 / kG711BytesPerSecond);
  a.bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), len);
  s.audio = true;
  s.lastAudio = t;
  for (Source::Watching& w : s.viewers)
    if (w.started) w.viewer->audio(a);
}

LiveStreams::Audio LiveStreams::audio_of(const Key& key) const {
  const std::shared_ptr<Source> s = find(key.str());
  if (!s) return Audio::Unknown;
  const Clock::time_point t = now();
  std::lock_guard<std::mutex> lk(s->lock);
  if (!s->started) return Audio::Unknown;
  if (s->audio && t - s->lastAudio < kAudioGone) return Audio::Yes;
  return t - s->startedAt < kAudioWithin ? Audio::Unknown : Audio::No;
}

void LiveStreams::serve_fmp4(const Key& key, const std::shared_ptr<HttpExchange>& x) {
  auto viewer = std::make_shared<Fmp4Viewer>(*this, x);
  viewer->accept(key.str());
  attach(key, viewer);
}

void LiveStreams::serve_hls(const Key& key, const std::string& item, const std::shared_ptr<HttpExchange>& x) {
  const std::string name = key.str();
  bool opening = false;
  const std::shared_ptr<Source> s = source_for(key, name, true, opening);
  {
    std::lock_guard<std::mutex> lk(s->lock);
    if (s->failed || s->ended) {
      x->fail(status_of(s->cause), s->cause.empty() ? "the stream has ended" : s->cause);
    } else {
      s->lastHls = now();
      if (!s->hls) {
        s->hls = true;
        if (s->open_muxer(true)) s->start_hls();
      }
      if (item == "index.m3u8") {
        if (s->segments.empty()) {
          s->hlsWaiting.push_back(x);
        } else {
          s->answer_playlist(x);
        }
      } else if (item == "init.mp4") {
        if (s->init.empty()) {
          x->fail(beasthttp::status::not_found, "no picture yet");
        } else {
          HttpResponse r{beasthttp::status::ok, x->request().message.version()};
          r.set(beasthttp::field::content_type, "video/mp4");
          r.keep_alive(x->request().message.keep_alive());
          r.body() = s->init;
          r.prepare_payload();
          x->respond(std::move(r));
        }
      } else {
        const std::uint64_t seq = std::strtoull(item.c_str(), nullptr, 10);
        const auto it = std::find_if(s->segments.begin(), s->segments.end(),
                                     [seq](const Source::Segment& g) { return g.seq == seq; });
        if (it == s->segments.end()) {
          x->fail(beasthttp::status::not_found, "no such segment (any more)");
        } else {
          HttpResponse r{beasthttp::status::ok, x->request().message.version()};
          r.set(beasthttp::field::content_type, "video/iso.segment");
          r.keep_alive(x->request().message.keep_alive());
          r.body() = *it->bytes;
          r.prepare_payload();
          x->respond(std::move(r));
        }
      }
    }
  }
  if (opening && m_wake) m_wake();
}

LiveStreams::Counts LiveStreams::counts() const {
  std::vector<std::shared_ptr<Source>> all;
  {
    std::shared_lock<std::shared_mutex> lk(m_mapLock);
    for (const auto& kv : m_byName) all.push_back(kv.second);
  }
  Counts c;
  c.sources = all.size();
  for (const auto& s : all) {
    std::lock_guard<std::mutex> lk(s->lock);
    c.viewers += s->viewers.size();
  }
  c.skipped = m_skipped.load();
  c.dropped = m_dropped.load();
  return c;
}

}  // namespace gateway
}  // namespace vek
