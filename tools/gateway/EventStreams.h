#pragma once
// vek::gateway::EventStreams: the clients of GET /api/events, each a
// Server-Sent Events stream fed from the EventHistory by a thread of its
// own, so no library thread ever writes to a client. A client starts after
// an id (its Last-Event-ID, or the last line now) with its filter; the
// thread sends it every matching line as it comes, a comment every
// kKeepAlive so proxies keep the connection, and a "gap" event when the
// history no longer holds what it asked for. A client whose unsent bytes
// pass kMaxBacklog is closed: it reconnects with its Last-Event-ID and
// resumes from the history, so a slow client never holds memory.
//
// Ownership: main() owns it beside the HTTP server and stops it first.
// Thread safety: add() from any thread (the server's); start() and stop()
// from the owner's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "EventHistory.h"

namespace vek {
namespace gateway {

class EventStreams {
 public:
  static constexpr std::chrono::seconds kKeepAlive{15};
  static constexpr std::uint64_t kMaxBacklog = 4u << 20;
  static constexpr std::size_t kMaxClients = 256;

  struct Client {
    EventHistory::Filter filter;
    std::uint64_t after = 0;
    // Queues a piece; false once the stream ended.
    std::function<bool(const std::string&)> send;
    // Bytes queued and not yet written.
    std::function<std::uint64_t()> backlog;
    std::function<void()> close;
  };

  explicit EventStreams(EventHistory& history) : m_history(history) {}
  ~EventStreams() { stop(); }
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  void start();
  // Closes every client.
  void stop();
  // False when kMaxClients are streaming already.
  bool add(Client client);
  std::size_t clients() const;

 private:
  void run();
  EventHistory& m_history;
  mutable std::mutex m_lock;
  std::list<Client> m_clients;  // guarded by m_lock
  bool m_stopping = false;      // guarded by m_lock
  std::thread m_thread;
};

}  // namespace gateway
}  // namespace vek
