#include "DeviceDirectory.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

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

// The members the directory reads, from one pass over a library text with
// no document built: only the top level's, each as its text (a string's
// bytes, a number as written); a later duplicate wins, as in a document.
// RapidJSON reads the text (a fraction of nlohmann's time); one with a \u
// escape goes to nlohmann's reader, which refuses a lone surrogate.
class member_reader {
 public:
  enum Member {
    kDeviceId, kAddr, kChannels, kType, kVersion, kAlarmType, kDesc, kAlarmTime, kEndFlag,
    kLatD, kLatM, kLatS, kLngD, kLngM, kLngS, kSpeed, kDirect, kGpsStatus, kTime, kCount
  };
  struct value {
    bool present = false;
    bool number = false;
    bool string = false;
    double real = 0;
    std::string text;
  };

  // False unless `json` is one JSON object (valid UTF-8 throughout).
  bool read(const char* json) {
    m_depth = 0;
    m_at = kCount;
    m_object = false;
    for (value& v : m_values) v = value();
    if (std::strstr(json, "\\u") == nullptr) {
      rapidjson::Reader reader;
      rapidjson::StringStream in(json);
      rapid_events events{*this};
      return !reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, events).IsError() && m_object;
    }
    nlohmann_events events{*this};
    return nlohmann::json::sax_parse(json, &events) && m_object;
  }
  const value& operator[](Member m) const { return m_values[m]; }

 private:
  void key(const char* k, std::size_t n) {
    m_at = kCount;
    if (m_depth != 1) return;
    static constexpr std::string_view kNames[kCount] = {
        "deviceid", "addr", "channels", "type", "version", "alarmtype", "desc", "alarmtime", "endflag",
        "latD", "latM", "latS", "lngD", "lngM", "lngS", "speed", "direct", "gpsstatus", "time"};
    for (int i = 0; i < kCount; ++i)
      if (kNames[i] == std::string_view(k, n)) m_at = static_cast<Member>(i);
  }
  value* slot() { return m_depth == 1 && m_at != kCount ? &m_values[m_at] : nullptr; }
  void scalar(const char* text, std::size_t n, bool number, double real) {
    if (value* out = slot()) {
      *out = value();
      out->present = true;
      out->number = number;
      out->real = real;
      out->text.assign(text, n);
    }
  }
  void string(const char* text, std::size_t n) {
    if (value* out = slot()) {
      *out = value();
      out->present = true;
      out->string = true;
      out->text.assign(text, n);
    }
  }
  void integer(long long v) {
    if (slot() == nullptr) return;
    const std::string t = std::to_string(v);
    scalar(t.data(), t.size(), true, static_cast<double>(v));
  }
  void unsigned_integer(unsigned long long v) {
    if (slot() == nullptr) return;
    const std::string t = std::to_string(v);
    scalar(t.data(), t.size(), true, static_cast<double>(v));
  }
  // A nested value is taken for what the directory reads of it: nothing.
  void open(bool object) {
    if (m_depth == 0 && object) m_object = true;
    if (value* out = slot()) {
      *out = value();
      out->present = true;
    }
    m_at = kCount;
    ++m_depth;
  }
  void close() { --m_depth; }

  struct rapid_events : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, rapid_events> {
    explicit rapid_events(member_reader& r) : m(r) {}
    bool Null() { return m.scalar("null", 4, false, 0), true; }
    bool Bool(bool b) { return b ? m.scalar("true", 4, false, 0) : m.scalar("false", 5, false, 0), true; }
    bool Int(int v) { return m.integer(v), true; }
    bool Uint(unsigned v) { return m.unsigned_integer(v), true; }
    bool Int64(std::int64_t v) { return m.integer(v), true; }
    bool Uint64(std::uint64_t v) { return m.unsigned_integer(v), true; }
    // Its text only if a member's text is asked for (text_of).
    bool Double(double v) { return m.scalar("", 0, true, v), true; }
    bool String(const char* t, rapidjson::SizeType n, bool) { return m.string(t, n), true; }
    bool Key(const char* t, rapidjson::SizeType n, bool) { return m.key(t, n), true; }
    bool StartObject() { return m.open(true), true; }
    bool EndObject(rapidjson::SizeType) { return m.close(), true; }
    bool StartArray() { return m.open(false), true; }
    bool EndArray(rapidjson::SizeType) { return m.close(), true; }
    member_reader& m;
  };

  struct nlohmann_events final : nlohmann::json_sax<nlohmann::json> {
    explicit nlohmann_events(member_reader& r) : m(r) {}
    bool null() override { return m.scalar("null", 4, false, 0), true; }
    bool boolean(bool b) override {
      return b ? m.scalar("true", 4, false, 0) : m.scalar("false", 5, false, 0), true;
    }
    bool number_integer(number_integer_t v) override { return m.integer(v), true; }
    bool number_unsigned(number_unsigned_t v) override { return m.unsigned_integer(v), true; }
    bool number_float(number_float_t v, const string_t& t) override {
      return m.scalar(t.data(), t.size(), true, v), true;
    }
    bool string(string_t& t) override { return m.string(t.data(), t.size()), true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t& t) override { return m.key(t.data(), t.size()), true; }
    bool start_object(std::size_t) override { return m.open(true), true; }
    bool end_object() override { return m.close(), true; }
    bool start_array(std::size_t) override { return m.open(false), true; }
    bool end_array() override { return m.close(), true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
    member_reader& m;
  };

  int m_depth = 0;
  Member m_at = kCount;
  bool m_object = false;
  value m_values[kCount];
};

std::string text_of(const member_reader& r, member_reader::Member m) {
  const member_reader::value& v = r[m];
  if (v.number && v.text.empty()) {
    char t[32];
    std::snprintf(t, sizeof t, "%.17g", v.real);
    return t;
  }
  std::string s = v.text;
  if (s.size() <= kMaxText) return s;  // valid UTF-8: the parser checked
  s.resize(kMaxText);
  return utf8_clean(s);
}

double number_of(const member_reader& r, member_reader::Member m) {
  const member_reader::value& v = r[m];
  if (v.number) return v.real;
  if (v.string) return std::strtod(v.text.c_str(), nullptr);
  return 0;
}

// Degrees, minutes and seconds as the device reports them.
double degrees(const member_reader& r, member_reader::Member d, member_reader::Member m,
               member_reader::Member s) {
  return number_of(r, d) + number_of(r, m) / 60.0 + number_of(r, s) / 3600.0;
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

DeviceDirectory::Text DeviceDirectory::on_event(int eventType, const char* json) {
  if (json == nullptr) return Text::NotRead;
  if (eventType != kRegister && eventType != kOffline && eventType != kPosition && eventType != kAlarm &&
      eventType != kStatus)
    return Text::NotRead;
  // The library's texts are UTF-8; one that is not is read again cleaned.
  thread_local member_reader j;
  const Text verdict = j.read(json) ? Text::Object : Text::NotObject;
  if (verdict == Text::NotObject && !j.read(utf8_clean(json).c_str())) return verdict;
  using M = member_reader;
  if (!j[M::kDeviceId].string) return verdict;
  const std::string& id = j[M::kDeviceId].text;
  const std::string now = utc_timestamp();

  std::lock_guard<std::mutex> lk(m_lock);
  // Reports of a device that never registered here (a stale session) make
  // no entry: only registrations do.
  auto it = m_devices.find(id);
  if (it == m_devices.end()) {
    if (eventType != kRegister) return verdict;
    it = m_devices.emplace(id, Device()).first;
  }
  Device& d = it->second;
  switch (eventType) {
    case kRegister:
      if (!d.online) ++m_online;
      if (!d.online || d.since.empty()) d.since = now;
      d.online = true;
      d.addr = text_of(j, M::kAddr);
      d.channels = static_cast<int>(number_of(j, M::kChannels));
      d.type = text_of(j, M::kType);
      break;
    case kOffline:
      if (d.online) {
        --m_online;
        d.since = now;
      }
      d.online = false;
      break;
    case kStatus:
      d.firmware = text_of(j, M::kVersion);
      break;
    case kAlarm:
      d.hasAlarm = true;
      d.alarm.type = text_of(j, M::kAlarmType);
      d.alarm.desc = text_of(j, M::kDesc);
      d.alarm.time = text_of(j, M::kAlarmTime);
      d.alarm.ended = text_of(j, M::kEndFlag) == "1";
      break;
    default: break;
  }
  // Positions, and the position an alarm ends with.
  if ((eventType == kPosition || eventType == kAlarm) && j[M::kLatD].present && j[M::kLngD].present) {
    Position p;
    p.lat = degrees(j, M::kLatD, M::kLatM, M::kLatS);
    p.lng = degrees(j, M::kLngD, M::kLngM, M::kLngS);
    p.speed = number_of(j, M::kSpeed);
    p.direction = static_cast<int>(number_of(j, M::kDirect));
    p.valid = text_of(j, M::kGpsStatus).compare(0, 1, "A") == 0;
    p.time = eventType == kPosition ? text_of(j, M::kTime) : d.alarm.time;
    p.received = now;
    d.hasPosition = true;
    if (d.track.size() == kTrack) d.track.pop_front();
    d.track.push_back(std::move(p));
  }
  return verdict;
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
