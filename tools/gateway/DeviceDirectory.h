#pragma once
// vek::gateway::DeviceDirectory: what the gateway knows of each device
// from its events, for the "devices" command and the HTTP API: online or
// not and since when, the address and channels it registered with, its
// last position (decimal degrees, speed, direction, the device's time),
// the last few positions for a track, its last alarm and the firmware
// version its last status answer named. It is fed the library's texts as
// the event callback gets them (26 register, 25 offline, 22 position, 19
// alarm, 39 status) and keeps every device it has seen, in id order, so a
// page of a large fleet is a walk from a point of the map.
//
// Bounds: kTrack positions per device; a device's texts are cut to what
// the members need.
//
// Ownership: the Host owns it.
// Thread safety: on_event() from library threads, concurrently; the rest
// from any thread. One lock over the map.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "JsonLine.h"

namespace vek {
namespace gateway {

// `text` as valid UTF-8: every byte that does not begin a well-formed
// sequence becomes U+FFFD. Device text in a legacy encoding passes the
// library unchanged; a browser's JSON parser takes only UTF-8.
std::string utf8_clean(const std::string& text);

class DeviceDirectory {
 public:
  static constexpr std::size_t kTrack = 16;  // positions kept per device
  static constexpr std::size_t kMaxPage = 1000;

  struct Query {
    enum class State { All, Online, Offline } state = State::All;
    std::string prefix;  // ids starting with it
    std::string after;   // ids after it (the last id of the previous page)
    std::size_t offset = 0;
    std::size_t limit = 100;  // at most kMaxPage
  };

  // What on_event found of the text: not read (an event the directory does
  // not keep), or whether it is one JSON object in valid UTF-8 (the
  // writer's check, so the text is read once).
  enum class Text { NotRead, Object, NotObject };
  Text on_event(int eventType, const char* json);
  // Every device offline (the library stopped).
  void all_offline();

  bool known(const std::string& id) const;
  std::size_t size() const;
  // Members for a page: "devices" (objects in id order), "total" (devices
  // matching the query), "online" and "offline" (of the whole fleet),
  // "offset", "limit", and "next" (the last id, when more follow). `streams`
  // gives the streams open per device, `node` the node's name (may be empty).
  JsonLine page(const Query& q, const std::map<std::string, int>& streams, const std::string& node) const;
  // One device's object with its track; false when it is unknown.
  bool device(const std::string& id, int streams, const std::string& node, std::string& json) const;

 private:
  struct Position {
    double lat = 0;
    double lng = 0;
    double speed = 0;
    int direction = 0;
    bool valid = false;    // the receiver's status says A
    std::string time;      // the device's, "YYMMDD HHMMSS"
    std::string received;  // the gateway's, UTC
  };
  struct Alarm {
    std::string type;
    std::string desc;
    std::string time;
    bool ended = false;
  };
  struct Device {
    bool online = false;
    std::string since;  // UTC, the last change of `online`
    std::string addr;
    int channels = 0;
    std::string type;
    std::string firmware;
    bool hasPosition = false;
    bool hasAlarm = false;
    Alarm alarm;
    std::deque<Position> track;  // oldest first; back() the last
  };
  std::string object(const std::string& id, const Device& d, int streams, const std::string& node,
                     bool withTrack) const;

  mutable std::mutex m_lock;
  std::map<std::string, Device> m_devices;  // guarded by m_lock
  std::size_t m_online = 0;                 // guarded by m_lock
};

}  // namespace gateway
}  // namespace vek
