// Receive throughput of the transport against a minimal Boost.Asio server,
// side by side on loopback, with 1, 100 and 1,000 concurrent senders.
//
// Both servers run ten event loops, accept round robin and read into
// 40,960-byte buffers; the minimal one discards, the tcpServer's callback
// only counts. Rounds alternate between the two and the median of each is
// compared. A last run per concurrency checks that every byte of every
// connection arrived, in order: sender c writes byte k as (c + k) % 251.
//
// Usage: transport_bench [seconds per round, default 2] [rounds, default 3]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include "../bench_util.h"
#include "../loop_pool.h"
#include "net/io_service_pool.h"
#include "net/tcpServer.h"

namespace {

using vek::bench::cpu_seconds;
using vek::bench::LoopPool;
using vek::bench::median;
using vek::bench::wait_for;

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 10;
constexpr int kPeriod = 251;
constexpr std::size_t kWriteSize = kPeriod * 256;  // a whole number of periods
constexpr int kSourceAddresses = 8;                // 127.0.0.2 .. 127.0.0.9

// table[i] = i % 251, long enough for any phase plus a write or a read.
const std::vector<char>& table() {
  static const std::vector<char> t = [] {
    std::vector<char> v(kWriteSize + 2 * 40960 + kPeriod);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % kPeriod);
    return v;
  }();
  return t;
}

// ---- receivers ----------------------------------------------------------

std::atomic<std::uint64_t> g_received{0};

// What one connection of the checked run has seen so far. Each connection's
// data arrives on one loop thread, so the map is per thread and unlocked.
struct StreamCheck {
  bool started = false;
  std::uint64_t offset = 0;  // bytes so far
  int phase = 0;             // first byte: the sender's number mod 251
};
thread_local std::unordered_map<const void*, StreamCheck> t_checks;
std::atomic<std::uint64_t> g_mismatches{0};
std::atomic<bool> g_checking{false};

void check_bytes(const void* key, const unsigned char* data, std::size_t n) {
  StreamCheck& s = t_checks[key];
  if (!s.started) {
    s.started = true;
    s.phase = data[0];
  }
  const std::size_t at = (s.phase + s.offset) % kPeriod;
  if (std::memcmp(data, table().data() + at, n) != 0) g_mismatches.fetch_add(1);
  s.offset += n;
}

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual unsigned short port() const = 0;
  virtual int accepted() const = 0;
};

// Minimal server: read and discard.
class MinimalServer : public Receiver {
 public:
  MinimalServer() {
    m_acceptor.reset(new tcp::acceptor(m_pool[0], tcp::endpoint(tcp::v4(), 0)));
    accept();
    m_pool.start();
  }
  ~MinimalServer() override {
    m_pool.stop();
    m_acceptor.reset();
    m_sessions.clear();
  }
  unsigned short port() const override { return m_acceptor->local_endpoint().port(); }
  int accepted() const override { return m_accepted.load(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(boost::asio::io_context& ios) : socket(ios) {}
    void read() {
      socket.async_read_some(boost::asio::buffer(buffer, sizeof buffer),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                               if (ec) return;
                               g_received.fetch_add(n, std::memory_order_relaxed);
                               if (g_checking.load(std::memory_order_relaxed))
                                 check_bytes(self.get(), self->buffer, n);
                               self->read();
                             });
    }
    tcp::socket socket;
    unsigned char buffer[40960];
  };

  void accept() {
    // Same spread as the pool: loop 0 accepts and, in turn, reads too.
    auto s = std::make_shared<Session>(m_pool[1 + m_next++]);
    m_acceptor->async_accept(s->socket, [this, s](boost::system::error_code ec) {
      if (ec) return;
      m_sessions.push_back(s);
      ++m_accepted;
      boost::asio::post(s->socket.get_executor(), [s] { s->read(); });
      accept();
    });
  }

  LoopPool m_pool{kLoops};  // first: outlives the sockets on its loops
  std::unique_ptr<tcp::acceptor> m_acceptor;
  std::vector<std::shared_ptr<Session>> m_sessions;  // acceptor thread only
  std::atomic<int> m_accepted{0};
  unsigned m_next = 0;
};

// The transport: a tcpServer on a pool of ten loops; the callback counts.
class TransportServer : public Receiver {
 public:
  TransportServer() : m_pool(kLoops) {
    m_pool.start();
    COMMON::ST_NET_PARAM p;
    std::memset(&p, 0, sizeof p);
    p.fnNetEvent = &TransportServer::on_event;
    p.llNetUser = reinterpret_cast<long long>(this);
    m_server = boost::make_shared<COMMON::tcpServer>(m_pool, p);
  }
  ~TransportServer() override {
    m_server->stop();
    m_pool.join();
    m_server.reset();
    m_pool.stop();
  }
  unsigned short port() const override { return m_server->GetLocalPort(); }
  int accepted() const override { return m_connected.load(); }

 private:
  static int on_event(COMMON::connObj* conn, int event, unsigned char* data, int len,
                      long long user) {
    if (event == COMMON::CONN_EVENT_DATA) {
      g_received.fetch_add(static_cast<std::uint64_t>(len), std::memory_order_relaxed);
      if (g_checking.load(std::memory_order_relaxed)) check_bytes(conn, data, len);
    } else if (event == COMMON::CONN_EVENT_CONNECTED) {
      reinterpret_cast<TransportServer*>(user)->m_connected.fetch_add(1);
    }
    return 0;
  }

  COMMON::io_service_pool m_pool;
  boost::shared_ptr<COMMON::tcpServer> m_server;
  std::atomic<int> m_connected{0};
};

// ---- senders --------------------------------------------------------------

class Senders {
 public:
  Senders(int count, unsigned short port) : m_pool(count == 1 ? 1 : 4) {
    for (int c = 0; c < count; ++c) {
      auto s = std::make_shared<Sender>(m_pool[static_cast<std::size_t>(c)], c, this);
      const std::string src = "127.0.0." + std::to_string(2 + c % kSourceAddresses);
      s->socket.open(tcp::v4());
      s->socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4(src), 0));
      s->socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
      m_senders.push_back(s);
    }
    m_pool.start();
  }
  ~Senders() { finish(); }

  void go() {
    for (auto& s : m_senders) boost::asio::post(s->socket.get_executor(), [s] { s->write(); });
  }
  // Stops writing after the writes in flight, closes every socket, and
  // returns the bytes written in all.
  std::uint64_t finish() {
    if (m_done) return m_sent.load();
    m_done = true;
    m_stop = true;
    m_pool.drain();  // each loop ends when its last write is done
    for (auto& s : m_senders) {
      boost::system::error_code ec;
      s->socket.shutdown(tcp::socket::shutdown_send, ec);
      s->socket.close(ec);
    }
    return m_sent.load();
  }

 private:
  struct Sender : std::enable_shared_from_this<Sender> {
    Sender(boost::asio::io_context& ios, int n, Senders* o) : socket(ios), number(n), owner(o) {}
    void write() {
      if (owner->m_stop.load(std::memory_order_relaxed)) return;
      const char* from = table().data() + number % kPeriod;
      boost::asio::async_write(socket, boost::asio::buffer(from, kWriteSize),
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                 self->owner->m_sent.fetch_add(n, std::memory_order_relaxed);
                                 if (!ec) self->write();
                               });
    }
    tcp::socket socket;
    int number;
    Senders* owner;
  };

  LoopPool m_pool;  // first: outlives the sockets on its loops
  std::vector<std::shared_ptr<Sender>> m_senders;
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_sent{0};
  bool m_done = false;
};

struct Sample {
  double bytes_per_second;
  double cpu_per_gb;  // whole process (senders included) CPU seconds per GB received
};

// Bytes per second received over `seconds`, after a short warm-up.
Sample measure(Receiver& rx, int senders, double seconds) {
  Senders tx(senders, rx.port());
  if (!wait_for([&] { return rx.accepted() == senders; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "only %d of %d connections accepted\n", rx.accepted(), senders);
    std::exit(1);
  }
  tx.go();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t b0 = g_received.load();
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t b1 = g_received.load();
  const auto t1 = Clock::now();
  const double c1 = cpu_seconds();
  tx.finish();
  const double bytes = static_cast<double>(b1 - b0);
  return Sample{bytes / std::chrono::duration<double>(t1 - t0).count(), (c1 - c0) / (bytes / 1e9)};
}

// Runs the transport with the pattern check on; true when every byte that
// was written arrived, in order.
bool checked_run(int senders, double seconds) {
  TransportServer rx;
  g_received = 0;
  g_mismatches = 0;
  g_checking = true;
  Senders tx(senders, rx.port());
  wait_for([&] { return rx.accepted() == senders; }, std::chrono::seconds(30));
  tx.go();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t sent = tx.finish();
  const bool all = wait_for([&] { return g_received.load() == sent; }, std::chrono::seconds(30));
  g_checking = false;
  std::printf("  checked: %d senders, %.1f MB written, %.1f MB received, %llu mismatching reads -> %s\n",
              senders, sent / 1e6, g_received.load() / 1e6,
              static_cast<unsigned long long>(g_mismatches.load()),
              all && g_mismatches.load() == 0 ? "all bytes in order" : "FAILED");
  return all && g_mismatches.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bool ok = true;
  std::printf("transport receive throughput vs minimal Asio server (%d loops, %.1f s x %d rounds)\n",
              kLoops, seconds, rounds);
  std::printf("%8s %14s %14s %8s %18s %18s\n", "senders", "minimal MB/s", "transport MB/s", "ratio",
              "minimal cpu s/GB", "transport cpu s/GB");
  for (int senders : {1, 100, 1000}) {
    std::vector<double> minimal, transport, minimal_cpu, transport_cpu;
    for (int r = 0; r < rounds; ++r) {
      {
        MinimalServer rx;
        const Sample s = measure(rx, senders, seconds);
        minimal.push_back(s.bytes_per_second);
        minimal_cpu.push_back(s.cpu_per_gb);
      }
      {
        TransportServer rx;
        const Sample s = measure(rx, senders, seconds);
        transport.push_back(s.bytes_per_second);
        transport_cpu.push_back(s.cpu_per_gb);
      }
    }
    const double m = median(minimal), t = median(transport);
    std::printf("%8d %14.0f %14.0f %8.2f %18.3f %18.3f\n", senders, m / 1e6, t / 1e6, t / m,
                median(minimal_cpu), median(transport_cpu));
    std::fflush(stdout);
    ok = checked_run(senders, seconds / 2) && ok;
  }
  return ok ? 0 : 1;
}
