/*
 * Writes the pieces of each download to a file of its own, hashes them as they come, and reports
 * the end in a notice line. start() creates the file and enters the download under its handle;
 * on_frame() appends pieces and finishes the download when the byte count equals the announced
 * size; stop() takes it out and finishes it if that has not happened yet. The map has its own
 * lock, and each Download has one for its file, counters and hash; code that needs both at once
 * takes the map lock first. A shared pointer keeps a Download alive for an on_frame() that found
 * it just before stop() erased it.
 */
#include "Downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CommandTable.h"
#include "Recorder.h"
#include "Sha256.h"

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kMaxName = 127;
// The last name tried ends in "-1000"; if that exists too, start() fails with the text of EEXIST.
constexpr int kMaxSuffix = 1000;

// Loops because write() may take only part of the buffer: of 1000 bytes with 600 taken, the next
// call gets the remaining 400. With n of 0 it returns true without using fd or p, so an empty
// piece with a null pointer passes.
bool write_all(int fd, const unsigned char* p, std::size_t n, int& error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write() that returns 0 sets no errno; ENOSPC stands in, so that `error` is non-zero
      // whenever the result is false.
      error = w < 0 ? errno : ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

struct Downloads::Download {
  explicit Download(const Info& i) : info(i) {}
  std::mutex lock;  // guards everything below
  Info info;
  std::string file;
  int fd = -1;
  bool ended = false;     // complete, or stopped
  bool complete = false;
  std::uint64_t bytes = 0;
  long long fileSize = 0;  // of the last piece
  std::uint64_t late = 0;  // pieces after the file was complete
  int error = 0;
  vek::sim::Sha256 sha;
};

// Each unfinished download still gets its line here, so the EventWriter has to outlive this
// object.
Downloads::~Downloads() {
  stop_all("exit");
  if (m_dir >= 0) ::close(m_dir);
}

bool Downloads::parse_name(const std::string& word, std::string& error) {
  if (word.empty() || word.size() > kMaxName) {
    error = "a file name has 1 to 127 characters, not " + std::to_string(word.size());
    return false;
  }
  for (const char ch : word) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // This leaves 0x21 to 0x7e: a blank is refused, and so is each byte of a non-ASCII UTF-8
    // character.
    if (c <= 0x20 || c >= 0x7f || c == ',' || c == '#') {
      error = "the file name " + quote_word(word) + " holds a character that is not printable ASCII, or ',' or '#'";
      return false;
    }
  }
  return true;
}

bool Downloads::open(const std::string& dir, std::string& error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The old directory is closed only after the new one is open, so a failed open() leaves the
  // former in use.
  if (m_dir >= 0) ::close(m_dir);
  m_dir = fd;
  return true;
}

bool Downloads::start(void* handle, const Info& info, std::string& file, std::string& error) {
  if (std::shared_ptr<Download> d = find(handle)) {
    std::lock_guard<std::mutex> lk(d->lock);
    // The link has a new session id now; with the old one handle_of_session() would not find this
    // download when the link ends.
    d->info.sessionId = info.sessionId;
    file = d->file;
    return true;
  }
  auto d = std::make_shared<Download>(info);
  const std::string base = file_stem(info.deviceId) + (info.snapshot ? "-snap-" : "-dl-") + file_stem(info.name);
  const std::string ext = info.snapshot ? ".jpg" : ".bin";
  // Exclusive and relative to the directory, as the recordings' files.
  for (int n = 1; n <= kMaxSuffix && d->fd < 0; ++n) {
    // When "cam-dl-a.bin" is taken, the next try is "cam-dl-a-2.bin": the first name has no
    // number, and the number goes before the extension.
    d->file = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ext;
    d->fd = ::openat(m_dir, d->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a taken name is worth another number; any other error ends the search and is the one
    // reported.
    if (d->fd < 0 && errno != EEXIST) break;
  }
  if (d->fd < 0) {
    error = std::string("cannot make a file for the download: ") + std::strerror(errno);
    return false;
  }
  file = d->file;
  std::unique_lock<std::shared_mutex> lk(m_mapLock);
  // Entered last, so a piece that finds the download finds its file open as well.
  m_downloads[handle] = std::move(d);
  return true;
}

// The caller holds d.lock and has checked that `ended` is not set, so a download gets one closing
// line. The first error is kept: one from close() counts only when no write failed before.
void Downloads::finish(Download& d, const char* what, const std::string& reason, JsonLine* summary) {
  d.ended = true;
  if (d.fd >= 0 && ::close(d.fd) != 0 && d.error == 0) d.error = errno;
  d.fd = -1;
  JsonLine line;
  line.text("download", what).text("handle", d.info.token).text("deviceid", d.info.deviceId);
  line.text("name", d.info.name).text("file", d.file);
  line.number("bytes", static_cast<long long>(d.bytes)).number("file_size", d.fileSize);
  line.text("sha256", d.sha.hex());
  if (!reason.empty()) line.text("reason", reason);
  if (d.error != 0) line.text("error", std::strerror(d.error));
  m_writer.notice(line);
  if (summary != nullptr) summary->text("file", d.file).number("bytes", static_cast<long long>(d.bytes));
}

bool Downloads::stop(void* handle, const std::string& reason, JsonLine* summary) {
  std::shared_ptr<Download> d;
  {
    std::unique_lock<std::shared_mutex> lk(m_mapLock);
    const auto it = m_downloads.find(handle);
    if (it == m_downloads.end()) return false;
    // Taken out of the map first: later pieces find nothing and count as stray, while the lock
    // below waits for a piece still being written.
    d = std::move(it->second);
    m_downloads.erase(it);
  }
  std::lock_guard<std::mutex> lk(d->lock);
  if (!d->ended) {
    finish(*d, "incomplete", reason, summary);
  } else if (summary != nullptr) {
    summary->text("file", d->file).number("bytes", static_cast<long long>(d->bytes));
  }
  if (summary != nullptr) summary->boolean("complete", d->complete);
  return true;
}

void Downloads::stop_all(const std::string& reason) {
  // The handles are copied because stop() takes the map lock exclusively, which would deadlock
  // under the shared lock held here.
  std::vector<void*> handles;
  {
    std::shared_lock<std::shared_mutex> lk(m_mapLock);
    for (const auto& kv : m_downloads) handles.push_back(kv.first);
  }
  for (void* h : handles) stop(h, reason);
}

void* Downloads::handle_of_token(const std::string& token) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_downloads) {
    std::lock_guard<std::mutex> dl(kv.second->lock);
    if (kv.second->info.token == token) return kv.first;
  }
  return nullptr;
}

std::string Downloads::token_of(void* handle) const {
  std::shared_ptr<Download> d = find(handle);
  if (!d) return std::string();
  std::lock_guard<std::mutex> lk(d->lock);
  return d->info.token;
}

void* Downloads::handle_of_session(const std::string& sessionId) const {
  if (sessionId.empty()) return nullptr;
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_downloads) {
    std::lock_guard<std::mutex> dl(kv.second->lock);
    if (kv.second->info.sessionId == sessionId) return kv.first;
  }
  return nullptr;
}

bool Downloads::is_snapshot(void* handle) const {
  std::shared_ptr<Download> d = find(handle);
  if (!d) return false;
  std::lock_guard<std::mutex> lk(d->lock);
  return d->info.snapshot;
}

std::vector<void*> Downloads::handles_of_device(const std::string& deviceId) const {
  std::vector<void*> out;
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_downloads) {
    std::lock_guard<std::mutex> dl(kv.second->lock);
    if (kv.second->info.deviceId == deviceId) out.push_back(kv.first);
  }
  return out;
}

std::string Downloads::list_json() const {
  std::string out = "[";
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  for (const auto& kv : m_downloads) {
    Download& d = *kv.second;
    std::lock_guard<std::mutex> dl(d.lock);
    JsonLine m;
    m.text("handle", d.info.token).text("deviceid", d.info.deviceId).text("name", d.info.name);
    m.text("file", d.file).number("bytes", static_cast<long long>(d.bytes)).number("file_size", d.fileSize);
    m.boolean("complete", d.complete);
    // `out` starts as "[", so a size above 1 means that an object is in it already and a comma is
    // due.
    out += (out.size() > 1 ? "," : "") + m.str();
  }
  return out + "]";
}

std::shared_ptr<Downloads::Download> Downloads::find(void* handle) const {
  std::shared_lock<std::shared_mutex> lk(m_mapLock);
  const auto it = m_downloads.find(handle);
  return it == m_downloads.end() ? nullptr : it->second;
}

void Downloads::on_frame(void* handle, const unsigned char* data, int len, long long fileSize) {
  std::shared_ptr<Download> d = find(handle);
  if (!d) {
    // Perhaps a handle whose download the input thread is about to enter.
    { std::lock_guard<std::mutex> gate(m_admit); }
    d = find(handle);
  }
  if (!d) {
    m_stray.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A null pointer or a negative length counts as an empty piece, which still updates the file
  // size.
  const std::size_t n = len > 0 && data != nullptr ? static_cast<std::size_t>(len) : 0;
  std::lock_guard<std::mutex> lk(d->lock);
  if (d->ended) {
    ++d->late;
    m_stray.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  d->fileSize = fileSize;
  if (d->error == 0 && !write_all(d->fd, data, n, d->error)) {
    // Kept going: the size and the hash still tell the host what came.
  }
  d->sha.update(data, n);
  d->bytes += n;
  // With a size of 1000, pieces of 600 and 400 bytes end the download here; 600 and 500 pass the
  // size, and only stop() ends it.
  if (fileSize > 0 && d->bytes == static_cast<std::uint64_t>(fileSize)) {
    d->complete = d->error == 0;
    finish(*d, d->complete ? "complete" : "incomplete", d->complete ? "" : "write failed", nullptr);
  }
}

}  // namespace gateway
}  // namespace vek
