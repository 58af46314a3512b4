/*
 * A signalling server for tests: it accepts device connections, counts and optionally records the
 * units they send, and answers registrations, heartbeats and alarms as its options allow.
 * Connections are spread over several loops, each run by one thread, so a connection's own state
 * needs no lock. Counters, records and the connection map are shared by all loops and guarded by
 * the server's m_lock. Bytes go from the socket through the reassembler to handle(), which counts
 * a unit first and then queues the reply. Calls from test threads reach a connection by being
 * posted to its loop.
 */
#include "CountingServer.h"

#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "codec/DeviceMsgAnaly.h"
#include "codec/dev_msg.h"
#include "codec/str_format.h"
#include "devlink/vek_errors.h"

namespace vek {
namespace simtest {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Pending handlers hold the connection through shared_from_this(), while the server's map holds it
// weakly; once it is closed and its last handler has run, it goes away.
class CountingServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(CountingServer& server, boost::asio::io_context& io, std::uint64_t id)
      : m_server(server), m_io(io), m_socket(io), m_id(id) {}

  tcp::socket& socket() { return m_socket; }
  boost::asio::io_context& io() { return m_io; }
  std::uint64_t id() const { return m_id; }
  // Loop thread only.
  const std::string& device() const { return m_device; }

  void start() {
    m_reassembler.reset(new VEK_Device::DeviceMsgAnaly(4096));
    read();
  }

  // Any thread.
  void write(std::string bytes) {
    // Posted so that m_out and the socket are touched on the loop thread alone; the caller returns
    // before anything is written.
    boost::asio::post(m_io, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      self->queue(std::move(bytes));
    });
  }
  void close() {
    boost::asio::post(m_io, [self = shared_from_this()] { self->shut(); });
  }
  // Loop thread only; the device id, published for connections_of().
  std::string device_locked() {
    // connections_of() calls this from its own caller's thread, hence a copy under a lock and not
    // m_device.
    std::lock_guard<std::mutex> lk(m_deviceLock);
    return m_deviceCopy;
  }

 private:
  void read() {
    m_socket.async_read_some(boost::asio::buffer(m_buffer),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                               if (ec) {
                                 self->shut();
                                 return;
                               }
                               self->on_bytes(n);
                               // Handling the bytes may have closed the socket, and then the chain
                               // of reads ends.
                               if (self->m_socket.is_open()) self->read();
                             });
  }

  void on_bytes(std::size_t n) {
    {
      std::lock_guard<std::mutex> lk(m_server.m_lock);
      m_server.m_stats.bytes += n;
    }
    m_reassembler->push_msg(m_buffer.data(), static_cast<int>(n));
    // One read can hold several units or only part of one, so units are taken until the
    // reassembler asks for more.
    for (;;) {
      char* unit = nullptr;
      int length = 0;
      int command = 0;
      dev_msg_sections sections;
      const int r = m_reassembler->pop_msgex(unit, length, command, sections);
      if (r == ERR_NEED_MORE) return;
      if (r != 0) {
        std::lock_guard<std::mutex> lk(m_server.m_lock);
        ++m_server.m_stats.badStreams;
        // m_lock is already held here and is not recursive, so shut() would block on it forever.
        shut_locked();
        return;
      }
      handle(unit, length, command, sections);
    }
  }

  std::string text(const char* unit, const dev_msg_sections& s, std::size_t i) const {
    return i < s.size() ? dev_msg_Section2String(unit, s, static_cast<int>(i)) : std::string();
  }

  void reply(const std::string& body) {
    // The four digits give the length of the body alone, without the prefix or the closing '#': a
    // body of 42 bytes is sent as $$dc0042, the body and '#'.
    queue(vek::str_format("$$dc%04d%s#", static_cast<int>(body.size()), body.c_str()));
    std::lock_guard<std::mutex> lk(m_server.m_lock);
    ++m_server.m_stats.repliesSent;
  }

  // Counting and recording take m_lock once and release it before any reply, because reply() takes
  // it again. As both come before the answer is queued, a test that has seen the answer also finds
  // the unit in stats() and, when recording is on, in received().
  void handle(const char* unit, int length, int command, const dev_msg_sections& sections) {
    // A unit without sections is counted as other and may be recorded, but gets no answer.
    const bool text_unit = !sections.empty();
    const std::string cmd = text(unit, sections, 2);
    {
      std::lock_guard<std::mutex> lk(m_server.m_lock);
      CountingServerStats& st = m_server.m_stats;
      ++st.units;
      if (!text_unit) {
        ++st.other;
      } else if (command == 98 || command == 99 || command == 101) {
        ++st.registrations;
      } else if (command == 114) {
        ++st.heartbeats;
      } else if (command == 109) {
        ++st.heartRequests;
      } else if (command == 100) {
        ++st.answers;
      } else if (command >= 201 && command <= 275) {
        ++st.alarms;
        // Index 0 stands for V201 and index 74 for V275.
        ++st.alarmsByNumber[command - 201];
      } else {
        ++st.other;
      }
      if (m_server.m_options.record) {
        Received r;
        r.connection = m_id;
        r.unit.assign(unit, static_cast<std::size_t>(length));
        r.command = command;
        for (std::size_t i = 0; i < sections.size(); ++i) r.sections.push_back(text(unit, sections, i));
        m_server.m_received.push_back(std::move(r));
      }
    }
    if (!text_unit) return;
    const std::string id = text(unit, sections, 3);
    const std::string now = dev_msg_curtime_string();
    if (command == 98 || command == 99 || command == 101) {
      // Stored before the check for answering, so a device whose registration is left unanswered
      // can still be found by its id.
      m_device = id;
      {
        std::lock_guard<std::mutex> lk(m_deviceLock);
        m_deviceCopy = id;
      }
      if (!m_server.m_answerRegistration) return;
      const char* tail = cmd == "V101" ? "0,1" : "0,0,,,0";
      reply(vek::str_format(",%d,C100,%s,,%s,%s,%s,%s", m_sequence++, id.c_str(), now.c_str(), cmd.c_str(),
                            text(unit, sections, 5).c_str(), tail));
    } else if (command == 114) {
      if (!m_server.m_answerHeartbeats) return;
      const auto t = Clock::now();
      // Limits the answers, not the counting: with an interval of 10 s, heartbeats at 0, 4 and 11
      // s are all counted, and those at 0 and 11 s are answered. The flag lets the first one
      // through.
      if (m_answeredHeart && t - m_lastHeartAnswer < m_server.m_options.heartAnswerInterval) return;
      m_answeredHeart = true;
      m_lastHeartAnswer = t;
      reply(vek::str_format(",%d,C501,%s,,%s", m_sequence++, id.c_str(), now.c_str()));
    } else if (command == 109) {
      // Answered each time, whatever the heartbeat option and interval say.
      reply(vek::str_format(",%d,C501,%s,,%s", m_sequence++, id.c_str(), now.c_str()));
    } else if (command >= 201 && command <= 275 && sections.size() >= 27 && m_server.m_answerAlarms) {
      // Section 26 goes back as the alarm's reference, which is why at least 27 sections are
      // required.
      reply(vek::str_format(",%d,C100,%s,,%s,%s,%s,0,%s", m_sequence++, id.c_str(), now.c_str(), cmd.c_str(),
                            text(unit, sections, 5).c_str(), text(unit, sections, 26).c_str()));
    }
  }

  void queue(std::string bytes) {
    if (!m_socket.is_open()) return;
    m_out.push_back(std::move(bytes));
    // A size of 1 means nothing was being written, so a write is started; otherwise the completion
    // of the current one goes on to this entry. That keeps replies whole and in order.
    if (m_out.size() == 1) write_next();
  }
  void write_next() {
    // The front entry stays in the queue until its write completes, since the write reads from it;
    // adding at the back of a deque does not move it.
    boost::asio::async_write(m_socket, boost::asio::buffer(m_out.front()),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                               if (ec) {
                                 self->shut();
                                 return;
                               }
                               self->m_out.pop_front();
                               if (!self->m_out.empty() && self->m_socket.is_open()) self->write_next();
                             });
  }

  void shut() {
    std::lock_guard<std::mutex> lk(m_server.m_lock);
    shut_locked();
  }
  void shut_locked() {
    // The caller holds m_lock. Closing makes the pending read fail and come back here through
    // shut(), and this test keeps the connection from being counted as closed twice.
    if (!m_socket.is_open()) return;
    boost::system::error_code ec;
    // The queue stays: a write that completed before the close may still
    // have its handler pending, and it pops the front.
    m_socket.close(ec);
    ++m_server.m_stats.closed;
    --m_server.m_stats.open;
    m_server.m_connections.erase(m_id);
  }

  CountingServer& m_server;
  boost::asio::io_context& m_io;
  tcp::socket m_socket;
  const std::uint64_t m_id;
  std::unique_ptr<VEK_Device::DeviceMsgAnaly> m_reassembler;
  std::array<char, 2048> m_buffer{};
  std::deque<std::string> m_out;
  std::string m_device;
  std::mutex m_deviceLock;
  std::string m_deviceCopy;
  int m_sequence = 0;
  bool m_answeredHeart = false;
  Clock::time_point m_lastHeartAnswer;
};

CountingServer::CountingServer(CountingServerOptions options)
    : m_options(std::move(options)),
      m_answerRegistration(m_options.answerRegistration),
      m_answerAlarms(m_options.answerAlarms),
      m_answerHeartbeats(m_options.answerHeartbeats) {
  const int threads = m_options.threads > 0 ? m_options.threads : 1;
  for (int i = 0; i < threads; ++i) {
    m_loops.push_back(std::make_unique<boost::asio::io_context>(1));
    // The guard keeps run() from returning while a loop has no connection yet.
    m_work.push_back(boost::asio::make_work_guard(*m_loops.back()));
  }
  m_acceptor = std::make_unique<tcp::acceptor>(*m_loops[0]);
  const tcp::endpoint at(m_options.address, m_options.port);
  m_acceptor->open(at.protocol());
  m_acceptor->set_option(tcp::acceptor::reuse_address(true));
  m_acceptor->bind(at);
  m_acceptor->listen(4096);
  // Read back from the socket, so with port 0 it holds the port the system picked.
  m_endpoint = m_acceptor->local_endpoint();
  // The first accept is set up before the threads start; after that its handlers run on loop 0
  // only.
  accept_next();
  for (auto& loop : m_loops) {
    boost::asio::io_context* io = loop.get();
    m_threads.emplace_back([io] { io->run(); });
  }
}

CountingServer::~CountingServer() {
  boost::asio::post(*m_loops[0], [this] {
    boost::system::error_code ec;
    m_acceptor->close(ec);
  });
  close_connections();
  for (auto& w : m_work) w.reset();
  for (auto& loop : m_loops) loop->stop();
  // Once the threads are joined no handler runs, so the acceptor and the map can be taken down
  // after this.
  for (auto& t : m_threads) t.join();
  m_acceptor.reset();
  std::lock_guard<std::mutex> lk(m_lock);
  m_connections.clear();
}

void CountingServer::accept_next() {
  // Takes the loops in turn: with two loops, connections go to 0, 1, 0, 1. The socket belongs to
  // the chosen loop although the accept completes on loop 0.
  boost::asio::io_context& target = *m_loops[m_nextLoop++ % m_loops.size()];
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    id = m_nextId++;
  }
  auto conn = std::make_shared<Connection>(*this, target, id);
  m_acceptor->async_accept(conn->socket(), [this, conn](const boost::system::error_code& ec) {
    // An aborted accept or a closed acceptor ends the chain; after any other error the next
    // connection is awaited.
    if (ec == boost::asio::error::operation_aborted || !m_acceptor->is_open()) return;
    if (!ec) {
      boost::system::error_code e2;
      const tcp::endpoint peer = conn->socket().remote_endpoint(e2);
      {
        std::lock_guard<std::mutex> lk(m_lock);
        ++m_stats.accepted;
        ++m_stats.open;
        m_connections[conn->id()] = conn;
        // An unreadable peer address is kept as an empty string, so entry n of the peers and of
        // the accept times belong to the same connection.
        m_peers.push_back(e2 ? std::string() : peer.address().to_string());
        m_acceptTimes.push_back(Clock::now());
      }
      // Started only after it is in the map and counted as open, so a quick close finds an entry
      // to erase and a count to lower.
      boost::asio::post(conn->io(), [conn] { conn->start(); });
    }
    accept_next();
  });
}

CountingServerStats CountingServer::stats() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_stats;
}

std::vector<Received> CountingServer::received() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_received;
}

std::vector<Received> CountingServer::received(int command) const {
  std::lock_guard<std::mutex> lk(m_lock);
  std::vector<Received> out;
  for (const Received& r : m_received)
    if (r.command == command) out.push_back(r);
  return out;
}

std::vector<std::string> CountingServer::peers() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_peers;
}

std::vector<Clock::time_point> CountingServer::accept_times() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_acceptTimes;
}

std::vector<std::shared_ptr<CountingServer::Connection>> CountingServer::connections_of(
    const std::string& deviceId) const {
  // The live connections are gathered under m_lock and their ids compared after its release, so
  // the two locks are not held together. An empty id selects every connection, even one not yet
  // registered.
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    for (const auto& kv : m_connections)
      if (auto c = kv.second.lock()) all.push_back(c);
  }
  if (deviceId.empty()) return all;
  std::vector<std::shared_ptr<Connection>> out;
  for (auto& c : all)
    if (c->device_locked() == deviceId) out.push_back(c);
  return out;
}

void CountingServer::send_to(const std::string& deviceId, const std::string& bytes) {
  // The bytes go out as given, without the framing reply() adds, so a test can also send broken
  // units.
  for (auto& c : connections_of(deviceId)) c->write(bytes);
}

void CountingServer::close_connections(const std::string& deviceId) {
  for (auto& c : connections_of(deviceId)) c->close();
}

}  // namespace simtest
}  // namespace vek
