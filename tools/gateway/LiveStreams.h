#pragma once
// vek::gateway::LiveStreams: the gateway's streams as viewers see them.
// One source per device stream (live video of a channel and stream type, a
// replay of a recorded file, a direct stream), shared by every viewer of
// it and by the recording, if any:
//   - on demand: the first viewer of a stream nobody watches asks the
//     gateway to open it (take_open_requests(), on the input thread, which
//     binds the handle or fails the source with the start-up cause); the
//     gateway closes it kLinger (the --linger option) after the last viewer
//     left (expired()); a stream the gateway records anyway is only shared.
//   - instant start: the source keeps its last group of pictures (from the
//     last key frame), so a new viewer gets the current picture at once.
//   - fMP4: one muxer per source (Fmp4Muxer, opened when the first fMP4 or
//     HLS viewer comes) makes a fragment per frame once; every viewer gets
//     the same bytes: the init segment, the group's fragments, then each
//     new one. HLS segments are those fragments, cut at key frames.
//   - slow viewers: each viewer's backlog is bounded by kMaxBacklogBytes
//     and kMaxBacklogAge. A viewer past either skips to the next key frame
//     that finds it caught up; one still behind after kMaxSkips key frames
//     or kDropAfter is disconnected. Nothing waits on a viewer: a send only
//     queues, so no viewer slows another or the device's stream.
//   - other viewers (RTSP, RtspServer.h) plug in as Viewer objects and get
//     the frames themselves, and the stream's audio ("00wb", G.711) on the
//     frames' time line, from the first picture on.
//
// Clock: steady time plus a shift that only tests move (advance()).
//
// Ownership: the Gateway owns its LiveStreams; sources are shared by the
// maps and the threads that work on them; viewers by their source and the
// connection that serves them.
// Thread safety: on_frame() from library threads (one stream's frames on
// one thread at a time); attach/detach and the HTTP handlers from the
// server's threads; bind(), fail(), ended(), expired(),
// take_open_requests() from the gateway's input thread. Each source has a
// lock of its own; the maps one for all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Fmp4Muxer.h"
#include "H264Timeline.h"
#include "HttpServer.h"

namespace vek {
namespace gateway {

class LiveStreams {
 public:
  using Clock = std::chrono::steady_clock;
  // The bounds, in one place.
  static constexpr std::uint64_t kMaxBacklogBytes = 4u << 20;
  static constexpr std::chrono::milliseconds kMaxBacklogAge{2000};
  static constexpr int kMaxSkips = 3;
  static constexpr std::chrono::seconds kDropAfter{10};
  static constexpr std::size_t kMaxGopBytes = 16u << 20;  // past it the group is not kept
  static constexpr std::chrono::seconds kHlsTarget{2};     // shortest HLS segment
  static constexpr std::size_t kHlsSegments = 6;           // in the playlist
  static constexpr std::chrono::seconds kHlsIdle{10};      // an HLS viewer is gone after this
  static constexpr std::chrono::seconds kStartWithin{20};  // for a viewer's first picture
  // A stream has audio when a frame of it came within kAudioGone; one
  // that started kAudioWithin ago without any has none.
  static constexpr std::chrono::milliseconds kAudioWithin{300};
  static constexpr std::chrono::seconds kAudioGone{3};
  static constexpr std::uint64_t kG711BytesPerSecond = 8000;

  enum class Kind { Live, Replay, Direct };
  struct Key {
    Kind kind = Kind::Live;
    std::string deviceId;  // a direct stream: its address
    int channel = 1;       // from 1
    int streamType = 0;
    std::string file;      // a replay's file name
    int port = 0;          // a direct stream's
    std::string str() const;
  };

  // An audio frame as the device sent it, timed on the video's time line.
  struct AudioFrame {
    std::shared_ptr<const std::string> bytes;
    std::int64_t ptsUs = 0;
    std::int64_t durationUs = 0;
  };
  enum class Audio { Unknown, Yes, No };

  // A viewer of a source. Its calls come under the source's lock.
  class Viewer {
   public:
    virtual ~Viewer() = default;
    // The stream is there: the group of pictures so far, oldest first.
    virtual void start(const std::vector<VideoFrame>& gop) = 0;
    virtual void frame(const VideoFrame& frame) = 0;
    // Audio, once start() came; most viewers carry none.
    virtual void audio(const AudioFrame& frame) { (void)frame; }
    // The source ended (`failed`: before its first picture, `reason` the cause).
    virtual void end(const std::string& reason, bool failed) = 0;
    // Wants the fMP4 fragments (Fmp4Viewer): the source opens its muxer.
    virtual bool fmp4() const { return false; }
    virtual void fragments(const std::string& init, const std::vector<std::shared_ptr<const std::string>>& gop) {
      (void)init;
      (void)gop;
    }
    virtual void fragment(const std::shared_ptr<const std::string>& f, bool key) {
      (void)f;
      (void)key;
    }
  };

  explicit LiveStreams(std::chrono::seconds linger) : m_linger(linger) {}
  LiveStreams(const LiveStreams&) = delete;
  LiveStreams& operator=(const LiveStreams&) = delete;

  // ---- viewers (any thread) ----

  // Adds a viewer to the key's source, asking for it to be opened when
  // nobody had; `wake` is called then (the gateway's input thread runs
  // take_open_requests()). Returns the source's name for detach().
  std::string attach(const Key& key, const std::shared_ptr<Viewer>& viewer);
  void detach(const std::string& name, const std::shared_ptr<Viewer>& viewer);
  void set_wake(std::function<void()> wake) { m_wake = std::move(wake); }

  // ---- the gateway's input thread ----

  // The keys viewers asked for since the last call.
  std::vector<Key> take_open_requests();
  // The source of `key` is the stream of `handle`; `recorded`: the gateway
  // keeps it open anyway (no linger). Makes the source when there is none.
  void bind(const Key& key, void* handle, bool recorded);
  // The source of `key` (or of `handle`) could not start: its viewers get
  // the cause; a handle's stream is to be closed (expired()).
  void fail(const Key& key, const std::string& cause);
  void fail(void* handle, const std::string& cause);
  // The gateway closed the stream: its viewers end.
  void ended(void* handle, const std::string& reason);
  // The handles nobody has watched for the linger, and failed ones: the
  // gateway closes them. Not recorded ones only.
  std::vector<void*> expired();
  void end_all(const std::string& reason);

  // ---- library threads ----

  // A frame of a stream; video only ("00dc", "00db") goes out.
  void on_frame(void* handle, const unsigned char* data, int len, long long timestamp, int code);

  // ---- HTTP (the server's threads) ----

  // Serves an fMP4 stream on `x`: chunked, or a WebSocket when it asks.
  void serve_fmp4(const Key& key, const std::shared_ptr<HttpExchange>& x);
  // HLS: the playlist, the init segment, a segment ("N.m4s").
  void serve_hls(const Key& key, const std::string& item, const std::shared_ptr<HttpExchange>& x);

  // ---- any thread ----
  // Whether the stream of `key` has audio: Unknown while there is no
  // picture yet, or less than kAudioWithin of it without audio.
  Audio audio_of(const Key& key) const;
  struct Counts {
    std::size_t sources = 0;
    std::size_t viewers = 0;
    std::uint64_t skipped = 0;  // frames viewers skipped to catch up
    std::uint64_t dropped = 0;  // viewers disconnected for staying behind
  };
  Counts counts() const;
  std::chrono::seconds linger() const { return m_linger; }

  // Test seam: moves the clock forward.
  void advance(Clock::duration d) { m_shift.fetch_add(d.count(), std::memory_order_relaxed); }
  Clock::time_point now() const { return Clock::now() + Clock::duration(m_shift.load(std::memory_order_relaxed)); }

  struct Source;
  // Counters the viewers add to.
  std::atomic<std::uint64_t> m_skipped{0};
  std::atomic<std::uint64_t> m_dropped{0};

 private:
  // The key's source, made when there is none (asking for it to be opened
  // with `askOpen`, `opened` then true). m_mapLock held (slot_locked).
  const std::shared_ptr<Source>& slot_locked(const Key& key, const std::string& name, bool askOpen,
                                             bool* opened = nullptr);
  std::shared_ptr<Source> source_for(const Key& key, const std::string& name, bool askOpen, bool& opened);
  std::shared_ptr<Source> find(void* handle) const;
  void on_audio(Source& s, const unsigned char* data, std::size_t len, long long timestamp);
  std::shared_ptr<Source> find(const std::string& name) const;
  void remove(const std::shared_ptr<Source>& s);

  const std::chrono::seconds m_linger;
  std::function<void()> m_wake;
  std::atomic<Clock::rep> m_shift{0};
  mutable std::shared_mutex m_mapLock;
  std::map<std::string, std::shared_ptr<Source>> m_byName;           // guarded by m_mapLock
  std::unordered_map<void*, std::shared_ptr<Source>> m_byHandle;     // guarded by m_mapLock
  std::vector<Key> m_openRequests;                                   // guarded by m_mapLock
};

// The part of a URL after /live/, /replay/ or /direct/ for a key, each
// segment percent-encoded: "SIM000001/1", "SIM000001/1/1" (stream type 1).
std::string key_path(const LiveStreams::Key& key);

}  // namespace gateway
}  // namespace vek
