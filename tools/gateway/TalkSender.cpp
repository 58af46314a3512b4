/*
 * Plays queued audio out through a send function at its real pace, from one worker thread. add()
 * gives a talk a due time, on_frame() brings that forward, and send_due() sends one packet for
 * each due talk and tells run() how long to sleep. m_lock is held across a send, so the send
 * function must not call add() or remove(): that would deadlock.
 */
#include "TalkSender.h"

#include <algorithm>

#include "JsonLine.h"

namespace vek {
namespace gateway {

namespace {

// A sender that fell this far behind (a stalled machine) starts over from
// now instead of sending the backlog at once.
constexpr std::chrono::seconds kMaxLag{1};

std::chrono::steady_clock::duration audio_duration(std::size_t bytes) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(
      static_cast<long long>(bytes) * 1000000 / TalkSender::kBytesPerSecond));
}

}  // namespace

// The thread starts inside the initializer list; m_thread is declared last, so the members run()
// uses are already built.
TalkSender::TalkSender(EventWriter& writer, Send send, std::chrono::milliseconds startAfter)
    : m_writer(writer), m_send(std::move(send)), m_startAfter(startAfter), m_thread([this] { run(); }) {}

TalkSender::~TalkSender() {
  {
    // Set under the lock, so the worker cannot miss it between testing m_stop and going to sleep.
    std::lock_guard<std::mutex> lk(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void TalkSender::add(void* handle, const std::string& token, const std::string& deviceId, std::string audio) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    auto found = m_talks.find(handle);
    // A replaced talk that was still waiting leaves the count before the new one joins it, or
    // m_waiting would never fall back to zero.
    if (found != m_talks.end() && !found->second.started) --m_waiting;
    Talk& t = m_talks[handle];
    t = Talk();
    t.token = token;
    t.deviceId = deviceId;
    t.audio = std::move(audio);
    t.due = Clock::now() + m_startAfter;
    ++m_waiting;
  }
  // The worker may be asleep with no deadline, or with a later one than this talk's.
  m_wake.notify_all();
}

TalkSender::Progress TalkSender::remove(void* handle) {
  std::lock_guard<std::mutex> lk(m_lock);
  const auto it = m_talks.find(handle);
  if (it == m_talks.end()) return Progress();
  const Progress p = it->second.progress;
  if (!it->second.started) --m_waiting;
  m_talks.erase(it);
  return p;
}

void TalkSender::remove_all() {
  std::lock_guard<std::mutex> lk(m_lock);
  m_talks.clear();
  m_waiting = 0;
}

void TalkSender::on_frame(void* handle) {
  // Read without the lock, so that frames do not queue behind a send. A stale zero only leaves the
  // start to a later frame or to the deadline.
  if (m_waiting.load(std::memory_order_relaxed) == 0) return;  // every frame of every stream comes here
  {
    std::lock_guard<std::mutex> lk(m_lock);
    const auto it = m_talks.find(handle);
    if (it == m_talks.end() || it->second.started) return;
    it->second.started = true;
    it->second.due = Clock::now();
    --m_waiting;
  }
  m_wake.notify_all();
}

TalkSender::Clock::time_point TalkSender::send_due(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto& kv : m_talks) {
    Talk& t = kv.second;
    // A finished talk stays in the map so that remove() can still return its figures.
    if (t.progress.done) continue;
    if (t.due > now) {
      next = std::min(next, t.due);
      continue;
    }
    if (!t.started) {  // nothing from the device: begin anyway
      t.started = true;
      --m_waiting;
    }
    // 700 bytes go out as 320, 320 and 60. Empty audio makes one packet of length 0 and is then
    // done.
    const std::size_t n = std::min(kPacket, t.audio.size() - t.offset);
    const int ret = m_send(kv.first, reinterpret_cast<const unsigned char*>(t.audio.data() + t.offset),
                           static_cast<int>(n));
    if (ret != 0) ++t.progress.errors;
    // Moves on whatever the result: a refused packet is counted, not sent again, and its bytes are
    // in the total too.
    t.offset += n;
    t.progress.bytes += n;
    ++t.progress.packets;
    // Stepping from the due time and not from now keeps small delays from adding up: 320 bytes
    // move it by 40 ms, so a late talk catches up.
    t.due += audio_duration(n);
    if (t.due + kMaxLag < now) t.due = now;
    if (t.offset >= t.audio.size()) {
      t.progress.done = true;
      JsonLine line;
      line.text("talk", "sent").text("handle", t.token).text("deviceid", t.deviceId);
      line.number("bytes", static_cast<long long>(t.progress.bytes));
      line.number("packets", static_cast<long long>(t.progress.packets));
      if (t.progress.errors > 0) line.number("send_errors", static_cast<long long>(t.progress.errors));
      m_writer.notice(line);
      continue;
    }
    next = std::min(next, t.due);
  }
  return next;
}

void TalkSender::run() {
  std::unique_lock<std::mutex> lk(m_lock);
  while (!m_stop) {
    const Clock::time_point next = send_due(Clock::now());
    if (next == Clock::time_point::max()) {
      m_wake.wait(lk);
    } else {
      // A time already past returns at once, and a spurious wake is harmless, as send_due() checks
      // the due times again.
      m_wake.wait_until(lk, next);
    }
  }
}

}  // namespace gateway
}  // namespace vek
