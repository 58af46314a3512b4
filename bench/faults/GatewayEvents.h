#pragma once
// The fault bench's view of devlink-gateway's output: events 24 (connected),
// 25 (offline) and 26 (registered) with their time and device id, and the
// results of the serial commands the bench sends.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vek {
namespace bench {

constexpr int kEventConnected = 24;
constexpr int kEventOffline = 25;
constexpr int kEventRegistered = 26;

// "2024-05-01T12:00:00.123Z" (the gateway's "time") as ms since the epoch;
// -1 when it is not one.
inline long long parse_utc_ms(const char* p) {
  tm t{};
  int ms = 0;
  if (std::sscanf(p, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

// The results of the `serial` commands for one device.
struct SerialResults {
  long ok = 0;
  long refused = 0;
  long long lastOkMs = -1;  // the gateway's time of the last accepted one
};

struct Event {
  long long ms;  // the line's "time"
  int type;
  std::string id;  // empty for event 24
};

// Keeps events 24, 25 and 26 of the gateway's output; every other line is
// only counted. The scan is by hand, not a JSON parse: the gateway writes
// a hundred lines a second and more in a storm, and a slow reader would make
// it drop lines.
// Thread safety: on_line on the reader thread; the rest from any thread.
class GatewayEvents {
 public:
  // Every line also goes to `copy` when one is set (before the gateway starts).
  void keep_lines(std::FILE* copy) { m_copy = copy; }

  void on_line(const std::string& line) {
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_lines;
    if (m_copy != nullptr) {
      std::fwrite(line.data(), 1, line.size(), m_copy);
      std::fputc('\n', m_copy);
    }
    if (line.compare(0, 9, "{\"time\":\"") != 0) return;
    const std::size_t ev = line.find("\"event\":", 9);
    if (ev == std::string::npos) {
      if (line.find("\"cmd\":\"init\"") != std::string::npos) {
        m_initSeen = true;
        m_initOk = line.find("\"ok\":true") != std::string::npos;
      } else if (line.find("\"cmd\":\"serial\"") != std::string::npos) {
        on_serial(line);
      }
      return;
    }
    const int type = std::atoi(line.c_str() + ev + 8);
    if (type != kEventConnected && type != kEventOffline && type != kEventRegistered) return;
    Event e{parse_utc_ms(line.c_str() + 9), type, std::string()};
    static const std::string kId = "\"deviceid\":\"";
    const std::size_t id = line.find(kId, ev);
    if (id != std::string::npos) {
      const std::size_t from = id + kId.size();
      const std::size_t end = line.find('"', from);
      if (end != std::string::npos) e.id = line.substr(from, end - from);
    }
    m_events.push_back(std::move(e));
  }

  // The index of the next event to come; take it before the time it stands for.
  std::size_t mark() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_events.size();
  }
  std::vector<Event> from(std::size_t index) const {
    std::lock_guard<std::mutex> lk(m_lock);
    return std::vector<Event>(m_events.begin() + static_cast<std::ptrdiff_t>(std::min(index, m_events.size())),
                              m_events.end());
  }
  // Distinct ids with `prefix` registered since `index`.
  std::size_t registered(std::size_t index, const std::string& prefix) const {
    std::set<std::string> ids;
    for (const Event& e : from(index))
      if (e.type == kEventRegistered && e.id.compare(0, prefix.size(), prefix) == 0) ids.insert(e.id);
    return ids.size();
  }
  bool init_seen() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_initSeen;
  }
  bool init_ok() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_initOk;
  }
  long lines() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_lines;
  }
  std::map<std::string, SerialResults> serial() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_serial;
  }

 private:
  // A serial command's result: ok with the device id, or refused (a result
  // without "ok":true; one refused before the device was looked up names
  // none and counts under "").
  void on_serial(const std::string& line) {
    static const std::string kId = "\"deviceid\":\"";
    std::string id;
    const std::size_t at = line.find(kId);
    if (at != std::string::npos) {
      const std::size_t from = at + kId.size();
      const std::size_t end = line.find('"', from);
      if (end != std::string::npos) id = line.substr(from, end - from);
    }
    SerialResults& r = m_serial[id];
    if (line.find("\"ok\":true") != std::string::npos) {
      ++r.ok;
      r.lastOkMs = parse_utc_ms(line.c_str() + 9);
    } else {
      ++r.refused;
    }
  }

  mutable std::mutex m_lock;
  std::FILE* m_copy = nullptr;
  std::vector<Event> m_events;
  std::map<std::string, SerialResults> m_serial;
  long m_lines = 0;
  bool m_initSeen = false;
  bool m_initOk = false;
};

}  // namespace bench
}  // namespace vek
