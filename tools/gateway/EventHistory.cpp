/*
 * Turns output lines into numbered entries in a bounded queue and hands them to readers that
 * remember the last id they saw. on_line() classifies and cleans a line before taking the lock,
 * then numbers it, appends it and drops the oldest while over the limits. A reader alternates
 * wait() and since(), passing the returned position back in. Numbering and appending share one
 * lock hold, so ids in the queue are consecutive, which since() relies on.
 */
#include "EventHistory.h"

#include <algorithm>

#include "DeviceDirectory.h"
#include "JsonLine.h"

namespace vek {
namespace gateway {

namespace {

// The first member after "time" of a notice line: {"time":"...","record":...
std::string notice_kind(const std::string& line) {
  // In {"time":"T","record":"x"} the separator is found at 10, so the name runs from 13 up to the
  // quote at 19: "record".
  const std::size_t at = line.find("\",\"", 1);
  if (at == std::string::npos) return "notice";
  const std::size_t from = at + 3;
  const std::size_t end = line.find('"', from);
  if (end == std::string::npos || end - from > 32) return "notice";
  return line.substr(from, end - from);
}

}  // namespace

bool EventHistory::Filter::matches(const Entry& e) const {
  // An entry whose line named no device has an empty id, so a filter naming devices drops it.
  if (!devices.empty() && std::find(devices.begin(), devices.end(), e.deviceId) == devices.end()) return false;
  if (!types.empty() && std::find(types.begin(), types.end(), e.type) == types.end()) return false;
  return true;
}

void EventHistory::on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) {
  Entry e;
  switch (kind) {
    case Kind::Event:
      e.type = std::to_string(eventType);
      if (libraryText != nullptr) json_string_member(libraryText, "deviceid", e.deviceId);
      break;
    case Kind::Result:
      e.type = "cmd";
      json_string_member(line, "deviceid", e.deviceId);
      break;
    case Kind::Notice:
      e.type = notice_kind(line);
      json_string_member(line, "deviceid", e.deviceId);
      break;
  }
  e.deviceId = utf8_clean(e.deviceId);
  e.line = utf8_clean(line);
  // A raw line feed could only be blank space between a library text's
  // members; an event's data field must not hold one.
  std::replace(e.line.begin(), e.line.end(), '\n', ' ');
  std::replace(e.line.begin(), e.line.end(), '\r', ' ');
  {
    std::lock_guard<std::mutex> lk(m_lock);
    e.id = ++m_last;
    m_bytes += e.line.size();
    m_entries.push_back(std::move(e));
    // The size check keeps the newest line even when it alone exceeds m_maxBytes.
    while (m_entries.size() > m_maxLines || (m_bytes > m_maxBytes && m_entries.size() > 1)) {
      m_bytes -= m_entries.front().line.size();
      m_entries.pop_front();
    }
  }
  m_changed.notify_all();
}

std::vector<EventHistory::Entry> EventHistory::since(std::uint64_t after, const Filter& filter, std::size_t max,
                                                     bool* gap, std::uint64_t* upTo) const {
  std::vector<Entry> out;
  std::lock_guard<std::mutex> lk(m_lock);
  // With 5 as the oldest id held, after = 3 is a gap (4 is gone) and after = 4 is not.
  if (gap != nullptr) *gap = !m_entries.empty() ? m_entries.front().id > after + 1 : m_last > after;
  if (upTo != nullptr) *upTo = after > m_last ? after : m_last;
  if (m_entries.empty() || after >= m_last) return out;
  // Ids are consecutive: the first wanted is found by its distance.
  const std::uint64_t first = m_entries.front().id;
  std::size_t i = after + 1 > first ? static_cast<std::size_t>(after + 1 - first) : 0;
  for (; i < m_entries.size() && out.size() < max; ++i)
    if (filter.matches(m_entries[i])) out.push_back(m_entries[i]);
  // Stopped by max: the caller resumes behind the last entry examined, matching or not, so no
  // entry is passed over or returned twice.
  if (upTo != nullptr && i < m_entries.size()) *upTo = m_entries[i - 1].id;
  return out;
}

std::uint64_t EventHistory::last_id() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_last;
}

std::uint64_t EventHistory::wait(std::uint64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(m_lock);
  // A wake_all() made before this snapshot does not end the wait.
  const std::uint64_t wakes = m_wakes;
  m_changed.wait_for(lk, timeout, [&] { return m_last > after || m_wakes != wakes; });
  return m_last;
}

void EventHistory::wake_all() {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_wakes;
  }
  m_changed.notify_all();
}

std::string sse_event(const EventHistory::Entry& e) {
  // Unnamed, so an EventSource's onmessage gets every one; the line says
  // what it is.
  return "id: " + std::to_string(e.id) + "\ndata: " + e.line + "\n\n";
}

}  // namespace gateway
}  // namespace vek
