// docs/events.md against a real run: a small simulated fleet raises every
// event the library has (registrations, positions, every alarm and
// peripheral kind, status answers, serial data, talk signals, a media link
// that ends, a configuration result, going offline). Each example line of
// the document must parse and have the shape (member names and JSON types,
// not values) of an event of its number that the run raised, and each shape
// the run raised must be among the document's examples, so a member added,
// renamed or retyped in the library fails here until the document says so.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Fleet.h"
#include "MediaClip.h"
#include "library_fixture.h"

namespace {

using namespace std::chrono_literals;
using vek::testsupport::HostEvent;
using vek::testsupport::Library;
using vek::testsupport::wait_until;

constexpr int kDevices = 3;

// Member name -> JSON type; numbers are one type whatever their form.
using Shape = std::map<std::string, std::string>;

std::string type_of(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

// The event's text parsed; event 34's text is a fragment without braces.
bool parse(const std::string& text, nlohmann::json& out) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::string object = first != std::string::npos && text[first] == '{' ? text : "{" + text + "}";
  if (!vek::testsupport::is_valid_json(object)) return false;
  out = nlohmann::json::parse(object);
  return out.is_object();
}

struct Kind {
  int type = 0;
  Shape shape;
  bool operator<(const Kind& o) const { return type != o.type ? type < o.type : shape < o.shape; }
};

Kind kind_of(int type, const nlohmann::json& j) {
  Kind k;
  k.type = type;
  for (auto it = j.begin(); it != j.end(); ++it) k.shape[it.key()] = type_of(it.value());
  return k;
}

std::string describe(const Shape& s) {
  std::string out;
  for (const auto& m : s) out += (out.empty() ? "" : ", ") + m.first + ":" + m.second;
  return out;
}

struct Example {
  int line = 0;
  std::string text;
  Kind kind;
};

// The lines of the document's ```json blocks, one example each.
std::vector<Example> examples_in(const std::string& path, std::vector<std::string>& errors) {
  std::ifstream in(path);
  std::vector<Example> out;
  if (!in) {
    errors.push_back("cannot read " + path);
    return out;
  }
  std::string line;
  bool inBlock = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock && line == "```json";
      continue;
    }
    if (!inBlock || line.find_first_not_of(' ') == std::string::npos) continue;
    Example e;
    e.line = n;
    e.text = line;
    nlohmann::json j;
    if (!parse(line, j) || !j.contains("eventtype") || !j["eventtype"].is_string()) {
      errors.push_back("line " + std::to_string(n) + ": no event text with an \"eventtype\": " + line);
      continue;
    }
    e.kind = kind_of(std::atoi(j["eventtype"].get<std::string>().c_str()), j);
    out.push_back(e);
  }
  return out;
}

// A frame of a few bytes: the media link only has to carry something and end.
std::shared_ptr<vek::sim::MediaClip> tiny_clip() {
  const std::string frame("\x00\x00\x00\x01\x65\x88\x84\x00", 8);
  return std::make_shared<vek::sim::MediaClip>(vek::sim::MediaClip::from_frames({frame, frame, frame}, 0));
}

// Sections 6 on of a device's answer to the status request C588 (V100).
std::vector<std::string> status_answer() {
  std::vector<std::string> f = {"A0008", "113", "55", "12.5", "22", "33", "44.25", "60", "90",
                                "000000000000E000", "0000000000000000", "0", "0", "0", "1234", "0", "0",
                                "0|0|0|0|0|0|0|0|52|0"};
  f.resize(49 - 6);
  f[25 - 6] = "C588";
  f[30 - 6] = "MDVR";
  f[33 - 6] = "4";
  f[37 - 6] = "1000_250";
  return f;
}

TEST_F(Library, EventsDocumentMatchesTheEventsOfARealRun) {
  std::vector<std::string> errors;
  const std::vector<Example> examples = examples_in(VEK_EVENTS_DOC, errors);
  for (const std::string& e : errors) ADD_FAILURE() << VEK_EVENTS_DOC << ": " << e;
  ASSERT_FALSE(examples.empty());

  vek::sim::FleetConfig f;
  f.device.server = {boost::asio::ip::address_v4::loopback(), port};
  f.device.timings.heartbeat = vek::sim::Millis(100);
  f.device.timings.alarmInterval = vek::sim::Millis(20);  // every kind, soon
  f.device.timings.heartRequestAfter = vek::sim::Millis(0);
  f.device.timings.backoffMin = vek::sim::Millis(20);
  f.device.commands = vek::sim::CommandTable::with_media();
  f.device.media.clip = tiny_clip();
  f.device.media.clipPasses = 1;  // the device ends its media link: event 48
  f.device.media.frameRate = 0;
  f.device.control.serialInterval = vek::sim::Millis(100);
  f.device.talk.signal = true;
  f.device.talk.signalAfter = vek::sim::Millis(100);
  f.ids = vek::sim::Fleet::make_ids("DOC", 1, kDevices, 2);
  f.connectRate = 0;
  ASSERT_EQ(VEK_NetDevice_GetGPS(nullptr, true), 0);
  ASSERT_EQ(VEK_NetDevice_GetAlarm(nullptr, true), 0);
  vek::sim::Fleet fleet(f);
  fleet.start();
  ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, kDevices));
  for (const std::string& id : f.ids) {
    void* handle = nullptr;
    ASSERT_EQ(VEK_NetDevice_OpenStream(id.c_str(), 1, 0, &handle), 0);
  }
  // The simulator does not answer a status request: a raw device does.
  vek::sim::BlockingDevice status("DOCSTATUS");
  register_device(status);
  ASSERT_EQ(VEK_NetDevice_RequestDeviceInfo("DOCSTATUS"), 0);
  std::string asked;
  ASSERT_TRUE(status.wait_command("C588", asked));
  ASSERT_TRUE(status.send_packet(100, status_answer()));

  st_device_config request;
  std::memset(&request, 0, sizeof request);
  request.nConfigLen = std::snprintf(request.szConfig, sizeof request.szConfig, "%s", "a=1");
  EXPECT_EQ(VEK_NetDevice_TranConfigEx(f.ids[0].c_str(), 1, &request), 0);

  // What the run raised, as shapes with a text of each.
  std::map<Kind, std::string> seen;
  auto collect = [&](bool report) {
    for (const HostEvent& e : host().events()) {
      nlohmann::json j;
      if (!parse(e.text, j)) {
        if (report) ADD_FAILURE() << "event " << e.type << " is no JSON: " << e.text;
        continue;
      }
      seen.emplace(kind_of(e.type, j), e.text);
    }
  };
  // Every number the run raises before the devices go: a scenario that lost
  // one would leave its examples unchecked.
  const std::set<int> raised = {19, 22, 24, 26, 34, 39, 43, 45, 48};
  auto types_seen = [&] {
    std::set<int> types;
    for (const auto& s : seen) types.insert(s.first.type);
    return types;
  };
  auto all_seen = [&] {
    seen.clear();
    collect(false);
    const std::set<int> types = types_seen();
    return std::includes(types.begin(), types.end(), raised.begin(), raised.end()) &&
           std::all_of(examples.begin(), examples.end(), [&](const Example& e) {
             return e.kind.type == VEK_EVENT_OFFLINE || seen.count(e.kind) > 0;
           });
  };
  // The alarm kinds come at random: wait until each documented one came
  // (the devices go offline after).
  wait_until(all_seen, 20s);
  fleet.stop(vek::sim::Millis(0));
  status.close();
  ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, kDevices + 1));
  seen.clear();
  collect(true);

  for (const Example& e : examples) {
    if (seen.count(e.kind)) continue;
    std::string same;
    for (const auto& s : seen)
      if (s.first.type == e.kind.type) same += "\n  real: " + s.second;
    ADD_FAILURE() << VEK_EVENTS_DOC << ":" << e.line << ": no event " << e.kind.type
                  << " of this shape in the run: " << e.text << "\n  shape: " << describe(e.kind.shape)
                  << same;
  }
  std::set<Kind> documented;
  for (const Example& e : examples) documented.insert(e.kind);
  for (const auto& s : seen)
    EXPECT_TRUE(documented.count(s.first)) << "event " << s.first.type << " of a shape " << VEK_EVENTS_DOC
                                           << " does not show: " << s.second;
  const std::set<int> types = types_seen();
  for (const int t : raised) EXPECT_TRUE(types.count(t)) << "no event " << t;
  EXPECT_TRUE(types.count(VEK_EVENT_OFFLINE)) << "no event 25";
}

}  // namespace
