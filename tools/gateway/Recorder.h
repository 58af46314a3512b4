#pragma once
// vek::gateway::Recorder: the gateway's frame sink. It writes every live
// stream it is told of into a file of its own (the payloads in arrival
// order: an H.264 stream becomes a playable Annex-B file) and every capture
// picture into a file of its own, all in one directory, and announces each
// file on the output: a "start" and a "stop" line per stream file, a
// "picture" line per picture.
//
// Files of a stream, by frame code: "00dc" and "00db" (video) go to
// STEM-chC-sS.h264, "00wb" (audio) to .audio, any other code to a file named
// after it, opened when the first such frame comes. A talk's frames (the
// device's audio) go the same way to STEM-talk.audio and beside it. STEM is file_stem() of
// the device id; a name that exists already gets "-2", "-3", ... before its
// extension, so no file is ever overwritten and two ids whose stems collide
// still get two files.
//
// Pictures: the library hands a capture's picture over in "snap" pieces
// and says nothing about its end; each piece carries the device's capture
// value, which is the picture's size in bytes on the devices this gateway
// knows. So a picture (STEM-chC-N.jpg) ends when its bytes reach that value
// ("end":"size"). When the value is 0, or the bytes pass it (then it was no
// size), the picture ends when the capture is closed or its link or device
// lost ("closed", "media offline", "device offline"), or after kPictureQuiet without a piece
// ("quiet"), whichever comes first. Pieces after that start the next picture.
//
// Searches: each result ("flst") and the end ("lste") of a search the
// recorder is told of becomes a notice line, {"search":"result",...} and
// {"search":"end",...,"results":N}, with the library's text embedded as
// "data" (as a string, with "error", should it be no JSON object). No file.
//
// MP4 (configure(), --record-format mp4): a stream's video goes to MP4
// files instead, one per segment (Mp4Recording.h), named
// STEM-chC-sS-YYYYMMDDTHHMMSSZ.mp4 by the wall-clock (UTC) start of the
// segment; each has its "start" and "stop" line ("reason":"segment" when the
// next one took over). A stream's first file is made at its first key
// frame. Retention: the finished segments of the directory (an earlier
// run's too, found by their names) are removed oldest first, by their last
// write, once they are older than retainHours or while they and the
// segments being written hold more than retainBytes; a segment being
// written is never removed. A {"record":"removed",...} line tells each.
//
// Replays are recorded as streams, into STEM-chC-replay-NAME.h264 (NAME:
// file_stem() of the replayed file's name); their lines carry "replay" (the
// name) in place of "stream". The stream description ("00di") goes to a
// file of its own beside, as other payloads of a stream do.
//
// Frames of a handle that is not recorded (never, or no longer: the library
// may deliver one more frame after its close) are counted as stray, never
// written. A write that fails (disk full) marks the file failed; its stop
// line says why and how many frames it lost.
//
// Ownership: the Gateway owns its Recorder and borrows the EventWriter it
// announces on, which outlives both; a recording is shared by the map and
// any frame callback that is writing to it.
// Thread safety: on_frame() from library threads, concurrently for
// different handles (each recording has its own lock; the map has a
// reader-writer lock that frames take shared); everything else from the
// gateway's input thread. A frame may come for a handle before the call
// that made the handle has returned: the input thread holds admit() from
// before that call until the recording is started, and a frame of a handle
// not (yet) recorded waits for it before it is counted as stray. Search
// texts always wait for it: a new search under a known handle restarts the
// count after its call returned.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

// A file-name stem for a device id: the id's letters, digits, '_' and '-'
// (any other byte becomes '_'; a leading '-' too), at most 32 of them, then
// '-' and 8 hex digits of a hash of the whole raw id. Never empty, never
// holds '/' or "..", never starts with '-' or '.'.
std::string file_stem(const std::string& deviceId);

class Recorder {
 public:
  static constexpr std::chrono::milliseconds kPictureQuiet{3000};

  // What a recording is of; `token` is the gateway's name of the handle.
  struct Info {
    std::string token;
    std::string deviceId;
    int channel = 0;  // as the host counts, from 1
    int streamType = 0;
    std::string sessionId;  // the handle's session id: event 48 names it
    std::string replayOf;   // a replay: the device's file name; empty for live video
    bool talk = false;      // a talk: no channel or stream type
    // A stream's first file is made at its first frame, not at the start,
    // so a stream that never delivers leaves no empty file.
    bool fileAtFirstFrame = false;
  };

  // What the metrics report.
  struct Totals {
    std::size_t streams = 0;     // stream and talk recordings open
    std::uint64_t bytes = 0;     // written to files (closed ones included)
    std::uint64_t lost = 0;      // frames and pieces not written (a failed file)
  };

  struct Counts {
    std::uint64_t strayFrames = 0;       // frames of handles not recorded
    std::uint64_t unexpectedFrames = 0;  // a "snap" on a stream, a media frame on a capture, ...
  };

  // How video is recorded (--record-format, --segment-seconds, --retain-*).
  struct Settings {
    bool mp4 = false;
    std::chrono::seconds segment{300};
    double retainHours = 0;         // 0: no bound
    std::uint64_t retainBytes = 0;  // 0: no bound
  };
  static constexpr std::chrono::seconds kRetainEvery{10};

  explicit Recorder(EventWriter& writer) : m_writer(writer) {}
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // ---- input thread ----

  // Before open(): how video is recorded.
  void configure(const Settings& settings) { m_settings = settings; }
  // Makes the directory when it is missing and opens it (and indexes the
  // MP4 segments in it); false with `error`.
  bool open(const std::string& dir, std::string& error);
  bool enabled() const { return m_dir >= 0; }
  const std::string& dir() const { return m_dirName; }

  // Starts recording a stream into a new file (announced); `file` gets its
  // name (empty with Info::fileAtFirstFrame: the "start" line names it). A handle recorded already keeps its file and takes the new
  // session id. False with `error` when the file cannot be made.
  bool start_stream(void* handle, const Info& info, std::string& file, std::string& error);
  // Starts recording what a talk brings back into a new file (announced
  // with "talk":true in place of channel and stream); as start_stream.
  bool start_talk(void* handle, const Info& info, std::string& file, std::string& error);
  // Starts taking a capture's pictures. Again for the same handle: the
  // picture in progress ends ("replaced") and the info is updated.
  void start_capture(void* handle, const Info& info);
  // Ends the recording: writes out and closes its files and announces them
  // with `reason` ("closed", "device offline", ...). `summary`, when given,
  // gets the main file's members (file, bytes, frames; pictures for a
  // capture). False when the handle is not recorded.
  bool stop(void* handle, const std::string& reason, JsonLine* summary = nullptr);
  void stop_all(const std::string& reason);
  // Starts taking a search's texts (needs no directory). Again for the same
  // handle: the count starts over and the info is updated.
  void start_search(void* handle, const Info& info);
  // The recorded handle whose session id is `sessionId`; null when none.
  void* handle_of_session(const std::string& sessionId) const;
  // Held from before VEK_NetDevice_OpenStream / _Capture until the
  // recording of its handle has started (see Thread safety).
  std::unique_lock<std::mutex> admit() { return std::unique_lock<std::mutex>(m_admit); }
  // Ends pictures that have been quiet for kPictureQuiet and writes out
  // what a quiet stream has buffered, so its file can be watched; applies
  // the retention every kRetainEvery.
  void tick();
  // Removes the finished MP4 segments past the retention bounds at `now`.
  void apply_retention(std::chrono::system_clock::time_point now);
  // One member per recording for the "recordings" command.
  std::string list_json() const;

  // ---- library threads ----

  void on_frame(void* handle, const unsigned char* data, int len, long long timestamp, int code);

  Counts counts() const;
  // From any thread.
  Totals totals() const;

 private:
  struct Recording;
  struct Sink;
  struct Mp4Output;
  // A finished MP4 segment in the directory.
  struct Finished {
    std::string name;
    std::uint64_t bytes = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
  };

  std::shared_ptr<Recording> find(void* handle) const;
  // A stream or talk whose first file takes frames of `key`.
  bool start_recording(void* handle, const Info& info, int key, std::string& file, std::string& error);
  // Opens DIR/base[-N].ext exclusively; the descriptor, or -1 with errno.
  int create_file(const std::string& base, const std::string& ext, std::string& name) const;
  bool open_sink(Recording& r, Sink& s, const std::string& base, const std::string& ext);
  void write_stream_frame(Recording& r, const unsigned char* data, std::size_t len, long long timestamp, int code);
  void index_segments();
  void add_finished(const std::string& name, std::uint64_t bytes);
  void write_piece(Recording& r, const unsigned char* data, std::size_t len, long long timestamp);
  void write_search_text(Recording& r, const unsigned char* data, std::size_t len, int code);
  void close_sink(Recording& r, Sink& s, const std::string& reason);
  void end_picture(Recording& r, const std::string& end);
  JsonLine members_of(const Recording& r, const Sink& s) const;

  EventWriter& m_writer;
  Settings m_settings;
  std::mutex m_admit;
  int m_dir = -1;
  std::string m_dirName;
  mutable std::shared_mutex m_mapLock;
  std::unordered_map<void*, std::shared_ptr<Recording>> m_recordings;  // guarded by m_mapLock
  std::atomic<std::uint64_t> m_stray{0};
  std::atomic<std::uint64_t> m_unexpected{0};
  std::atomic<std::uint64_t> m_closedBytes{0};  // of files closed
  std::atomic<std::uint64_t> m_closedLost{0};
  // Retention: finished segments, oldest first (frame threads add, the
  // input thread removes).
  std::mutex m_finishedLock;
  std::deque<Finished> m_finished;   // guarded by m_finishedLock
  std::uint64_t m_finishedBytes = 0;  // guarded by m_finishedLock
  std::chrono::steady_clock::time_point m_lastRetention{};
};

}  // namespace gateway
}  // namespace vek
