#pragma once
// Test support for the transport: an event recorder behind the connection
// callback, a loop on a thread of its own that a test can hold, and a plain
// blocking peer on 127.0.0.1. Everything binds port 0.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/ST_NET_PARAM.h"
#include "net/connObj.h"
#include "tests/support/wait_until.h"

namespace vek {
namespace test {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The stream a peer or sender writes: byte k of stream `seed` is (seed + k) % 251.
inline std::string pattern(int seed, std::size_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + offset + i) % 251);
  return s;
}

using vek::testsupport::wait_until;

// Returns just after the wall clock's second has turned, so a test that
// compares whole seconds has most of a second before the next turn.
inline void align_to_second() {
  const std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Event {
  COMMON::connObj* conn;
  int event;
  std::intptr_t data;  // for CONN_EVENT_SENT: the chunk length
  int len;
  std::thread::id thread;
};

// Records every callback; DATA bytes are appended per connection.
class EventLog {
 public:
  static int callback(COMMON::connObj* conn, int event, unsigned char* data, int len,
                      long long user) {
    auto* self = reinterpret_cast<EventLog*>(static_cast<std::intptr_t>(user));
    const Event e{conn, event, reinterpret_cast<std::intptr_t>(data), len,
                  std::this_thread::get_id()};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lk(self->m_lock);
      self->m_events.push_back(e);
      if (event == COMMON::CONN_EVENT_DATA && data != nullptr && len > 0)
        self->m_bytes[conn].append(reinterpret_cast<const char*>(data), len);
      hook = self->m_hook;
    }
    self->m_cv.notify_all();
    if (hook) hook(e);
    return 0;
  }

  COMMON::ST_NET_PARAM param(unsigned short port = 0, const char* ip = "") {
    COMMON::ST_NET_PARAM p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.szIp, ip, sizeof p.szIp);
    p.usPort = port;
    p.fnNetEvent = &EventLog::callback;
    p.llNetUser = static_cast<long long>(reinterpret_cast<std::intptr_t>(this));
    return p;
  }

  // Runs on the raising thread after each event is recorded, outside the lock.
  void set_hook(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_hook = std::move(hook);
  }

  int count(int event, COMMON::connObj* conn = nullptr) {
    std::lock_guard<std::mutex> lk(m_lock);
    int n = 0;
    for (const Event& e : m_events)
      if (e.event == event && (conn == nullptr || e.conn == conn)) ++n;
    return n;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_events;
  }

  std::string bytes(COMMON::connObj* conn) {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_bytes[conn];
  }

  // Waits until pred() (called under the lock) holds; false on timeout.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, pred);
  }
  bool wait_count(int event, int n, std::chrono::milliseconds limit = 20s) {
    return wait([&] { return count_locked(event) >= n; }, limit);
  }
  bool wait_bytes(COMMON::connObj* conn, std::size_t n, std::chrono::milliseconds limit = 20s) {
    return wait([&] { return m_bytes[conn].size() >= n; }, limit);
  }

  int count_locked(int event) const {
    int n = 0;
    for (const Event& e : m_events)
      if (e.event == event) ++n;
    return n;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
  std::map<COMMON::connObj*, std::string> m_bytes;
  std::function<void(const Event&)> m_hook;
};

// One event loop on its own thread. hold() parks the loop until release(),
// so a test can see a connection's queue before anything is written.
class LoopThread {
 public:
  LoopThread() : m_work(m_ios.get_executor()), m_thread([this] { m_ios.run(); }) {}
  ~LoopThread() {
    release();
    m_ios.stop();
    m_thread.join();
  }
  boost::asio::io_context& ios() { return m_ios; }
  std::thread::id id() const { return m_thread.get_id(); }

  void hold() {
    std::promise<void> parked;
    m_gate = std::make_shared<std::promise<void>>();
    auto gate = m_gate->get_future().share();
    boost::asio::post(m_ios, [&parked, gate] {
      parked.set_value();
      gate.wait();
    });
    parked.get_future().wait();
  }
  void release() {
    if (m_gate) {
      m_gate->set_value();
      m_gate.reset();
    }
  }
  // Runs f on the loop and waits for it.
  void run(const std::function<void()>& f) {
    std::promise<void> done;
    boost::asio::post(m_ios, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context m_ios;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
  std::shared_ptr<std::promise<void>> m_gate;
};

// Blocking sockets on 127.0.0.1 for the far side of a connection.
class Peer {
 public:
  Peer() : m_acceptor(m_ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  unsigned short port() const { return m_acceptor.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }

  tcp::socket accept() {
    tcp::socket s(m_ios);
    m_acceptor.accept(s);
    set_timeout(s);
    return s;
  }
  tcp::socket connect(unsigned short port) {
    tcp::socket s(m_ios);
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    set_timeout(s);
    return s;
  }
  // Reads until n bytes or the peer closes / times out.
  static std::string read(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = boost::asio::read(s, boost::asio::buffer(&out[0], n), ec);
    out.resize(got);
    return out;
  }
  // True when the far side has shut down or closed its end.
  static bool sees_eof(tcp::socket& s) {
    char b;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&b, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  // Closes with a reset instead of a FIN.
  static void reset(tcp::socket& s) {
    s.set_option(boost::asio::socket_base::linger(true, 0));
    s.close();
  }

 private:
  static void set_timeout(tcp::socket& s) {
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  boost::asio::io_context m_ios;
  tcp::acceptor m_acceptor;
};

}  // namespace test
}  // namespace vek
