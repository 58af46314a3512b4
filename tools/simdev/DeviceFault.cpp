// Device's faults (FaultConfig.h, DeviceFault.h): the hooks Device.cpp calls
// at connecting, registering and failing, and what each kind does when it
// strikes. Everything here runs on the device's loop thread.

#include "DeviceFault.h"

#include "codec/media_packet.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/write.hpp>

#include "Device.h"
#include "MediaLinks.h"

namespace vek {
namespace sim {

using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kTypeFrameDc = 0x6012;
// The huge unit's payload bytes actually sent: its time stamp and a few more.
constexpr std::size_t kHugeSent = 16;
// How often a reset waits for the half unit's acknowledgement, and how long
// at most: a reset discards what the peer has not acknowledged.
constexpr Millis kAckPoll{2};
constexpr Millis kAckLimit{1000};
constexpr Millis kMinStormPeriod{10};

std::uint64_t nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

}  // namespace

bool peer_closed(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::size_t unacknowledged_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void abort_socket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// ---- hooks -----------------------------------------------------------------

bool Device::fault_sends_registration() const {
  const FaultConfig& c = m_fault->config;
  return !(c.kind == FaultKind::Idle || (c.kind == FaultKind::Garbage && c.strike_after().count() == 0));
}

bool Device::fault_times_registration() const {
  // These wait for the server to give up on them, not the other way round.
  return fault_sends_registration() && m_fault->config.kind != FaultKind::Slow;
}

void Device::fault_connected() {
  DeviceFault& f = *m_fault;
  f.connectedAt = Clock::now();
  f.slowOffset = 0;
  // What garbage and reset-mid-frame stopped held for their connection only.
  if (!f.sticks()) f.frozen = f.stalled = false;
  switch (f.config.kind) {
    case FaultKind::Idle:
      fault_strike_connection();
      f.frozen = true;  // not even an answer to a server heartbeat
      break;
    case FaultKind::Slow:
      fault_strike_connection();
      f.nextByteAt = f.connectedAt + f.config.strike_after();
      break;
    case FaultKind::Garbage:
      if (f.config.strike_after().count() == 0) {
        fault_strike();
      } else {
        arm(f.timer, f.config.strike_after(), &Device::fault_strike);
      }
      break;
    default: break;
  }
}

void Device::fault_registered() {
  DeviceFault& f = *m_fault;
  if (f.rejoining) {
    f.rejoining = false;
    f.window = false;
    f.counters.registered_again.add(nanos(Clock::now() - f.struckAt));
  }
  if (f.struck) return;
  switch (f.config.kind) {
    case FaultKind::Vanish:
    case FaultKind::ResetMidFrame:
    case FaultKind::StallRead:
    case FaultKind::Huge: arm(f.timer, f.config.strike_after(), &Device::fault_strike); break;
    default: break;
  }
}

bool Device::fault_absorbs_failure() {
  DeviceFault& f = *m_fault;
  if (f.ownFailure) {
    f.ownFailure = false;  // back off and reconnect as after any drop
    return false;
  }
  if (!connected()) return false;
  fault_note_server_close();
  if (f.sticks() && f.struck) {
    // A write to the closed connection failed: stay as the fault left us.
    f.watching = false;
    fault_cut_signalling();
    if (m_media && m_media->has_unseen_frozen()) arm(f.timer, f.config.watchInterval, &Device::fault_watch);
    return true;
  }
  return false;
}

void Device::fault_note_server_close() {
  DeviceFault& f = *m_fault;
  if (!f.window) return;
  f.window = false;
  const auto from = f.timed_from_connect() ? f.connectedAt : f.struckAt;
  f.counters.server_closes.add(nanos(Clock::now() - from));
  trace("fault: closed by the server");
}

// ---- striking --------------------------------------------------------------

void Device::fault_strike_connection() {
  DeviceFault& f = *m_fault;
  DeviceCounters::bump(f.counters.strikes);
  f.struckAt = Clock::now();
  f.window = true;
  trace(std::string("fault: ") + FaultConfig::name(f.config.kind));
}

void Device::fault_strike() {
  DeviceFault& f = *m_fault;
  if (f.config.kind != FaultKind::Garbage) {
    if (f.struck) return;
    f.struck = true;
  }
  fault_strike_connection();
  switch (f.config.kind) {
    case FaultKind::Vanish:
      fault_cut_signalling();
      if (m_media) DeviceCounters::bump(f.counters.media_struck, static_cast<std::uint64_t>(m_media->freeze()));
      f.watching = true;
      arm(f.timer, f.config.watchInterval, &Device::fault_watch);
      break;
    case FaultKind::StallRead:
      f.stalled = true;
      // Its own silence watch would drop the connection: the server must.
      m_stateTimer.cancel();
      if (m_media) DeviceCounters::bump(f.counters.media_struck, static_cast<std::uint64_t>(m_media->stop_reading()));
      f.watching = true;
      arm(f.timer, f.config.watchInterval, &Device::fault_watch);
      break;
    case FaultKind::Huge: {
      std::string head(8 + kHugeSent, '\0');
      auto* p = reinterpret_cast<unsigned char*>(&head[0]);
      vek::media::write_head(p, kTypeFrameDc, f.config.hugeLength);
      const auto stamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
      vek::media::put_le64(p + vek::media::kHeadSize, stamp);
      fault_send(std::move(head));
      break;
    }
    case FaultKind::ResetMidFrame:
      if (m_media && m_media->reset_mid_frame()) {
        // The live link takes the reset; signalling goes on as before.
        DeviceCounters::bump(f.counters.media_struck);
        f.window = false;
        break;
      }
      {
        const std::string beat = DevicePacketBuilder::heartbeat(next_sequence(), m_id, position());
        fault_send(beat.substr(0, beat.size() / 2));
      }
      break;
    case FaultKind::Garbage: {
      // Neither '$' nor '@': no unit head anywhere, so nothing can be cut.
      std::string bytes(std::max<std::size_t>(1, f.config.garbageBytes), '\0');
      for (char& c : bytes) {
        unsigned v;
        do {
          v = m_rng() & 0xffu;
        } while (v == '$' || v == '@');
        c = static_cast<char>(v);
      }
      m_stateTimer.cancel();
      m_heartTimer.cancel();
      m_alarmTimer.cancel();
      fault_send(std::move(bytes));
      break;
    }
    default: break;
  }
}

void Device::fault_send(std::string bytes) {
  // Right after the packet being written, if any; nothing else goes out.
  if (m_writing) {
    m_queue.erase(m_queue.begin() + 1, m_queue.end());
  } else {
    m_queue.clear();
  }
  m_fault->frozen = true;
  m_queue.push_back(Outgoing{std::move(bytes), Kind::Fault, 0});
  if (!m_writing) write_next();
}

void Device::fault_written() {
  DeviceFault& f = *m_fault;
  switch (f.config.kind) {
    case FaultKind::Huge:
      fault_cut_signalling();
      f.watching = true;
      arm(f.timer, f.config.watchInterval, &Device::fault_watch);
      break;
    case FaultKind::ResetMidFrame:
      f.resetDeadline = Clock::now() + kAckLimit;
      fault_reset_when_acknowledged();
      break;
    default: break;  // garbage: read on until the server closes
  }
}

void Device::fault_reset_when_acknowledged() {
  DeviceFault& f = *m_fault;
  if (unacknowledged_bytes(m_socket.native_handle()) > 0 && Clock::now() < f.resetDeadline) {
    arm(f.timer, kAckPoll, &Device::fault_reset_when_acknowledged);
    return;
  }
  f.frozen = false;
  f.ownFailure = true;
  f.rejoining = true;  // and f.window: a server close before the next registration counts
  abort_socket(m_socket);
  fail("fault: reset by the device");
}

void Device::fault_cut_signalling() {
  // Completions of the connection find the generation changed and do
  // nothing; cancelling stops a write in progress where it stands. Neither
  // puts anything on the wire.
  ++m_generation;
  boost::system::error_code ec;
  m_socket.cancel(ec);
  m_stateTimer.cancel();
  m_heartTimer.cancel();
  m_alarmTimer.cancel();
  m_fault->frozen = true;
  m_fault->stalled = true;
}

void Device::fault_watch() {
  DeviceFault& f = *m_fault;
  if (f.watching && peer_closed(m_socket.native_handle())) {
    f.watching = false;
    fault_note_server_close();
    fault_cut_signalling();  // stall-read sends nothing more either
  }
  if (m_media) {
    for (int n = m_media->poll_frozen_closes(); n > 0; --n) note_fault_media_close();
  }
  if (f.watching || (m_media && m_media->has_unseen_frozen()))
    arm(f.timer, f.config.watchInterval, &Device::fault_watch);
}

// ---- slow ------------------------------------------------------------------

void Device::fault_write_slow() {
  DeviceFault& f = *m_fault;
  const auto now = Clock::now();
  if (now < f.nextByteAt) {
    arm(f.timer, std::chrono::duration_cast<Millis>(f.nextByteAt - now) + Millis(1), &Device::fault_write_slow);
    return;
  }
  f.nextByteAt = now + f.config.slowInterval;
  const std::string& bytes = m_queue.front().bytes;
  boost::asio::async_write(m_socket, boost::asio::buffer(bytes.data() + f.slowOffset, 1),
                           [self = shared_from_this(), gen = m_generation](
                               const boost::system::error_code& ec, std::size_t) {
                             if (gen != self->m_generation) return;
                             DeviceFault& sf = *self->m_fault;
                             if (ec) {
                               self->m_writing = false;
                               self->fail("write: " + ec.message());
                               return;
                             }
                             if (++sf.slowOffset < self->m_queue.front().bytes.size()) {
                               self->fault_write_slow();
                               return;
                             }
                             const std::size_t n = sf.slowOffset;
                             sf.slowOffset = 0;
                             self->m_writing = false;
                             self->on_written(n);
                           });
}

// ---- storm -----------------------------------------------------------------

void Device::fault_storm_arm() {
  DeviceFault& f = *m_fault;
  // The next multiple of the period on the monotonic clock, at least half a
  // period away: every storm device of the machine picks the same instant.
  const long long p = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::max(kMinStormPeriod, f.config.strike_after()))
                          .count();
  const long long now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const long long next = ((now + p / 2) / p + 1) * p;
  f.timer.expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(next))));
  f.timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->fault_storm();
  });
}

void Device::fault_storm() {
  const State s = state();
  if (m_stopping || s == State::Idle || s == State::Stopping || s == State::Stopped) return;
  DeviceFault& f = *m_fault;
  // A device still registering again after the last storm sits this one
  // out: each storm it takes part in is followed by its registration, so a
  // loaded server that registers slower than the period is not struck
  // mid-registration again and again.
  if (f.rejoining) {
    fault_storm_arm();
    return;
  }
  fault_strike_connection();
  f.rejoining = true;
  if (connected()) DeviceCounters::bump(m_counters.disconnects);
  drop_connection();
  connect();
  fault_storm_arm();
}

}  // namespace sim
}  // namespace vek
