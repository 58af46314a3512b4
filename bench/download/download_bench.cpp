// File download through the library against a minimal Boost.Asio server,
// side by side in one run, with the same traffic from devlink-sim in a
// separate process (the senders: simulated devices built on
// devlink_simdev).
//
// 100 devices register; then each is asked at once for one file (default
// 64 MiB, made from its name) and sends it in 0x6102 packets of 100 KiB as
// fast as its link takes them. Throughput is the file bytes received from
// the moment the last request went out until the last file is complete,
// per second: for the library, the data delivered through the frame
// callback; for the minimal server, the data bytes of the packets it read.
// CPU is this process's CPU time over the same span, per GB.
//
// The library's frame callback copies each piece into its file's buffer
// (memory made ready before the requests), as a host writes what it gets;
// after the transfer every buffer's SHA-256 must equal the SHA-256 of what
// the device made for that name and size, and the library must have
// delivered exactly the file's size. ("hash": the callback hashes as the
// pieces come instead, on the library's threads; "count": it only
// counts.) The minimal
// server does nothing but what starts the traffic: it answers each
// registration (V101) with C100 and a C702 for the device's file, answers
// the download link's V103 with the 16-byte answer, and reads the 0x6102
// packets, counting their data bytes.
//
// Usage: download_bench [MiB per file, default 32] [rounds, default 3]
//        [devices, default 100] [copy|hash|count, default copy]

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "../bench_util.h"
#include "../loop_pool.h"
#include "DownloadFile.h"
#include "Sha256.h"
#include "codec/media_packet.h"
#include "devlink/vek_netdevice.h"

namespace {

using vek::bench::cpu_seconds;
using vek::bench::LoopPool;
using vek::bench::median;
using vek::bench::wait_for;

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 10;
constexpr int kSenderThreads = 8;
constexpr int kSendBuffer = 512 * 1024;
constexpr unsigned kTypeFileData = 0x6102;
constexpr std::size_t kDataHead = 16;  // media head and the 8 bytes nobody reads

std::string file_name(const std::string& id) { return "bench/" + id + ".bin"; }

// ---- the senders ---------------------------------------------------------------

class Senders {
 public:
  Senders(unsigned short port, int devices, std::uint64_t fileSize) {
    m_out = std::tmpfile();
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
      dup2(fileno(m_out), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      std::vector<std::string> args = {DEVLINK_SIM_PATH, "--server", "127.0.0.1:" + std::to_string(port),
                                       "--devices", std::to_string(devices), "--threads",
                                       std::to_string(kSenderThreads), "--connect-rate", "0",
                                       "--alarm-interval", "0", "--heartbeat", "3600", "--heart-request", "0",
                                       "--silence-timeout", "0", "--report", "0", "--drain", "0",
                                       "--id-prefix", "DB", "--file-size", std::to_string(fileSize),
                                       "--send-buffer", std::to_string(kSendBuffer)};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(DEVLINK_SIM_PATH, argv.data());
      _exit(127);
    }
  }
  ~Senders() { stop(); }
  // Stops them; their summary line.
  const std::string& stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      std::fflush(m_out);
      std::rewind(m_out);
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, m_out)) > 0) m_json.append(buf, n);
      std::fclose(m_out);
      m_out = nullptr;
    }
    return m_json;
  }
  static std::uint64_t number(const std::string& s, const char* key) {
    const std::size_t at = s.find(key);
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + std::strlen(key), nullptr, 10);
  }
  static double real(const std::string& s, const char* key) {
    const std::size_t at = s.find(key);
    return at == std::string::npos ? 0 : std::strtod(s.c_str() + at + std::strlen(key), nullptr);
  }

 private:
  pid_t m_pid = -1;
  std::FILE* m_out = nullptr;
  std::string m_json;
};

struct Sample {
  double bytesPerSecond = 0;
  double cpuPerGb = 0;
  double senderCpu = 0;
  bool complete = false;  // every file whole (library: and its SHA-256 the device's)
};

// ---- the library ---------------------------------------------------------------

struct FileState {
  std::string name;
  std::uint64_t bytes = 0;
  long long size = -1;
  bool overflow = false;  // more bytes than the file has
  std::unique_ptr<vek::sim::Sha256> sha;
  std::unique_ptr<unsigned char[]> copy;
  std::string digest;
};

enum class Mode { Copy, Hash, Count };
Mode g_mode = Mode::Copy;
bool g_hash = true;  // the files' SHA-256 are compared (copy and hash)
std::mutex g_filesLock;  // the map; a file's state is written on its link's loop thread only
std::unordered_map<void*, FileState> g_files;
std::uint64_t g_fileSize = 0;
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<int> g_done{0};
std::atomic<std::uint64_t> g_stray{0};

void on_frame(void* handle, unsigned char* data, int len, long long stamp, int code, int, long long) {
  if (code != VEK_FRAME_CODE('0', 'l', 'o', 'g')) return;
  FileState* f = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_filesLock);
    auto it = g_files.find(handle);
    if (it != g_files.end()) f = &it->second;
  }
  if (f == nullptr) {
    g_stray.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(len);
  if (g_mode == Mode::Hash) f->sha->update(data, n);
  if (g_mode == Mode::Copy) {
    if (f->bytes + n > g_fileSize) {
      f->overflow = true;
    } else {
      std::memcpy(f->copy.get() + f->bytes, data, n);
    }
  }
  f->bytes += n;
  f->size = stamp;
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  if (static_cast<long long>(f->bytes) == stamp) {
    if (g_mode == Mode::Hash) f->digest = f->sha->hex();
    g_done.fetch_add(1, std::memory_order_release);
  }
}

std::mutex g_idsLock;
std::vector<std::string> g_ids;

void on_event(long long, const char* json, int type) {
  if (type != VEK_EVENT_REGISTER) return;
  const char* id = std::strstr(json, "\"deviceid\":\"");
  if (id == nullptr) return;
  id += 12;
  const char* end = std::strchr(id, '"');
  if (end == nullptr) return;
  std::lock_guard<std::mutex> lk(g_idsLock);
  g_ids.emplace_back(id, end);
}

unsigned short probe_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

Sample run_library(int devices, std::uint64_t fileSize, const std::vector<std::string>& expected) {
  g_bytes = 0;
  g_done = 0;
  g_stray = 0;
  g_files.clear();
  g_ids.clear();
  const unsigned short port = probe_port();
  st_work_param p;
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.szMediaIp, sizeof p.szMediaIp, "127.0.0.1");
  p.nMediaPort = port;
  p.fnEventCB = &on_event;
  p.fnFrameCB = &on_frame;
  if (VEK_NetDevice_Init(p) != 0) {
    std::fprintf(stderr, "VEK_NetDevice_Init failed on port %u\n", port);
    std::exit(1);
  }
  Sample s;
  {
    Senders senders(port, devices, fileSize);
    if (!wait_for([&] {
          std::lock_guard<std::mutex> lk(g_idsLock);
          return static_cast<int>(g_ids.size()) >= devices;
        },
                  std::chrono::seconds(60))) {
      std::fprintf(stderr, "library: only %zu of %d devices registered\n", g_ids.size(), devices);
      VEK_NetDevice_Uninit();
      return s;
    }
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lk(g_idsLock);
      ids = g_ids;
    }
    // The buffers touched before the clock starts: page faults are no
    // part of a download.
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    for (std::size_t i = 0; g_mode == Mode::Copy && i < ids.size(); ++i) {
      buffers.emplace_back(new unsigned char[fileSize]);
      std::memset(buffers.back().get(), 0, fileSize);
    }
    const double c0 = cpu_seconds();
    {
      // Held while the handles are entered: a piece cannot come before.
      std::lock_guard<std::mutex> lk(g_filesLock);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        void* handle = nullptr;
        if (VEK_NetDevice_DownloadFile(id.c_str(), file_name(id).c_str(), &handle) != 0) continue;
        FileState& f = g_files[handle];
        f.name = file_name(id);
        f.sha.reset(new vek::sim::Sha256());
        if (g_mode == Mode::Copy) f.copy = std::move(buffers[i]);
      }
    }
    const auto t0 = Clock::now();
    const bool all = wait_for([&] { return g_done.load(std::memory_order_acquire) >= devices; },
                              std::chrono::seconds(600));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    const double bytes = static_cast<double>(g_bytes.load());
    s.bytesPerSecond = bytes / elapsed;
    s.cpuPerGb = cpu / (bytes / 1e9);
    const std::string summary = senders.stop();
    s.senderCpu = Senders::real(summary, "\"cpu_user_s\":") + Senders::real(summary, "\"cpu_sys_s\":");
    s.complete = all && g_stray.load() == 0;
    int good = 0;
    for (auto& kv : g_files) {
      FileState& f = kv.second;
      if (g_mode == Mode::Copy && f.bytes == fileSize) f.digest = vek::sim::Sha256::hex_of(f.copy.get(), fileSize);
      const std::size_t index = static_cast<std::size_t>(
          std::strtoul(f.name.c_str() + std::strlen("bench/DB"), nullptr, 10) - 1);
      const bool whole = f.bytes == fileSize && f.size == static_cast<long long>(fileSize) && !f.overflow;
      const bool same = !g_hash || (index < expected.size() && f.digest == expected[index]);
      if (whole && same) ++good;
    }
    if (good != devices) {
      std::printf("  library: %d of %d files whole%s\n", good, devices, g_hash ? " with the device's SHA-256" : "");
      s.complete = false;
    }
  }
  VEK_NetDevice_Uninit();
  return s;
}

// ---- the minimal server --------------------------------------------------------

std::atomic<std::uint64_t> g_minimalBytes{0};
std::atomic<int> g_minimalRegistered{0};
std::atomic<int> g_minimalDone{0};

class MinimalServer {
 public:
  explicit MinimalServer(std::uint64_t fileSize) : m_fileSize(fileSize) {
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
  // Asks every registered device for its file.
  void request_all() {
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto& s : m_signalling) boost::asio::post(s->socket.get_executor(), [s] { s->request(); });
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::io_context& ios, MinimalServer& server) : socket(ios), owner(server) {}
    void read() {
      socket.async_read_some(boost::asio::buffer(buffer.get(), kBuffer),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                               if (ec) {
                                 self->socket.close(ec);
                                 return;
                               }
                               self->consume(self->buffer.get(), n);
                               self->read();
                             });
    }
    void consume(const unsigned char* p, std::size_t n) {
      while (n > 0) {
        if (skip > 0) {  // inside a packet's data
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
          g_minimalBytes.fetch_add(take, std::memory_order_relaxed);
          received += take;
          skip -= take;
          p += take;
          n -= take;
          if (received == owner.m_fileSize) g_minimalDone.fetch_add(1);
          continue;
        }
        const std::size_t need = started ? kDataHead : 9;  // a packet head, or "$$dcNNNN" and '#'
        const std::size_t take = std::min(n, need > head.size() ? need - head.size() : 0);
        head.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        if (head.size() < need) continue;
        if (!started) {
          const std::size_t total = 9 + static_cast<std::size_t>(std::atoi(head.substr(4, 4).c_str()));
          if (head.size() < total) {
            const std::size_t more = std::min(n, total - head.size());
            head.append(reinterpret_cast<const char*>(p), more);
            p += more;
            n -= more;
            if (head.size() < total) continue;
          }
          first_packet(head);
          started = true;
          head.clear();
          continue;
        }
        unsigned type = 0;
        std::uint32_t payload = 0;
        vek::media::read_head(reinterpret_cast<const unsigned char*>(head.data()), head.size(), type, payload);
        if (type == kTypeFileData && payload >= 8) skip = payload - 8;
        head.clear();
      }
    }
    void first_packet(const std::string& text) {
      std::vector<std::string> s;
      std::size_t at = 0;
      for (;;) {
        const std::size_t comma = text.find(',', at);
        s.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (s.size() > 3 && s[2] == "V101") {
        id = s[3];
        send(packet(",0,C100," + id + ",,240101 120000,V101," + s[5] + ",0,1"));
        {
          std::lock_guard<std::mutex> lk(owner.m_lock);
          owner.m_signalling.push_back(shared_from_this());
        }
        g_minimalRegistered.fetch_add(1);
        // The heartbeats that follow are text packets: not read as data.
        started = false;
      } else if (s.size() > 3 && s[2] == "V103") {
        const std::uint32_t words[2] = {1, 0};
        send(vek::media::word_packet<2>(0x6005, words).str());
      }
    }
    void request() {
      send(packet(",1,C702," + id + ",,240101 120000,S-" + id + ",1,0,102400,127.0.0.1," +
                  std::to_string(owner.port()) + "," + file_name(id) + ","));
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
    static constexpr std::size_t kBuffer = 256 * 1024;
    tcp::socket socket;
    MinimalServer& owner;
    bool started = false;
    std::string head;
    std::uint64_t skip = 0;
    std::uint64_t received = 0;
    std::string id;
    std::unique_ptr<unsigned char[]> buffer{new unsigned char[kBuffer]};
  };

  void accept() {
    auto s = std::make_shared<Session>(m_pool[1 + m_next++], *this);
    m_acceptor->async_accept(s->socket, [this, s](boost::system::error_code ec) {
      if (ec) return;
      m_sessions.push_back(s);
      boost::asio::post(s->socket.get_executor(), [s] { s->read(); });
      accept();
    });
  }

  const std::uint64_t m_fileSize;
  LoopPool m_pool{kLoops};  // first: outlives the sockets on its loops
  std::unique_ptr<tcp::acceptor> m_acceptor;
  std::vector<std::shared_ptr<Session>> m_sessions;  // loop 0 only
  std::mutex m_lock;
  std::vector<std::shared_ptr<Session>> m_signalling;  // guarded by m_lock
  unsigned m_next = 0;
};

Sample run_minimal(int devices, std::uint64_t fileSize) {
  g_minimalBytes = 0;
  g_minimalRegistered = 0;
  g_minimalDone = 0;
  Sample s;
  MinimalServer server(fileSize);
  Senders senders(server.port(), devices, fileSize);
  if (!wait_for([&] { return g_minimalRegistered.load() >= devices; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "minimal: only %d of %d devices registered\n", g_minimalRegistered.load(), devices);
    return s;
  }
  const double c0 = cpu_seconds();
  server.request_all();
  const auto t0 = Clock::now();
  const bool all = wait_for([&] { return g_minimalDone.load() >= devices; }, std::chrono::seconds(600));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  const double bytes = static_cast<double>(g_minimalBytes.load());
  s.bytesPerSecond = bytes / elapsed;
  s.cpuPerGb = cpu / (bytes / 1e9);
  const std::string summary = senders.stop();
  s.senderCpu = Senders::real(summary, "\"cpu_user_s\":") + Senders::real(summary, "\"cpu_sys_s\":");
  s.complete = all && g_minimalBytes.load() == fileSize * static_cast<std::uint64_t>(devices);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int loops = vek::bench::library_settings_from_env())
    std::printf("library: %d event loops (BENCH_LOOPS)\n", loops);
  const std::uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int devices = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  const std::string mode = argc > 4 ? argv[4] : "copy";
  g_mode = mode == "hash" ? Mode::Hash : mode == "count" ? Mode::Count : Mode::Copy;
  g_hash = g_mode != Mode::Count;
  const std::uint64_t fileSize = mib << 20;
  g_fileSize = fileSize;
  signal(SIGPIPE, SIG_IGN);

  // What the devices send, hashed on as many threads as there are files to share.
  std::vector<std::string> expected(static_cast<std::size_t>(devices));
  if (g_hash) {
    std::vector<std::thread> workers;
    std::atomic<int> next{0};
    for (int t = 0; t < 6; ++t)
      workers.emplace_back([&] {
        for (int i = next++; i < devices; i = next++) {
          char id[16];
          std::snprintf(id, sizeof id, "DB%06d", i + 1);
          expected[static_cast<std::size_t>(i)] = vek::sim::DownloadFile::sha256_hex(file_name(id), fileSize);
        }
      });
    for (auto& w : workers) w.join();
  }

  static const char* kModes[] = {" copying every piece, files hashed after", " hashing every piece",
                                 ", counting only"};
  std::printf("file download: library (frame callback%s) vs minimal Asio server, %d loops each;\n"
              "%d devices (devlink-sim in a separate process) send one %" PRIu64
              " MiB file each at once, as fast as the links take them; %d round(s)\n\n",
              kModes[static_cast<int>(g_mode)], kLoops, devices, mib, rounds);
  std::vector<double> lib, min, libCpu, minCpu, libSender, minSender, ratios;
  bool complete = true;
  for (int r = 0; r < rounds; ++r) {
    // A round is a pair under the same load of the machine; which one goes
    // first alternates, so neither always meets a warmer or a busier one.
    Sample m, l;
    if (r % 2 == 0) {
      m = run_minimal(devices, fileSize);
      l = run_library(devices, fileSize, expected);
    } else {
      l = run_library(devices, fileSize, expected);
      m = run_minimal(devices, fileSize);
    }
    ratios.push_back(m.bytesPerSecond > 0 ? l.bytesPerSecond / m.bytesPerSecond : 0);
    std::printf("  round %d: minimal %.0f MB/s (%.3f cpu s/GB), library %.0f MB/s (%.3f cpu s/GB), ratio %.2f%s\n",
                r + 1, m.bytesPerSecond / 1e6, m.cpuPerGb, l.bytesPerSecond / 1e6, l.cpuPerGb, ratios.back(),
                m.complete && l.complete ? "" : "  INCOMPLETE");
    std::fflush(stdout);
    min.push_back(m.bytesPerSecond);
    lib.push_back(l.bytesPerSecond);
    minCpu.push_back(m.cpuPerGb);
    libCpu.push_back(l.cpuPerGb);
    minSender.push_back(m.senderCpu);
    libSender.push_back(l.senderCpu);
    complete = complete && m.complete && l.complete;
  }
  // The target is judged on the rounds' own ratios (median); the ratio of
  // the two medians is shown beside it.
  const double ratio = median(ratios);
  std::printf("\nmedians; ratio: of the rounds' ratios (of the medians: %.2f)\n", median(lib) / median(min));
  std::printf("%14s %14s %7s %14s %14s %12s %12s %10s\n", "minimal MB/s", "library MB/s", "ratio", "min. cpu s/GB",
              "lib. cpu s/GB", "min. sender", "lib. sender", "files");
  std::printf("%14.0f %14.0f %7.2f %14.3f %14.3f %11.1fs %11.1fs %10s\n", median(min) / 1e6, median(lib) / 1e6, ratio,
              median(minCpu), median(libCpu), median(minSender), median(libSender),
              complete ? (g_hash ? "same" : "whole") : "NO");
  // The targets: throughput at least 1.0x the minimal server's, at most
  // 1.3x its CPU per byte.
  const double cpuRatio = median(minCpu) > 0 ? median(libCpu) / median(minCpu) : 0;
  const bool fast = ratio >= 1.0;
  const bool lean = cpuRatio <= 1.3;
  const bool ok = complete && fast && lean;
  std::printf("\nthroughput %.3fx (target >= 1.0x): %s; CPU per byte %.3fx (target <= 1.3x): %s\n%s\n", ratio,
              fast ? "met" : "MISSED", cpuRatio, lean ? "met" : "MISSED", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
