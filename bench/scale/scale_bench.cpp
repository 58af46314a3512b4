// Signalling at scale: the library's hosts against the minimal counting
// server, side by side in one run, each driven by the same devlink-sim fleet
// in a process of its own spread over 127.0.0.x source addresses.
//
// Hosts:
//  - library: scale-host, devlink with no subscriptions (what the library
//    itself costs per device and per heartbeat);
//  - gateway: devlink-gateway subscribed to every position and alarm, each
//    event written as a JSON line to a pipe the bench reads;
//  - minimal: sim-count-server, a Boost.Asio server that answers
//    registrations and heartbeats and counts, on two threads;
//  - minimal10: the same on ten event loops of one thread each, the shape
//    of the library's pool (not run unless named in --hosts).
//
// One run per host and round: start the host, take its resident set, start
// the fleet all at once (--connect-rate 0, no alarms, heartbeats with
// position every 10 s), wait until every device is registered, take the
// resident set again and the CPU time over a window of heartbeats, stop the
// fleet and take the resident set once the devices are gone. Figures:
//  - storm: the fleet's time until every registration was answered;
//  - KB per idle device: resident growth / devices, with the fleet and after;
//  - CPU per heartbeat: host CPU over the window / heartbeats the fleet sent;
//  - heartbeat answers missed, registration time-outs, reconnects.
// Each library figure is printed with its ratio to the minimal server's of
// the same round; medians and spreads over the rounds at the end.
//
// Usage: scale_bench [--devices N] [--seconds S] [--rounds R]
//                    [--hosts minimal,minimal10,library,gateway] [--sweep 1000,5000,...]
//                    [--csv FILE] [--after-wait S] [--log-level N] [--loops N]
// The library hosts run from copies in the bench's directory (bin/), so
// their logs and settings are the bench's own: --log-level sets their trace
// level as a host would, in the settings file beside them
// (bin/../config/global.ini, [Process] Log Level); unset: the library's
// default, 4, at which every heartbeat answer is logged.
// --loops sets the library's event loops the same way ([Devlink] Event
// Loops); unset: the library's default.
// --after-wait: seconds between the fleet's end and the last resident-set
// reading (default 5; 65 lets the server reclaim the stopped connections).
// --sweep runs each count once per round instead of --devices and, with
// --csv, writes one row per host and count for docs/plot_scale.sh.
// Then the frame latency of the video benchmark's traffic (500 streams of
// 2 Mbit/s, library and minimal Asio server): video_bench's latency section
// run as a child with --latency-seconds per window (default 3; 0: skipped)
// and the same rounds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_util.h"
#include "GatewayProc.h"
#include "Program.h"
#include "free_port.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using vek::bench::Program;

struct Options {
  int devices = 10000;
  double seconds = 30;
  double afterWait = 5;
  int rounds = 3;
  std::vector<std::string> hosts{"minimal", "library", "gateway"};
  std::vector<int> sweep;
  std::string csv;
  std::string dir;
  double latencySeconds = 3;
  int logLevel = -1;  // -1: no settings file, the library's default
  int loops = 0;      // the library's event loops; 0: its default
};

struct Figures {
  bool ok = false;
  std::string why;
  double stormS = 0;
  double kbPerDevice = 0;
  double kbAfterGone = 0;
  double heapKbAfterGone = -1;  // library host only: malloc's bytes in use, not the resident set
  double cpuS = 0;
  double windowS = 0;
  long long heartbeats = 0;  // sent by the fleet within the window
  double usPerHeartbeat = 0;
  double corePct = 0;  // CPU over the window as a share of one core
  long long hbSent = 0, hbAnswered = 0, registerTimeouts = 0, reconnects = 0, silenceTimeouts = 0;
  long long lines = 0;  // the gateway's output lines
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The fleet's last progress line (stderr, every half second): registered and
// heartbeat counts.
struct Progress {
  long long registered = -1;
  long long heartbeats = 0;
};

Progress last_progress(const std::string& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(" registered ") != std::string::npos && line.find("heartbeats ") != std::string::npos) last = line;
  Progress p;
  if (last.empty()) return p;
  p.registered = std::atoll(last.c_str() + last.find(" registered ") + 12);
  p.heartbeats = std::atoll(last.c_str() + last.find("heartbeats ") + 11);
  return p;
}

std::string now_tag() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Asks scale-host for its heap figure; -1 when no answer comes.
long long heap_of(Program& host, std::atomic<long long>& last) {
  last = -1;
  kill(host.pid(), SIGUSR1);
  vek::bench::wait_for([&] { return last.load() >= 0; }, std::chrono::seconds(5));
  return last.load();
}

Figures run_one(const Options& o, const std::string& host, int devices) {
  Figures f;
  const std::string tag = o.dir + "/" + host + "-" + std::to_string(devices) + "-" + now_tag();
  Program server;
  std::string error;
  int port = 0;
  std::atomic<long long> lines{0};
  std::atomic<int> countPort{0};
  std::atomic<long long> heapBytes{-1};  // scale-host's last {"heap_bytes":N}
  if (host == "minimal" || host == "minimal10") {
    const std::string threads = host == "minimal" ? "2" : "10";
    if (!server.start(SIM_COUNT_SERVER_PATH, {"--port", "0", "--threads", threads, "--report", "0"}, tag + "-host.err",
                      [&](const std::string& l) {
                        const auto colon = l.rfind(':');
                        if (l.compare(0, 13, "listening on ") == 0 && colon != std::string::npos)
                          countPort = std::atoi(l.c_str() + colon + 1);
                      },
                      error)) {
      f.why = error;
      return f;
    }
    vek::bench::wait_for([&] { return countPort.load() != 0; }, std::chrono::seconds(10));
    port = countPort;
  } else {
    port = vek::testsupport::free_tcp_port();
    const bool gw = host == "gateway";
    std::vector<std::string> args = gw ? std::vector<std::string>{"--port", std::to_string(port), "--media-ip",
                                                                   "127.0.0.1"}
                                       : std::vector<std::string>{std::to_string(port)};
    if (!server.start(o.dir + (gw ? "/bin/devlink-gateway" : "/bin/scale-host"), args, tag + "-host.err",
                      [&](const std::string& l) {
                        lines.fetch_add(1, std::memory_order_relaxed);
                        if (l.compare(0, 14, "{\"heap_bytes\":") == 0) heapBytes = std::atoll(l.c_str() + 14);
                      },
                      error)) {
      f.why = error;
      return f;
    }
  }
  if (port <= 0 || !vek::bench::wait_for([&] { return vek::testsupport::loopback_accepts(port); }, std::chrono::seconds(10))) {
    f.why = host + " did not start";
    return f;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss0 = vek::bench::rss_kb(server.pid());
  const long long heap0 = host == "library" ? heap_of(server, heapBytes) : -1;

  Program sim;
  const std::string simErr = tag + "-sim.err";
  if (!sim.start(DEVLINK_SIM_PATH,
                 {"--server", "127.0.0.1:" + std::to_string(port), "--devices", std::to_string(devices),
                  "--connect-rate", "0", "--alarm-interval", "0", "--report", "0.5", "--drain", "0"},
                 simErr, nullptr, error)) {
    f.why = error;
    return f;
  }
  const bool all = vek::bench::wait_for([&] { return last_progress(simErr).registered >= devices; },
                                        std::chrono::seconds(180));
  if (!all) {
    f.why = "not every device registered: " + std::to_string(last_progress(simErr).registered);
  }
  // Registration answers and the first heartbeats settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss1 = vek::bench::rss_kb(server.pid());
  const Progress p0 = last_progress(simErr);
  const double cpu0 = vek::bench::cpu_seconds(server.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(o.seconds * 1000)));
  const double cpu1 = vek::bench::cpu_seconds(server.pid());
  f.windowS = std::chrono::duration<double>(Clock::now() - t0).count();
  const Progress p1 = last_progress(simErr);
  sim.stop(SIGINT, std::chrono::milliseconds(20000));
  // The library notices the closes and reports the devices offline; a
  // stopped connection object goes 60 s after its stop (--after-wait 65
  // includes that).
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(o.afterWait * 1000)));
  const long rss2 = vek::bench::rss_kb(server.pid());
  const long long heap2 = heap0 >= 0 ? heap_of(server, heapBytes) : -1;
  if (heap0 >= 0 && heap2 >= 0) f.heapKbAfterGone = static_cast<double>(heap2 - heap0) / 1024 / devices;
  server.stop(SIGTERM, std::chrono::milliseconds(20000));

  const std::vector<std::string> out = sim.output();
  json summary;
  for (const std::string& l : out) {
    if (l.empty() || l[0] != '{') continue;
    try {
      summary = json::parse(l);
    } catch (const std::exception&) {
    }
  }
  if (!summary.is_object()) {
    f.why = "no fleet summary";
    return f;
  }
  f.stormS = summary.value("all_registered_s", -1.0);
  f.hbSent = summary.value("heartbeats", 0LL);
  f.hbAnswered = summary.value("heartbeat_answers", 0LL);
  f.registerTimeouts = summary.value("register_timeouts", 0LL);
  f.reconnects = summary.value("reconnects", 0LL);
  f.silenceTimeouts = summary.value("silence_timeouts", 0LL);
  f.kbPerDevice = static_cast<double>(rss1 - rss0) / devices;
  f.kbAfterGone = static_cast<double>(rss2 - rss0) / devices;
  f.cpuS = cpu1 - cpu0;
  f.heartbeats = p1.heartbeats - p0.heartbeats;
  f.corePct = f.windowS > 0 ? 100 * f.cpuS / f.windowS : 0;
  f.usPerHeartbeat = f.heartbeats > 0 ? 1e6 * f.cpuS / static_cast<double>(f.heartbeats) : 0;
  f.lines = lines.load();
  f.ok = all;
  return f;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_run(const std::string& host, int devices, const Figures& f, const Figures* minimal) {
  if (!f.why.empty()) std::printf("  %-8s %6d devices: %s\n", host.c_str(), devices, f.why.c_str());
  std::printf("  %-8s %6d devices: storm %.2f s", host.c_str(), devices, f.stormS);
  if (minimal != nullptr) std::printf(" (%.2fx)", ratio(f.stormS, minimal->stormS));
  std::printf(" | %.1f KB/device", f.kbPerDevice);
  if (minimal != nullptr) std::printf(" (%.2fx)", ratio(f.kbPerDevice, minimal->kbPerDevice));
  std::printf(", %.2f KB after", f.kbAfterGone);
  if (f.heapKbAfterGone >= 0) std::printf(" (heap in use %.2f KB)", f.heapKbAfterGone);
  std::printf(" | CPU %.2f s over %.0f s, %lld heartbeats, %.1f us each", f.cpuS,
              f.windowS, f.heartbeats, f.usPerHeartbeat);
  if (minimal != nullptr) std::printf(" (%.2fx)", ratio(f.usPerHeartbeat, minimal->usPerHeartbeat));
  std::printf(" | heartbeats %lld answered %lld, register time-outs %lld, reconnects %lld, silence %lld\n",
              f.hbSent, f.hbAnswered, f.registerTimeouts, f.reconnects, f.silenceTimeouts);
  std::fflush(stdout);
}

double load_average() {
  double l = -1;
  if (std::FILE* in = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(in, "%lf", &l) != 1) l = -1;
    std::fclose(in);
  }
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf("usage: scale_bench [--devices N] [--seconds S] [--rounds R] [--hosts A,B] [--sweep N,N]"
                  " [--csv FILE] [--after-wait S] [--latency-seconds S] [--log-level N] [--loops N]\n");
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "scale_bench: %s needs a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--devices") {
      o.devices = std::atoi(v.c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (a == "--after-wait") {
      o.afterWait = std::atof(v.c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(v.c_str());
    } else if (a == "--hosts") {
      o.hosts = split(v);
    } else if (a == "--sweep") {
      for (const std::string& n : split(v)) o.sweep.push_back(std::atoi(n.c_str()));
    } else if (a == "--latency-seconds") {
      o.latencySeconds = std::atof(v.c_str());
    } else if (a == "--loops") {
      o.loops = std::atoi(v.c_str());
    } else if (a == "--log-level") {
      o.logLevel = std::atoi(v.c_str());
    } else if (a == "--csv") {
      o.csv = v;
    } else {
      std::fprintf(stderr, "scale_bench: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (o.devices < 1 || o.devices > 19500 || o.rounds < 1 || o.seconds <= 0) {
    std::fprintf(stderr, "scale_bench: devices 1 to 19,500, rounds and seconds above 0\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/scale_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  o.dir = tmpl;
  // The settings file is found beside the executable (../config), so the
  // hosts run from copies here; their build-tree RUNPATH still finds the
  // libraries.
  const std::string bin = o.dir + "/bin";
  mkdir(bin.c_str(), 0755);
  for (const char* from : {DEVLINK_GATEWAY_PATH, SCALE_HOST_PATH}) {
    const std::string to = bin + "/" + std::string(from).substr(std::string(from).rfind('/') + 1);
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    if (chmod(to.c_str(), 0755) != 0) {
      std::fprintf(stderr, "scale_bench: cannot copy %s to %s\n", from, to.c_str());
      return 1;
    }
  }
  if (o.logLevel >= 0 || o.loops > 0) {
    const std::string config = o.dir + "/config";
    mkdir(config.c_str(), 0755);
    std::ofstream ini(config + "/global.ini");
    if (o.logLevel >= 0) ini << "[Process]\nLog Level = " << o.logLevel << "\n";
    if (o.loops > 0) ini << "[Devlink]\nEvent Loops = " << o.loops << "\n";
  }
  std::printf("scale_bench: logs in %s; load average %.2f; library trace level %s\n", o.dir.c_str(), load_average(),
              o.logLevel >= 0 ? std::to_string(o.logLevel).c_str() : "4 (default)");

  const std::vector<int> counts = o.sweep.empty() ? std::vector<int>{o.devices} : o.sweep;
  // figures[host][count] over the rounds
  std::map<std::string, std::map<int, std::vector<Figures>>> all;
  for (int round = 1; round <= o.rounds; ++round) {
    std::printf("round %d (load average %.2f)\n", round, load_average());
    for (int n : counts) {
      std::map<std::string, Figures> got;
      for (const std::string& h : o.hosts) {
        got[h] = run_one(o, h, n);
        all[h][n].push_back(got[h]);
        print_run(h, n, got[h], h != "minimal" && got.count("minimal") ? &got["minimal"] : nullptr);
        if (h != "minimal" && h != "minimal10" && got.count("minimal10") && got["minimal10"].usPerHeartbeat > 0)
          std::printf("  %-8s %6d devices: heartbeat %.2fx minimal10's\n", h.c_str(), n,
                      got[h].usPerHeartbeat / got["minimal10"].usPerHeartbeat);
      }
    }
  }
  std::printf("medians over %d round%s [min..max], ratio to minimal of the medians; load average now %.2f\n", o.rounds,
              o.rounds == 1 ? "" : "s", load_average());
  std::ofstream csv;
  if (!o.csv.empty()) {
    csv.open(o.csv);
    csv << "host,devices,kb_per_device,kb_after,us_per_heartbeat,storm_s,growth_mib,cpu_core_pct\n";
  }
  auto stat = [](const std::vector<Figures>& v, double Figures::*m, double& lo, double& hi) {
    std::vector<double> x;
    for (const Figures& f : v) x.push_back(f.*m);
    lo = *std::min_element(x.begin(), x.end());
    hi = *std::max_element(x.begin(), x.end());
    return vek::bench::median(x);
  };
  for (int n : counts) {
    for (const std::string& h : o.hosts) {
      const auto& v = all[h][n];
      const bool withMin = h != "minimal" && all.count("minimal");
      std::printf("  %-8s %6d:", h.c_str(), n);
      struct Col {
        const char* name;
        double Figures::*m;
        const char* unit;
      };
      std::map<std::string, double> med;
      for (const Col& c : {Col{"storm", &Figures::stormS, "s"}, Col{"idle", &Figures::kbPerDevice, "KB/device"},
                           Col{"after", &Figures::kbAfterGone, "KB/device"},
                           Col{"heartbeat", &Figures::usPerHeartbeat, "us"},
                           Col{"core", &Figures::corePct, "% of a core"}}) {
        double lo = 0, hi = 0;
        const double m = stat(v, c.m, lo, hi);
        med[c.name] = m;
        std::printf(" %s %.2f %s [%.2f..%.2f]", c.name, m, c.unit, lo, hi);
        if (withMin) {
          double l2 = 0, h2 = 0;
          std::printf(" (%.2fx)", ratio(m, stat(all["minimal"][n], c.m, l2, h2)));
        }
        std::printf(";");
      }
      if (h != "minimal" && h != "minimal10" && all.count("minimal10")) {
        double lo = 0, hi = 0;
        std::printf(" heartbeat %.2fx minimal10's;",
                    ratio(stat(v, &Figures::usPerHeartbeat, lo, hi),
                          stat(all["minimal10"][n], &Figures::usPerHeartbeat, lo, hi)));
      }
      if (v.front().heapKbAfterGone >= 0) {
        double lo = 0, hi = 0;
        const double m = stat(v, &Figures::heapKbAfterGone, lo, hi);
        std::printf(" heap in use after %.2f KB/device [%.2f..%.2f];", m, lo, hi);
      }
      long long missed = 0, timeouts = 0, reconnects = 0;
      for (const Figures& f : v) {
        missed += f.silenceTimeouts;
        timeouts += f.registerTimeouts;
        reconnects += f.reconnects;
      }
      std::printf(" register time-outs %lld, reconnects %lld, silence time-outs %lld\n", timeouts, reconnects, missed);
      if (csv.is_open())
        csv << h << "," << n << "," << med["idle"] << "," << med["after"] << "," << med["heartbeat"] << ","
            << med["storm"] << "," << med["idle"] * n / 1024 << "," << med["core"] << "\n";
    }
  }
  if (o.latencySeconds > 0) {
    std::fflush(stdout);
    const std::string command = std::string("'") + VIDEO_BENCH_PATH + "' " + std::to_string(o.latencySeconds) + " " +
                                std::to_string(o.rounds) + " latency";
    if (std::system(command.c_str()) == -1) std::printf("cannot run %s\n", VIDEO_BENCH_PATH);
  }
  return 0;
}
