#pragma once
// vek::simtest::CountingServer: a small server for testing the device side.
// It cuts every connection's stream with the codec's reassembler and speaks
// the server's half of the signalling protocol as the devices expect it:
//   V101 / V99 / V98  -> C100 ",<n>,C100,<id>,,<now>,V101,<its time>,0,1"
//                        (V99 / V98: "...,0,0,,,0")
//   V114              -> C501 ",<n>,C501,<id>,,<now>" (at most one per
//                        heartAnswerInterval per connection)
//   V109              -> C501
//   V201..V275 (27+ sections) -> C100 ",<n>,C100,<id>,,<now>,V2xx,<its time>,0,<section 26>"
// and counts what arrives. With `record` it keeps every unit for a test to
// inspect; tests can also send raw bytes to a device and drop connections.
//
// Ownership: owns its loops, threads, acceptor and connections.
// Thread safety: every public method may be called from any thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace simtest {

using Millis = std::chrono::milliseconds;

struct CountingServerOptions {
  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  unsigned short port = 0;
  int threads = 1;
  bool answerRegistration = true;
  bool answerAlarms = true;
  bool answerHeartbeats = true;
  Millis heartAnswerInterval{0};
  bool record = false;
};

// One unit a device sent.
struct Received {
  std::uint64_t connection;
  std::string unit;  // the whole packet, head to '#'
  int command;       // the number of section 2 ("V114" -> 114), or the frame type
  std::vector<std::string> sections;  // section texts, the last one with its '#'
};

struct CountingServerStats {
  std::uint64_t accepted = 0, open = 0, closed = 0, units = 0, bytes = 0, badStreams = 0;
  std::uint64_t registrations = 0, heartbeats = 0, heartRequests = 0, answers = 0, alarms = 0,
                other = 0, repliesSent = 0;
  std::array<std::uint64_t, 75> alarmsByNumber{};  // V201 at index 0
};

class CountingServer {
 public:
  explicit CountingServer(CountingServerOptions options = CountingServerOptions());
  ~CountingServer();
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return m_endpoint; }
  unsigned short port() const { return m_endpoint.port(); }

  CountingServerStats stats() const;
  std::vector<Received> received() const;
  // Recorded units whose command number is `command`.
  std::vector<Received> received(int command) const;
  // Remote address of each accepted connection, in order of acceptance.
  std::vector<std::string> peers() const;
  // When each connection was accepted (steady clock), in the same order.
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;

  void set_answer_registration(bool on) { m_answerRegistration = on; }
  void set_answer_alarms(bool on) { m_answerAlarms = on; }
  void set_answer_heartbeats(bool on) { m_answerHeartbeats = on; }
  // Writes raw bytes on every open connection that registered as `deviceId`.
  void send_to(const std::string& deviceId, const std::string& bytes);
  // Closes every open connection of `deviceId` (every connection if empty).
  void close_connections(const std::string& deviceId = std::string());

 private:
  class Connection;
  friend class Connection;
  void accept_next();
  void forget(std::uint64_t id);
  std::vector<std::shared_ptr<Connection>> connections_of(const std::string& deviceId) const;

  const CountingServerOptions m_options;
  std::vector<std::unique_ptr<boost::asio::io_context>> m_loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  boost::asio::ip::tcp::endpoint m_endpoint;
  std::vector<std::thread> m_threads;
  std::size_t m_nextLoop = 0;  // acceptor thread only
  std::atomic<bool> m_answerRegistration;
  std::atomic<bool> m_answerAlarms;
  std::atomic<bool> m_answerHeartbeats;

  mutable std::mutex m_lock;  // guards everything below
  std::uint64_t m_nextId = 1;
  std::map<std::uint64_t, std::weak_ptr<Connection>> m_connections;
  std::vector<Received> m_received;
  std::vector<std::string> m_peers;
  std::vector<std::chrono::steady_clock::time_point> m_acceptTimes;
  CountingServerStats m_stats;
};

}  // namespace simtest
}  // namespace vek
