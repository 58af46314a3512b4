/*
 * Runs one thread that carries history lines to every client. Each round waits on the history,
 * then, under the lock, collects what each client has not had from that client's own position and
 * sends it as one piece. Clients whose send fails or whose backlog is too large leave the list and
 * are closed once the lock is released.
 */
#include "EventStreams.h"

#include <vector>

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kBatch = 500;  // lines per client per pass

}  // namespace

void EventStreams::start() {
  std::lock_guard<std::mutex> lk(m_lock);
  if (m_thread.joinable()) return;
  m_stopping = false;
  m_thread = std::thread([this] { run(); });
}

void EventStreams::stop() {
  std::list<Client> clients;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_stopping = true;
    // Emptying the list under the lock leaves run() nobody to send to; closing waits for the join,
    // so close() does not overlap a send().
    clients.swap(m_clients);
  }
  m_history.wake_all();
  if (m_thread.joinable()) m_thread.join();
  for (Client& c : clients)
    if (c.close) c.close();
}

bool EventStreams::add(Client client) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_stopping || m_clients.size() >= kMaxClients) return false;
    m_clients.push_back(std::move(client));
  }
  m_history.wake_all();
  return true;
}

std::size_t EventStreams::clients() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_clients.size();
}

void EventStreams::run() {
  auto lastBeat = std::chrono::steady_clock::now();
  std::uint64_t seen = m_history.last_id();
  for (;;) {
    // The one-second limit keeps the heartbeat going while no lines come, and bounds the delay
    // when a wake arrives while this thread is busy.
    seen = m_history.wait(seen, std::chrono::milliseconds(1000));
    const auto now = std::chrono::steady_clock::now();
    const bool beat = now - lastBeat >= kKeepAlive;
    if (beat) lastBeat = now;
    std::list<Client> ended;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      if (m_stopping) return;
      for (auto it = m_clients.begin(); it != m_clients.end();) {
        Client& c = *it;
        bool alive = true;
        std::string piece;
        // What the client asked for and has not had, a batch at a time.
        for (int pass = 0; pass < 4 && alive; ++pass) {
          bool gap = false;
          std::uint64_t upTo = c.after;
          const std::vector<EventHistory::Entry> lines = m_history.since(c.after, c.filter, kBatch, &gap, &upTo);
          if (gap) piece += "event: gap\ndata: {\"gap\":true}\n\n";
          for (const EventHistory::Entry& e : lines) piece += sse_event(e);
          c.after = upTo;
          // A short batch means the history is exhausted; full ones repeat up to 4 x 500 = 2000
          // lines, and the rest waits for the next round.
          if (lines.size() < kBatch) break;
        }
        if (piece.empty() && beat) piece = ": keep-alive\n\n";
        if (!piece.empty()) alive = c.send(piece);
        if (alive && c.backlog && c.backlog() > kMaxBacklog) alive = false;
        if (!alive) {
          // The iterator steps on before splice moves its node to the other list.
          ended.splice(ended.end(), m_clients, it++);
        } else {
          ++it;
        }
      }
    }
    for (Client& c : ended)
      if (c.close) c.close();
  }
}

}  // namespace gateway
}  // namespace vek
