// Firmware upgrade through the library against a minimal Boost.Asio
// sender, side by side in one run, on the same links: devlink-sim in a
// separate process plays the devices (simulated devices built on
// devlink_simdev, which take the image, check its size and hash it).
//
// 100 devices register; then each is asked at once to upgrade with one
// image (default 32 MiB) and receives it as 4096-byte data packets
// (0x6102) and the end of file, then answers with its result (0x6501).
// Throughput is the image bytes of all devices, from the moment the first
// request went out until the last device's result arrived, per second.
// CPU is this process's CPU time over the same span, per GB.
//
// The library: VEK_NetDevice_UpgradeStart for every device; its sender
// threads send, the status texts come through the frame callback (which
// only looks for the result). The minimal sender does nothing but what the
// protocol needs: it answers each registration (V101) with C100 and sends
// C152, answers the upgrade link's V106, writes the same packets (built
// once, in 256 KiB writes) and answers the result with the end of session.
// Both must see every device report success (the sizes agreed), and the
// devices' summary must count every image whole.
//
// Usage: upgrade_bench [MiB per image, default 32] [rounds, default 3]
//        [devices, default 100] [both|library|minimal, default both: one
//        side alone, for profiling]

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
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "../bench_util.h"
#include "../loop_pool.h"
#include "codec/media_packet.h"
#include "devlink/vek_netdevice.h"

namespace {

using vek::bench::cpu_seconds;
using vek::bench::LoopPool;
using vek::bench::median;
using vek::bench::wait_for;

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Size of the minimal sender's loop pool and the number printed in the heading; nothing in this
// bench passes it to the library.
constexpr int kLoops = 10;
constexpr int kDeviceThreads = 8;
// Image bytes per data packet. On the wire a full packet takes 4,112 bytes: an 8-byte head, two
// 4-byte words and these 4,096.
constexpr std::size_t kChunk = 4096;
// Writes ignore packet borders, since TCP carries a plain byte stream: the first one ends 3,088
// bytes into the 64th packet (63 * 4,112 = 259,056).
constexpr std::size_t kWrite = 256 * 1024;

// ---- the devices ---------------------------------------------------------------

class Devices {
 public:
  // Forks and runs devlink-sim with its standard output going to m_out, where stop() later finds
  // the summary. The server has to be listening on the port already, so both callers start it
  // first.
  Devices(unsigned short port, int devices) {
    // A file cannot fill up and block the child as an unread pipe could; nothing is read from it
    // until the child has exited.
    m_out = std::tmpfile();
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
      dup2(fileno(m_out), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      std::vector<std::string> args = {DEVLINK_SIM_PATH, "--server", "127.0.0.1:" + std::to_string(port),
                                       "--devices", std::to_string(devices), "--threads",
                                       std::to_string(kDeviceThreads), "--connect-rate", "0",
                                       "--alarm-interval", "0", "--heartbeat", "3600", "--heart-request", "0",
                                       "--silence-timeout", "0", "--report", "0", "--drain", "0",
                                       "--id-prefix", "UB"};
      std::vector<char*> argv;
      // execv wants a null-terminated array of mutable pointers. They point into args, which must
      // therefore stay unchanged from here on.
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(DEVLINK_SIM_PATH, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent; the bench then notices by no device registering within 60 seconds.
      _exit(127);
    }
  }
  ~Devices() { stop(); }
  // Ends the child and returns what it printed. The text is read only after waitpid, when nothing
  // more can be written. Setting m_pid to -1 makes later calls, the destructor's among them, just
  // return the stored text.
  const std::string& stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      std::fflush(m_out);
      // The child's descriptor shares its file offset with this one, so the offset stands at the
      // end of the output; without the rewind nothing would be read.
      std::rewind(m_out);
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, m_out)) > 0) m_json.append(buf, n);
      std::fclose(m_out);
      m_out = nullptr;
    }
    return m_json;
  }
  // Takes the number right behind the first occurrence of key, which has to include the quotes and
  // the colon: "upgrades_ok": in front of 100, gives 100, as strtod stops at the comma. A missing
  // key gives 0.
  static double number(const std::string& s, const char* key) {
    const std::size_t at = s.find(key);
    return at == std::string::npos ? 0 : std::strtod(s.c_str() + at + std::strlen(key), nullptr);
  }

 private:
  pid_t m_pid = -1;
  std::FILE* m_out = nullptr;
  std::string m_json;
};

// The defaults describe a failed run: a side that gives up before the upgrade returns them as they
// are, with a rate of 0 and complete false.
struct Sample {
  double bytesPerSecond = 0;
  double cpuPerGb = 0;
  double deviceCpu = 0;
  bool complete = false;
};

// The devices' summary: every image whole and answered with success.
bool devices_agree(const std::string& summary, int devices) {
  // The first test also catches an empty summary, where both numbers read as 0 and the second test
  // alone would pass.
  return static_cast<int>(Devices::number(summary, "\"upgrades_ok\":")) == devices &&
         Devices::number(summary, "\"upgrades_bad\":") == 0;
}

// ---- the library ---------------------------------------------------------------

std::atomic<int> g_succeeded{0};
// Counted beside the successes so that the wait in run_library ends once every device has a
// result, good or bad.
std::atomic<int> g_failed{0};
std::mutex g_idsLock;
std::vector<std::string> g_ids;

// Counts final results only; other status texts pass by. The search runs up to the terminating
// zero of the text, not up to len, which serves just to drop empty frames.
void on_frame(void*, unsigned char* data, int len, long long, int code, int, long long) {
  if (code != VEK_FRAME_CODE('s', 't', 'a', 't') || len <= 0) return;
  const char* text = reinterpret_cast<const char*>(data);
  if (std::strstr(text, "\"upgradestatus\":3") != nullptr) g_succeeded.fetch_add(1);
  if (std::strstr(text, "\"upgradestatus\":4") != nullptr) g_failed.fetch_add(1);
}

// Collects the ids that run_library starts upgrades for. Events of other types, and texts without
// a complete id, are ignored.
void on_event(long long, const char* json, int type) {
  if (type != VEK_EVENT_REGISTER) return;
  const char* id = std::strstr(json, "\"deviceid\":\"");
  if (id == nullptr) return;
  // Steps over the 12 characters of "deviceid":" including its quotes, so that id stands on the
  // first character of the value and the next quote ends it.
  id += 12;
  const char* end = std::strchr(id, '"');
  if (end == nullptr) return;
  std::lock_guard<std::mutex> lk(g_idsLock);
  g_ids.emplace_back(id, end);
}

// Port 0 lets the kernel pick a free port. The acceptor closes on return, which releases the port
// for the library to listen on.
unsigned short probe_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

// One round of the library, from Init to Uninit. The globals are reset before Init, while no
// callback can be running yet, which is why g_ids is cleared without the lock.
Sample run_library(int devices, std::uint64_t size, const std::string& path) {
  g_succeeded = 0;
  g_failed = 0;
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
    // The inner scope ends the device process before the library is shut down below.
    Devices fleet(port, devices);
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
      // Works on a copy, so the lock is not held while the upgrades start and on_event can still
      // take it.
      ids = g_ids;
    }
    std::vector<void*> handles;
    // Both readings come after the registrations and before the first request, so connecting is
    // left out of the figures and the start calls are included.
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (const std::string& id : ids) {
      void* handle = nullptr;
      // Only successful starts leave a handle, so the stop loop below never sees a null one.
      if (VEK_NetDevice_UpgradeStart(id.c_str(), path.c_str(), "bench", &handle) == 0) handles.push_back(handle);
    }
    const bool all = wait_for([&] { return g_succeeded.load() + g_failed.load() >= devices; },
                              std::chrono::seconds(600));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    // The nominal amount, not a count of what was sent: 32 MiB for 100 devices is 3,355,443,200
    // bytes, and 2 seconds for it would give about 1,678 MB/s. The figure means something only if
    // the run is complete.
    const double bytes = static_cast<double>(size) * devices;
    s.bytesPerSecond = bytes / elapsed;
    s.cpuPerGb = cpu / (bytes / 1e9);
    // Stopped after both readings, so the cleanup does not count towards time or CPU.
    for (void* h : handles) VEK_NetDevice_UpgradeStop(h);
    const std::string summary = fleet.stop();
    s.deviceCpu = Devices::number(summary, "\"cpu_user_s\":") + Devices::number(summary, "\"cpu_sys_s\":");
    // The wait alone is not enough, as failures end it too; the library's successes and the
    // devices' own counts must both match.
    s.complete = all && g_succeeded.load() == devices && devices_agree(summary, devices);
  }
  VEK_NetDevice_Uninit();
  return s;
}

// ---- the minimal sender --------------------------------------------------------

std::atomic<int> g_minimalRegistered{0};
std::atomic<int> g_minimalDone{0};
std::atomic<int> g_minimalOk{0};

// Serves two kinds of link on one port. A device registers on the first and the session is kept in
// m_signalling; request_all() then sends it C152 with this same port, the device's upgrade link
// arrives as a new session, and its V106 sets off the image. The first text a session receives
// decides which role it plays.
class MinimalSender {
 public:
  MinimalSender(std::shared_ptr<const std::string> wire, std::uint64_t size) : m_wire(std::move(wire)), m_size(size) {
    m_acceptor.reset(new tcp::acceptor(m_pool[0], tcp::endpoint(tcp::v4(), 0)));
    // The first accept is set up before any loop runs; from then on accept() is called on loop 0
    // alone, so m_next and m_sessions need no lock.
    accept();
    m_pool.start();
  }
  ~MinimalSender() {
    // The loops stop first, so that no accept handler adds to m_sessions while it is being
    // cleared.
    m_pool.stop();
    m_acceptor.reset();
    m_sessions.clear();
  }
  unsigned short port() const { return m_acceptor->local_endpoint().port(); }
  // Called from the main thread, so each request is posted to the loop that owns the socket
  // instead of being written here. The lock covers the list, which the sessions fill from their
  // own loops.
  void request_all() {
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto& s : m_signalling) boost::asio::post(s->socket.get_executor(), [s] { s->request(); });
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(boost::asio::io_context& ios, MinimalSender& sender) : socket(ios), owner(sender) {}
    // Keeps one read outstanding and starts the next only after the bytes have moved to rx, since
    // buffer is reused. The captured pointer keeps the session alive meanwhile; an error ends the
    // chain.
    void read() {
      socket.async_read_some(boost::asio::buffer(buffer, sizeof buffer),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                               if (ec) {
                                 self->socket.close(ec);
                                 return;
                               }
                               self->rx.append(self->buffer, n);
                               self->consume();
                               self->read();
                             });
    }
    // Text packets ("$$dc", four digits, body, '#') and media packets.
    void consume() {
      // One read can bring several packets or a part of one, so this takes packets off the front
      // of rx until the rest is incomplete and leaves that for the next read.
      for (;;) {
        if (rx.size() >= 8 && rx.compare(0, 4, "$$dc") == 0) {
          // The four digits count the body alone; the 9 adds the 8 characters before it and the
          // closing '#'. A body of 25 makes a packet of 34 bytes.
          const std::size_t total = 9 + static_cast<std::size_t>(std::atoi(rx.substr(4, 4).c_str()));
          if (rx.size() < total) return;
          text_packet(rx.substr(0, total));
          rx.erase(0, total);
        } else if (rx.size() >= 8 && rx[0] == '@' && rx[1] == '@') {
          unsigned type = 0;
          std::uint32_t payload = 0;
          vek::media::read_head(reinterpret_cast<const unsigned char*>(rx.data()), rx.size(), type, payload);
          // The length in the head leaves out the head's own 8 bytes.
          if (rx.size() < 8 + payload) return;
          if (type == 0x6501 && payload >= 4) {
            // The result is the first 16-bit word behind the head, and 1 means success. The
            // payload test above keeps this read inside the packet.
            const bool ok = vek::media::get_le16(reinterpret_cast<const unsigned char*>(rx.data()) + 8) == 1;
            send(std::make_shared<std::string>(vek::media::packet(0x6105, nullptr, 0)), 0);
            // Raised before g_minimalDone, so once run_minimal has seen the last device done, the
            // successes are all counted.
            if (ok) g_minimalOk.fetch_add(1);
            g_minimalDone.fetch_add(1);
          }
          rx.erase(0, 8 + payload);
        } else {
          // With fewer than eight bytes neither kind of packet can be recognised yet; they stay in
          // rx.
          return;
        }
      }
    }
    // Splits the whole packet at its commas. The body starts with a comma, so field 0 is the
    // "$$dc" head with its digits, field 2 the command and field 3 the device's id. Empty fields
    // are kept, which holds the positions fixed; the last field still carries the '#'.
    void text_packet(const std::string& text) {
      std::vector<std::string> s;
      std::size_t at = 0;
      for (;;) {
        const std::size_t comma = text.find(',', at);
        s.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (s.size() > 5 && s[2] == "V101") {
        // Set before the session joins m_signalling, because request() builds its text from it.
        id = s[3];
        send(std::make_shared<std::string>(packet(",0,C100," + id + ",,240101 120000,V101," + s[5] + ",0,1")), 0);
        {
          std::lock_guard<std::mutex> lk(owner.m_lock);
          owner.m_signalling.push_back(shared_from_this());
        }
        // Counted after the session is in the list: when run_minimal sees the full number,
        // request_all() is sure to find every device.
        g_minimalRegistered.fetch_add(1);
      } else if (s.size() > 3 && s[2] == "V106") {
        const std::uint32_t words[2] = {1, 0};
        send(std::make_shared<std::string>(vek::media::word_packet<2>(0x6000, words).str()), 0);
        write_image(0);
      }
    }
    // Offers the image, giving its size and this server's own address and port, so the upgrade
    // link comes back to the same acceptor.
    void request() {
      send(std::make_shared<std::string>(packet(",1,C152," + id + ",,240101 120000,S-" + id + "," +
                                                std::to_string(owner.m_size) + ",,127.0.0.1," +
                                                std::to_string(owner.port()) + ",fw.bin,,bench,")),
           0);
    }
    // The packets of the image, straight from the shared wire bytes.
    void write_image(std::size_t offset) {
      // Sends one piece and lets its completion start the next, until offset reaches the end.
      // Every session reads the same string, so nothing is copied per device. The 8,192 data
      // packets of a 32 MiB image take 33,685,504 bytes: 128 full writes and a shorter one.
      const std::string& wire = *owner.m_wire;
      if (offset >= wire.size()) return;
      const std::size_t n = std::min(kWrite, wire.size() - offset);
      boost::asio::async_write(socket, boost::asio::buffer(wire.data() + offset, n),
                               [self = shared_from_this(), offset, n](boost::system::error_code ec, std::size_t) {
                                 if (!ec) self->write_image(offset + n);
                               });
    }
    // Frames a body for the text protocol; a body of 7 characters gets the head "$$dc0007". The 9
    // bytes of head hold those 8 and the terminating zero, so the body must stay below 10,000
    // characters.
    static std::string packet(const std::string& body) {
      char head[9];
      std::snprintf(head, sizeof head, "$$dc%04d", static_cast<int>(body.size()));
      return head + body + "#";
    }
    // Asio does not copy the data, so the handler holds the string until the write is done. Its
    // error is ignored here; a broken link ends the session through read().
    void send(std::shared_ptr<std::string> bytes, int) {
      boost::asio::async_write(socket, boost::asio::buffer(*bytes),
                               [bytes, self = shared_from_this()](boost::system::error_code, std::size_t) {});
    }
    tcp::socket socket;
    MinimalSender& owner;
    // Bytes received but not yet consumed, touched only on the session's own loop.
    std::string rx;
    // Empty until V101 arrives, and so for good on an upgrade link.
    std::string id;
    char buffer[64 * 1024];
  };

  void accept() {
    // The index keeps growing and is not reduced here; LoopPool has to map it onto its loops.
    auto s = std::make_shared<Session>(m_pool[1 + m_next++], *this);
    m_acceptor->async_accept(s->socket, [this, s](boost::system::error_code ec) {
      if (ec) return;
      m_sessions.push_back(s);
      // This handler runs on loop 0, while the session's socket may belong to another loop, so its
      // first read is posted there.
      boost::asio::post(s->socket.get_executor(), [s] { s->read(); });
      accept();
    });
  }

  // Shared by all loops without a lock, which works because the bytes never change.
  const std::shared_ptr<const std::string> m_wire;
  const std::uint64_t m_size;
  LoopPool m_pool{kLoops};  // first: outlives the sockets on its loops
  std::unique_ptr<tcp::acceptor> m_acceptor;
  std::vector<std::shared_ptr<Session>> m_sessions;  // loop 0 only
  std::mutex m_lock;
  std::vector<std::shared_ptr<Session>> m_signalling;  // guarded by m_lock
  unsigned m_next = 0;
};

// The counterpart of run_library, with the clock around the same span. The sender is declared
// before the fleet, so the devices end first when the function returns; its acceptor is already
// bound, so no port has to be probed.
Sample run_minimal(int devices, std::uint64_t size, const std::shared_ptr<const std::string>& wire) {
  g_minimalRegistered = 0;
  g_minimalDone = 0;
  g_minimalOk = 0;
  Sample s;
  MinimalSender sender(wire, size);
  Devices fleet(sender.port(), devices);
  if (!wait_for([&] { return g_minimalRegistered.load() >= devices; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "minimal: only %d of %d devices registered\n", g_minimalRegistered.load(), devices);
    return s;
  }
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  sender.request_all();
  // Failed devices count as done as well, so this ends without waiting for the limit; g_minimalOk
  // tells them apart below.
  const bool all = wait_for([&] { return g_minimalDone.load() >= devices; }, std::chrono::seconds(600));
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  const double bytes = static_cast<double>(size) * devices;
  s.bytesPerSecond = bytes / elapsed;
  s.cpuPerGb = cpu / (bytes / 1e9);
  const std::string summary = fleet.stop();
  s.deviceCpu = Devices::number(summary, "\"cpu_user_s\":") + Devices::number(summary, "\"cpu_sys_s\":");
  s.complete = all && g_minimalOk.load() == devices && devices_agree(summary, devices);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int loops = vek::bench::library_settings_from_env())
    std::printf("library: %d event loops (BENCH_LOOPS)\n", loops);
  // atoi gives 0 for text that is no number, so such arguments, like zero and negative ones,
  // become 1.
  const std::uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int devices = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  const std::string which = argc > 4 ? argv[4] : "both";
  const std::uint64_t size = mib << 20;
  // A write to a link the other end has closed then returns an error instead of ending the bench.
  // An ignored signal stays ignored across exec, so devlink-sim starts with the same setting.
  signal(SIGPIPE, SIG_IGN);

  // The image, on disk for the library and as packets for the minimal sender.
  std::string image(static_cast<std::size_t>(size), '\0');
  // Each byte depends on its index alone, so every run sends the same image.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 11);
  char tmpl[] = "/tmp/upgrade_bench_XXXXXX";
  const int fd = mkstemp(tmpl);
  // A single write has to take the whole image; a short one counts as a failure too.
  if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    std::fprintf(stderr, "cannot write the image\n");
    return 1;
  }
  close(fd);
  // Copied only now, because mkstemp has put the real name into tmpl.
  const std::string path = tmpl;
  auto wire = std::make_shared<std::string>();
  // Room for 16 extra bytes per packet, with two packets to spare for a partial last one and the
  // end of file; for 32 MiB that is 8,194 * 16 = 131,104 bytes. It spares the string from growing
  // and copying itself.
  wire->reserve(image.size() + (image.size() / kChunk + 2) * 16);
  for (std::size_t at = 0; at < image.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, image.size() - at);
    unsigned char head[16];
    // The payload length includes the two words written below, so a full packet says 4,104.
    vek::media::write_head(head, 0x6102, static_cast<std::uint32_t>(n + 8));
    vek::media::put_le32(head + 8, 0);
    vek::media::put_le32(head + 12, static_cast<std::uint32_t>(n));
    wire->append(reinterpret_cast<const char*>(head), sizeof head);
    wire->append(image, at, n);
  }
  // The end of file has the type of a data packet, but its second word, the data length, is 0.
  const std::uint32_t eof[2] = {0, 0};
  wire->append(vek::media::word_packet<2>(0x6102, eof).str());

  std::printf("firmware upgrade: library (a sender thread per device) vs minimal Asio sender, %d loops;\n"
              "%d devices (devlink-sim in a separate process) each take one %" PRIu64
              " MiB image at once in 4096-byte packets; %d round(s)\n\n",
              kLoops, devices, mib, rounds);
  std::vector<double> lib, min, libCpu, minCpu, ratios;
  bool complete = true;
  for (int r = 0; r < rounds; ++r) {
    Sample m, l;
    if (which == "library") {
      l = run_library(devices, size, path);
      // With one side alone both samples are the same, so the ratio comes out as 1 and the
      // printing below needs no special case.
      m = l;
    } else if (which == "minimal") {
      m = run_minimal(devices, size, wire);
      l = m;
    } else if (r % 2 == 0) {
      // The sides swap order every round, so that neither gains from always running first or
      // second.
      m = run_minimal(devices, size, wire);
      l = run_library(devices, size, path);
    } else {
      l = run_library(devices, size, path);
      m = run_minimal(devices, size, wire);
    }
    // A minimal run that gave up early has a rate of 0; the round then counts as ratio 0 instead
    // of dividing by it.
    ratios.push_back(m.bytesPerSecond > 0 ? l.bytesPerSecond / m.bytesPerSecond : 0);
    std::printf("  round %d: minimal %.0f MB/s (%.3f cpu s/GB), library %.0f MB/s (%.3f cpu s/GB), ratio %.2f%s\n",
                r + 1, m.bytesPerSecond / 1e6, m.cpuPerGb, l.bytesPerSecond / 1e6, l.cpuPerGb, ratios.back(),
                m.complete && l.complete ? "" : "  INCOMPLETE");
    std::fflush(stdout);
    min.push_back(m.bytesPerSecond);
    lib.push_back(l.bytesPerSecond);
    minCpu.push_back(m.cpuPerGb);
    libCpu.push_back(l.cpuPerGb);
    complete = complete && m.complete && l.complete;
  }
  // The library is given the image by its path, so the file has to stay until the last round is
  // over.
  std::remove(path.c_str());
  // Each ratio compares two runs made close together. Minimal 1000, 800, 900 against library 950,
  // 800, 810 gives 0.95, 1.00 and 0.90, so 0.95, while the medians 810 and 900 would give 0.90.
  const double ratio = median(ratios);
  std::printf("\nmedians; ratio: of the rounds' ratios (of the medians: %.2f)\n", median(lib) / median(min));
  std::printf("%14s %14s %7s %14s %14s %10s\n", "minimal MB/s", "library MB/s", "ratio", "min. cpu s/GB",
              "lib. cpu s/GB", "images");
  std::printf("%14.0f %14.0f %7.2f %14.3f %14.3f %10s\n", median(min) / 1e6, median(lib) / 1e6, ratio, median(minCpu),
              median(libCpu), complete ? "whole" : "NO");
  // The targets: throughput at least 0.95x the minimal sender's, at most
  // 1.3x its CPU per byte.
  const double cpuRatio = median(minCpu) > 0 ? median(libCpu) / median(minCpu) : 0;
  const bool fast = ratio >= 0.95;
  // Unlike the throughput ratio, this one compares the medians of the two sides.
  const bool lean = cpuRatio <= 1.3;
  // Completeness is required as well, since the rates assume that every device received the whole
  // image.
  const bool ok = complete && fast && lean;
  std::printf("\nthroughput %.3fx (target >= 0.95x): %s; CPU per byte %.3fx (target <= 1.3x): %s\n%s\n", ratio,
              fast ? "met" : "MISSED", cpuRatio, lean ? "met" : "MISSED", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
