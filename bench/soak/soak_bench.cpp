// Memory over time: devlink-gateway under a mixed fleet for an hour (or
// --minutes), with its resident set, malloc's bytes in use and the
// library's object counts sampled every --sample seconds.
//
// The fleet (3,600 devices by default, each group a devlink-sim of its own
// on source addresses of its own):
//   GOOD  3,000 devices: heartbeats every 10 s, an alarm every 20 s each;
//   MED      62 devices with the test clip, picture and talk audio: one live
//              stream each (62 streams) for the whole run, recorded;
//   STM     200 devices that drop and reconnect together every 60 s (storm);
//   FLT     150 devices: reset mid-frame, vanish, stall-read (a third each);
//   BAD     188 devices: idle or garbage, reconnecting with back-off.
// Commands every --command-interval seconds, each on another media device
// in turn: a live stream closed and opened again, a record search (closed
// the next round), a replay of a found recording, a file download and a
// snapshot download, a capture (closed the next round), a talk (stopped the
// next round), a firmware upgrade of 1 MiB; io and info of a good device.
//
// Output: one line per sample, a CSV (--csv), the fleets' figures at the
// end and one JSON line; bench/soak/plot_soak.sh draws the CSV.
//
// Usage: soak_bench [--minutes 60] [--sample 30] [--csv FILE] [--json FILE]
//                   [--log-dir DIR] [--keep-recordings] (--help: all)

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "../bench_util.h"
#include "GatewayProc.h"
#include "Program.h"
#include "free_port.h"
#include "http_get.h"

namespace {

namespace po = boost::program_options;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vek::bench::Program;

using vek::bench::fmt;

// Filled by parse_options and then read through a const reference. The probe, clip, picture and
// talk paths have no option, so they keep the values built in. An empty csv or jsonFile means that
// file is not written, and an empty logDir selects a directory under /tmp named after the process
// id.
struct Options {
  double minutes = 60;
  double sample = 30;
  double commandInterval = 10;
  int good = 3000;
  int media = 62;
  int storm = 200;
  int faulty = 150;
  int bad = 188;
  double stormPeriod = 60;
  std::string gateway = DEVLINK_GATEWAY_PATH;
  std::string sim = DEVLINK_SIM_PATH;
  std::string probe = HEAP_PROBE_PATH;
  std::string clip = SOAK_CLIP_PATH;
  std::string picture = SOAK_PICTURE_PATH;
  std::string talk = SOAK_TALK_PATH;
  std::string csv;
  std::string jsonFile;
  std::string logDir;
  bool keepRecordings = false;
  bool noCommands = false;
};

// ---- the gateway's output ------------------------------------------------------

// Follows the gateway's lines: command results in the order the commands
// went (the gateway answers each, in order, on one thread), the handles
// they gave, and the lines that tell how searches, downloads, upgrades and
// captures ended. A scan by hand, not a JSON parse, to keep up with the
// fleet's events.
// Thread safety: on_line on the reader thread; the rest from any thread.
class Output {
 public:
  // The command `line` is about to go: its result is the next one.
  void expect(const std::string& name, const std::string& tag) {
    // Must run before the command is written to the gateway: the reader thread may see the result
    // at once, and on_line has to find the entry already queued.
    std::lock_guard<std::mutex> lk(m_lock);
    m_waiting.push_back({name, tag});
  }

  // Sorts a line by its first match: a "cmd" member makes it a command's result, which is paired
  // with the oldest waiting entry; otherwise the events are tried one after another and at most
  // one branch counts it. The searches are for compact JSON, so "ok":true has to appear without a
  // space.
  void on_line(const std::string& line) {
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_lines;
    const std::string cmd = field(line, "\"cmd\":\"");
    if (!cmd.empty()) {
      // No command was queued for the init line, so it returns before the queue is touched;
      // popping here would shift each later result by one command.
      if (cmd == "init") {
        m_initSeen = true;
        m_initOk = line.find("\"ok\":true") != std::string::npos;
        return;
      }
      const bool ok = line.find("\"ok\":true") != std::string::npos;
      // A new command name starts at zero for both counts, since the map value-initialises the
      // array. Index 0 counts successes and index 1 failures.
      ++m_results[cmd][ok ? 0 : 1];
      if (!m_waiting.empty()) {
        const Pending p = m_waiting.front();
        m_waiting.pop_front();
        // The entry is consumed even when the names differ. The count of mismatches shows in the
        // summary as results_unmatched, and any value above 0 means handles may have gone to the
        // wrong tags.
        if (p.name != cmd) ++m_mismatched;
        const std::string handle = field(line, "\"handle\":\"");
        // A later handle under the same tag replaces the earlier one, so a tag such as "search" or
        // "live5" names the newest object opened under it.
        if (ok && !handle.empty()) m_handles[p.tag] = handle;
      }
      // Bounded on both sides, 20 lines of at most 400 characters, so that a long run full of
      // failures does not grow the bench or its final JSON line.
      if (!ok && m_failures.size() < 20) m_failures.push_back(line.substr(0, 400));
      return;
    }
    if (line.find("\"search\":\"result\"") != std::string::npos) {
      // Each result line counts, but at most 8 distinct file names are kept for replays; the set
      // drops duplicates, so the same recording found again takes no second place.
      ++m_searchResults;
      const std::string name = field(line, "\"filename\":\"");
      // Names without escapes only: the replay command takes them as words.
      if (m_replayNames.size() < 8 && !name.empty() && name.find_first_of("\\ ") == std::string::npos)
        m_replayNames.insert(name);
    } else if (line.find("\"search\":\"end\"") != std::string::npos) {
      ++m_searchEnds;
    } else if (line.find("\"download\":\"complete\"") != std::string::npos) {
      ++m_downloadsComplete;
    } else if (line.find("\"download\":\"incomplete\"") != std::string::npos) {
      ++m_downloadsIncomplete;
    } else if (line.find("\"upgrade\":\"succeeded\"") != std::string::npos) {
      ++m_upgradesOk;
    } else if (line.find("\"upgrade\":\"failed\"") != std::string::npos) {
      ++m_upgradesFailed;
    } else if (line.find("\"record\":\"picture\"") != std::string::npos) {
      ++m_pictures;
    } else if (line.find("\"stream\":\"failed\"") != std::string::npos) {
      ++m_streamFailures;
    } else if (line.find("\"record\":\"stop\"") != std::string::npos) {
      ++m_recordStops;
      if (line.find("\"lost_frames\"") != std::string::npos) ++m_lostFrameStops;
    }
  }

  // Hands over the handle and forgets it, so one handle is closed at most once. An empty string
  // means the command failed, gave no handle, or has not been answered yet; callers then send no
  // close.
  std::string take_handle(const std::string& tag) {
    std::lock_guard<std::mutex> lk(m_lock);
    const auto it = m_handles.find(tag);
    if (it == m_handles.end()) return std::string();
    std::string h = it->second;
    m_handles.erase(it);
    return h;
  }
  // Picks a name by round number, wrapping around the set. With 3 names, index 7 gives 7 % 3 = 1,
  // the second in sorted order. Empty until a search has returned a usable name, which also keeps
  // the modulo away from zero.
  std::string replay_name(unsigned index) const {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_replayNames.empty()) return std::string();
    auto it = m_replayNames.begin();
    std::advance(it, index % m_replayNames.size());
    return *it;
  }
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_waiting.size();
  }
  // Polled by main while it waits for the gateway to start. It turns true for a failed init as
  // well, so the wait ends early and init_ok then tells the two apart.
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

  // Taken under one lock, so the counts belong to the same moment even if lines are still
  // arriving.
  json summary() const {
    std::lock_guard<std::mutex> lk(m_lock);
    json results = json::object();
    for (const auto& r : m_results) results[r.first] = {{"ok", r.second[0]}, {"failed", r.second[1]}};
    return {{"lines", m_lines},
            {"results", results},
            {"results_unmatched", m_mismatched},
            {"first_failures", m_failures},
            {"search_results", m_searchResults},
            {"search_ends", m_searchEnds},
            {"downloads_complete", m_downloadsComplete},
            {"downloads_incomplete", m_downloadsIncomplete},
            {"upgrades_succeeded", m_upgradesOk},
            {"upgrades_failed", m_upgradesFailed},
            {"pictures", m_pictures},
            {"stream_start_failures", m_streamFailures},
            {"recording_stops", m_recordStops},
            {"recording_stops_with_lost_frames", m_lostFrameStops}};
  }

 private:
  // One command sent and not yet answered; the queue's order is the order of sending.
  struct Pending {
    std::string name;
    std::string tag;  // where its handle goes; empty: not kept
  };

  // The text of a string member: `key` is `"name":"`.
  static std::string field(const std::string& line, const char* key) {
    // The key carries its colon and opening quote, so the value starts right after it. In
    // {"cmd":"open"} the 7-character key is found at 1, the value starts at 8 and ends before the
    // next quote, giving "open". Escapes are not decoded: the value ends at the first quote. A
    // missing key and an empty value both give an empty string.
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + std::strlen(key);
    const std::size_t end = line.find('"', from);
    return end == std::string::npos ? std::string() : line.substr(from, end - from);
  }

  // Guards all the members below. It is mutable so that the const readers can take it too.
  mutable std::mutex m_lock;
  std::deque<Pending> m_waiting;
  std::map<std::string, std::string> m_handles;
  std::map<std::string, std::array<long, 2>> m_results;
  std::vector<std::string> m_failures;
  std::set<std::string> m_replayNames;
  long m_lines = 0, m_mismatched = 0, m_searchResults = 0, m_searchEnds = 0;
  long m_downloadsComplete = 0, m_downloadsIncomplete = 0, m_upgradesOk = 0, m_upgradesFailed = 0;
  long m_pictures = 0, m_streamFailures = 0, m_recordStops = 0, m_lostFrameStops = 0;
  bool m_initSeen = false, m_initOk = false;
};

// ---- samples ------------------------------------------------------------------

struct Sample {
  // One row of the curve. Sizes are in KiB, and a negative size stands for a figure that could not
  // be read; slope_per_min leaves such samples out.
  double t = 0;  // seconds since the fleet registered
  long rssKb = 0, anonKb = 0, hwmKb = 0;
  long heapInUseKb = -1, heapArenaKb = -1, heapFreeKb = -1;
  int fds = 0, threads = 0;
  double cpu = 0;
  long lines = 0;
  std::map<std::string, double> metrics;
};

// The gauges and counters of /metrics the curve is read against.
const char* const kMetrics[] = {"devlink_connections_open", "devlink_sessions", "devlink_devices_online",
                                "devlink_records_held", "devlink_executor_queued_tasks",
                                "devlink_gateway_streams_open", "devlink_gateway_recordings",
                                "devlink_connections_accepted_total", "devlink_frames_delivered_total",
                                "devlink_gateway_dropped_lines_total"};

// Reads one number from /proc/PID/status. The key includes the colon, as in "VmRSS:", and atol
// skips the blanks after it and stops before the unit. It serves "Threads:" as well, where the
// number is a plain count. Returns -1 if the process has gone or the key is absent.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// Fetches the metrics page and keeps the values named in kMetrics. A line is split at its first
// space, and the name must match whole, so a series with labels in braces is not taken for the
// plain one. A metric that is not on the page is left out of the map, which callers can tell from
// a value of 0.
std::map<std::string, double> scrape(int port) {
  std::map<std::string, double> out;
  const std::string answer = vek::testsupport::http_get(port, "/metrics");
  std::istringstream in(answer);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string name = line.substr(0, sp);
    for (const char* m : kMetrics)
      if (name == m) out[name] = std::atof(line.c_str() + sp + 1);
  }
  return out;
}

// Least-squares slope of `y` over `t` (per minute) for samples in [from, to] s.
double slope_per_min(const std::vector<Sample>& v, double from, double to, long Sample::*y) {
  // Sums for the usual closed formula, with time in minutes and size in MiB. Samples of 100, 101
  // and 102 MiB at 1, 2 and 3 minutes give n=3, st=6, sy=303, stt=14, sty=608, so d=6 and the
  // slope is (1824-1818)/6 = 1 MiB per minute.
  double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (const Sample& s : v) {
    // Both ends count, so a sample exactly at the middle of the run enters both halves. Unread
    // figures are negative and would pull the line down if they were let in.
    if (s.t < from || s.t > to || s.*y < 0) continue;
    const double t = s.t / 60, yy = static_cast<double>(s.*y) / 1024;  // MiB
    n += 1;
    st += t;
    sy += yy;
    stt += t * t;
    sty += t * yy;
  }
  const double d = n * stt - st * st;
  // With fewer than 3 samples a slope says little, and with all samples at one time d is 0 and the
  // division has no meaning; NAN marks both. It prints as nan and becomes null in the JSON output.
  return n < 3 || d == 0 ? NAN : (n * sty - st * sy) / d;
}

// ---- fleets -------------------------------------------------------------------

struct Fleet {
  // One devlink-sim process and what describes it. The constructor takes the settings; main starts
  // the program later and fills summary once it has stopped. The name is a bare pointer, so it has
  // to outlive the fleet, as the string literals in main do.
  Fleet(const char* n, std::string p, int d, std::vector<std::string> e, std::string s)
      : name(n), prefix(std::move(p)), devices(d), extra(std::move(e)), source(std::move(s)) {}
  const char* name;
  std::string prefix;
  int devices;
  std::vector<std::string> extra;
  std::string source;
  Program program;
  json summary;
};

std::string sources(int first, int devices) {
  // 1,500 devices per address; 127.0.60.x keeps clear of the other benches' 127.0.0.x.
  std::string out;
  for (int i = 0; i < std::max(1, (devices + 1499) / 1500); ++i)
    out += (out.empty() ? "" : ",") + fmt("127.0.60.%d", first + i);
  return out;
}

// Walks backwards to the newest line that parses as a JSON object. Other text makes the parser
// throw, which just moves the search on. If there is none the result is a null value, which jcount
// reads as zeros.
json last_json(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    try {
      const json j = json::parse(*it);
      if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
  }
  return json();
}

// Tests before reading, because a fleet that left no summary has a null here and indexing a const
// JSON object with an absent key is not allowed. Absent and non-numeric members count as 0.
long jcount(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<long>() : 0;
}

// The local date in the form the search command takes: 5 March 2024 gives 240305. Called anew in
// each round, so a run that passes midnight goes on to search the new day. localtime_r writes to
// the caller's own struct, which matters beside the reader threads.
std::string today_yymmdd() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char b[16];
  std::strftime(b, sizeof b, "%y%m%d", &t);
  return b;
}

// ---- commands -------------------------------------------------------------------

class Commands {
 public:
  // Keeps references to the gateway, the output and the options, so all three must outlive it; in
  // main they are declared earlier.
  Commands(Program& gateway, Output& out, const Options& o, std::string dir)
      : m_gateway(gateway), m_out(out), m_o(o), m_dir(std::move(dir)) {}

  // Ids count from 1 and are 5 digits wide, to agree with the --id-prefix and --id-width main
  // gives the simulators. The index wraps: with 62 devices, 61 + 7 = 68 gives 68 % 62 = 6 and so
  // MED00007. The added m_o.media keeps a negative index in range.
  std::string media_id(int i) const { return fmt("MED%05d", 1 + (i % m_o.media + m_o.media) % m_o.media); }
  std::string good_id(int i) const { return fmt("GOOD%05d", 1 + i % m_o.good); }

  // All commands go through here, so that each one is queued in Output before it is written. The
  // tag says under which name a handle in the result is kept; commands whose handle is not wanted
  // later pass none.
  bool send(const std::string& name, const std::string& line, const std::string& tag = std::string()) {
    m_out.expect(name, tag);
    ++m_sent;
    return m_gateway.write_input(line + "\n");
  }

  // One live stream of channel 1 per media device.
  void open_streams() {
    for (int i = 0; i < m_o.media; ++i) send("open", "open " + media_id(i) + " 1", "live" + std::to_string(i));
  }

  // Round `r`: what the last round opened is closed, then each business
  // once, each on a media device of its own.
  void round(int r) {
    // The offsets added to k below (0, 7, 13, 19, 29, 37, 43, and 53 for the stream) fall on eight
    // different devices when there are 62. With a small --media they can wrap onto the same
    // device.
    const int k = r % m_o.media;
    close_kept("search", "close");
    close_kept("capture", "closecapture");
    close_kept("talk", "talkstop");
    // Churn one of the held streams: close it and open it again.
    const int live = (k + 53) % m_o.media;
    // The close goes out before the open and the tag is reused, so the new handle takes the old
    // one's place and the number of held streams stays level. In round 0 this is stream 53, on
    // MED00054. If no handle is held, the stream is simply opened.
    const std::string h = m_out.take_handle("live" + std::to_string(live));
    if (!h.empty()) send("close", "close " + h);
    send("open", "open " + media_id(live) + " 1", "live" + std::to_string(live));

    const std::string day = today_yymmdd();
    send("search", "search " + media_id(k) + " 0 " + day + "-000000 " + day + "-235959", "search");
    // Empty in the first rounds, until a search has come back with a file name; no replay is sent
    // then.
    const std::string name = m_out.replay_name(static_cast<unsigned>(r));
    if (!name.empty()) send("replay", "replay " + media_id(k + 7) + " " + name);
    send("capture", "capture " + media_id(k + 13) + " 1", "capture");
    send("talk", "talk " + media_id(k + 19) + " " + m_o.talk, "talk");
    send("download", "download " + media_id(k + 29) + " rec/ch1_" + std::to_string(r) + ".264");
    send("snapdownload", "snapdownload " + media_id(k + 37) + " pic" + std::to_string(r) + ".jpg");
    send("upgrade", "upgrade " + media_id(k + 43) + " " + m_dir + "/firmware.bin");
    // A step of 7 spreads these over the good fleet: round 1 asks for io of GOOD00008 and info of
    // GOOD00011.
    send("io", "io " + good_id(r * 7));
    send("info", "info " + good_id(r * 7 + 3));
  }

  long sent() const { return m_sent; }

 private:
  // The tag is where the opening command left its handle and the verb is the command that ends it.
  // They differ because "search" ends with "close", "capture" with "closecapture" and "talk" with
  // "talkstop".
  void close_kept(const std::string& tag, const std::string& verb) {
    const std::string h = m_out.take_handle(tag);
    if (!h.empty()) send(verb, verb + " " + h);
  }

  Program& m_gateway;
  Output& m_out;
  const Options& m_o;
  std::string m_dir;
  long m_sent = 0;
};

// Returns 0 to go on, 1 after printing the help and 2 for bad usage; main turns the 1 into a
// successful exit.
int parse_options(int argc, char** argv, Options& o) {
  po::options_description d("Options");
  d.add_options()("help,h", "show this help")
      ("minutes", po::value<double>(&o.minutes)->default_value(60), "minutes of the soak after the fleet registered")
      ("sample", po::value<double>(&o.sample)->default_value(30), "seconds between samples")
      ("command-interval", po::value<double>(&o.commandInterval)->default_value(10), "seconds between command rounds")
      ("no-commands", "no command rounds (the 62 streams are still opened)")
      ("good", po::value<int>(&o.good)->default_value(3000), "good devices (heartbeats, alarms)")
      ("media", po::value<int>(&o.media)->default_value(62), "media devices, one live stream each")
      ("storm", po::value<int>(&o.storm)->default_value(200), "storm devices")
      ("faulty", po::value<int>(&o.faulty)->default_value(150), "reset-mid-frame, vanish and stall-read devices")
      ("bad", po::value<int>(&o.bad)->default_value(188), "idle and garbage devices")
      ("storm-period", po::value<double>(&o.stormPeriod)->default_value(60), "seconds between storms")
      ("gateway", po::value<std::string>(&o.gateway)->default_value(DEVLINK_GATEWAY_PATH), "devlink-gateway to run")
      ("sim", po::value<std::string>(&o.sim)->default_value(DEVLINK_SIM_PATH), "devlink-sim to run")
      ("csv", po::value<std::string>(&o.csv), "write the samples to this CSV file")
      ("json", po::value<std::string>(&o.jsonFile), "also write the final JSON line to this file")
      ("log-dir", po::value<std::string>(&o.logDir), "logs and recordings (default /tmp/soak_bench-PID)")
      ("keep-recordings", "keep the recorded files (default: removed at the end)");
  po::variables_map vm;
  try {
    // The empty positional description makes a stray word an error instead of something silently
    // ignored. Values reach the Options fields at notify, so they are not valid before it.
    po::store(po::command_line_parser(argc, argv).options(d).positional(po::positional_options_description()).run(),
              vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak_bench: %s\n", e.what());
    return 2;
  }
  if (vm.count("help")) {
    std::cout << "Usage: soak_bench [options]\n\nRuns devlink-gateway under a mixed fleet and samples its memory.\n\n"
              << d;
    return 1;
  }
  o.keepRecordings = vm.count("keep-recordings") > 0;
  o.noCommands = vm.count("no-commands") > 0;
  // Commands takes indexes modulo the good and media counts, so neither may be 0. The other three
  // groups may be 0, and main then starts no simulator for them.
  if (o.minutes <= 0 || o.sample <= 0 || o.commandInterval <= 0 || o.good < 1 || o.media < 1 || o.storm < 0 ||
      o.faulty < 0 || o.bad < 0) {
    std::fprintf(stderr, "soak_bench: --minutes, --sample, --command-interval above 0; --good, --media from 1\n");
    return 2;
  }
  return 0;
}

// The handler does no more than set this flag, the kind of object a signal handler may write. Main
// polls it, so an interrupted run still stops the fleets in order and prints its figures.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = parse_options(argc, argv, o)) return rc == 1 ? 0 : rc;
  // The gateway may end while a command is being written to it. Ignoring the signal turns that
  // into a failed write instead of the end of the bench.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  const std::string dir = o.logDir.empty() ? fmt("/tmp/soak_bench-%d", static_cast<int>(getpid())) : o.logDir;
  // An existing directory is accepted, so --log-dir can name one used before. Only the last part
  // of the path is created; its parent has to exist.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "soak_bench: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  {
    // The firmware image: 1 MiB of a fixed pattern.
    std::ofstream fw(dir + "/firmware.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    // The multiplier is odd, so the low byte runs through all 256 values before it repeats, and i
    // >> 9 shifts the pattern by one every 512 bytes. Bytes 0, 1 and 512 are 0, 131 and 1, so
    // neighbouring 512-byte blocks differ.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    fw << block;
  }
  const std::string recordDir = dir + "/recordings";
  const std::string heapFile = dir + "/heap.txt";
  // Figures left by an earlier run in the same directory would otherwise be read as this gateway's
  // first samples.
  std::remove(heapFile.c_str());

  // The gateway, with the heap probe preloaded; the environment is set for
  // its start alone.
  Output out;
  // Declared after out, so it is destroyed first: the callback given to start refers to out and
  // must not outlive it.
  Program gateway;
  const int port = vek::testsupport::free_tcp_port();
  const int metricsPort = vek::testsupport::free_tcp_port();
  std::string error;
  setenv("LD_PRELOAD", o.probe.c_str(), 1);
  setenv("SOAK_HEAP_FILE", heapFile.c_str(), 1);
  setenv("SOAK_HEAP_PERIOD", "1", 1);
  const bool started = gateway.start(
      o.gateway,
      {"--port", std::to_string(port), "--record-dir", recordDir, "--metrics", fmt("127.0.0.1:%d", metricsPort)},
      dir + "/gateway.err", [&out](const std::string& line) { out.on_line(line); }, error, true);
  // Without this the simulators started below would inherit the preload and write to the same heap
  // file.
  unsetenv("LD_PRELOAD");
  unsetenv("SOAK_HEAP_FILE");
  unsetenv("SOAK_HEAP_PERIOD");
  if (!started) {
    std::fprintf(stderr, "soak_bench: cannot start %s: %s\n", o.gateway.c_str(), error.c_str());
    return 1;
  }
  // The wait ends on the init line, on the gateway's exit or after 20 seconds. The last two leave
  // init_ok false, so one test afterwards covers all the failures.
  const auto initLimit = Clock::now() + std::chrono::seconds(20);
  while (!out.init_seen() && gateway.running() && Clock::now() < initLimit) std::this_thread::sleep_for(milliseconds(20));
  if (!out.init_ok()) {
    std::fprintf(stderr, "soak_bench: the gateway did not start; see %s/gateway.err\n", dir.c_str());
    return 1;
  }
  const pid_t gw = gateway.pid();
  std::this_thread::sleep_for(milliseconds(500));
  // The baseline before any device connects, taken after half a second for the start-up to settle.
  const long rssAlone = status_kb(gw, "VmRSS:");

  const std::string server = fmt("127.0.0.1:%d", port);
  // A deque never moves its elements when it grows at the end, which a vector would do.
  std::deque<Fleet> fleets;  // a Program stays where it started
  using Args = std::vector<std::string>;
  fleets.emplace_back("good", "GOOD", o.good, Args{"--heartbeat", "10", "--alarm-interval", "20"}, sources(2, o.good));
  fleets.emplace_back("media", "MED", o.media,
                      Args{"--heartbeat", "10", "--alarm-interval", "60", "--clip", o.clip, "--picture", o.picture,
                           "--talk-audio", o.talk},
                      sources(10, o.media));
  if (o.storm > 0)
    fleets.emplace_back("storm", "STM", o.storm,
                        Args{"--heartbeat", "10", "--fault", "storm", "--fault-share", "1", "--fault-after",
                             fmt("%g", o.stormPeriod)},
                        sources(11, o.storm));
  if (o.faulty > 0)
    fleets.emplace_back("faulty", "FLT", o.faulty,
                        Args{"--heartbeat", "10", "--alarm-interval", "5", "--fault",
                             "reset-mid-frame,vanish,stall-read", "--fault-share", "0.333", "--fault-after", "30"},
                        sources(12, o.faulty));
  if (o.bad > 0)
    fleets.emplace_back("bad", "BAD", o.bad, Args{"--heartbeat", "10", "--fault", "idle,garbage", "--fault-share", "0.5"},
                        sources(13, o.bad));
  int total = 0;
  for (Fleet& f : fleets) {
    std::vector<std::string> args = {"--server", server, "--devices", std::to_string(f.devices), "--id-prefix",
                                     f.prefix, "--id-width", "5", "--report", "60", "--drain", "5", "--source",
                                     f.source};
    args.insert(args.end(), f.extra.begin(), f.extra.end());
    // Each fleet has its own error log and, at the end, its own JSON file, both named after the
    // fleet.
    if (!f.program.start(o.sim, args, dir + "/sim-" + f.name + ".err", nullptr, error)) {
      std::fprintf(stderr, "soak_bench: cannot start %s: %s\n", o.sim.c_str(), error.c_str());
      return 1;
    }
    total += f.devices;
  }
  std::printf("soak bench: devlink-gateway on %s (pid %d, %.1f MiB alone), %d devices (", server.c_str(),
              static_cast<int>(gw), rssAlone / 1024.0, total);
  for (const Fleet& f : fleets) std::printf("%s%s %d", &f == &fleets.front() ? "" : ", ", f.name, f.devices);
  std::printf("), %g minutes, a sample every %g s; logs in %s\n", o.minutes, o.sample, dir.c_str());
  std::fflush(stdout);

  // Until the good and media fleets are in (the metrics' online count).
  const auto regLimit = Clock::now() + std::chrono::seconds(60);
  // Gives up after 60 seconds and goes on with the devices that are online by then. With the
  // defaults the goal is 3000 + 62 = 3062.
  while (Clock::now() < regLimit && !g_stop) {
    const auto m = scrape(metricsPort);
    const auto it = m.find("devlink_devices_online");
    if (it != m.end() && it->second >= o.good + o.media) break;
    std::this_thread::sleep_for(milliseconds(500));
  }

  Commands commands(gateway, out, o, dir);
  // Before t0, so the opening of the streams is not a step inside the measured time, though their
  // results may still be arriving at the first sample.
  commands.open_streams();

  std::vector<Sample> samples;
  std::FILE* csv = o.csv.empty() ? nullptr : std::fopen(o.csv.c_str(), "w");
  if (csv != nullptr) {
    std::fprintf(csv, "t_s,rss_kb,rss_anon_kb,hwm_kb,heap_in_use_kb,heap_arena_kb,heap_free_kb,fds,threads,cpu_s,lines");
    for (const char* m : kMetrics) std::fprintf(csv, ",%s", m);
    std::fprintf(csv, "\n");
  }
  std::printf("%7s %9s %9s %9s %9s %6s %7s %7s %7s %6s %8s %8s\n", "min", "RSS MiB", "anon MiB", "heap MiB",
              "arena MiB", "fds", "conns", "online", "records", "strms", "CPU s", "lines");
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60));
  // The first sample is due at once, so samples is never empty after the loop; the first command
  // round comes one interval later.
  auto nextSample = t0;
  auto nextRound = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.commandInterval));
  int round = 0;
  bool failed = false;
  for (;;) {
    // Read once per pass, so that the sample, the end and the round are all judged by the same
    // moment.
    const auto now = Clock::now();
    if (now >= nextSample) {
      Sample s;
      s.t = std::chrono::duration<double>(now - t0).count();
      s.rssKb = status_kb(gw, "VmRSS:");
      s.anonKb = status_kb(gw, "RssAnon:");
      s.hwmKb = status_kb(gw, "VmHWM:");
      s.threads = static_cast<int>(status_kb(gw, "Threads:"));
      s.fds = vek::bench::count_fds(gw);
      s.cpu = vek::bench::cpu_seconds(gw);
      s.lines = out.lines();
      const vek::bench::HeapFigures heap = vek::bench::read_heap(heapFile);
      s.heapInUseKb = heap.inUseKb;
      s.heapArenaKb = heap.arenaKb;
      s.heapFreeKb = heap.freeKb;
      s.metrics = scrape(metricsPort);
      samples.push_back(s);
      // Gives -1 for a metric the page did not have, so a gap in the table or CSV can be told from
      // a real 0.
      auto metric = [&s](const char* n) { return s.metrics.count(n) ? s.metrics[n] : -1.0; };
      std::printf("%7.1f %9.1f %9.1f %9.1f %9.1f %6d %7.0f %7.0f %7.0f %6.0f %8.1f %8ld\n", s.t / 60, s.rssKb / 1024.0,
                  s.anonKb / 1024.0, s.heapInUseKb / 1024.0, s.heapArenaKb / 1024.0, s.fds,
                  metric("devlink_connections_open"), metric("devlink_devices_online"),
                  metric("devlink_records_held"), metric("devlink_gateway_streams_open"), s.cpu, s.lines);
      std::fflush(stdout);
      if (csv != nullptr) {
        std::fprintf(csv, "%.1f,%ld,%ld,%ld,%ld,%ld,%ld,%d,%d,%.2f,%ld", s.t, s.rssKb, s.anonKb, s.hwmKb, s.heapInUseKb,
                     s.heapArenaKb, s.heapFreeKb, s.fds, s.threads, s.cpu, s.lines);
        for (const char* m : kMetrics) std::fprintf(csv, ",%.0f", metric(m));
        std::fprintf(csv, "\n");
        // Flushed row by row, so the curve can be drawn during the run and the rows survive if the
        // bench is cut short.
        std::fflush(csv);
      }
      // Steps from the planned time, not from now, so delays do not add up: samples stay due at 0,
      // 30, 60 s and so on. After a long stall the overdue ones follow in quick succession.
      nextSample += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.sample));
    }
    // Tested after the sample and before the round. A run of 60 minutes with a 30 s period thus
    // still gets the sample due at its very end, 121 in all, and no new commands start once the
    // time is up.
    if (now >= end || g_stop) break;
    // The gateway is not meant to end by itself during the soak; the flag makes the exit status 1
    // even if the gateway itself ended with 0.
    if (!gateway.running()) {
      std::printf("the gateway ended; see %s/gateway.err\n", dir.c_str());
      failed = true;
      break;
    }
    if (!o.noCommands && now >= nextRound) {
      commands.round(round++);
      nextRound += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.commandInterval));
    }
    std::this_thread::sleep_for(milliseconds(100));
  }

  // The fleets stop (acknowledgements drained), then the gateway.
  for (Fleet& f : fleets) ::kill(f.program.pid(), SIGTERM);
  for (Fleet& f : fleets) {
    f.program.stop(SIGTERM, milliseconds(30000));
    f.summary = last_json(f.program.output());
    std::ofstream(dir + "/sim-" + f.name + ".json") << f.summary.dump() << "\n";
  }
  // Time for the gateway to let go of the closed connections before its memory without devices is
  // read.
  std::this_thread::sleep_for(milliseconds(2000));
  const long rssNoDevice = status_kb(gw, "VmRSS:");
  const int status = gateway.stop(SIGTERM, milliseconds(60000));
  if (csv != nullptr) std::fclose(csv);

  // Figures.
  const double last = samples.empty() ? 0 : samples.back().t;
  // Taken from the last sample and not from --minutes, so the halves also fit a run that was
  // interrupted.
  const double half = last / 2;
  json slopes = {{"rss_mib_per_min_first_half", slope_per_min(samples, 0, half, &Sample::rssKb)},
                 {"rss_mib_per_min_second_half", slope_per_min(samples, half, last, &Sample::rssKb)},
                 {"rss_mib_per_min_last_quarter", slope_per_min(samples, last * 0.75, last, &Sample::rssKb)},
                 {"heap_mib_per_min_first_half", slope_per_min(samples, 0, half, &Sample::heapInUseKb)},
                 {"heap_mib_per_min_second_half", slope_per_min(samples, half, last, &Sample::heapInUseKb)},
                 {"heap_mib_per_min_last_quarter", slope_per_min(samples, last * 0.75, last, &Sample::heapInUseKb)}};
  const Fleet& good = fleets[0];
  const Fleet& media = fleets[1];
  json fleetJson = json::object();
  for (const Fleet& f : fleets) {
    const json& s = f.summary;
    fleetJson[f.name] = {{"devices", f.devices},
                         {"alarms_sent", jcount(s, "alarms_sent")},
                         {"alarms_acked", jcount(s, "alarms_acked")},
                         {"disconnects", jcount(s, "disconnects")},
                         {"registrations", jcount(s, "registrations")},
                         {"silence_timeouts", jcount(s, "silence_timeouts")},
                         {"register_timeouts", jcount(s, "register_timeouts")}};
    // Copied as it stands, and left out for a fleet whose summary has no such member.
    if (s.is_object() && s.contains("faults")) fleetJson[f.name]["faults"] = s["faults"];
  }
  for (const char* k : {"media_links", "media_frames", "media_server_closes", "snaps_sent", "search_requests",
                        "replay_requests", "replays_completed", "talk_links", "download_requests",
                        "downloads_completed", "upgrade_requests", "upgrades_ok", "upgrades_bad"})
    fleetJson["media"][k] = jcount(media.summary, k);
  // The conditional yields a temporary copy, and binding it to a const reference keeps it alive to
  // the end of main.
  const Sample& first = samples.empty() ? Sample() : samples.front();
  const Sample& lastS = samples.empty() ? Sample() : samples.back();
  json all = {{"bench", "soak"},
              {"minutes", o.minutes},
              {"devices", total},
              {"command_rounds", round},
              {"commands_sent", commands.sent()},
              {"gateway",
               {{"rss_kb_alone", rssAlone},
                {"rss_kb_first", first.rssKb},
                {"rss_kb_last", lastS.rssKb},
                {"rss_kb_no_device", rssNoDevice},
                {"heap_in_use_kb_first", first.heapInUseKb},
                {"heap_in_use_kb_last", lastS.heapInUseKb},
                {"cpu_s", lastS.cpu},
                {"exit_status", status}}},
              {"slopes", slopes},
              {"output", out.summary()},
              {"fleets", fleetJson}};
  std::printf("\ngateway: %.1f MiB alone; first sample %.1f MiB (heap in use %.1f), last %.1f MiB (heap %.1f); "
              "%.1f MiB once the fleet had gone; exit status %d\n",
              rssAlone / 1024.0, first.rssKb / 1024.0, first.heapInUseKb / 1024.0, lastS.rssKb / 1024.0,
              lastS.heapInUseKb / 1024.0, rssNoDevice / 1024.0, status);
  // A slope with too few samples is still a number type in the JSON value, so get<double> works on
  // it and the line shows nan.
  std::printf("resident MiB/min: first half %.3f, second half %.3f, last quarter %.3f; heap in use MiB/min: %.3f, "
              "%.3f, %.3f\n",
              slopes["rss_mib_per_min_first_half"].get<double>(), slopes["rss_mib_per_min_second_half"].get<double>(),
              slopes["rss_mib_per_min_last_quarter"].get<double>(), slopes["heap_mib_per_min_first_half"].get<double>(),
              slopes["heap_mib_per_min_second_half"].get<double>(),
              slopes["heap_mib_per_min_last_quarter"].get<double>());
  std::printf("good devices: alarms sent %ld, acked %ld, disconnects %ld; %ld commands in %d rounds\n",
              jcount(good.summary, "alarms_sent"), jcount(good.summary, "alarms_acked"),
              jcount(good.summary, "disconnects"), commands.sent(), round);
  const std::string line = all.dump();
  std::printf("%s\n", line.c_str());
  if (!o.jsonFile.empty()) std::ofstream(o.jsonFile) << line << "\n";
  if (!o.keepRecordings) {
    const std::string rm = "rm -rf '" + recordDir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "soak_bench: could not remove %s\n", recordDir.c_str());
  }
  // Success requires both that the gateway lasted until it was told to stop and that it then
  // exited with 0.
  return failed || status != 0 ? 1 : 0;
}
