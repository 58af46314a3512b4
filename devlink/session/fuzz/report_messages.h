#pragma once
// Device reports made from a stream of choices, and the harness that feeds
// them to a session: through the registry's dispatch (as records of the
// kinds the report handlers serve, and serial data) and to the handlers
// directly. The fuzz target takes its choices from libFuzzer's input, the
// randomised test from a seeded engine.
//
// Messages: heartbeats with position (V114), answers (V100, mostly to
// C588), alarms (V201 to V275, the special numbers more often), serial data
// (V600) and any other number; any section count; section texts that are
// sometimes plausible (status words, bit masks, sub-numbers, disk sizes,
// binary records) and sometimes arbitrary bytes, NUL, ',' and '#' included.
//
// Every event the library raises meanwhile must parse as JSON and carry its
// number; check_event says so.
//
// Thread safety: one harness per process; the calling thread only.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include "api/control.h"
#include "codec/dev_msg.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/ARP_tag.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace vek {
namespace fuzzing {

class choice_source {
 public:
  virtual ~choice_source() = default;
  // A number in [lo, hi]; lo once the source is exhausted.
  virtual int pick(int lo, int hi) = 0;
  // Up to `max` arbitrary bytes.
  virtual std::string bytes(std::size_t max) = 0;
};

namespace detail {

inline std::string digits(choice_source& src, int maxLen) {
  std::string s;
  const int n = src.pick(1, maxLen);
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + src.pick(0, 9)));
  return s;
}

inline std::string one_of(choice_source& src, const std::vector<std::string>& options) {
  return options[static_cast<std::size_t>(src.pick(0, static_cast<int>(options.size()) - 1))];
}

inline std::string status_word(choice_source& src) {
  static const char kHex[] = "0123456789ABCDEFabcdefG";
  switch (src.pick(0, 3)) {
    case 0: return "0";
    case 1: return src.bytes(20);
    default: {
      std::string s;
      const int n = src.pick(14, 18);
      for (int i = 0; i < n; ++i) s.push_back(kHex[src.pick(0, 22)]);
      return s;
    }
  }
}

// Section 31, which means something else for each alarm number.
inline std::string section31(choice_source& src, int command) {
  switch (command) {
    case 203:
    case 253: return std::to_string(1LL << src.pick(0, 40));
    case 233: {
      const int pick = src.pick(0, 3);
      if (pick == 0) return one_of(src, {"47", "279", "365", "366", "367", "501", "146", "300"});
      if (pick == 1) return std::to_string(src.pick(101, 145));
      if (pick == 2) return std::to_string(src.pick(158, 249));
      return digits(src, 4);
    }
    case 232: return one_of(src, {"1", "0", "2", "1x"});
    case 231: return one_of(src, {"256", "2", "152", "144", "146", "7", "-1"});
    default: return src.pick(0, 1) ? digits(src, 3) : src.bytes(8);
  }
}

inline std::string field(choice_source& src, int index, int command) {
  if (src.pick(0, 7) == 0) return src.bytes(32);  // anything, anywhere
  switch (index) {
    case 6: return one_of(src, {"A0009", "V0000", "A00", "A0x12", ""});
    case 15: return status_word(src);
    case 16: return src.pick(0, 3) ? std::string(16, '0') : src.bytes(17);
    case 23: {
      std::string s;
      const int n = src.pick(0, 11);
      for (int i = 0; i < n; ++i) s += (i ? "|" : "") + digits(src, 3);
      return s;
    }
    case 25: return command == 100 && src.pick(0, 3) ? "C588" : src.bytes(5);
    case 31: return section31(src, command);
    case 33:
      // A binary record: any bytes, any length.
      return command == 231 ? src.bytes(static_cast<std::size_t>(src.pick(0, 100))) : digits(src, 6);
    case 37: return digits(src, 12) + (src.pick(0, 1) ? "_" + digits(src, 12) : "");
    case 39: return one_of(src, {"145", "360", "351", "352", "7"});
    default: break;
  }
  switch (src.pick(0, 4)) {
    case 0: return "";
    case 1: return digits(src, 12);
    case 2: return "-" + digits(src, 4) + "." + digits(src, 4);
    case 3: return src.bytes(6);
    default: return digits(src, 25);
  }
}

}  // namespace detail

// One packet of the device `id`: "$$dc", the body length and the body,
// then '#'.
inline std::string make_report_message(choice_source& src, const std::string& id) {
  static const int kAlarms[] = {201, 203, 204, 217, 231, 232, 233, 251, 253, 254, 267, 211};
  int command = 0;
  switch (src.pick(0, 6)) {
    case 0: command = 114; break;
    case 1: command = 100; break;
    case 2:
    case 3: command = kAlarms[src.pick(0, sizeof kAlarms / sizeof kAlarms[0] - 1)]; break;
    case 4: command = src.pick(201, 275); break;
    case 5: command = 600; break;
    default: command = src.pick(0, 999); break;
  }
  const int count = src.pick(1, 60);
  std::vector<std::string> s = {"", detail::digits(src, 4), "V" + std::to_string(command), id, "",
                                src.pick(0, 3) ? "240506 120000" : detail::digits(src, 13)};
  for (int i = 6; i < count; ++i) s.push_back(detail::field(src, i, command));
  s.resize(static_cast<std::size_t>(count));
  std::string body;
  for (std::size_t i = 1; i < s.size(); ++i) body += "," + s[i];
  if (body.size() > 9999) body.resize(9999);
  char head[9];
  std::snprintf(head, sizeof head, "$$dc%04d", static_cast<int>(body.size()));
  return std::string(head) + body + "#";
}

// Aborts unless `text` is one JSON object whose "eventtype" is `type`.
inline void check_event(const char* text, int type) {
  // Strict: an event that is not valid UTF-8 fails here too.
  nlohmann::json j = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("eventtype") ||
      j["eventtype"] != std::to_string(type)) {
    std::fprintf(stderr, "bad event %d: %s\n", type, text != nullptr ? text : "(null)");
    std::abort();
  }
}

// The library initialised without a server, and one online session.
class report_harness {
 public:
  static constexpr const char* kId = "FZ1";

  // `callback` receives every event (it should call check_event).
  explicit report_harness(EventCallback callback) {
    st_work_param p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.szMediaIp, "127.0.0.1", sizeof p.szMediaIp - 1);
    p.nMediaPort = 0;  // no server: records are handed in directly
    p.fnEventCB = callback;
    p.llUserData = 1;
    if (VEK_NetDevice_Init(p) != 0) std::abort();
    m_registry = vek::device::control::GetInstance()->GetDeviceManager();
    m_session = m_registry->get_or_create_device(kId);
    m_session->setOnline(true);
  }
  ~report_harness() {
    m_session.reset();
    m_registry.reset();
    VEK_NetDevice_Uninit();
  }

  // Subscriptions for the next messages.
  void subscribe(bool deviceAlarms, bool allAlarms, bool deviceGps, bool allGps) {
    m_session->GetAlarm(deviceAlarms);
    m_session->GetGps(deviceGps);
    m_registry->GetAlarm(nullptr, allAlarms);
    m_registry->GetGps(nullptr, allGps);
  }

  // The packet through the dispatch (when its kind is one the reports and
  // serial data use) and then through each report handler.
  void run(const std::string& packet) {
    // Exactly the packet's bytes on the heap, as the dispatcher copies them.
    const int n = static_cast<int>(packet.size());
    std::unique_ptr<char[]> copy(new char[packet.size() + 1]);
    std::memcpy(copy.get(), packet.data(), packet.size());
    copy[packet.size()] = '\0';
    dev_msg_sections sections;
    std::string id;
    char letter = 0;
    int number = 0;
    const bool parsed = dev_msg_ParseCommand(copy.get(), 0, n, sections, id, letter, number);

    vek::net::ARP_tag record;
    record.pData = copy.get();
    record.nDataLen = n;
    record.nCmd = number;
    record.nEventType = vek::net::GetEventType(number);
    if (parsed && letter == 'V') {
      switch (record.nEventType) {
        case vek::net::EVENT_TYPE_HEART:
        case vek::net::EVENT_TYPE_ALARM:
        case vek::net::EVENT_TYPE_ALARM_EX:
        case vek::net::EVENT_TYPE_ANSWER:
        case vek::net::EVENT_TYPE_COM_TRAN:
          m_registry->DoProc(&record, sections);
          break;
        default:
          break;
      }
    }
    m_session->DoAlarm(&record, sections);
    m_session->DoGps(&record, sections);
    m_session->DoDevStatusAnswer(&record, sections);
    m_session->get_gps_str(&record, sections);
  }

 private:
  boost::shared_ptr<vek::device::DeviceManager> m_registry;
  boost::shared_ptr<vek::device::CDevice> m_session;
};

}  // namespace fuzzing
}  // namespace vek
