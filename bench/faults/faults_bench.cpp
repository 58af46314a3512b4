// Faulty fleets against the real programs, in real time: devlink-gateway on
// a free port and, per scenario, one devlink-sim of good devices beside one
// whose devices all have a single fault (--fault KIND --fault-share 1).
// Figures per scenario: what the server did with the faulty peers (the
// faulty sim's JSON and the gateway's events 24, 26 and 25), whether a good
// device missed an answer (the good sim's JSON), and the gateway's open
// descriptors, resident set and connections to the faulty sim before, at the
// peak during and after the scenario, with its CPU time over it (/proc).
//
// One gateway serves every scenario in turn, as a long-running host would:
// whatever a scenario leaves behind shows in the next one's "before". Each
// scenario gets a fresh good fleet (same ids), so that its JSON counts that
// scenario alone; between scenarios the gateway goes back to no devices.
//
// Usage: faults_bench [--quick] [--scenarios vanish,idle,...] [--good N]
//                     [--devices KIND=N,...] [--run KIND=S,...] [--json FILE]
// (--help lists every option; README.md says what each figure means).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "../bench_util.h"
#include "GatewayEvents.h"
#include "GatewayProc.h"
#include "Program.h"
#include "free_port.h"

namespace {

namespace po = boost::program_options;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vek::bench::Event;
using vek::bench::GatewayEvents;
using vek::bench::ProcFigures;
using vek::bench::Program;
using vek::bench::cpu_seconds;
using vek::bench::scan_connections;
using vek::bench::kEventConnected;
using vek::bench::kEventOffline;
using vek::bench::kEventRegistered;

constexpr const char* kGoodPrefix = "GOOD";
constexpr double kSimConnectRate = 1000;  // devlink-sim's default connections per second
constexpr int kDevicesPerSource = 2000;   // as devlink-sim spreads fleets itself

// ---- small helpers ---------------------------------------------------------

using vek::bench::fmt;

long long wall_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string dotted(std::uint32_t a) {
  return fmt("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

struct Gateway {
  // The events first: the program, destroyed before them, ends the reader
  // thread that feeds them.
  GatewayEvents events;
  Program program;
  unsigned short port = 0;
  std::string heapFile;  // what the heap probe preloaded into it writes
};


// `freshHeap`: waits (up to 2.5 s) for the heap probe's next line, so that
// the heap figure is of this moment and not up to a second older.
ProcFigures sample(Gateway& g, std::uint32_t first, std::uint32_t last, bool freshHeap = false) {
  ProcFigures f;
  const long long since = wall_ms();
  vek::bench::HeapFigures heap = vek::bench::read_heap(g.heapFile);
  for (int i = 0; freshHeap && heap.ms >= 0 && heap.ms < since && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    heap = vek::bench::read_heap(g.heapFile);
  }
  f.heapKb = heap.inUseKb;
  f.fds = vek::bench::count_fds(g.program.pid());
  f.rssKb = vek::bench::rss_kb(g.program.pid());
  f.tcpMemKb = vek::bench::tcp_mem_kb();
  if (first != 0) scan_connections(g.port, first, last, f);
  return f;
}

void take_peak(ProcFigures& peak, const ProcFigures& s) {
  peak.fds = std::max(peak.fds, s.fds);
  peak.rssKb = std::max(peak.rssKb, s.rssKb);
  peak.heapKb = std::max(peak.heapKb, s.heapKb);
  peak.tcpMemKb = std::max(peak.tcpMemKb, s.tcpMemKb);
  peak.held = std::max(peak.held, s.held);
  peak.sendQueue = std::max(peak.sendQueue, s.sendQueue);
}

// ---- scenarios ---------------------------------------------------------------

enum class Kind { Baseline, Vanish, ResetMidFrame, StallRead, Slow, Idle, Garbage, Huge, Storm };

struct Spec {
  Kind kind;
  const char* name;    // the sim's fault kind; "baseline": the good fleet alone
  const char* prefix;  // id prefix of the faulty devices
  int devices[2];      // full run, --quick
  double after[2];     // --fault-after (storm: its period); below 0 the sim's default
  double run[2];       // seconds from the faulty sim's start to its stop
  double alarmInterval;  // the faulty devices' --alarm-interval; 0: the sim's default
  const char* what;
};

// Runs are long enough for the server's rules to act on every faulty device
// (30-34 s from connecting without registration, 60-64 s of silence) with
// the fleet's start-up spread; --quick runs stop before those rules and
// check instead that nothing was closed early.
const Spec kSpecs[] = {
    {Kind::Baseline, "baseline", "", {0, 0}, {-1, -1}, {20, 5}, 0, "the good fleet alone, for reference"},
    {Kind::Vanish, "vanish", "VAN", {1000, 50}, {10, 3}, {90, 12}, 0,
     "stop reading and writing after registering; sockets stay open"},
    {Kind::ResetMidFrame, "reset-mid-frame", "RST", {1000, 50}, {10, 3}, {30, 12}, 0,
     "half a heartbeat, then RST; reconnect and register again"},
    // Alarms every second; serial data from the host (--stall-every,
    // --stall-push) past what the kernel's buffers hold, so that those
    // devices' queues stop moving.
    {Kind::StallRead, "stall-read", "STL", {200, 20}, {10, 3}, {100, 12}, 1,
     "stop reading, keep sending heartbeats and an alarm a second; every fifth is sent serial data"},
    {Kind::Slow, "slow", "SLW", {1000, 50}, {-1, -1}, {45, 10}, 0, "one byte of the registration every 3 s"},
    {Kind::Idle, "idle", "IDL", {5000, 200}, {-1, -1}, {45, 10}, 0, "connect and send nothing"},
    {Kind::Garbage, "garbage", "GRB", {1000, 50}, {-1, -1}, {20, 8}, 0, "512 bytes without a unit head instead of V101"},
    {Kind::Huge, "huge", "HUG", {1000, 50}, {10, 3}, {90, 12}, 0,
     "the head of a 24 MB media unit and 16 bytes, then nothing"},
    {Kind::Storm, "storm", "STM", {1000, 50}, {10, 3}, {45, 10}, 0,
     "all drop and reconnect in the same instant, every period"},
};

struct Options {
  bool quick = false;
  std::vector<std::string> scenarios;
  int good = -1;
  std::map<std::string, int> devices;
  std::map<std::string, double> run;
  std::map<std::string, double> after;
  double heartbeat = 10;
  double alarmInterval = 20;
  // stall-read: serial data for a share of the stalled devices (every
  // stallEvery-th), bytes each; hex on the wire, so twice that is queued.
  long stallPush = 5L << 19;
  int stallEvery = 5;
  std::string gateway = DEVLINK_GATEWAY_PATH;
  std::string sim = DEVLINK_SIM_PATH;
  std::string jsonFile;
  std::string logDir;
  bool keepOutput = false;
};

struct Scenario {
  const Spec* spec = nullptr;
  int index = 0;
  int devices = 0;
  double after = -1;
  double run = 0;
  std::vector<std::uint32_t> sources;  // the faulty sim's source addresses
};

// Seconds until a fleet of `devices` has connected (the sim's connection
// rate) and registered.
double spread_s(int devices) { return devices / kSimConnectRate + 2; }

// The seconds after the faulty sim's start by which the server's rule has
// acted on every device; 0 for kinds the server acts on at once.
double rule_done_s(const Scenario& sc) {
  const double spread = spread_s(sc.devices);
  switch (sc.spec->kind) {
    case Kind::Vanish:
    case Kind::Huge: return spread + sc.after + 66;  // the silence window and its check period
    // The stall window from the push (which follows the strike; its own
    // end is checked once it is known) and the check period.
    case Kind::StallRead: return spread + sc.after + 1 + 65;
    case Kind::Slow:
    case Kind::Idle: return spread + 35;  // the registration window and its check period
    case Kind::ResetMidFrame: return spread + sc.after + 5;
    default: return 0;
  }
}

struct Span {
  long count = 0;
  double first = 0;  // seconds after the faulty sim's start
  double last = 0;
  void add(double t) {
    if (count == 0 || t < first) first = t;
    if (count == 0 || t > last) last = t;
    ++count;
  }
  std::string text() const { return count == 0 ? "0" : fmt("%ld (%.1f-%.1f s)", count, first, last); }
  json to_json() const {
    return count == 0 ? json{{"count", 0}} : json{{"count", count}, {"first_s", first}, {"last_s", last}};
  }
};

struct EventFigures {
  Span connected;   // every event 24: good devices do not reconnect, so these are the faulty sim's
  Span registered;  // the faulty devices' 26
  long registeredIds = 0;
  Span offline;          // the faulty devices' 25 up to the sim's stop
  long offlineAtStop = 0;  // the faulty devices' 25 after it
  long goodOffline = 0;    // 25 of good devices from "before" to "after"
  long goodRegistered = 0; // 26 of good devices from "before" to "after": registered again
};

struct Result {
  Scenario sc;
  json fault;      // the faulty sim's faults.<kind>
  json faultySim;  // its whole final line
  json goodSim;    // the good sim's final line
  std::size_t goodRegistered = 0;  // before the scenario
  ProcFigures before, peak, after;
  double cpu = 0;
  double seconds = 0;
  double backAfter = -1;  // seconds from the faulty sim's stop until the gateway held no more of it
  double ranFor = 0;      // the faulty sim's actual run
  ProcFigures empty;      // after the good fleet, too, has gone
  ProcFigures atStop;     // just before the faulty sim's stop
  EventFigures events;
  // stall-read: serial data pushed, and per device the seconds from its
  // queue's last growth (its last accepted serial command) to its close.
  long pushedBytes = 0;
  int pushedDevices = 0;
  long pushRefused = 0;
  std::vector<double> stallToClose;
  long stalledOnline = 0;  // pushed devices not closed in the run
  long unpushedClosed = 0;  // stalled devices sent nothing that went offline in the run
  double pushEnd = 0;      // seconds from the faulty sim's start to the push's last command
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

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

double num(const json& j, const char* key, double fallback = 0) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}
long count(const json& j, const char* key) { return static_cast<long>(num(j, key, 0)); }

// close_after_s and register_after_s: {"min","max","mean"} or null.
bool stats(const json& j, const char* key, double& mn, double& mean, double& mx) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_object()) return false;
  mn = num(j[key], "min");
  mean = num(j[key], "mean");
  mx = num(j[key], "max");
  return true;
}

std::vector<std::string> good_args(const Options& o, int devices, unsigned short port,
                                   const std::vector<std::uint32_t>& sources) {
  std::string src;
  for (std::uint32_t a : sources) src += (src.empty() ? "" : ",") + dotted(a);
  return {"--server", fmt("127.0.0.1:%u", port), "--devices", std::to_string(devices), "--id-prefix", kGoodPrefix,
          "--heartbeat", fmt("%g", o.heartbeat), "--alarm-interval", fmt("%g", o.alarmInterval), "--report", "5",
          "--drain", "5", "--source", src};
}

std::vector<std::string> faulty_args(const Options& o, const Scenario& sc, unsigned short port) {
  std::string src;
  for (std::uint32_t a : sc.sources) src += (src.empty() ? "" : ",") + dotted(a);
  std::vector<std::string> a = {"--server", fmt("127.0.0.1:%u", port), "--devices", std::to_string(sc.devices),
                                "--id-prefix", sc.spec->prefix, "--fault", sc.spec->name, "--fault-share", "1",
                                "--heartbeat", fmt("%g", o.heartbeat), "--report", "5", "--drain", "0",
                                "--source", src};
  if (sc.after >= 0) {
    a.push_back("--fault-after");
    a.push_back(fmt("%g", sc.after));
  }
  if (sc.spec->alarmInterval > 0) {
    a.push_back("--alarm-interval");
    a.push_back(fmt("%g", sc.spec->alarmInterval));
  }
  return a;
}

// The storm strikes at multiples of its period on the monotonic clock (the
// sim's and this clock): stop half-way between two storms, so that the last
// one's registrations are in.
Clock::time_point storm_stop(Clock::time_point planned, double period) {
  const long long p = static_cast<long long>(std::max(0.01, period) * 1e9);
  const long long t = std::chrono::duration_cast<std::chrono::nanoseconds>(planned.time_since_epoch()).count();
  long long stop = t / p * p + p / 2;
  if (stop < t) stop += p;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stop)));
}

// Where the scenario's events stand in the gateway's output.
struct Marks {
  std::size_t start = 0;  // the faulty sim's start ("before" was just sampled)
  std::size_t stop = 0;   // the faulty sim's stop
  std::size_t after = 0;  // "after" sampled; the good sim's stop comes next
  long long t0 = 0;       // wall clock at start and stop, ms
  long long tStop = 0;
};

// An event read before a mark came before it; one read after it may still
// have come before it, a moment earlier (the gateway's time stamps and this
// clock differ by a few milliseconds).
bool before_mark(std::size_t index, std::size_t mark, long long ms, long long markMs) {
  return index < mark || ms < markMs - 50;
}

void analyse_events(const std::vector<Event>& events, const std::string& prefix, const Marks& m, EventFigures& f) {
  std::set<std::string> ids;
  const std::size_t n = std::min(events.size(), m.after - m.start);
  for (std::size_t i = 0; i < n; ++i) {
    const Event& e = events[i];
    const std::size_t index = m.start + i;
    const double at = static_cast<double>(e.ms - m.t0) / 1000.0;
    const bool good = e.id.compare(0, std::strlen(kGoodPrefix), kGoodPrefix) == 0;
    const bool faulty = !prefix.empty() && !e.id.empty() && e.id.compare(0, prefix.size(), prefix) == 0;
    const bool during = before_mark(index, m.stop, e.ms, m.tStop);
    if (good) {
      if (e.type == kEventOffline) ++f.goodOffline;
      if (e.type == kEventRegistered) ++f.goodRegistered;
    }
    if (e.type == kEventConnected && during) f.connected.add(at);
    if (!faulty) continue;
    if (e.type == kEventRegistered && during) {
      f.registered.add(at);
      ids.insert(e.id);
    }
    if (e.type == kEventOffline) {
      if (during) {
        f.offline.add(at);
      } else {
        ++f.offlineAtStop;
      }
    }
  }
  f.registeredIds = static_cast<long>(ids.size());
}

// What a healthy server does with the scenario's faulty peers and the good
// fleet beside them; each miss becomes a line of r.problems.
void judge(const Options& o, Result& r, int goodDevices) {
  auto problem = [&r](const std::string& s) { r.problems.push_back(s); };
  const json& g = r.goodSim;
  if (r.goodRegistered < static_cast<std::size_t>(goodDevices))
    problem(fmt("only %zu of %d good devices registered before the scenario", r.goodRegistered, goodDevices));
  if (!g.is_object()) {
    problem("no final JSON line from the good sim");
  } else {
    if (count(g, "alarms_sent") != count(g, "alarms_acked"))
      problem(fmt("good devices: %ld alarms sent, %ld acknowledged", count(g, "alarms_sent"), count(g, "alarms_acked")));
    if (count(g, "disconnects") != 0) problem(fmt("good devices: %ld disconnects", count(g, "disconnects")));
    if (count(g, "registrations") != goodDevices)
      problem(fmt("good devices: %ld registrations for %d devices", count(g, "registrations"), goodDevices));
  }
  if (r.events.goodOffline != 0) problem(fmt("%ld good devices went offline (event 25)", r.events.goodOffline));
  if (r.backAfter < 0)
    problem(fmt("the gateway still held %d descriptors (%d before) and %d faulty connections", r.after.fds,
                r.before.fds, r.after.held));

  const Scenario& sc = r.sc;
  if (sc.spec->kind == Kind::Baseline) return;
  const json& f = r.fault;
  if (!f.is_object()) {
    problem("no faults member in the faulty sim's final JSON line");
    return;
  }
  const long n = sc.devices;
  const long struck = count(f, "struck");
  const long closed = count(f, "server_closed");
  const long again = count(f, "registered_again");
  double mn = 0, mean = 0, mx = 0;
  const bool haveClose = stats(f, "close_after_s", mn, mean, mx);
  bool ruleActed = r.ranFor >= rule_done_s(sc);
  if (sc.spec->kind == Kind::StallRead && r.pushEnd > 0) ruleActed = ruleActed && r.ranFor >= r.pushEnd + 65;
  if (!ruleActed && rule_done_s(sc) > 0)
    r.notes.push_back(fmt("the run (%.0f s) ends before the server's rule acts on every device (%.0f s): "
                          "checked that none was closed early",
                          r.ranFor, rule_done_s(sc)));
  switch (sc.spec->kind) {
    case Kind::Vanish:
    case Kind::Huge:
      if (!ruleActed) {
        if (closed != 0) problem(fmt("%ld closed before the silence window", closed));
        break;
      }
      if (closed != n) problem(fmt("server closed %ld of %ld", closed, n));
      // From the strike; the last packet went at the strike or up to a
      // heartbeat before it.
      if (haveClose && (mx > 66 || mn < 60 - o.heartbeat - 1))
        problem(fmt("closed %.1f-%.1f s after the strike, not 60-64 s after the last packet", mn, mx));
      if (r.events.offline.count != n) problem(fmt("%ld of %ld went offline (event 25)", r.events.offline.count, n));
      break;
    case Kind::StallRead: {
      if (r.events.registeredIds != n) problem(fmt("%ld of %ld registered", r.events.registeredIds, n));
      if (o.stallPush <= 0 || !ruleActed) {
        // Their queues have not stood still for 60 s yet (or nothing was
        // pushed, and the kernel's buffers take every answer): online.
        if (closed != 0) problem(fmt("server closed %ld of the stalled devices before the stall window", closed));
        if (r.events.offline.count != 0) problem(fmt("%ld stalled devices went offline", r.events.offline.count));
        break;
      }
      // The devices sent serial data are closed; the others' answers still
      // fit in the kernel's buffers, so their queues move and they stay.
      const long pushedDevices = n / o.stallEvery;
      if (closed != pushedDevices)
        problem(fmt("server closed %ld of the stalled devices, %ld of them sent serial data", closed, pushedDevices));
      if (r.events.offline.count != pushedDevices)
        problem(fmt("%ld went offline (event 25), %ld were sent serial data", r.events.offline.count, pushedDevices));
      if (r.stalledOnline != 0) problem(fmt("%ld devices sent serial data were not closed in the run", r.stalledOnline));
      if (r.unpushedClosed != 0)
        problem(fmt("%ld devices whose queues still moved went offline", r.unpushedClosed));
      if (r.atStop.held != n - pushedDevices)
        problem(fmt("%d stalled connections held at the run's end, %ld expected", r.atStop.held, n - pushedDevices));
      if (!r.stallToClose.empty()) {
        const auto mm = std::minmax_element(r.stallToClose.begin(), r.stallToClose.end());
        // From the last accepted serial command: the queue's last write
        // completed a moment before it.
        if (*mm.first < 59.5 || *mm.second > 64)
          problem(fmt("closed %.1f-%.1f s after their queues stopped, not 60-64 s", *mm.first, *mm.second));
      }
      // The queued bytes go with the connection: by the run's end the heap
      // is back near where it was before the push.
      if (r.before.heapKb >= 0 && r.atStop.heapKb > r.before.heapKb + std::max(16L << 10, r.before.heapKb / 10))
        problem(fmt("heap in use %.1f MiB after the closes against %.1f before: the queues were not returned",
                    r.atStop.heapKb / 1024.0, r.before.heapKb / 1024.0));
      break;
    }
    case Kind::Slow:
    case Kind::Idle:
      if (!ruleActed) {
        if (closed != 0) problem(fmt("%ld closed before the registration window", closed));
        break;
      }
      if (closed < n) problem(fmt("server closed %ld connections of %ld devices", closed, n));
      if (haveClose && (mn < 29.5 || mx > 35)) problem(fmt("closed %.1f-%.1f s after connecting, not 30-34 s", mn, mx));
      if (r.events.registered.count != 0) problem(fmt("%ld registered", r.events.registered.count));
      break;
    case Kind::Garbage:
      // A connection that sent its garbage just before the stop may not have been closed yet.
      if (closed + std::max(1L, struck / 100) < struck) problem(fmt("server closed %ld of %ld", closed, struck));
      if (haveClose && mx > 1) problem(fmt("closed up to %.1f s after the garbage, not at once", mx));
      if (r.events.registered.count != 0) problem(fmt("%ld registered", r.events.registered.count));
      break;
    case Kind::ResetMidFrame:
      if (struck != n) problem(fmt("struck %ld of %ld", struck, n));
      if (ruleActed && again != n) problem(fmt("%ld of %ld registered again", again, n));
      if (closed != 0) problem(fmt("server closed %ld new connections before they registered", closed));
      break;
    case Kind::Storm:
      if (struck < n) problem(fmt("struck %ld times for %ld devices", struck, n));
      if (again != struck) problem(fmt("%ld registrations again after %ld storm drops", again, struck));
      // A registration that overtakes the close of the device's old
      // connection (both on their way at once) finds the old session still
      // online and is refused as a duplicate; the device registers after
      // its back-off. Counted, not a fault.
      if (closed != 0)
        r.notes.push_back(fmt("%ld registrations overtook their old connection's close and were refused; "
                              "the devices registered after their back-off", closed));
      break;
    case Kind::Baseline: break;
  }
}

struct Context {
  Options options;
  Gateway* gateway = nullptr;
  int goodDevices = 0;
  std::vector<std::uint32_t> goodSources;
  std::uint32_t goodFirst = 0, goodLast = 0;
  ProcFigures alone;  // the gateway with no device
  std::string logDir;
};

int tolerance(int fds) { return std::max(10, fds / 100); }

// Waits until the gateway holds no more than `fds` descriptors and none of
// the connections from [first, last]; the seconds it took, -1 after `limit`.
double wait_back(Context& cx, int fds, std::uint32_t first, std::uint32_t last, double limit, ProcFigures* peak) {
  const auto start = Clock::now();
  for (;;) {
    const ProcFigures s = sample(*cx.gateway, first, last);
    if (peak != nullptr) take_peak(*peak, s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (s.fds <= fds && s.held == 0) return took;
    if (took > limit) return -1;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// The faulty devices' ids, as devlink-sim numbers them (from 1, 6 digits).
std::string faulty_id(const std::string& prefix, int i) { return prefix + fmt("%06d", i); }

// Sends `bytes` of serial data to every `every`-th of the `devices` faulty
// devices through the gateway's `serial` command (2,000 bytes each, so
// that the line stays within the gateway's 4,096), one device after
// another. The bytes sent per device.
long push_serial(Gateway& gw, const std::string& prefix, int devices, int every, long bytes) {
  constexpr int kPiece = 2000;
  const std::string hex(2 * kPiece, 'A');
  const long pieces = (bytes + kPiece - 1) / kPiece;
  std::string batch;
  for (int d = every; d <= devices; d += every) {
    const std::string line = "serial " + faulty_id(prefix, d) + " " + hex + "\n";
    batch.clear();
    for (long i = 0; i < pieces; ++i) batch += line;
    if (!gw.program.write_input(batch)) return 0;
  }
  return pieces * kPiece;
}

// Per pushed device: seconds from its last accepted serial command to its
// close (event 25 before the faulty sim's stop); the rest stayed online.
void stall_figures(Gateway& gw, const Marks& m, const std::string& prefix, Result& r) {
  std::map<std::string, long long> closed;
  const std::vector<Event> events = gw.events.from(m.start);
  for (std::size_t i = 0; i < events.size() && m.start + i < m.stop; ++i)
    if (events[i].type == kEventOffline && events[i].id.compare(0, prefix.size(), prefix) == 0)
      closed.emplace(events[i].id, events[i].ms);
  const std::map<std::string, vek::bench::SerialResults> serial = gw.events.serial();
  for (const auto& s : serial) {
    if (s.first.compare(0, prefix.size(), prefix) != 0) continue;
    r.pushRefused += s.second.refused;
    if (s.second.lastOkMs < 0) continue;
    const auto it = closed.find(s.first);
    if (it == closed.end()) {
      ++r.stalledOnline;
    } else {
      r.stallToClose.push_back(static_cast<double>(it->second - s.second.lastOkMs) / 1000.0);
    }
  }
  for (const auto& c : closed)
    if (serial.count(c.first) == 0) ++r.unpushedClosed;
}

Result run_scenario(Context& cx, const Scenario& sc) {
  const Options& o = cx.options;
  Gateway& gw = *cx.gateway;
  Result r;
  r.sc = sc;
  const bool baseline = sc.spec->kind == Kind::Baseline;
  const std::string tag = fmt("%s/%02d-%s", cx.logDir.c_str(), sc.index, sc.spec->name);
  const std::uint32_t first = baseline ? 0 : sc.sources.front();
  const std::uint32_t last = baseline ? 0 : sc.sources.back();

  std::string error;
  Program good;
  const std::size_t goodMark = gw.events.mark();
  if (!good.start(o.sim, good_args(o, cx.goodDevices, gw.port, cx.goodSources), tag + "-good.err", nullptr, error)) {
    r.problems.push_back("good sim: " + error);
    return r;
  }
  const auto regLimit = Clock::now() + std::chrono::seconds(60);
  while ((r.goodRegistered = gw.events.registered(goodMark, kGoodPrefix)) < static_cast<std::size_t>(cx.goodDevices) &&
         Clock::now() < regLimit && good.running())
    std::this_thread::sleep_for(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(2000));  // the fleet's first heartbeats and alarms go through

  r.before = sample(gw, first, last, true);
  r.peak = r.before;
  const double cpu0 = cpu_seconds(gw.program.pid());
  const auto steady0 = Clock::now();
  Marks marks;
  marks.start = gw.events.mark();
  marks.t0 = wall_ms();

  Program faulty;
  if (!baseline && !faulty.start(o.sim, faulty_args(o, sc, gw.port), tag + "-faulty.err", nullptr, error))
    r.problems.push_back("faulty sim: " + error);
  auto stopAt = steady0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sc.run));
  if (sc.spec->kind == Kind::Storm) stopAt = storm_stop(stopAt, sc.after);
  // stall-read: once every device has struck, the host sends each more
  // serial data than the kernel's buffers take, so its queue stops moving.
  const bool push = sc.spec->kind == Kind::StallRead && o.stallPush > 0;
  const auto pushAt = steady0 + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(sc.after + spread_s(sc.devices) + 1));
  std::thread pusher;
  std::atomic<bool> pushed{false};
  bool extended = false;
  while (Clock::now() < stopAt) {
    if (push && !pusher.joinable() && Clock::now() >= pushAt)
      pusher = std::thread([&gw, &r, &sc, &o, &pushed, steady0] {
        r.pushedDevices = sc.devices / o.stallEvery;
        r.pushedBytes = push_serial(gw, sc.spec->prefix, sc.devices, o.stallEvery, o.stallPush);
        r.pushEnd = std::chrono::duration<double>(Clock::now() - steady0).count();
        pushed = true;
      });
    // A push that took long still gets the stall window and its check
    // period after it (not in --quick, which stops before the rules).
    if (pushed && !extended && !o.quick) {
      extended = true;
      stopAt = std::max(stopAt, steady0 + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(r.pushEnd + 66)));
    }
    take_peak(r.peak, sample(gw, first, last));
    if (!baseline && !faulty.running()) {
      r.problems.push_back(fmt("the faulty sim ended early; see %s-faulty.err", tag.c_str()));
      break;
    }
    if (!gw.program.running()) {
      r.problems.push_back("the gateway ended");
      return r;
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  if (pusher.joinable()) pusher.join();
  r.ranFor = std::chrono::duration<double>(Clock::now() - steady0).count();
  marks.stop = gw.events.mark();
  marks.tStop = wall_ms();
  r.atStop = sample(gw, first, last, true);
  if (!baseline) {
    faulty.stop(SIGTERM, milliseconds(30000));
    r.faultySim = last_json(faulty.output());
    if (r.faultySim.is_object()) {
      std::ofstream(tag + "-faulty.json") << r.faultySim.dump() << "\n";
      const json& faults = r.faultySim["faults"];
      if (faults.is_object() && faults.contains(sc.spec->name)) r.fault = faults[sc.spec->name];
    }
  }

  r.backAfter = wait_back(cx, r.before.fds + tolerance(r.before.fds), first, last, o.quick ? 10 : 20, &r.peak);
  r.after = sample(gw, first, last, true);
  r.cpu = cpu_seconds(gw.program.pid()) - cpu0;
  r.seconds = std::chrono::duration<double>(Clock::now() - steady0).count();
  marks.after = gw.events.mark();

  good.stop(SIGTERM, milliseconds(30000));
  r.goodSim = last_json(good.output());
  if (r.goodSim.is_object()) std::ofstream(tag + "-good.json") << r.goodSim.dump() << "\n";
  // Lines written by now are read within moments.
  std::this_thread::sleep_for(milliseconds(500));
  analyse_events(gw.events.from(marks.start), baseline ? "" : sc.spec->prefix, marks, r.events);
  if (push) stall_figures(gw, marks, sc.spec->prefix, r);
  judge(o, r, cx.goodDevices);

  // The next scenario starts from a gateway without devices.
  if (wait_back(cx, INT_MAX, cx.goodFirst, cx.goodLast, 20, nullptr) < 0)
    r.notes.push_back("the gateway still held connections of the good fleet 20 s after its stop");
  r.empty = sample(gw, 0, 0, true);
  return r;
}

// ---- output --------------------------------------------------------------------

std::string mib(long kb) { return kb < 0 ? "-" : fmt("%.1f", static_cast<double>(kb) / 1024.0); }

void spread_of(const std::vector<double>& v, double& mn, double& mean, double& mx) {
  mn = mean = mx = 0;
  if (v.empty()) return;
  mn = *std::min_element(v.begin(), v.end());
  mx = *std::max_element(v.begin(), v.end());
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
}

std::string close_text(const json& f, const char* key) {
  double mn = 0, mean = 0, mx = 0;
  if (!stats(f, key, mn, mean, mx)) return "-";
  return fmt("%.1f/%.1f/%.1f", mn, mean, mx);
}

void print_block(const Result& r, int goodDevices) {
  const Scenario& sc = r.sc;
  const bool baseline = sc.spec->kind == Kind::Baseline;
  if (baseline) {
    std::printf("\n== baseline: %s, %d good devices, %.0f s\n", sc.spec->what, goodDevices, sc.run);
  } else {
    std::printf("\n== %s: %d devices %s", sc.spec->name, sc.devices, sc.spec->what);
    if (sc.after >= 0) std::printf(" (--fault-after %g)", sc.after);
    std::printf("; ran %.1f s beside %d good devices\n", r.ranFor, goodDevices);
    const json& f = r.fault;
    std::printf("  faulty peers    struck %ld, server closed %ld, close after s (min/mean/max) %s", count(f, "struck"),
                count(f, "server_closed"), close_text(f, "close_after_s").c_str());
    if (sc.spec->kind == Kind::ResetMidFrame || sc.spec->kind == Kind::Storm)
      std::printf(", registered again %ld, after s %s", count(f, "registered_again"),
                  close_text(f, "register_after_s").c_str());
    std::printf("\n");
    std::printf("  gateway events  (s after the faulty sim's start) 24 connected %s, 26 registered %s (%ld ids), "
                "25 offline %s; 25 after the stop %ld\n",
                r.events.connected.text().c_str(), r.events.registered.text().c_str(), r.events.registeredIds,
                r.events.offline.text().c_str(), r.events.offlineAtStop);
  }
  const json& g = r.goodSim;
  std::printf("  good devices    alarms sent %ld, acked %ld, missed %ld; disconnects %ld, registrations %ld/%d; "
              "events 25 %ld, 26 again %ld\n",
              count(g, "alarms_sent"), count(g, "alarms_acked"), count(g, "alarms_sent") - count(g, "alarms_acked"),
              count(g, "disconnects"), count(g, "registrations"), goodDevices, r.events.goodOffline,
              r.events.goodRegistered);
  std::printf("  gateway                      before      peak     after\n");
  std::printf("    open descriptors        %9d %9d %9d", r.before.fds, r.peak.fds, r.after.fds);
  if (r.backAfter >= 0 && !baseline)
    std::printf("   (back %.1f s after the faulty sim stopped)", r.backAfter);
  std::printf("\n    VmRSS MiB               %9s %9s %9s\n", mib(r.before.rssKb).c_str(), mib(r.peak.rssKb).c_str(),
              mib(r.after.rssKb).c_str());
  if (!baseline) {
    std::printf("    faulty connections      %9d %9d %9d\n", r.before.held, r.peak.held, r.after.held);
    std::printf("    largest send queue B    %9s %9ld %9s   (kernel, one connection to the faulty sim)\n", "-",
                r.peak.sendQueue, "-");
  }
  std::printf("    heap in use MiB         %9s %9s %9s   (malloc's bytes handed out)\n", mib(r.before.heapKb).c_str(),
              mib(r.peak.heapKb).c_str(), mib(r.after.heapKb).c_str());
  std::printf("    kernel TCP MiB          %9s %9s %9s   (every socket of the machine)\n",
              mib(r.before.tcpMemKb).c_str(), mib(r.peak.tcpMemKb).c_str(), mib(r.after.tcpMemKb).c_str());
  if (r.pushedBytes > 0) {
    double mn = 0, mean = 0, mx = 0;
    spread_of(r.stallToClose, mn, mean, mx);
    std::printf("  stalled queues  %s MiB of serial data to each of %d (%ld commands refused), sent by %.1f s; "
                "closed %zu, %.1f/%.1f/%.1f s (min/mean/max) after their last accepted command; %ld not closed; "
                "%ld of the others went offline\n",
                mib(r.pushedBytes / 1024).c_str(), r.pushedDevices, r.pushRefused, r.pushEnd,
                r.stallToClose.size(), mn, mean, mx, r.stalledOnline, r.unpushedClosed);
    std::printf("  at the run's end (before the faulty sim's stop): %d stalled connections held, heap in use %s MiB, "
                "kernel TCP %s MiB\n",
                r.atStop.held, mib(r.atStop.heapKb).c_str(), mib(r.atStop.tcpMemKb).c_str());
  }
  std::printf("    CPU s                   %.2f over %.1f s (%.3f per s)\n", r.cpu, r.seconds,
              r.seconds > 0 ? r.cpu / r.seconds : 0.0);
  std::printf("    with no device after it: %d descriptors, %s MiB\n", r.empty.fds, mib(r.empty.rssKb).c_str());
  for (const std::string& n : r.notes) std::printf("  note: %s\n", n.c_str());
  if (r.problems.empty()) {
    std::printf("  verdict: as expected\n");
  } else {
    for (const std::string& p : r.problems) std::printf("  CHECK: %s\n", p.c_str());
  }
  std::fflush(stdout);
}

void print_table(const std::vector<Result>& results) {
  std::printf("\n%-16s %6s %6s %6s %-17s %6s %11s %4s %-17s %-17s %6s  %s\n", "", "", "", "server",
              "close after s", "regis.", "good alarms", "good", "gateway fds", "gateway RSS MiB", "gateway", "");
  std::printf("%-16s %6s %6s %6s %-17s %6s %11s %4s %-17s %-17s %6s  %s\n", "scenario", "faulty", "struck",
              "closed", "min/mean/max", "again", "sent/acked", "disc", "before/peak/after", "before/peak/after",
              "CPU s", "verdict");
  for (const Result& r : results) {
    const bool baseline = r.sc.spec->kind == Kind::Baseline;
    const json& f = r.fault;
    const json& g = r.goodSim;
    const std::string again = r.sc.spec->kind == Kind::ResetMidFrame || r.sc.spec->kind == Kind::Storm
                                  ? std::to_string(count(f, "registered_again"))
                                  : "-";
    std::printf("%-16s %6s %6s %6s %-17s %6s %11s %4ld %-17s %-17s %6.1f  %s\n", r.sc.spec->name,
                baseline ? "-" : std::to_string(r.sc.devices).c_str(),
                baseline ? "-" : std::to_string(count(f, "struck")).c_str(),
                baseline ? "-" : std::to_string(count(f, "server_closed")).c_str(),
                baseline ? "-" : close_text(f, "close_after_s").c_str(), again.c_str(),
                fmt("%ld/%ld", count(g, "alarms_sent"), count(g, "alarms_acked")).c_str(), count(g, "disconnects"),
                fmt("%d/%d/%d", r.before.fds, r.peak.fds, r.after.fds).c_str(),
                fmt("%s/%s/%s", mib(r.before.rssKb).c_str(), mib(r.peak.rssKb).c_str(), mib(r.after.rssKb).c_str())
                    .c_str(),
                r.cpu, r.problems.empty() ? "ok" : "CHECK");
  }
}

json result_json(const Result& r) {
  const json& g = r.goodSim;
  auto fig = [](int b, int p, int a) { return json{{"before", b}, {"peak", p}, {"after", a}}; };
  json j = {{"name", r.sc.spec->name},
            {"devices", r.sc.devices},
            {"ran_s", std::round(r.ranFor * 10) / 10},
            {"good",
             {{"alarms_sent", count(g, "alarms_sent")},
              {"alarms_acked", count(g, "alarms_acked")},
              {"disconnects", count(g, "disconnects")},
              {"registrations", count(g, "registrations")},
              {"silence_timeouts", count(g, "silence_timeouts")},
              {"register_timeouts", count(g, "register_timeouts")},
              {"offline_events", r.events.goodOffline},
              {"registered_again_events", r.events.goodRegistered}}},
            {"gateway",
             {{"fds", fig(r.before.fds, r.peak.fds, r.after.fds)},
              {"rss_kb", {{"before", r.before.rssKb}, {"peak", r.peak.rssKb}, {"after", r.after.rssKb}}},
              {"cpu_s", std::round(r.cpu * 100) / 100},
              {"no_device", {{"fds", r.empty.fds}, {"rss_kb", r.empty.rssKb}}},
              {"seconds", std::round(r.seconds * 10) / 10}}},
            {"verdict", r.problems.empty() ? "ok" : "check"},
            {"problems", r.problems}};
  if (r.sc.spec->kind != Kind::Baseline) {
    j["fault_after_s"] = r.sc.after;
    j["fault"] = r.fault;
    j["events"] = {{"connected", r.events.connected.to_json()},
                   {"registered", r.events.registered.to_json()},
                   {"registered_ids", r.events.registeredIds},
                   {"offline", r.events.offline.to_json()},
                   {"offline_after_stop", r.events.offlineAtStop}};
    j["gateway"]["faulty_connections"] = fig(r.before.held, r.peak.held, r.after.held);
    j["gateway"]["send_queue_max_bytes"] = r.peak.sendQueue;
    j["gateway"]["back_after_s"] = r.backAfter < 0 ? json() : json(std::round(r.backAfter * 10) / 10);
    j["gateway"]["faulty_connections_at_stop"] = r.atStop.held;
  }
  j["gateway"]["heap_kb"] = {{"before", r.before.heapKb}, {"peak", r.peak.heapKb}, {"after", r.after.heapKb}};
  j["gateway"]["kernel_tcp_kb"] = {{"before", r.before.tcpMemKb}, {"peak", r.peak.tcpMemKb}, {"after", r.after.tcpMemKb}};
  if (r.pushedBytes > 0) {
    double mn = 0, mean = 0, mx = 0;
    spread_of(r.stallToClose, mn, mean, mx);
    auto round1 = [](double x) { return std::round(x * 10) / 10; };
    j["stall"] = {{"pushed_devices", r.pushedDevices},
                  {"pushed_bytes_per_device", r.pushedBytes},
                  {"push_refused", r.pushRefused},
                  {"pushed_by_s", round1(r.pushEnd)},
                  {"closed", r.stallToClose.size()},
                  {"not_closed", r.stalledOnline},
                  {"others_offline", r.unpushedClosed},
                  {"held_at_stop", r.atStop.held},
                  {"heap_kb_at_stop", r.atStop.heapKb},
                  {"kernel_tcp_kb_at_stop", r.atStop.tcpMemKb},
                  {"close_after_stop_s",
                   r.stallToClose.empty() ? json() : json{{"min", round1(mn)}, {"mean", round1(mean)}, {"max", round1(mx)}}}};
  }
  return j;
}

// ---- options -------------------------------------------------------------------

const Spec* find_spec(const std::string& name) {
  for (const Spec& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

// "KIND=VALUE,KIND=VALUE" from every occurrence of an option.
template <typename T>
bool parse_pairs(const std::vector<std::string>& items, const char* option, std::map<std::string, T>& out,
                 std::string& error) {
  for (const std::string& item : items) {
    for (const std::string& pair : split(item, ',')) {
      const std::size_t eq = pair.find('=');
      const std::string kind = pair.substr(0, eq);
      if (eq == std::string::npos || find_spec(kind) == nullptr) {
        error = fmt("--%s: expected KIND=VALUE with a scenario name, got \"%s\"", option, pair.c_str());
        return false;
      }
      char* end = nullptr;
      const double v = std::strtod(pair.c_str() + eq + 1, &end);
      if (end == pair.c_str() + eq + 1 || *end != '\0' || v < 0) {
        error = fmt("--%s: \"%s\" is not a number from 0", option, pair.c_str() + eq + 1);
        return false;
      }
      out[kind] = static_cast<T>(v);
    }
  }
  return true;
}

// 0: run; 1: help shown; 2: bad options.
int parse_options(int argc, char** argv, Options& o) {
  std::string names;
  for (const Spec& s : kSpecs) names += (names.empty() ? "" : ",") + std::string(s.name);
  po::options_description d("Options");
  d.add_options()("help,h", "show this help")
      ("quick", "small fleets and short runs (about 2 minutes): checks that the bench works, and that nothing "
                "is closed early; the 30 s and 60 s rules do not get to act")
      ("scenarios", po::value<std::string>(), ("scenarios to run, in this order (default all): " + names).c_str())
      ("good", po::value<int>(), "good devices beside each scenario (default 1000, --quick 100)")
      ("devices", po::value<std::vector<std::string>>()->composing(),
       "faulty devices per scenario: KIND=N,... (defaults: vanish 1000, reset-mid-frame 1000, stall-read 200, "
       "slow 1000, idle 5000, garbage 1000, huge 1000, storm 1000)")
      ("run", po::value<std::vector<std::string>>()->composing(),
       "seconds from the faulty sim's start to its stop: KIND=S,... (baseline: its whole length)")
      ("after", po::value<std::vector<std::string>>()->composing(),
       "the faulty sim's --fault-after: KIND=S,... (storm: its period)")
      ("heartbeat", po::value<double>(&o.heartbeat)->default_value(10), "every device's --heartbeat, seconds")
      ("alarm-interval", po::value<double>(&o.alarmInterval)->default_value(20),
       "the good devices' --alarm-interval (mean seconds between one device's alarms)")
      ("stall-push", po::value<long>(&o.stallPush)->default_value(5L << 19),
       "stall-read: bytes of serial data the host sends some stalled devices once they have struck (twice that "
       "on the wire, past what the kernel's buffers take; 0: none)")
      ("stall-every", po::value<int>(&o.stallEvery)->default_value(5),
       "stall-read: the serial data goes to every N-th stalled device (1: all of them); the others' answers fit "
       "in the kernel's buffers, so their queues keep moving")
      ("gateway", po::value<std::string>(&o.gateway)->default_value(DEVLINK_GATEWAY_PATH), "devlink-gateway to run")
      ("sim", po::value<std::string>(&o.sim)->default_value(DEVLINK_SIM_PATH), "devlink-sim to run")
      ("json", po::value<std::string>(&o.jsonFile), "also write the final JSON to this file")
      ("keep-output", "keep every line of the gateway's output in the log directory (gateway.out)")
      ("log-dir", po::value<std::string>(&o.logDir),
       "where the programs' standard error and the sims' JSON lines go (default /tmp/faults_bench-PID)");
  po::variables_map vm;
  try {
    const po::positional_options_description none;
    po::store(po::command_line_parser(argc, argv).options(d).positional(none).run(), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "faults_bench: %s\n", e.what());
    return 2;
  }
  if (vm.count("help")) {
    std::cout << "Usage: faults_bench [options]\n\nRuns faulty fleets of devlink-sim against devlink-gateway and "
                 "prints what the server did with them, per scenario.\n\n"
              << d;
    return 1;
  }
  o.quick = vm.count("quick") > 0;
  o.keepOutput = vm.count("keep-output") > 0;
  const std::string list = vm.count("scenarios") ? vm["scenarios"].as<std::string>() : names;
  for (const std::string& s : split(list, ',')) {
    if (find_spec(s) == nullptr) {
      std::fprintf(stderr, "faults_bench: --scenarios: unknown scenario \"%s\" (%s)\n", s.c_str(), names.c_str());
      return 2;
    }
    o.scenarios.push_back(s);
  }
  if (vm.count("good")) o.good = vm["good"].as<int>();
  std::string error;
  const auto pairs = [&vm](const char* n) {
    return vm.count(n) ? vm[n].as<std::vector<std::string>>() : std::vector<std::string>();
  };
  if (!parse_pairs(pairs("devices"), "devices", o.devices, error) || !parse_pairs(pairs("run"), "run", o.run, error) ||
      !parse_pairs(pairs("after"), "after", o.after, error)) {
    std::fprintf(stderr, "faults_bench: %s\n", error.c_str());
    return 2;
  }
  if (o.stallPush < 0 || o.stallEvery < 1) {
    std::fprintf(stderr, "faults_bench: --stall-push from 0, --stall-every from 1\n");
    return 2;
  }
  if (o.good == 0 || o.good < -1 || o.good > 20000) {
    std::fprintf(stderr, "faults_bench: --good: must be from 1 to 20000\n");
    return 2;
  }
  return 0;
}

// Source addresses for `devices` devices from `next` on: kDevicesPerSource
// each, never a .0 or .255 (valid on loopback, but odd in a trace).
std::vector<std::uint32_t> take_sources(std::uint32_t& next, int devices) {
  std::vector<std::uint32_t> out;
  const int n = std::max(1, (devices + kDevicesPerSource - 1) / kDevicesPerSource);
  while (static_cast<int>(out.size()) < n) {
    const std::uint32_t low = next & 0xff;
    if (low != 0 && low != 255) out.push_back(next);
    ++next;
  }
  return out;
}

bool start_gateway(Context& cx, Gateway& gw) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = vek::testsupport::free_tcp_port();
    std::string error;
    GatewayEvents* events = &gw.events;
    // The heap probe, preloaded for the gateway's start alone.
    gw.heapFile = cx.logDir + "/gateway-heap.txt";
    setenv("LD_PRELOAD", HEAP_PROBE_PATH, 1);
    setenv("SOAK_HEAP_FILE", gw.heapFile.c_str(), 1);
    setenv("SOAK_HEAP_PERIOD", "1", 1);
    const bool started =
        port > 0 && gw.program.start(cx.options.gateway, {"--port", std::to_string(port)}, cx.logDir + "/gateway.err",
                                     [events](const std::string& line) { events->on_line(line); }, error, true);
    unsetenv("LD_PRELOAD");
    unsetenv("SOAK_HEAP_FILE");
    unsetenv("SOAK_HEAP_PERIOD");
    if (!started) {
      std::fprintf(stderr, "faults_bench: cannot start %s: %s\n", cx.options.gateway.c_str(), error.c_str());
      return false;
    }
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!gw.events.init_seen() && gw.program.running() && Clock::now() < limit)
      std::this_thread::sleep_for(milliseconds(20));
    if (gw.events.init_ok()) {
      gw.port = static_cast<unsigned short>(port);
      return true;
    }
    // Another process may have taken the port between the look-up and the bind.
    gw.program.stop(SIGTERM, milliseconds(5000));
  }
  std::fprintf(stderr, "faults_bench: the gateway did not start; see %s/gateway.err\n", cx.logDir.c_str());
  return false;
}

// "stopped after N events; D lines dropped, F library faults" from the gateway's last words.
json gateway_exit(const std::string& log, int status) {
  json j = {{"status", status}};
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    long events = 0, dropped = 0, faults = 0;
    const std::size_t at = line.find("stopped after ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "stopped after %ld events; %ld lines dropped, %ld library faults", &events,
                    &dropped, &faults) == 3) {
      j["events"] = events;
      j["lines_dropped"] = dropped;
      j["library_faults"] = faults;
    }
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  Context cx;
  Options& o = cx.options;
  if (const int rc = parse_options(argc, argv, o)) return rc == 1 ? 0 : rc;
  signal(SIGPIPE, SIG_IGN);
  const int mode = o.quick ? 1 : 0;
  cx.goodDevices = o.good > 0 ? o.good : (o.quick ? 100 : 1000);
  cx.logDir = o.logDir.empty() ? fmt("/tmp/faults_bench-%d", static_cast<int>(getpid())) : o.logDir;
  if (mkdir(cx.logDir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "faults_bench: cannot make %s: %s\n", cx.logDir.c_str(), std::strerror(errno));
    return 1;
  }

  // The good fleet from 127.0.0.2 on, each scenario's faulty fleet from
  // addresses of its own: the gateway's connections to either can be told
  // apart, and one storm's TIME_WAITs never take another fleet's ports.
  std::uint32_t next = (127u << 24) | 2u;
  cx.goodSources = take_sources(next, cx.goodDevices);
  cx.goodFirst = cx.goodSources.front();
  cx.goodLast = cx.goodSources.back();
  next = std::max(next, (127u << 24) | 20u);
  std::vector<Scenario> scenarios;
  for (const std::string& name : o.scenarios) {
    Scenario sc;
    sc.spec = find_spec(name);
    sc.index = static_cast<int>(scenarios.size()) + 1;
    sc.devices = o.devices.count(name) ? o.devices[name] : sc.spec->devices[mode];
    sc.after = o.after.count(name) ? o.after[name] : sc.spec->after[mode];
    sc.run = o.run.count(name) ? o.run[name] : sc.spec->run[mode];
    if (sc.spec->kind != Kind::Baseline) {
      if (sc.devices < 1) {
        std::fprintf(stderr, "faults_bench: --devices %s: at least 1\n", name.c_str());
        return 2;
      }
      sc.sources = take_sources(next, sc.devices);
    }
    scenarios.push_back(sc);
  }

  Gateway gw;
  cx.gateway = &gw;
  std::FILE* copy = nullptr;
  if (o.keepOutput) {
    copy = std::fopen((cx.logDir + "/gateway.out").c_str(), "w");
    gw.events.keep_lines(copy);
  }
  if (!start_gateway(cx, gw)) return 1;
  std::this_thread::sleep_for(milliseconds(500));
  cx.alone = sample(gw, 0, 0);
  const auto begin = Clock::now();
  std::printf("faults bench%s: devlink-gateway on 127.0.0.1:%u (pid %d, %d descriptors, %s MiB with no device), "
              "%d good devices per scenario (heartbeat %g s, alarms every %g s), logs in %s\n",
              o.quick ? " (quick)" : "", gw.port, static_cast<int>(gw.program.pid()), cx.alone.fds,
              mib(cx.alone.rssKb).c_str(), cx.goodDevices, o.heartbeat, o.alarmInterval, cx.logDir.c_str());
  std::printf("one gateway for every scenario, one after another; a fresh good fleet per scenario\n");
  std::fflush(stdout);

  std::vector<Result> results;
  for (const Scenario& sc : scenarios) {
    results.push_back(run_scenario(cx, sc));
    print_block(results.back(), cx.goodDevices);
    if (!gw.program.running()) break;
  }

  const int status = gw.program.stop(SIGTERM, milliseconds(30000));
  const json exit = gateway_exit(cx.logDir + "/gateway.err", status);
  bool ok = status == 0 && results.size() == scenarios.size();
  for (const Result& r : results) ok = ok && r.problems.empty();
  if (exit.value("lines_dropped", 0L) != 0 || exit.value("library_faults", 0L) != 0) ok = false;

  if (copy != nullptr) std::fclose(copy);
  print_table(results);
  std::printf("\ngateway: exit status %d, %ld lines read, %s lines dropped, %s library faults; %.0f s in all\n",
              status, gw.events.lines(),
              exit.contains("lines_dropped") ? std::to_string(exit["lines_dropped"].get<long>()).c_str() : "?",
              exit.contains("library_faults") ? std::to_string(exit["library_faults"].get<long>()).c_str() : "?",
              std::chrono::duration<double>(Clock::now() - begin).count());
  std::printf("%s\n", ok ? "as expected" : "NOT AS EXPECTED (see CHECK lines)");

  json all = {{"bench", "faults"},
              {"quick", o.quick},
              {"good_devices", cx.goodDevices},
              {"heartbeat_s", o.heartbeat},
              {"gateway_alone", {{"fds", cx.alone.fds}, {"rss_kb", cx.alone.rssKb}}},
              {"gateway_exit", exit},
              {"as_expected", ok}};
  all["scenarios"] = json::array();
  for (const Result& r : results) all["scenarios"].push_back(result_json(r));
  const std::string line = all.dump();
  std::printf("%s\n", line.c_str());
  if (!o.jsonFile.empty()) std::ofstream(o.jsonFile) << line << "\n";
  return ok ? 0 : 1;
}
