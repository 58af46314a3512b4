/*
 * Writes the frames that arrive for a handle into files of one directory and tells of them in JSON
 * notices through m_writer. The start calls put a recording in a map by handle, on_frame() finds
 * it there and routes the frame by its four-character code, and stop() takes it out and closes it.
 * m_mapLock guards the map and a recording's own lock its contents; the map lock is never taken
 * while a recording's lock is held. MP4 video passes through Mp4Recording and Mp4Output, and
 * finished segments enter an index for apply_retention(). tick() must be called regularly to
 * flush, end quiet pictures and remove old segments.
 */
#include "Recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "Mp4Recording.h"

namespace vek {
namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Written out when this much has gathered, and at least once a second, so a
// file can be watched (ffplay) while it grows.
constexpr std::size_t kBuffer = 128 * 1024;
constexpr std::chrono::seconds kFlushEvery{1};
// Limits only the readable part of a stem; with '-' and the eight hash digits a stem has at most
// 41 characters.
constexpr std::size_t kStemChars = 32;
// Suffixes tried for a name that exists ("-2" ... ) before giving up.
constexpr int kMaxSuffix = 1000;

// The first character goes into the lowest byte, so '0','0','d','c' gives 0x63643030. The step
// through unsigned char keeps a negative char from spreading its sign over the other bytes.
constexpr int four_cc(char a, char b, char c, char d) {
  return static_cast<int>(static_cast<unsigned>(static_cast<unsigned char>(a)) |
                          static_cast<unsigned>(static_cast<unsigned char>(b)) << 8 |
                          static_cast<unsigned>(static_cast<unsigned char>(c)) << 16 |
                          static_cast<unsigned>(static_cast<unsigned char>(d)) << 24);
}
constexpr int kCodeVideoDc = four_cc('0', '0', 'd', 'c');
constexpr int kCodeVideoDb = four_cc('0', '0', 'd', 'b');
constexpr int kCodeAudio = four_cc('0', '0', 'w', 'b');
// The next three codes decide the kind of recording a frame may go to: this one only to a capture,
// the following two only to a search, and the remaining codes only to a stream.
constexpr int kCodeSnap = four_cc('s', 'n', 'a', 'p');
constexpr int kCodeSearchResult = four_cc('f', 'l', 's', 't');
constexpr int kCodeSearchEnd = four_cc('l', 's', 't', 'e');

// The file of a stream that frames of `code` go to. Both video codes share
// one: a device sends key frames and the others under different codes.
int sink_key(int code) { return code == kCodeVideoDb ? kCodeVideoDc : code; }

// Expects a sink_key() result: the second video code would not match the test below and would come
// out as ".00db".
std::string extension_of(int code) {
  if (code == kCodeVideoDc) return ".h264";
  if (code == kCodeAudio) return ".audio";
  // The code itself when it is letters and digits ("00dh"), else in hex.
  std::string ext = ".";
  // Takes the bytes from the lowest up, the reverse of four_cc(). One byte that is no letter or
  // digit sends the whole code to hex, so code 1 gives ".00000001" and no '/' or control byte
  // reaches a file name.
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(static_cast<unsigned>(code) >> (8 * i));
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      char hex[16];
      std::snprintf(hex, sizeof hex, ".%08x", static_cast<unsigned>(code));
      return hex;
    }
    ext += c;
  }
  return ext;
}

// Repeats until all n bytes are out, since write() may take only a part, and starts again after a
// signal. `written` grows with each part, so after a failure it still counts what did reach the
// file. A write that returns 0 sets no errno and is reported as ENOSPC, which also keeps the loop
// from spinning.
bool write_all(int fd, const char* p, std::size_t n, std::uint64_t& written, int& error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : ENOSPC;
      return false;
    }
    written += static_cast<std::uint64_t>(w);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The file name of a stream without extension: live video by channel and
// stream type, a replay by the replayed file, a talk by the device alone.
std::string stream_base(const Recorder::Info& info) {
  if (info.talk) return file_stem(info.deviceId) + "-talk";
  const std::string head = file_stem(info.deviceId) + "-ch" + std::to_string(info.channel);
  if (!info.replayOf.empty()) return head + "-replay-" + file_stem(info.replayOf);
  return head + "-s" + std::to_string(info.streamType);
}

// "20270102T090531Z": a segment's start in its name.
std::string utc_stamp(std::chrono::system_clock::time_point t) {
  // gmtime_r() fills the caller's own tm, so several threads can name segments at once; the result
  // has 16 characters, the length is_segment_name() counts on.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Tests the half-open range from `from` up to but not including `to`; an empty range or one past
// the end is false, so callers need no length check for it.
bool all_digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to || to > s.size()) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A segment's name: ...-YYYYMMDDTHHMMSSZ[-N].mp4, as stream_base() and
// utc_stamp() make it (and create_file()'s suffix).
bool is_segment_name(std::string name) {
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0) return false;
  name.erase(name.size() - 4);
  const std::size_t dash = name.rfind('-');
  // Drops a "-2" style suffix so that the stamp stands at the end. A name ending in 'Z' has no
  // suffix and stays whole.
  if (dash != std::string::npos && name.back() != 'Z' && all_digits(name, dash + 1, name.size())) name.erase(dash);
  const std::size_t n = name.size();
  // The stamp is 16 characters with a '-' before it, hence n - 17; n must exceed 17 so that
  // something stands before that dash. For "x-20270102T090531Z", n is 18: the dash is at 1, 'T' at
  // 10 and 'Z' at 17.
  return n > 17 && name[n - 17] == '-' && all_digits(name, n - 16, n - 8) && name[n - 8] == 'T' &&
         all_digits(name, n - 7, n - 1) && name[n - 1] == 'Z';
}

// Arrival time for Mp4Recording. frame() and flush_if_quiet() must both get it from this clock, or
// the two could not be compared; a change of the system time does not move it.
std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Keeps at most 32 characters, with '_' for what is no letter, digit, '_' or '-', and for a
// leading '-', so neither a path separator nor a dot gets through. "cam/1" and "cam_1" both become
// "cam_1" and differ by the hash, which also covers the characters cut off. An empty id becomes
// "dev-" and its hash.
std::string file_stem(const std::string& deviceId) {
  std::string safe;
  for (const char ch : deviceId) {
    if (safe.size() == kStemChars) break;
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '_' || (ch == '-' && !safe.empty());
    safe += keep ? ch : '_';
  }
  // FNV-1a over every byte of the raw id, so ids that sanitise alike differ.
  std::uint64_t h = 1469598103934665603ull;
  for (const char ch : deviceId) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  char hash[16];
  // Folds the upper half of the 64-bit hash into the lower and prints 32 bits, always eight
  // digits. Changing any of this would give a device's new files a different stem from its old
  // ones.
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>((h >> 32) ^ h));
  return (safe.empty() ? std::string("dev") : safe) + "-" + hash;
}

// One output file. Guarded by its recording's lock.
struct Recorder::Sink {
  int key = 0;  // sink_key of the frames it takes (streams)
  bool deferred = false;  // its file is made at its first frame (Info::fileAtFirstFrame)
  bool buffered = true;
  std::string name;  // in the directory; empty until opened
  int fd = -1;
  std::vector<char> buffer;
  std::uint64_t bufferedFrames = 0;
  std::uint64_t bytes = 0;   // in the file
  std::uint64_t frames = 0;  // whose bytes are in the file or the buffer
  std::uint64_t lost = 0;    // frames not written because the file failed
  int error = 0;             // errno of the failure; 0: none
  Clock::time_point lastFlush = Clock::now();
  // MP4 video (Recorder::Settings::mp4): the segments, the file above being
  // the one in progress or the last.
  std::unique_ptr<Mp4Output> out;
  std::unique_ptr<Mp4Recording> mp4;  // writes through `out`: goes first

  // Frames that sat in the buffer were already counted as written and are moved over to `lost`.
  // With 10 frames counted and 4 of them in the buffer, a failure leaves 6 written and 4 lost. The
  // first errno is kept, as it names the cause.
  void fail(int err) {
    if (error == 0) error = err;
    frames -= bufferedFrames;
    lost += bufferedFrames;
    bufferedFrames = 0;
    buffer.clear();
  }
  void flush() {
    // Set even when there is nothing to write, so that an idle sink is looked at once per
    // kFlushEvery and not on each tick.
    lastFlush = Clock::now();
    if (buffer.empty() || error != 0) return;
    int err = 0;
    if (!write_all(fd, buffer.data(), buffer.size(), bytes, err)) {
      fail(err);
      return;
    }
    buffer.clear();
    bufferedFrames = 0;
  }
  void write(const unsigned char* data, std::size_t len) {
    if (error != 0 || fd < 0) {
      ++lost;
      return;
    }
    const char* p = reinterpret_cast<const char*>(data);
    // A frame as large as the buffer, or one for an unbuffered sink, goes straight to the file.
    // The flush before it keeps the frames in order, and if that flush fails this frame is lost as
    // well.
    if (!buffered || len >= kBuffer) {
      flush();
      int err = 0;
      if (error != 0 || !write_all(fd, p, len, bytes, err)) {
        if (error == 0) fail(err);
        ++lost;
        return;
      }
      ++frames;
      return;
    }
    // Flushing before the insert keeps the buffer within kBuffer, so the single reserve below is
    // enough and the vector does not grow again; clear() keeps its capacity.
    if (buffer.size() + len > kBuffer) flush();
    if (error != 0) {
      ++lost;
      return;
    }
    if (buffer.capacity() < kBuffer) buffer.reserve(kBuffer);
    buffer.insert(buffer.end(), p, p + len);
    ++frames;
    ++bufferedFrames;
    if (Clock::now() - lastFlush >= kFlushEvery) flush();
  }
  // Writes out and closes.
  void close() {
    flush();
    // close() can be the first to report a write error, so its errno is kept unless an earlier one
    // is there. `bytes` and `frames` survive the close for the notice in close_sink().
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    fd = -1;
  }
};

// One entry of the map, shared with callbacks that are using it. `kind` is fixed and may be read
// without the lock; `closed` tells a callback that still holds the entry that stop() has already
// run.
struct Recorder::Recording {
  enum class Kind { Stream, Capture, Search };
  Recording(Kind k, const Info& i) : kind(k), info(i) {}

  const Kind kind;
  std::mutex lock;  // guards everything below
  Info info;
  bool closed = false;
  std::vector<std::unique_ptr<Sink>> sinks;  // a stream's files
  // A capture's picture in progress.
  Sink picture;
  bool pictureOpen = false;
  long long captureValue = 0;  // of the picture's first piece
  // Starts as the value that came with the first piece when that is positive, and drops back to 0
  // once more bytes have come than it says. captureValue keeps the original for the notice.
  long long expected = 0;      // the picture's size when the value is one; 0: unknown
  int pictures = 0;            // begun
  int results = 0;             // a search's results since it started
  Clock::time_point lastPiece;
};

// The files of an MP4 recording: each segment a file of the sink, with
// its record lines and its entry in the retention index once finished.
// Called under the recording's lock.
struct Recorder::Mp4Output : Mp4Recording::Output {
  Mp4Output(Recorder& recorder, Recording& recording, Sink& sink) : rec(recorder), r(recording), s(sink) {}

  // The sink is used again for each segment, so its counters and error start over here; totals
  // over all segments are kept in totalBytes and in Mp4Recording. An error left from the previous
  // segment would make write() refuse the new one.
  bool begin(std::chrono::system_clock::time_point start) override {
    s.name.clear();
    s.bytes = 0;
    s.frames = 0;
    s.lost = 0;
    s.error = 0;
    if (rec.open_sink(r, s, stream_base(r.info) + "-" + utc_stamp(start), ".mp4")) {
      refused = false;
      return true;
    }
    if (!refused) {
      // Once per failure: the frames up to the next file are lost.
      JsonLine line;
      line.text("record", "failed").members(rec.members_of(r, s));
      line.text("error", std::string("cannot make a file in ") + rec.m_dirName + ": " + std::strerror(s.error));
      rec.m_writer.notice(line);
      refused = true;
    }
    // create_file() leaves the last name it tried in the sink, where it would later be reported as
    // a file of the recording. The notice above may still show it.
    s.name.clear();
    return false;
  }
  // Writes straight to the descriptor and leaves the sink's buffer out. Bytes of a partly failed
  // write are added to totalBytes too, and after an error the segment takes no more.
  bool write(const unsigned char* data, std::size_t size) override {
    if (s.fd < 0 || s.error != 0) return false;
    int err = 0;
    const std::uint64_t before = s.bytes;
    const bool ok = write_all(s.fd, reinterpret_cast<const char*>(data), size, s.bytes, err);
    totalBytes += s.bytes - before;
    if (!ok) s.error = err;
    return ok;
  }
  void end(std::uint64_t frames, const std::string& reason) override {
    if (s.fd < 0) return;
    // write() here counts bytes only, so the frame count has to be set before close_sink() puts it
    // in the notice.
    s.frames = frames;
    rec.close_sink(r, s, reason);
    // Tested after the close, which may itself fail. A segment with an error stays out of the
    // index, so retention passes it over until a later open() finds it in the directory.
    if (s.error == 0) rec.add_finished(s.name, s.bytes);
  }
  Recorder& rec;
  Recording& r;
  Sink& s;
  bool refused = false;
  std::uint64_t totalBytes = 0;  // of every segment
};

Recorder::~Recorder() {
  // Recordings end before the descriptor goes, because files are made and removed relative to
  // m_dir.
  stop_all("exit");
  if (m_dir >= 0) ::close(m_dir);
}

bool Recorder::open(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "no directory given";
    return false;
  }
  // Makes the last path level only, so the parent must exist. EEXIST is accepted also for a plain
  // file of that name, which O_DIRECTORY then rejects.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The old directory is let go only once the new one is open, so a failed call leaves the
  // recorder as it was.
  if (m_dir >= 0) ::close(m_dir);
  m_dir = fd;
  m_dirName = dir;
  if (m_settings.mp4) index_segments();
  return true;
}

void Recorder::index_segments() {
  // closedir() closes the descriptor it was given, so it gets a duplicate and m_dir stays open.
  const int fd = ::dup(m_dir);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<Finished> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    // Only regular files with a segment's name are indexed. Everything in the index may later be
    // deleted, so this test is what keeps other files in the directory, links included, from being
    // removed.
    if (!is_segment_name(name) || ::fstatat(m_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    found.push_back(Finished{name, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)});
  }
  ::closedir(d);
  // Oldest first, because apply_retention() takes from the front. Segments with the same second
  // are put in order of name, so the result does not depend on the directory's order.
  std::sort(found.begin(), found.end(), [](const Finished& a, const Finished& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  std::lock_guard<std::mutex> lk(m_finishedLock);
  m_finished.assign(found.begin(), found.end());
  m_finishedBytes = 0;
  for (const Finished& f : m_finished) m_finishedBytes += f.bytes;
}

void Recorder::add_finished(const std::string& name, std::uint64_t bytes) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> lk(m_finishedLock);
  // Appending keeps the index oldest first, as the time given is that of finishing, not the
  // segment's start.
  m_finished.push_back(Finished{name, bytes, now});
  m_finishedBytes += bytes;
}

void Recorder::apply_retention(std::chrono::system_clock::time_point now) {
  // Removes finished segments from the oldest on until both bounds hold; a bound of 0 is off. Must
  // be called without m_mapLock or a recording's lock, since it takes both itself.
  if (m_dir < 0 || (m_settings.retainHours <= 0 && m_settings.retainBytes == 0)) return;
  // What the segments being written hold counts against the bound too.
  std::uint64_t writing = 0;
  {
    std::shared_lock<std::shared_mutex> lk(m_mapLock);
    for (const auto& kv : m_recordings) {
      std::lock_guard<std::mutex> rl(kv.second->lock);
      for (const auto& sink : kv.second->sinks)
        if (sink->mp4 && sink->fd >= 0) writing += sink->bytes;
    }
  }
  const std::int64_t nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const double maxAge = m_settings.retainHours * 3600.0;
  for (;;) {
    Finished oldest;
    std::string reason;
    {
      std::lock_guard<std::mutex> lk(m_finishedLock);
      if (m_finished.empty()) return;
      const Finished& f = m_finished.front();
      // Only the front is tested: if the oldest is young enough, the others are too. The limit
      // itself still stays: with 2 hours, a segment 7200 seconds old is kept and one of 7201 goes.
      if (m_settings.retainHours > 0 && static_cast<double>(nowSecs - f.mtime) > maxAge) {
        reason = "older than --retain-hours";
      } else if (m_settings.retainBytes > 0 && m_finishedBytes + writing > m_settings.retainBytes) {
        reason = "over --retain-gb";
      } else {
        return;
      }
      oldest = f;
      // The entry leaves the index before the file is deleted, so the loop always moves on, and
      // the slow unlink and notice run without the lock. A file that cannot be deleted is reported
      // and not tried again from this index; one already gone is no error.
      m_finishedBytes -= f.bytes;
      m_finished.pop_front();
    }
    // Only names of the index: segments this recorder (or an earlier run's)
    // finished, never one being written.
    JsonLine line;
    line.text("record", "removed").text("file", oldest.name).number("bytes", static_cast<long long>(oldest.bytes));
    line.text("reason", reason);
    if (::unlinkat(m_dir, oldest.name.c_str(), 0) != 0 && errno != ENOENT) line.text("error", std::strerror(errno));
    m_writer.notice(line);
  }
}

int Recorder::create_file(const std::string& base, const std::string& ext, std::string& name) const {
  // Exclusive and relative to the directory: an existing file (an earlier
  // run's, or a link planted there) is never written through.
  for (int n = 1; n <= kMaxSuffix; ++n) {
    name = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ext;
    const int fd = ::openat(m_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a taken name leads to another try, "-2" up to "-1000"; another error returns at once
    // with errno set for open_sink().
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Called under the recording's lock. On failure the errno stays in the sink, which makes its
// write() count frames as lost. Only streams get a "start" notice; a picture is announced once, by
// end_picture().
bool Recorder::open_sink(Recording& r, Sink& s, const std::string& base, const std::string& ext) {
  s.fd = create_file(base, ext, s.name);
  if (s.fd < 0) {
    s.error = errno;
    return false;
  }
  if (r.kind == Recording::Kind::Stream) {
    JsonLine line = members_of(r, s);
    JsonLine record;
    record.text("record", "start").members(line);
    m_writer.notice(record);
  }
  return true;
}

JsonLine Recorder::members_of(const Recording& r, const Sink& s) const {
  JsonLine m;
  m.text("handle", r.info.token).text("deviceid", r.info.deviceId);
  if (r.info.talk) {
    m.boolean("talk", true);
  } else {
    m.number("channel", r.info.channel);
    if (r.kind == Recording::Kind::Stream && r.info.replayOf.empty()) {
      m.number("stream", r.info.streamType);
    } else if (r.kind == Recording::Kind::Stream) {
      m.text("replay", r.info.replayOf);
    }
  }
  if (!s.name.empty()) m.text("file", s.name);  // a deferred file has none yet
  return m;
}

// Called once for each stream file and, through Mp4Output::end(), for each MP4 segment. The sink's
// counts move into the closed totals here, so totals() must not add the same file again.
void Recorder::close_sink(Recording& r, Sink& s, const std::string& reason) {
  s.close();
  m_closedBytes.fetch_add(s.bytes, std::memory_order_relaxed);
  m_closedLost.fetch_add(s.lost, std::memory_order_relaxed);
  JsonLine line;
  line.text("record", "stop").members(members_of(r, s));
  line.number("bytes", static_cast<long long>(s.bytes)).number("frames", static_cast<long long>(s.frames));
  line.text("reason", reason);
  if (s.lost > 0) line.number("lost_frames", static_cast<long long>(s.lost));
  if (s.error != 0) line.text("error", std::strerror(s.error));
  m_writer.notice(line);
}

bool Recorder::start_stream(void* handle, const Info& info, std::string& file, std::string& error) {
  return start_recording(handle, info, kCodeVideoDc, file, error);
}

bool Recorder::start_talk(void* handle, const Info& info, std::string& file, std::string& error) {
  Info talk = info;
  talk.talk = true;
  return start_recording(handle, talk, kCodeAudio, file, error);
}

bool Recorder::start_recording(void* handle, const Info& info, int key, std::string& file, std::string& error) {
  if (!enabled()) {
    error = "no record directory";
    return false;
  }
  // A handle already being recorded keeps its files and only takes the new session id. The name
  // returned is the main file's and is empty while that file has not been made.
  if (std::shared_ptr<Recording> r = find(handle)) {
    std::lock_guard<std::mutex> lk(r->lock);
    r->info.sessionId = info.sessionId;
    file = r->sinks.empty() ? std::string() : r->sinks.front()->name;
    return true;
  }
  auto r = std::make_shared<Recording>(Recording::Kind::Stream, info);
  auto first = std::make_unique<Sink>();
  first->key = key;
  if (info.fileAtFirstFrame || (m_settings.mp4 && key == kCodeVideoDc)) {
    // The main file keeps its place (first: the summary's) without a file yet.
    first->deferred = true;
    r->sinks.push_back(std::move(first));
    file.clear();
    std::unique_lock<std::shared_mutex> lk(m_mapLock);
    m_recordings[handle] = std::move(r);
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(r->lock);
    // The file is made before the recording enters the map, so a failure leaves no entry behind
    // and on_frame() cannot meet a sink without its file.
    if (!open_sink(*r, *first, stream_base(info), extension_of(key))) {
      error = "cannot make a file in " + m_dirName + ": " + std::strerror(first->error);
      return false;
    }
    file = first->name;
    r->sinks.push_back(std::move(first));
  }
  // Taken only after the recording's lock was released above. tick() and others lock the map first
  // and then a recording, and the opposite order could deadlock.
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  m_recordings[handle] = std::move(r);
  return true;
}

void Recorder::start_search(void* handle, const Info& info) {
  if (std::shared_ptr<Recording> r = find(handle)) {
    std::lock_guard<std::mutex> lk(r->lock);
    r->info = info;
    r->results = 0;
    return;
  }
  auto r = std::make_shared<Recording>(Recording::Kind::Search, info);
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  m_recordings[handle] = std::move(r);
}

void Recorder::start_capture(void* handle, const Info& info) {
  if (std::shared_ptr<Recording> r = find(handle)) {
    std::lock_guard<std::mutex> lk(r->lock);
    // Ended before the info is replaced, so the notice names the device and channel the picture
    // came from. The picture count goes on, which keeps the numbers in the file names rising.
    if (r->pictureOpen) end_picture(*r, "replaced");
    r->info = info;
    return;
  }
  auto r = std::make_shared<Recording>(Recording::Kind::Capture, info);
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  m_recordings[handle] = std::move(r);
}

// False for a handle without a recording. The entry is erased under the map lock, but its files
// are closed under its own lock alone, so frames of other handles do not wait for the disk.
bool Recorder::stop(void* handle, const std::string& reason, JsonLine* summary) {
  std::shared_ptr<Recording> r;
  {
    std::unique_lock<std::shared_mutex> lk(m_mapLock);
    const auto it = m_recordings.find(handle);
    if (it == m_recordings.end()) return false;
    r = std::move(it->second);
    m_recordings.erase(it);
  }
  // A frame callback that found the recording before it left the map waits
  // for this lock, then sees it closed and counts its frame as stray.
  std::lock_guard<std::mutex> lk(r->lock);
  r->closed = true;
  if (r->kind == Recording::Kind::Stream) {
    for (auto& s : r->sinks) {
      if (s->mp4) {
        // No close_sink() here: for MP4 it is reached through Mp4Output::end(), and a second call
        // would report the last segment twice and count its bytes twice.
        s->mp4->close(reason);
      } else if (!s->deferred) {
        close_sink(*r, *s, reason);
      }
    }
    if (summary != nullptr && !r->sinks.empty() && r->sinks.front()->mp4) {
      // The last segment's name; bytes and frames of all of them.
      const Sink& s = *r->sinks.front();
      if (!s.name.empty()) summary->text("file", s.name);
      summary->number("bytes", static_cast<long long>(s.out->totalBytes));
      summary->number("frames", static_cast<long long>(s.mp4->frames()));
      summary->number("segments", static_cast<long long>(s.mp4->segments()));
      if (s.mp4->skipped() > 0) summary->number("skipped_frames", static_cast<long long>(s.mp4->skipped()));
      if (s.mp4->lost() > 0) summary->number("lost_frames", static_cast<long long>(s.mp4->lost()));
    } else if (summary != nullptr && !r->sinks.empty() && !r->sinks.front()->deferred) {
      const Sink& s = *r->sinks.front();
      summary->text("file", s.name).number("bytes", static_cast<long long>(s.bytes));
      summary->number("frames", static_cast<long long>(s.frames));
    } else if (summary != nullptr) {
      summary->number("bytes", 0).number("frames", 0);  // no frame came: no file
    }
  } else if (r->kind == Recording::Kind::Search) {
    if (summary != nullptr) summary->number("results", r->results);
  } else {
    if (r->pictureOpen) end_picture(*r, reason);
    if (summary != nullptr) summary->number("pictures", r->pictures);
  }
  return true;
}

void Recorder::stop_all(const std::string& reason) {
  // The handles are copied first because stop() needs the map lock exclusively and would block on
  // the shared one held here. A handle that is stopped in the meantime just makes stop() return
  // false.
  std::vector<void*> handles;
  {
    std::shared_lock<std::shared_mutex> lk(m_mapLock);
    for (const auto& kv : m_recordings) handles.push_back(kv.first);
  }
  for (void* h : handles) stop(h, reason);
}

void* Recorder::handle_of_session(const std::string& sessionId) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_recordings) {
    std::lock_guard<std::mutex> rl(kv.second->lock);
    // An empty id matches nothing; otherwise it would find any recording that has no session id.
    if (!sessionId.empty() && kv.second->info.sessionId == sessionId) return kv.first;
  }
  return nullptr;
}

void Recorder::tick() {
  const Clock::time_point now = Clock::now();
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_recordings) {
    Recording& r = *kv.second;
    std::lock_guard<std::mutex> rl(r.lock);
    if (r.kind == Recording::Kind::Capture) {
      // A piece may arrive after `now` was read; the difference is then negative and the picture
      // stays open. This is how a picture ends whose size was not known or not reached.
      if (r.pictureOpen && now - r.lastPiece >= kPictureQuiet) end_picture(r, "quiet");
      continue;
    }
    for (auto& s : r.sinks) {
      if (s->mp4) {
        s->mp4->flush_if_quiet(steady_us());
      } else if (now - s->lastFlush >= kFlushEvery) {
        s->flush();
      }
    }
  }
  // apply_retention() locks the map again, and a thread must not lock a shared_mutex it already
  // holds.
  lk.unlock();
  if (now - m_lastRetention >= kRetainEvery) {
    m_lastRetention = now;
    apply_retention(std::chrono::system_clock::now());
  }
}

std::string Recorder::list_json() const {
  std::string out = "[";
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_recordings) {
    Recording& r = *kv.second;
    std::lock_guard<std::mutex> rl(r.lock);
    JsonLine m;
    if (r.kind == Recording::Kind::Stream && !r.sinks.empty() && r.sinks.front()->mp4) {
      const Sink& s = *r.sinks.front();
      m = members_of(r, s);
      m.number("bytes", static_cast<long long>(s.out->totalBytes));
      m.number("frames", static_cast<long long>(s.mp4->frames()));
      m.number("segments", static_cast<long long>(s.mp4->segments()));
    } else if (r.kind == Recording::Kind::Stream && !r.sinks.empty()) {
      const Sink& s = *r.sinks.front();
      m = members_of(r, s);
      // Buffered bytes are added because `frames` counts the buffered frames too; both numbers
      // then describe the same data.
      m.number("bytes", static_cast<long long>(s.bytes + s.buffer.size()));
      m.number("frames", static_cast<long long>(s.frames));
    } else {
      m.text("handle", r.info.token).text("deviceid", r.info.deviceId).number("channel", r.info.channel);
      if (r.kind == Recording::Kind::Search) {
        m.number("results", r.results);
      } else {
        m.number("pictures", r.pictures);
      }
    }
    out += (out.size() > 1 ? "," : "") + m.str();
  }
  return out + "]";
}

// The shared pointer keeps the recording alive after stop() has taken it out of the map, so the
// caller must test `closed` under the recording's lock before using it.
std::shared_ptr<Recorder::Recording> Recorder::find(void* handle) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  const auto it = m_recordings.find(handle);
  return it == m_recordings.end() ? nullptr : it->second;
}

void Recorder::on_frame(void* handle, const unsigned char* data, int len, long long timestamp, int code) {
  std::shared_ptr<Recording> r = find(handle);
  if (!r) {
    // Perhaps a handle whose recording the input thread is about to start.
    { std::lock_guard<std::mutex> gate(m_admit); }
    r = find(handle);
  }
  if (!r) {
    m_stray.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A null pointer or a length of 0 or less becomes an empty frame, which still goes on and is
  // counted.
  const std::size_t n = len > 0 && data != nullptr ? static_cast<std::size_t>(len) : 0;
  // A search again under the same handle starts its count once the call
  // has returned; its first answers may come sooner, and wait for that.
  if (code == kCodeSearchResult || code == kCodeSearchEnd) {
    std::lock_guard<std::mutex> gate(m_admit);
  }
  std::lock_guard<std::mutex> lk(r->lock);
  if (r->closed) {
    m_stray.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool searchText = code == kCodeSearchResult || code == kCodeSearchEnd;
  // Unequal in both directions: search text for a recording that is no search, and any other frame
  // for one that is. The test for pictures and captures below works the same way.
  if (searchText != (r->kind == Recording::Kind::Search)) {
    m_unexpected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (searchText) {
    write_search_text(*r, data, n, code);
    return;
  }
  const bool snap = code == kCodeSnap;
  if (snap != (r->kind == Recording::Kind::Capture)) {
    m_unexpected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (snap) {
    write_piece(*r, data, n, timestamp);
  } else {
    write_stream_frame(*r, data, n, timestamp, code);
  }
}

void Recorder::write_stream_frame(Recording& r, const unsigned char* data, std::size_t len, long long timestamp,
                                  int code) {
  const int key = sink_key(code);
  Sink* sink = nullptr;
  for (auto& s : r.sinks)
    if (s->key == key) sink = s.get();
  if (sink != nullptr && m_settings.mp4 && key == kCodeVideoDc && !r.info.talk) {
    // Made at the first video frame, so a stream without video leaves no MP4 writer or file.
    // Mp4Output keeps a reference to the sink, which stays valid when `sinks` grows because the
    // vector holds pointers.
    if (!sink->mp4) {
      sink->deferred = false;
      sink->out = std::make_unique<Mp4Output>(*this, r, *sink);
      sink->mp4 = std::make_unique<Mp4Recording>(m_settings.segment, *sink->out);
    }
    sink->mp4->frame(data, len, timestamp, steady_us(), std::chrono::system_clock::now());
    return;
  }
  if (sink != nullptr && sink->deferred) {
    sink->deferred = false;
    open_sink(r, *sink, stream_base(r.info), extension_of(key));  // a failure is kept and counted per frame
  }
  if (sink == nullptr) {
    // A second kind of payload on the stream (audio, say): a file of its own,
    // so the video file stays one codec's stream.
    auto s = std::make_unique<Sink>();
    s->key = key;
    open_sink(r, *s, stream_base(r.info), extension_of(key));  // a failure is kept in the sink and counted per frame
    sink = s.get();
    // Appended at the end: the first sink must remain the main one, whose name and counts the
    // summary and list_json() report.
    r.sinks.push_back(std::move(s));
  }
  sink->write(data, len);
}

void Recorder::write_piece(Recording& r, const unsigned char* data, std::size_t len, long long timestamp) {
  if (!r.pictureOpen) {
    r.picture = Sink();
    r.picture.buffered = false;  // pieces are large and the size check reads the file's bytes
    r.pictureOpen = true;
    r.captureValue = timestamp;
    // A positive value is first taken for the picture's size. With 5000 and pieces of 3000 and
    // 2000 the picture ends at once with "size"; with 3000 and 2500 the sum of 5500 disproves it,
    // and the picture ends by quiet, a new capture or stop().
    r.expected = timestamp > 0 ? timestamp : 0;
    ++r.pictures;
    open_sink(r, r.picture, file_stem(r.info.deviceId) + "-ch" + std::to_string(r.info.channel) + "-" +
                                std::to_string(r.pictures),
              ".jpg");
  }
  r.picture.write(data, len);
  r.lastPiece = Clock::now();
  if (r.expected <= 0) return;
  const std::uint64_t taken = r.picture.bytes + r.picture.buffer.size();
  if (taken == static_cast<std::uint64_t>(r.expected) && r.picture.error == 0) {
    end_picture(r, "size");
  } else if (taken > static_cast<std::uint64_t>(r.expected)) {
    r.expected = 0;  // more than the value: it was no size
  }
}

// A search makes no file: each text becomes a notice, and the end notice carries the number of
// results before it, so three results and an end give 3. Results that are no JSON object count
// too.
void Recorder::write_search_text(Recording& r, const unsigned char* data, std::size_t len, int code) {
  const bool end = code == kCodeSearchEnd;
  if (!end) ++r.results;
  JsonLine line;
  line.text("search", end ? "end" : "result").text("handle", r.info.token).text("deviceid", r.info.deviceId);
  if (end) line.number("results", r.results);
  const std::string text(reinterpret_cast<const char*>(data), len);
  if (is_json_object(text)) {
    // Put in unquoted, so only a text that is a JSON object may go this way; anything else is
    // written as a string, which keeps the output line valid JSON.
    line.raw("data", text);
  } else {
    line.text("data", text).text("error", "the library's text is no JSON object");
  }
  m_writer.notice(line);
}

// The one notice a picture gets; `end` says what finished it: "size", "quiet", "replaced" or the
// reason given to stop(). With pictureOpen false the next piece begins a new picture.
void Recorder::end_picture(Recording& r, const std::string& end) {
  r.picture.close();
  m_closedBytes.fetch_add(r.picture.bytes, std::memory_order_relaxed);
  m_closedLost.fetch_add(r.picture.lost, std::memory_order_relaxed);
  r.pictureOpen = false;
  JsonLine line;
  line.text("record", "picture").members(members_of(r, r.picture));
  line.number("bytes", static_cast<long long>(r.picture.bytes));
  line.number("frames", static_cast<long long>(r.picture.frames));
  line.number("capture_value", r.captureValue).text("end", end);
  if (r.picture.lost > 0) line.number("lost_frames", static_cast<long long>(r.picture.lost));
  if (r.picture.error != 0) line.text("error", std::strerror(r.picture.error));
  m_writer.notice(line);
}

Recorder::Totals Recorder::totals() const {
  Totals t;
  t.bytes = m_closedBytes.load(std::memory_order_relaxed);
  t.lost = m_closedLost.load(std::memory_order_relaxed);
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_recordings) {
    Recording& r = *kv.second;
    std::lock_guard<std::mutex> rl(r.lock);
    if (r.kind == Recording::Kind::Stream) ++t.streams;
    for (const auto& s : r.sinks) {
      if (!s->mp4 || s->fd >= 0) t.bytes += s->bytes;  // a finished segment is counted closed
      t.lost += s->mp4 ? s->mp4->lost() : s->lost;
    }
    // Only an open picture is added, since end_picture() has already put a finished one in the
    // closed totals while its counts remain in the sink.
    if (r.kind == Recording::Kind::Capture && r.pictureOpen) {
      t.bytes += r.picture.bytes;
      t.lost += r.picture.lost;
    }
  }
  return t;
}

Recorder::Counts Recorder::counts() const {
  Counts c;
  c.strayFrames = m_stray.load(std::memory_order_relaxed);
  c.unexpectedFrames = m_unexpected.load(std::memory_order_relaxed);
  return c;
}

}  // namespace gateway
}  // namespace vek
