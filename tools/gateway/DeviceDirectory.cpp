#include "DeviceDirectory.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "EventWriter.h"

namespace vek {
namespace gateway {

namespace {

constexpr int kRegister = 26;
constexpr int kOffline = 25;
constexpr int kPosition = 22;
constexpr int kAlarm = 19;
constexpr int kStatus = 39;
constexpr std::size_t kMaxText = 128;  // a member's text kept

std::string real(double v, int decimals) {
  if (!std::isfinite(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string text_of(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return std::string();
  std::string s = it->is_string() ? it->get<std::string>() : it->dump();
  if (s.size() > kMaxText) s.resize(kMaxText);
  return utf8_clean(s);
}

double number_of(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return std::strtod(it->get<std::string>().c_str(), nullptr);
  return 0;
}

// Degrees, minutes and seconds as the device reports them.
double degrees(const nlohmann::json& j, const char* d, const char* m, const char* s) {
  return number_of(j, d) + number_of(j, m) / 60.0 + number_of(j, s) / 3600.0;
}

}  // namespace

std::string utf8_clean(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void DeviceDirectory::on_event(int eventType, const char* json) {
  if (json == nullptr) return;
  if (eventType != kRegister && eventType != kOffline && eventType != kPosition && eventType != kAlarm &&
      eventType != kStatus)
    return;
  const nlohmann::json j = nlohmann::json::parse(utf8_clean(json), nullptr, false);
  if (!j.is_object()) return;
  const auto idIt = j.find("deviceid");
  if (idIt == j.end() || !idIt->is_string()) return;
  const std::string id = idIt->get<std::string>();
  const std::string now = utc_timestamp();

  std::lock_guard<std::mutex> lk(m_lock);
  // Reports of a device that never registered here (a stale session) make
  // no entry: only registrations do.
  auto it = m_devices.find(id);
  if (it == m_devices.end()) {
    if (eventType != kRegister) return;
    it = m_devices.emplace(id, Device()).first;
  }
  Device& d = it->second;
  switch (eventType) {
    case kRegister:
      if (!d.online) ++m_online;
      if (!d.online || d.since.empty()) d.since = now;
      d.online = true;
      d.addr = text_of(j, "addr");
      d.channels = static_cast<int>(number_of(j, "channels"));
      d.type = text_of(j, "type");
      break;
    case kOffline:
      if (d.online) {
        --m_online;
        d.since = now;
      }
      d.online = false;
      break;
    case kStatus:
      d.firmware = text_of(j, "version");
      break;
    case kAlarm:
      d.hasAlarm = true;
      d.alarm.type = text_of(j, "alarmtype");
      d.alarm.desc = text_of(j, "desc");
      d.alarm.time = text_of(j, "alarmtime");
      d.alarm.ended = text_of(j, "endflag") == "1";
      break;
    default: break;
  }
  // Positions, and the position an alarm ends with.
  if ((eventType == kPosition || eventType == kAlarm) && j.contains("latD") && j.contains("lngD")) {
    Position p;
    p.lat = degrees(j, "latD", "latM", "latS");
    p.lng = degrees(j, "lngD", "lngM", "lngS");
    p.speed = number_of(j, "speed");
    p.direction = static_cast<int>(number_of(j, "direct"));
    p.valid = text_of(j, "gpsstatus").compare(0, 1, "A") == 0;
    p.time = eventType == kPosition ? text_of(j, "time") : d.alarm.time;
    p.received = now;
    d.hasPosition = true;
    if (d.track.size() == kTrack) d.track.pop_front();
    d.track.push_back(std::move(p));
  }
}

void DeviceDirectory::all_offline() {
  const std::string now = utc_timestamp();
  std::lock_guard<std::mutex> lk(m_lock);
  for (auto& kv : m_devices) {
    if (kv.second.online) kv.second.since = now;
    kv.second.online = false;
  }
  m_online = 0;
}

bool DeviceDirectory::known(const std::string& id) const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_devices.count(id) != 0;
}

std::size_t DeviceDirectory::size() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_devices.size();
}

std::string DeviceDirectory::object(const std::string& id, const Device& d, int streams, const std::string& node,
                                    bool withTrack) const {
  auto position = [](const Position& p) {
    JsonLine l;
    l.raw("lat", real(p.lat, 6)).raw("lng", real(p.lng, 6)).raw("speed", real(p.speed, 1));
    l.number("direction", p.direction).boolean("valid", p.valid).text("time", p.time).text("received", p.received);
    return l.str();
  };
  JsonLine o;
  o.text("id", utf8_clean(id)).boolean("online", d.online).text("since", d.since);
  if (node.empty()) {
    o.null("node");
  } else {
    o.text("node", node);
  }
  o.text("addr", d.addr).number("channels", d.channels).text("type", d.type);
  if (d.firmware.empty()) {
    o.null("firmware");
  } else {
    o.text("firmware", d.firmware);
  }
  o.number("streams", streams);
  if (d.hasPosition) {
    o.raw("position", position(d.track.back()));
  } else {
    o.null("position");
  }
  if (d.hasAlarm) {
    JsonLine a;
    a.text("type", d.alarm.type).text("desc", d.alarm.desc).text("time", d.alarm.time).boolean("ended", d.alarm.ended);
    o.raw("alarm", a.str());
  } else {
    o.null("alarm");
  }
  if (withTrack) {
    std::string t = "[";
    for (const Position& p : d.track) t += (t.size() > 1 ? "," : "") + position(p);
    o.raw("track", t + "]");
  }
  return o.str();
}

JsonLine DeviceDirectory::page(const Query& q, const std::map<std::string, int>& streams,
                               const std::string& node) const {
  const std::size_t limit = q.limit > kMaxPage ? kMaxPage : q.limit;
  std::string list = "[";
  std::size_t total = 0;
  std::size_t listed = 0;
  std::size_t seen = 0;
  std::string last;
  bool more = false;
  std::size_t online = 0;
  std::size_t all = 0;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    online = m_online;
    all = m_devices.size();
    auto it = m_devices.lower_bound(q.prefix);
    for (; it != m_devices.end(); ++it) {
      const std::string& id = it->first;
      if (id.compare(0, q.prefix.size(), q.prefix) != 0) break;
      const Device& d = it->second;
      if ((q.state == Query::State::Online && !d.online) || (q.state == Query::State::Offline && d.online)) continue;
      ++total;
      // `total` counts every match; those after `after` and past the
      // offset make the page.
      if (!q.after.empty() && id <= q.after) continue;
      if (seen++ < q.offset) continue;
      if (listed < limit) {
        const auto s = streams.find(id);
        list += (listed > 0 ? "," : "") + object(id, d, s == streams.end() ? 0 : s->second, node, false);
        ++listed;
        last = id;
      } else {
        more = true;
      }
    }
  }
  JsonLine out;
  out.raw("devices", list + "]").number("total", static_cast<long long>(total));
  out.number("online", static_cast<long long>(online)).number("offline", static_cast<long long>(all - online));
  out.number("offset", static_cast<long long>(q.offset)).number("limit", static_cast<long long>(limit));
  if (more) {
    out.text("next", utf8_clean(last));
  } else {
    out.null("next");
  }
  return out;
}

bool DeviceDirectory::device(const std::string& id, int streams, const std::string& node, std::string& json) const {
  std::lock_guard<std::mutex> lk(m_lock);
  const auto it = m_devices.find(id);
  if (it == m_devices.end()) return false;
  json = object(id, it->second, streams, node, true);
  return true;
}

}  // namespace gateway
}  // namespace vek
