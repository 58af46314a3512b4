// Live video through the library against a minimal Boost.Asio server, side
// by side in one run, with the same traffic from devlink-sim in a separate
// process (the senders: simulated devices built on devlink_simdev).
//
//  - Throughput: 100 and 1,000 concurrent streams of frames of 32 to 96 KiB
//    (64 KiB on average) sent as fast as possible. The library delivers to a
//    counting frame callback that checks every frame's sequence (its time
//    stamp) and payload (length and head); the minimal server reads and
//    discards. Figures: bytes per second over the measured window, and the
//    library's share of the minimal server's.
//  - CPU: 500 streams of 2 Mbit/s (25 frames per second of 10 kB on
//    average): process CPU time per received byte, library against minimal.
//  - After each library run the senders stop and every frame they wrote
//    must have reached the callback, in order, unaltered.
//  - Frame latency: 500 streams of 2 Mbit/s again, the senders stamping
//    each frame with the wall-clock time at which they write it
//    (devlink-sim --stamp-send-time; same machine, same clock). The library
//    side records now - stamp in the frame callback, the minimal server when
//    it has read the frame's last byte; p50, p90, p99, p99.9 and max per
//    round, with the load average (the machine may be shared), and a
//    histogram of all rounds. Target: the library's p99 at most 1 ms.
//
// The minimal server speaks only what starts the traffic: it answers the
// first packet of each connection (the registration with C100 and a C508
// per channel, a media link registration with its 16-byte answer) and from
// then on reads 40,960-byte chunks and discards them.
//
// Usage: video_bench [seconds per window, default 3] [rounds, default 1]
//        video_bench SECONDS ROUNDS latency   (the latency figures only)

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "../bench_util.h"
#include "../loop_pool.h"
#include "devlink/vek_netdevice.h"

namespace {

using vek::bench::cpu_seconds;
using vek::bench::LoopPool;
using vek::bench::median;
using vek::bench::wait_for;

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 10;
constexpr int kChannels = 4;            // streams per simulated device
constexpr int kFastSenderThreads = 8;   // devlink-sim loops sending as fast as possible
// Each sender link's SO_SNDBUF: a thousand links writing as fast as possible
// with the system's buffers queue gigabytes in the kernel, TCP enters
// memory pressure and drops segments, and the figures depend on that.
constexpr int kSendBuffer = 512 * 1024;
constexpr int kClipFrames = 64;
constexpr long long kStampStep = 40000;  // the sender's nominal 25 per second
constexpr std::size_t kHead = 18;        // AUD, slice start code, 8 index digits
constexpr long long kLatencyTarget = 1000;  // p99, microseconds

// ---- the synthetic clip --------------------------------------------------

// Annex-B frames: an access unit delimiter, then one slice whose first
// bytes are the frame's index in hex; no byte pair of zeros inside.
struct Clip {
  std::string path;
  std::vector<std::size_t> sizes;
  std::vector<std::string> heads;
};

Clip make_clip(const std::string& path, std::size_t minSize, std::size_t maxSize) {
  Clip clip;
  clip.path = path;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(minSize, maxSize);
  std::string file;
  for (int i = 0; i < kClipFrames; ++i) {
    char index[9];
    std::snprintf(index, sizeof index, "%08x", i);
    std::string frame("\0\0\0\1\x09\xf0\0\0\1\x65", 10);
    frame += index;
    const std::size_t n = size(rng);
    while (frame.size() < n) frame.push_back(static_cast<char>(0x20 + (frame.size() * 13 + i) % 200));
    clip.sizes.push_back(frame.size());
    clip.heads.push_back(frame.substr(0, kHead));
    file += frame;
  }
  std::ofstream(path, std::ios::binary) << file;
  return clip;
}

const Clip* g_clip = nullptr;

// ---- frame latency -----------------------------------------------------------

// Set before a run starts (no thread reads it then): the senders stamp
// frames with their write time and the receivers record latencies.
bool g_latency = false;
// Latencies are recorded only inside the measured window.
std::atomic<bool> g_measuring{false};

long long wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Microsecond buckets up to 100 ms (the last one holds everything longer)
// and the exact maximum; recorded from every receiving thread.
class LatencyHistogram {
 public:
  static constexpr std::size_t kBuckets = 100001;
  void reset() {
    for (auto& c : m_counts) c.store(0, std::memory_order_relaxed);
    m_max.store(0, std::memory_order_relaxed);
  }
  void add(long long us) {
    if (us < 0) us = 0;  // cannot happen on one clock; never index below 0
    m_counts[static_cast<std::size_t>(std::min<long long>(us, kBuckets - 1))].fetch_add(
        1, std::memory_order_relaxed);
    long long seen = m_max.load(std::memory_order_relaxed);
    while (us > seen && !m_max.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
  }
  // A copy of the counts, for reading after the window.
  std::vector<std::uint64_t> counts() const {
    std::vector<std::uint64_t> v(kBuckets);
    for (std::size_t i = 0; i < kBuckets; ++i) v[i] = m_counts[i].load(std::memory_order_relaxed);
    return v;
  }
  long long max() const { return m_max.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_counts[kBuckets] = {};
  std::atomic<long long> m_max{0};
};

LatencyHistogram g_histogram;

void record_latency(long long stamp) {
  if (g_measuring.load(std::memory_order_relaxed)) g_histogram.add(wall_micros() - stamp);
}

struct Latency {
  std::uint64_t frames = 0;
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
  std::vector<std::uint64_t> counts;
};

// The smallest bucket below which at least share q of the frames fall.
double percentile(const std::vector<std::uint64_t>& counts, std::uint64_t total, double q) {
  const std::uint64_t rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen >= rank && seen > 0) return static_cast<double>(i);
  }
  return 0;
}

Latency latency_of(const LatencyHistogram& h) {
  Latency l;
  l.counts = h.counts();
  for (std::uint64_t c : l.counts) l.frames += c;
  l.p50 = percentile(l.counts, l.frames, 0.50);
  l.p90 = percentile(l.counts, l.frames, 0.90);
  l.p99 = percentile(l.counts, l.frames, 0.99);
  l.p999 = percentile(l.counts, l.frames, 0.999);
  l.max = static_cast<double>(h.max());
  return l;
}

// ---- the library's counting callback --------------------------------------

std::atomic<std::uint64_t> g_bytes{0};   // frame bytes delivered, heads included
std::atomic<std::uint64_t> g_frames{0};
std::atomic<std::uint64_t> g_errors{0};  // frames out of sequence or altered
std::atomic<int> g_streams{0};           // handles that delivered a frame
std::atomic<int> g_registered{0};

struct StreamState {
  long long first = 0;
  long long last = 0;  // the previous frame's stamp
  std::uint64_t next = 0;
};
// A stream's frames all arrive on its connection's loop thread.
thread_local std::unordered_map<void*, StreamState>* t_streams = nullptr;
std::mutex g_mapsLock;
std::vector<std::unique_ptr<std::unordered_map<void*, StreamState>>> g_maps;

void on_frame(void* handle, unsigned char* data, int len, long long stamp, int, int, long long) {
  if (t_streams == nullptr) {
    std::lock_guard<std::mutex> lk(g_mapsLock);
    g_maps.emplace_back(new std::unordered_map<void*, StreamState>());
    t_streams = g_maps.back().get();
  }
  auto found = t_streams->find(handle);
  if (found == t_streams->end()) {
    found = t_streams->emplace(handle, StreamState{stamp, stamp, 0}).first;
    g_streams.fetch_add(1, std::memory_order_relaxed);
  }
  StreamState& s = found->second;
  const std::size_t index = static_cast<std::size_t>(s.next % kClipFrames);
  // Send-time stamps only grow; the payload's index still tells the order.
  const bool stampInOrder =
      g_latency ? stamp >= s.last : stamp == s.first + static_cast<long long>(s.next) * kStampStep;
  if (g_latency) record_latency(stamp);
  s.last = stamp;
  if (!stampInOrder ||
      static_cast<std::size_t>(len) != g_clip->sizes[index] ||
      std::memcmp(data, g_clip->heads[index].data(), kHead) != 0) {
    g_errors.fetch_add(1, std::memory_order_relaxed);
  }
  ++s.next;
  g_frames.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<std::uint64_t>(len) + 16, std::memory_order_relaxed);
}

std::mutex g_newLock;
std::vector<std::string> g_newDevices;  // registered, streams not yet opened

void on_event(long long, const char* json, int type) {
  if (type != VEK_EVENT_REGISTER) return;
  const char* id = std::strstr(json, "\"deviceid\":\"");
  if (id == nullptr) return;
  id += 12;
  const char* end = std::strchr(id, '"');
  if (end == nullptr) return;
  std::lock_guard<std::mutex> lk(g_newLock);
  g_newDevices.emplace_back(id, end);
  g_registered.fetch_add(1);
}

// ---- the minimal server ----------------------------------------------------

std::atomic<std::uint64_t> g_minimalBytes{0};
std::atomic<int> g_minimalLinks{0};

class MinimalServer {
 public:
  MinimalServer() {
    m_acceptor.reset(new tcp::acceptor(m_pool[0], tcp::endpoint(tcp::v4(), 0)));
    accept();
    m_pool.start();
  }
  ~MinimalServer() {
    m_pool.stop();
    m_acceptor.reset();
    m_sessions.clear();
  }
  unsigned short port() const { return m_acceptor->local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::io_context& ios, unsigned short p) : socket(ios), port(p) {}
    void read() {
      socket.async_read_some(boost::asio::buffer(buffer, sizeof buffer),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                               if (ec) return;
                               g_minimalBytes.fetch_add(n, std::memory_order_relaxed);
                               if (!self->started)
                                 self->first_packet(n);
                               else if (g_latency)
                                 self->cut_frames(self->buffer, n);
                               self->read();
                             });
    }
    // Answers the connection's first packet; assumes it came in one read,
    // as these short packets do on loopback.
    void first_packet(std::size_t n) {
      started = true;
      const std::string text(reinterpret_cast<const char*>(buffer), n);
      std::vector<std::string> s;
      std::size_t at = 0;
      for (;;) {
        const std::size_t comma = text.find(',', at);
        s.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (s.size() > 3 && s[2] == "V101") {
        std::string out = packet(",0,C100," + s[3] + ",,240101 120000,V101," + s[5] + ",0,1");
        for (int c = 0; c < kChannels; ++c)
          out += packet(",1,C508," + s[3] + ",,240101 120000,S" + std::to_string(c) + ",1," +
                        std::to_string(c) + ",0,0,127.0.0.1," + std::to_string(port) + ",");
        send(out);
      } else if (s.size() > 3 && s[2] == "V102") {
        send(std::string("@@\0\x60\x08\0\0\0\1\0\0\0\1\0\0\0", 16));
        g_minimalLinks.fetch_add(1);
      }
    }
    // Latency runs: follows the frames ("@@", type, length, stamp, unit)
    // and records each one's latency once its last byte is read.
    void cut_frames(const unsigned char* p, std::size_t n) {
      while (n > 0) {
        if (headHave < sizeof head) {
          const std::size_t take = std::min(sizeof head - headHave, n);
          std::memcpy(head + headHave, p, take);
          headHave += take;
          p += take;
          n -= take;
          if (headHave < sizeof head) return;
          std::uint32_t length = 0;
          std::uint64_t stamp = 0;
          for (int i = 3; i >= 0; --i) length = length << 8 | head[4 + i];
          for (int i = 7; i >= 0; --i) stamp = stamp << 8 | head[8 + i];
          frameStamp = static_cast<long long>(stamp);
          skip = length > 8 ? length - 8 : 0;
        } else {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
          skip -= take;
          p += take;
          n -= take;
        }
        if (skip == 0) {
          record_latency(frameStamp);
          headHave = 0;
        }
      }
    }
    static std::string packet(const std::string& body) {
      char head[9];
      std::snprintf(head, sizeof head, "$$dc%04d", static_cast<int>(body.size()));
      return head + body + "#";
    }
    void send(const std::string& bytes) {
      auto keep = std::make_shared<std::string>(bytes);
      boost::asio::async_write(socket, boost::asio::buffer(*keep),
                               [keep, self = shared_from_this()](boost::system::error_code, std::size_t) {});
    }
    tcp::socket socket;
    unsigned short port;
    bool started = false;
    unsigned char head[16];  // the frame being cut (latency runs)
    std::size_t headHave = 0;
    std::uint64_t skip = 0;
    long long frameStamp = 0;
    unsigned char buffer[40960];
  };

  void accept() {
    auto s = std::make_shared<Session>(m_pool[1 + m_next++], port());
    m_acceptor->async_accept(s->socket, [this, s](boost::system::error_code ec) {
      if (ec) return;
      m_sessions.push_back(s);
      boost::asio::post(s->socket.get_executor(), [s] { s->read(); });
      accept();
    });
  }

  LoopPool m_pool{kLoops};  // first: outlives the sockets on its loops
  std::unique_ptr<tcp::acceptor> m_acceptor;
  std::vector<std::shared_ptr<Session>> m_sessions;  // loop 0 only
  unsigned m_next = 0;
};

// ---- the senders ------------------------------------------------------------

struct SenderResult {
  std::uint64_t frames = 0;
  double cpu = 0;  // the sender process's CPU seconds
};

class Senders {
 public:
  Senders(unsigned short port, int streams, const Clip& clip, const char* rate, int threads) {
    const int devices = streams / kChannels;
    m_out = std::tmpfile();
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
      dup2(fileno(m_out), 1);
      // VIDEO_BENCH_SENDER_LOG=FILE: the senders' --verbose lines go there.
      const char* log = std::getenv("VIDEO_BENCH_SENDER_LOG");
      const int err = open(log != nullptr ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) dup2(err, 2);
      std::vector<std::string> args = {DEVLINK_SIM_PATH, "--server", "127.0.0.1:" + std::to_string(port),
                                       "--devices", std::to_string(devices), "--channels",
                                       std::to_string(kChannels), "--max-links", std::to_string(kChannels),
                                       "--clip", clip.path, "--frame-rate", rate, "--threads",
                                       std::to_string(threads), "--connect-rate", "0",
                                       "--alarm-interval", "0", "--heartbeat", "3600", "--heart-request",
                                       "0", "--silence-timeout", "0", "--report", "0", "--drain", "0",
                                       "--id-prefix", "VB", "--send-buffer", std::to_string(kSendBuffer)};
      if (log != nullptr) args.push_back("--verbose");
      if (g_latency) args.push_back("--stamp-send-time");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(DEVLINK_SIM_PATH, argv.data());
      _exit(127);
    }
  }
  ~Senders() { stop(); }
  SenderResult stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      std::fflush(m_out);
      std::rewind(m_out);
      std::string out;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, m_out)) > 0) out.append(buf, n);
      std::fclose(m_out);
      m_out = nullptr;
      m_json = out;
      m_result.frames = number(out, "\"media_frames\":");
      m_result.cpu = real(out, "\"cpu_user_s\":") + real(out, "\"cpu_sys_s\":");
    }
    return m_result;
  }

 private:
  static std::uint64_t number(const std::string& s, const char* key) {
    const std::size_t at = s.find(key);
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + std::strlen(key), nullptr, 10);
  }
  static double real(const std::string& s, const char* key) {
    const std::size_t at = s.find(key);
    return at == std::string::npos ? 0 : std::strtod(s.c_str() + at + std::strlen(key), nullptr);
  }
  pid_t m_pid = -1;
  std::FILE* m_out = nullptr;
  std::string m_json;

 public:
  const std::string& summary() const { return m_json; }

 private:
  SenderResult m_result;
};

// ---- measuring ---------------------------------------------------------------

struct Sample {
  double bytesPerSecond = 0;
  double cpuPerGb = 0;  // this process's CPU seconds per GB received
  double senderCpu = 0;
  bool complete = true;  // library runs: every frame delivered, in order
  std::uint64_t frames = 0;
};

Sample window(const std::function<std::uint64_t()>& received, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  const std::uint64_t b0 = received();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  g_histogram.reset();
  g_measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_measuring = false;
  const std::uint64_t b1 = received();
  const double c1 = cpu_seconds();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  Sample s;
  s.bytesPerSecond = static_cast<double>(b1 - b0) / elapsed;
  s.cpuPerGb = (c1 - c0) / (static_cast<double>(b1 - b0) / 1e9);
  return s;
}

Sample run_library(int streams, const Clip& clip, const char* rate, double seconds, int threads) {
  g_clip = &clip;
  g_bytes = 0;
  g_frames = 0;
  g_errors = 0;
  g_streams = 0;
  g_registered = 0;
  {
    std::lock_guard<std::mutex> lk(g_mapsLock);
    for (auto& m : g_maps) m->clear();
  }
  unsigned short port = 0;
  {
    tcp::acceptor probe(*std::make_unique<boost::asio::io_context>(), tcp::endpoint(tcp::v4(), 0));
    port = probe.local_endpoint().port();
  }
  st_work_param p;
  std::memset(&p, 0, sizeof p);
  std::strncpy(p.szMediaIp, "127.0.0.1", sizeof p.szMediaIp - 1);
  p.nMediaPort = port;
  p.fnEventCB = &on_event;
  p.fnFrameCB = &on_frame;
  if (VEK_NetDevice_Init(p) != 0) {
    std::fprintf(stderr, "VEK_NetDevice_Init failed on port %u\n", port);
    std::exit(1);
  }
  Senders senders(port, streams, clip, rate, threads);
  int opened = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (opened < streams && Clock::now() < deadline) {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lk(g_newLock);
      ids.swap(g_newDevices);
    }
    for (const std::string& id : ids) {
      for (int c = 1; c <= kChannels; ++c) {
        void* handle = nullptr;
        if (VEK_NetDevice_OpenStream(id.c_str(), c, 0, &handle) == 0) ++opened;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!wait_for([&] { return g_streams.load() >= streams; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "only %d of %d streams delivered frames (%d devices registered, %d opened)\n",
                 g_streams.load(), streams, g_registered.load(), opened);
    senders.stop();
    std::fprintf(stderr, "senders: %s\n", senders.summary().c_str());
    VEK_NetDevice_Uninit();
    Sample failed;
    failed.complete = false;
    return failed;
  }
  Sample s = window([] { return g_bytes.load(); }, seconds);
  const SenderResult sent = senders.stop();
  // Everything written before the stop is in flight or buffered: drain it.
  wait_for([&] { return g_frames.load() >= sent.frames; }, std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.senderCpu = sent.cpu;
  s.frames = g_frames.load();
  // The sender counts a frame when its write completed; at the stop up to
  // one frame per stream may have been written without being counted.
  s.complete = g_errors.load() == 0 && g_frames.load() >= sent.frames &&
               g_frames.load() <= sent.frames + static_cast<std::uint64_t>(streams);
  if (!s.complete)
    std::printf("  library: %" PRIu64 " frames sent, %" PRIu64 " delivered, %" PRIu64
                " out of sequence or altered\n",
                sent.frames, g_frames.load(), g_errors.load());
  VEK_NetDevice_Uninit();
  return s;
}

Sample run_minimal(int streams, const Clip& clip, const char* rate, double seconds, int threads) {
  g_minimalBytes = 0;
  g_minimalLinks = 0;
  MinimalServer server;
  Senders senders(server.port(), streams, clip, rate, threads);
  if (!wait_for([&] { return g_minimalLinks.load() >= streams; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "minimal: only %d of %d links\n", g_minimalLinks.load(), streams);
    Sample failed;
    failed.complete = false;
    return failed;
  }
  Sample s = window([] { return g_minimalBytes.load(); }, seconds);
  s.senderCpu = senders.stop().cpu;
  return s;
}

double load_average() {
  double l[1] = {-1};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

void print_latency(const char* who, const Latency& l) {
  std::printf("  %-8s %8.0f %8.0f %8.0f %8.0f %8.0f %10" PRIu64 "\n", who, l.p50, l.p90, l.p99, l.p999, l.max,
              l.frames);
}

// One line per bucket: its share of each side's frames, and a bar of the
// library's.
void print_histogram(const std::vector<std::uint64_t>& lib, const std::vector<std::uint64_t>& min) {
  static const long long kEdges[] = {0, 50, 100, 200, 300, 500, 1000, 2000, 5000, 10000, 100000};
  std::uint64_t libTotal = 0, minTotal = 0;
  for (std::uint64_t c : lib) libTotal += c;
  for (std::uint64_t c : min) minTotal += c;
  std::printf("  %-14s %9s %9s\n", "us", "minimal", "library");
  const std::size_t edges = sizeof kEdges / sizeof kEdges[0];
  for (std::size_t e = 0; e + 1 < edges; ++e) {
    std::uint64_t l = 0, m = 0;
    const std::size_t end = e + 2 == edges ? lib.size() : static_cast<std::size_t>(kEdges[e + 1]);
    for (std::size_t i = static_cast<std::size_t>(kEdges[e]); i < end; ++i) {
      l += lib[i];
      m += min[i];
    }
    const double lp = libTotal > 0 ? 100.0 * static_cast<double>(l) / static_cast<double>(libTotal) : 0;
    const double mp = minTotal > 0 ? 100.0 * static_cast<double>(m) / static_cast<double>(minTotal) : 0;
    char range[32];
    if (e + 2 == edges)
      std::snprintf(range, sizeof range, ">= %lld", kEdges[e]);
    else
      std::snprintf(range, sizeof range, "%lld-%lld", kEdges[e], kEdges[e + 1]);
    std::printf("  %-14s %8.2f%% %8.2f%% %s\n", range, mp, lp,
                std::string(static_cast<std::size_t>(std::lround(lp / 2)), '#').c_str());
  }
}

// The latency section: rounds of minimal then library, 500 paced streams.
bool latency_section(const Clip& paced, double seconds, int rounds) {
  g_latency = true;
  std::printf("\nframe latency, 500 streams of 2 Mbit/s, device send (wall clock) to the frame callback\n"
              "(minimal: to the frame's last byte read), %.1f s windows, %d round(s), microseconds;\n"
              "the machine may be shared: see the load averages\n",
              seconds, rounds);
  std::printf("  %-8s %8s %8s %8s %8s %8s %10s\n", "", "p50", "p90", "p99", "p99.9", "max", "frames");
  std::vector<Latency> libs, mins;
  bool complete = true;
  std::vector<std::uint64_t> libAll(LatencyHistogram::kBuckets), minAll(LatencyHistogram::kBuckets);
  for (int r = 0; r < rounds; ++r) {
    std::printf(" round %d, load average %.2f\n", r + 1, load_average());
    run_minimal(500, paced, "25", seconds, 2);
    mins.push_back(latency_of(g_histogram));
    print_latency("minimal", mins.back());
    const Sample l = run_library(500, paced, "25", seconds, 2);
    libs.push_back(latency_of(g_histogram));
    print_latency("library", libs.back());
    complete = complete && l.complete && libs.back().frames > 0;
    for (std::size_t i = 0; i < libAll.size(); ++i) {
      libAll[i] += libs.back().counts[i];
      minAll[i] += mins.back().counts[i];
    }
    std::fflush(stdout);
  }
  const auto spread = [](const std::vector<Latency>& v, double Latency::*f) {
    std::vector<double> x;
    for (const Latency& l : v) x.push_back(l.*f);
    char out[64];
    std::snprintf(out, sizeof out, "%.0f [%.0f..%.0f]", median(x), *std::min_element(x.begin(), x.end()),
                  *std::max_element(x.begin(), x.end()));
    return std::string(out);
  };
  std::printf(" median [min..max] over the rounds, load average now %.2f\n", load_average());
  for (const auto& side : {std::make_pair("minimal", &mins), std::make_pair("library", &libs)})
    std::printf("  %-8s p50 %s, p90 %s, p99 %s, p99.9 %s, max %s\n", side.first,
                spread(*side.second, &Latency::p50).c_str(), spread(*side.second, &Latency::p90).c_str(),
                spread(*side.second, &Latency::p99).c_str(), spread(*side.second, &Latency::p999).c_str(),
                spread(*side.second, &Latency::max).c_str());
  std::printf(" histogram, all rounds (share of frames):\n");
  print_histogram(libAll, minAll);
  std::vector<double> p99;
  for (const Latency& l : libs) p99.push_back(l.p99);
  const bool held = complete && median(p99) <= kLatencyTarget;
  std::printf(" library p99 %.0f us (median of the rounds), target <= %lld us: %s; frames %s\n", median(p99),
              kLatencyTarget, held ? "held" : "MISSED", complete ? "all in order" : "INCOMPLETE");
  g_latency = false;
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  signal(SIGPIPE, SIG_IGN);
  if (const int loops = vek::bench::library_settings_from_env())
    std::printf("library: %d event loops (BENCH_LOOPS)\n", loops);
  const std::string dir = "/tmp/video_bench_" + std::to_string(getpid());
  const Clip big = make_clip(dir + "_64k.h264", 32 * 1024, 96 * 1024);
  const Clip paced = make_clip(dir + "_10k.h264", 5000, 15000);
  bool ok = true;

  if (argc == 4 && std::strcmp(argv[3], "latency") == 0) {
    ok = latency_section(paced, seconds, rounds);
    std::remove(big.path.c_str());
    std::remove(paced.path.c_str());
    return ok ? 0 : 1;
  }

  // One server and one stream count alone, for profiling:
  // video_bench SECONDS 1 library|minimal STREAMS [max|RATE]
  if (argc > 4) {
    const bool library = std::strcmp(argv[3], "library") == 0;
    const int streams = std::atoi(argv[4]);
    const char* rate = argc > 5 ? argv[5] : "max";
    const Clip& clip = std::strcmp(rate, "max") == 0 ? big : paced;
    const int threads = std::strcmp(rate, "max") == 0 ? kFastSenderThreads : 2;
    const Sample s = library ? run_library(streams, clip, rate, seconds, threads)
                             : run_minimal(streams, clip, rate, seconds, threads);
    std::printf("%s %d streams: %.0f MB/s, %.3f cpu s/GB, sender cpu %.1f s, %s\n", argv[3], streams,
                s.bytesPerSecond / 1e6, s.cpuPerGb, s.senderCpu, s.complete ? "all in order" : "INCOMPLETE");
    std::remove(big.path.c_str());
    std::remove(paced.path.c_str());
    return s.complete ? 0 : 1;
  }

  std::printf("live video: library (counting frame callback) vs minimal Asio server, %d loops each,\n"
              "senders: devlink-sim in a separate process, %.1f s windows, %d round(s)\n\n",
              kLoops, seconds, rounds);
  std::printf("as fast as possible, frames of 32-96 KiB (64 KiB average):\n");
  std::printf("%8s %14s %14s %7s %14s %14s %10s\n", "streams", "minimal MB/s", "library MB/s", "ratio",
              "min. cpu s/GB", "lib. cpu s/GB", "in order");
  for (int streams : {100, 1000}) {
    std::vector<double> lib, min, libCpu, minCpu;
    bool complete = true;
    for (int r = 0; r < rounds; ++r) {
      const Sample m = run_minimal(streams, big, "max", seconds, kFastSenderThreads);
      const Sample l = run_library(streams, big, "max", seconds, kFastSenderThreads);
      min.push_back(m.bytesPerSecond);
      lib.push_back(l.bytesPerSecond);
      minCpu.push_back(m.cpuPerGb);
      libCpu.push_back(l.cpuPerGb);
      complete = complete && l.complete;
    }
    const double ratio = median(lib) / median(min);
    std::printf("%8d %14.0f %14.0f %7.2f %14.3f %14.3f %10s\n", streams, median(min) / 1e6,
                median(lib) / 1e6, ratio, median(minCpu), median(libCpu), complete ? "all" : "NO");
    std::fflush(stdout);
    ok = ok && complete && ratio >= 0.6;
  }

  std::printf("\n500 streams of 2 Mbit/s (25 frames/s of 10 kB average):\n");
  std::printf("%14s %14s %14s %14s %7s %10s\n", "minimal MB/s", "library MB/s", "min. cpu s/GB",
              "lib. cpu s/GB", "ratio", "in order");
  {
    std::vector<double> lib, min, libCpu, minCpu;
    bool complete = true;
    for (int r = 0; r < rounds; ++r) {
      const Sample m = run_minimal(500, paced, "25", seconds, 2);
      const Sample l = run_library(500, paced, "25", seconds, 2);
      min.push_back(m.bytesPerSecond);
      lib.push_back(l.bytesPerSecond);
      minCpu.push_back(m.cpuPerGb);
      libCpu.push_back(l.cpuPerGb);
      complete = complete && l.complete;
    }
    const double ratio = median(libCpu) / median(minCpu);
    std::printf("%14.1f %14.1f %14.3f %14.3f %7.2f %10s\n", median(min) / 1e6, median(lib) / 1e6,
                median(minCpu), median(libCpu), ratio, complete ? "all" : "NO");
    ok = ok && complete && ratio <= 2.5;
  }
  ok = latency_section(paced, seconds, std::max(rounds, 3)) && ok;
  std::remove(big.path.c_str());
  std::remove(paced.path.c_str());
  std::printf("\n%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
