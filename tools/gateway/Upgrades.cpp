/*
 * Keeps one entry per device for the file being sent to it and turns the library's status texts
 * into notice lines. start() makes the entry, on_status() carries it to success or failure, and an
 * ended entry stays listed until remove() or forget() erases it or start() replaces it. m_lock
 * guards the entries and is held while lines are queued; only the m_onFinal callback runs outside
 * it.
 */
#include "Upgrades.h"

#include <cstdlib>
#include <cstring>

namespace vek {
namespace gateway {

namespace {

// A number member of the library's flat status text; `fallback` without one.
long long number_member(const std::string& text, const char* key, long long fallback) {
  // Matches only when the colon follows the key's closing quote directly; otherwise the fallback
  // is returned. A value that is not a number reads as 0.
  const std::string k = std::string("\"") + key + "\":";
  const std::size_t at = text.find(k);
  if (at == std::string::npos) return fallback;
  return std::strtoll(text.c_str() + at + k.size(), nullptr, 10);
}

// Rounds down, so 999 of 1000 is 99 and 100 means that all of it went. An unknown size stays at 0.
int percent_of(long long bytes, long long size) {
  if (size <= 0) return 0;
  if (bytes >= size) return 100;
  return static_cast<int>(bytes * 100 / size);
}

}  // namespace

void Upgrades::start(const Info& info) {
  std::lock_guard<std::mutex> lk(m_lock);
  Entry& e = m_entries[info.deviceId];
  // A second start for a device wipes the earlier entry, ended or not, without a line.
  e = Entry();
  e.info = info;
  e.last = std::chrono::steady_clock::now();
}

void Upgrades::set_handle(const std::string& deviceId, void* handle) {
  std::lock_guard<std::mutex> lk(m_lock);
  auto it = m_entries.find(deviceId);
  // When the entry has gone meanwhile the handle is not kept.
  if (it != m_entries.end()) it->second.info.handle = handle;
}

void Upgrades::forget(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(m_lock);
  // Writes nothing, unlike remove(), which reports an unfinished upgrade as failed.
  m_entries.erase(deviceId);
}

void* Upgrades::remove(const std::string& deviceId, const std::string& reason) {
  std::lock_guard<std::mutex> lk(m_lock);
  auto it = m_entries.find(deviceId);
  if (it == m_entries.end()) return nullptr;
  // Copied because erase() destroys the entry while its line and handle are still needed.
  const Entry e = it->second;
  m_entries.erase(it);
  if (!e.ended) write(e, "failed", std::string(), reason);
  return e.info.handle;
}

std::vector<std::string> Upgrades::devices() const {
  std::lock_guard<std::mutex> lk(m_lock);
  std::vector<std::string> out;
  for (const auto& kv : m_entries) out.push_back(kv.first);
  return out;
}

// Only names the silent devices; their entries stay as they are until the caller acts on them.
// Ended ones never expire.
std::vector<std::string> Upgrades::expire(std::chrono::steady_clock::time_point now,
                                          std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lk(m_lock);
  for (const auto& kv : m_entries)
    if (!kv.second.ended && now - kv.second.last > timeout) out.push_back(kv.first);
  return out;
}

std::string Upgrades::list_json() const {
  std::lock_guard<std::mutex> lk(m_lock);
  std::string out = "[";
  for (const auto& kv : m_entries) {
    JsonLine l;
    l.text("handle", kv.second.info.token).text("deviceid", kv.first).number("bytes", kv.second.bytes);
    l.boolean("ended", kv.second.ended);
    if (out.size() > 1) out += ",";
    out += l.str();
  }
  return out + "]";
}

// `desc` carries the device's own words from on_status(), `reason` the caller's from remove(); an
// empty one is left out.
void Upgrades::write(const Entry& e, const char* what, const std::string& desc, const std::string& reason) {
  JsonLine line;
  line.text("upgrade", what).text("handle", e.info.token).text("deviceid", e.info.deviceId);
  line.text("file", e.info.file).number("file_size", e.info.fileSize).number("bytes", e.bytes);
  line.number("percent", percent_of(e.bytes, e.info.fileSize));
  if (!desc.empty()) line.text("desc", desc);
  if (!reason.empty()) line.text("reason", reason);
  m_writer.notice(line);
}

void Upgrades::on_status(const unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return;
  // The text with its terminating zero; never read past len.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data),
                                                                      static_cast<std::size_t>(len)));
  std::string device;
  std::string desc;
  if (!json_string_member(text, "device", device)) return;
  json_string_member(text, "desc", desc);
  const long long result = number_member(text, "result", 0);
  // A text without this member reads as 0 and so takes the failed branch below.
  const long long status = number_member(text, "upgradestatus", 0);
  Entry copy;
  const char* what = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_entries.find(device);
    // Texts after the end are ignored, so m_onFinal runs at most once for each start().
    if (it == m_entries.end() || it->second.ended) return;
    Entry& e = it->second;
    // Any text for a running upgrade puts off its expiry, even one that writes no line.
    e.last = std::chrono::steady_clock::now();
    if (status == 1) {
      what = "begin";
    } else if (status == 2) {
      // Chunks and the end of file carry the bytes sent so far.
      if (result > e.bytes) e.bytes = result;
      const bool eof = desc.find("EndOfFile") != std::string::npos;
      const int p = percent_of(e.bytes, e.info.fileSize);
      if (eof) {
        // The end of file does not end the entry: the device's verdict is still to come as another
        // status.
        what = "sent";
      } else if (p > e.percent) {
        what = "progress";
        e.percent = p;
      }
    } else if (status == 3) {
      what = "succeeded";
      e.ended = true;
    } else {
      what = "failed";
      e.ended = true;
    }
    if (what == nullptr) return;
    // Queued under the lock: a device's texts come on its sender thread and
    // on a loop thread, and its lines must keep the order decided here.
    write(e, what, desc, std::string());
    copy = e;
  }
  // Called with the lock released, so the callback may call back into this class, remove() for
  // instance, without deadlock.
  if (copy.ended && m_onFinal) m_onFinal(device);
}

}  // namespace gateway
}  // namespace vek
