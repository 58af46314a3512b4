/*
 * Runs one simulated device's signalling connection as a state machine: connect, register,
 * exchange packets, back off after a failure and connect again, until stopped. Requests from other
 * threads are posted to the io_context, so the connection's state changes on the loop thread.
 * Received bytes go through the cutter to the command handlers; outgoing packets wait in one queue
 * with a single write in progress. connect() and drop_connection() bump m_generation, and
 * asynchronous handlers compare it with the value they captured, so that leftovers of an earlier
 * connection do nothing.
 */
#include "Device.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "ControlAnswers.h"
#include "DeviceFault.h"
#include "DownloadLinks.h"
#include "UpgradeLinks.h"
#include "MediaLinks.h"
#include "RecordLinks.h"
#include "TalkLinks.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Reads drain into one buffer per loop thread instead of one per device:
// ten thousand idle devices then hold no receive buffers at all.
constexpr std::size_t kReadChunk = 65536;
// Reads per wake-up before yielding the loop to other devices.
constexpr int kReadsPerWake = 16;
constexpr Millis kMinWatchdogPeriod{20};

// Spreads neighbouring indexes over distant seeds, while the same seed and index repeat the same
// run. Unsigned arithmetic wraps by definition; seed 0 with index 0 gives 1.
std::uint32_t mix_seed(std::uint32_t seed, int index) {
  std::uint32_t x = seed * 0x9E3779B9u ^ static_cast<std::uint32_t>(index) * 0x85EBCA6Bu;
  x ^= x >> 16;
  return x * 0x7FEB352Du + 1u;
}

}  // namespace

std::shared_ptr<Device> Device::create(boost::asio::io_context& io,
                                       std::shared_ptr<const DeviceConfig> config, std::string id,
                                       int index, boost::asio::ip::address source, int fault) {
  return std::shared_ptr<Device>(new Device(io, std::move(config), std::move(id), index, source, fault));
}

// The device's own draws, its route and its alarms get seeds that differ by a fixed XOR, so the
// three sequences differ yet repeat for one seed and index.
Device::Device(boost::asio::io_context& io, std::shared_ptr<const DeviceConfig> config, std::string id,
               int index, boost::asio::ip::address source, int fault)
    : m_io(io),
      m_config(std::move(config)),
      m_commands(m_config->commands ? m_config->commands : CommandTable::signalling()),
      m_id(std::move(id)),
      m_index(index),
      m_source(source),
      m_socket(io),
      m_stateTimer(io),
      m_heartTimer(io),
      m_alarmTimer(io),
      m_born(Clock::now()),
      m_rng(mix_seed(m_config->seed, index)),
      m_route(m_config->route, mix_seed(m_config->seed, index) ^ 0x5bd1e995u),
      m_alarms(m_config->registration.channels, mix_seed(m_config->seed, index) ^ 0x27d4eb2du) {
  // An index below zero or past the list means a device without a fault; m_fault stays null and
  // the checks on it are skipped.
  if (fault >= 0 && static_cast<std::size_t>(fault) < m_config->faults.size())
    m_fault.reset(new DeviceFault(io, m_config->faults[static_cast<std::size_t>(fault)]));
}

Device::~Device() {
  // Links reach back into the device (counters, config): they go first.
  m_media.reset();
  m_records.reset();
  m_talk.reset();
  m_downloads.reset();
  m_control.reset();
  m_upgrades.reset();
}

// ---- any thread ------------------------------------------------------------

void Device::start() {
  boost::asio::post(m_io, [self = shared_from_this()] {
    // A stop that ran first has left the state Stopped, so a late start does not connect.
    if (self->state() != State::Idle) return;
    if (self->m_fault && self->m_fault->config.kind == FaultKind::Storm) self->fault_storm_arm();
    self->connect();
  });
}

const FaultCounters* Device::fault_counters() const { return m_fault ? &m_fault->counters : nullptr; }

void Device::stop(Millis drain) {
  boost::asio::post(m_io, [self = shared_from_this(), drain] { self->begin_stop(drain); });
}

void Device::post_alarm(AlarmKind kind) {
  boost::asio::post(m_io, [self = shared_from_this(), kind] {
    // The state is tested on the loop, when the request runs; an alarm for an unregistered device
    // is dropped without a count.
    if (self->state() == State::Registered) self->raise(kind);
  });
}

void Device::post_talk_signal(std::string flag) {
  boost::asio::post(m_io, [self = shared_from_this(), flag = std::move(flag)] {
    if (self->state() == State::Registered) self->talk().raise_signal(flag);
  });
}

// ---- helpers ---------------------------------------------------------------

bool Device::connected() const {
  const State s = state();
  // Stopping still counts, so that answers can be handled and the queue drains; Connecting does
  // not, so nothing is queued before the socket is up.
  return s == State::Registering || s == State::Registered || s == State::Stopping;
}

void Device::trace(const std::string& what) const {
  if (m_config->trace) m_config->trace(m_id, what);
}

// expires_after() cancels the wait in progress, so a timer has one wait outstanding at most. A
// cancelled wait may already be queued as completed; the generation check stops it once the
// connection has changed, and the heartbeat and alarm ticks also test the state themselves.
void Device::arm(boost::asio::steady_timer& timer, Millis delay, Tick tick) {
  timer.expires_after(delay);
  timer.async_wait([self = shared_from_this(), gen = m_generation, tick](const boost::system::error_code& ec) {
    if (ec || gen != self->m_generation) return;
    ((*self).*tick)();
  });
}

PositionReport Device::position() const {
  const double t = std::chrono::duration<double>(Clock::now() - m_born).count();
  PositionReport p;
  p.fix = m_route.at(t);
  // Ignition goes off when the vehicle has been parked for two minutes.
  p.status.acc = p.fix.parkSeconds < 120;
  // Yields 3 to 5, changing each minute: at 125 s with index 4, (2 + 4) % 3 is 0 and the value is
  // 3.
  p.status.signalBars = 3 + (static_cast<int>(t / 60.0) + m_index) % 3;
  m_alarms.apply(p.status);
  p.gpsValid = !m_alarms.gps_fault();
  return p;
}

// ---- connecting ------------------------------------------------------------

void Device::connect() {
  // Makes handlers from the previous attempt stale before the socket is replaced.
  ++m_generation;
  set_state(State::Connecting);
  boost::system::error_code ec;
  m_socket = tcp::socket(m_io);
  m_socket.open(m_config->server.protocol(), ec);
  if (!ec && !m_source.is_unspecified()) {
#ifdef IP_BIND_ADDRESS_NO_PORT
    // Let connect() pick the port: a port bound early is reserved for every
    // destination, which exhausts a source address much sooner.
    const int one = 1;
    ::setsockopt(m_socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
    m_socket.bind(tcp::endpoint(m_source, 0), ec);
  }
  if (ec) {
    fail("cannot open a socket: " + ec.message());
    return;
  }
  // This wait shares m_stateTimer with registration, watchdog, backoff and drain, since a device
  // is in just one of these phases at a time.
  arm(m_stateTimer, m_config->timings.connectTimeout, &Device::register_timeout);
  m_socket.async_connect(m_config->server, [self = shared_from_this(), gen = m_generation](
                                               const boost::system::error_code& error) {
    if (gen != self->m_generation) return;
    if (error) {
      self->fail("connect: " + error.message());
      return;
    }
    self->on_connected();
  });
}

void Device::on_connected() {
  DeviceCounters::bump(m_counters.connects);
  if (m_everConnected) DeviceCounters::bump(m_counters.reconnects);
  m_everConnected = true;
  boost::system::error_code ec;
  m_socket.set_option(tcp::no_delay(true), ec);
  // read_ready() reads until would_block; on a blocking socket that would hold up the whole loop.
  m_socket.non_blocking(true, ec);
  try {
    // A fresh cutter keeps the half unit of a broken connection from being joined to the new
    // stream.
    m_cutter.reset(new ServerUnitCutter());
  } catch (const std::bad_alloc&) {
    fail("out of memory");
    return;
  }
  m_lastReceive = Clock::now();
  m_heartRequested = false;
  m_awaitingHeartAnswer = false;
  set_state(State::Registering);
  trace("connected");
  if (m_fault) fault_connected();
  if (!m_fault || fault_times_registration()) {
    arm(m_stateTimer, m_config->timings.registerTimeout, &Device::register_timeout);
  } else {
    // The connect timeout is still running and belongs to this generation; left alone it would end
    // the new connection.
    m_stateTimer.cancel();
  }
  if (!m_fault || fault_sends_registration()) {
    enqueue(DevicePacketBuilder::registration(next_sequence(), m_id, m_config->registration),
            Kind::Registration, 0);
  }
  wait_read();
}

void Device::register_timeout() {
  // Also the connect timeout: the same timer guards both waits.
  if (m_fault) m_fault->ownFailure = true;
  if (state() == State::Registering) {
    DeviceCounters::bump(m_counters.register_timeouts);
    fail("no registration answer");
  } else {
    fail("connect timed out");
  }
}

// ---- receiving -------------------------------------------------------------

void Device::wait_read() {
  m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen = m_generation](
                                                  const boost::system::error_code& ec) {
    if (gen != self->m_generation) return;
    // Stalled: the bytes stay in the kernel and the receive window closes.
    if (self->m_fault && self->m_fault->stalled) return;
    if (ec) {
      self->fail("read: " + ec.message());
      return;
    }
    self->read_ready();
  });
}

void Device::read_ready() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  const std::uint64_t gen = m_generation;
  for (int i = 0; i < kReadsPerWake; ++i) {
    boost::system::error_code ec;
    const std::size_t n = m_socket.read_some(boost::asio::buffer(buffer.get(), kReadChunk), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    if (ec) {
      fail(ec == boost::asio::error::eof ? std::string("closed by the server") : "read: " + ec.message());
      return;
    }
    on_bytes(buffer.get(), n);
    // A handler may have dropped the connection; reading on or starting another wait would then
    // act for a connection that is gone.
    if (gen != m_generation) return;
    // A short read means the socket was empty; bytes arriving since then wake the next wait.
    if (n < kReadChunk) break;
  }
  wait_read();
}

void Device::on_bytes(const char* data, std::size_t n) {
  DeviceCounters::bump(m_counters.rx_bytes, n);
  m_lastReceive = Clock::now();
  // Whatever arrives ends the silent stretch, so the watchdog may send one more heart request in
  // the next one.
  m_heartRequested = false;
  if (!m_cutter->push(data, n)) {
    fail("receive buffer cannot grow");
    return;
  }
  const std::uint64_t gen = m_generation;
  for (;;) {
    ServerUnit u;
    const ServerUnitCutter::Result r = m_cutter->next(u);
    if (r == ServerUnitCutter::Result::NeedMore) return;
    if (r == ServerUnitCutter::Result::BadStream) {
      DeviceCounters::bump(m_counters.bad_streams);
      fail("the server's bytes cannot be cut into packets");
      return;
    }
    DeviceCounters::bump(m_counters.rx_units);
    const CommandHandler handler = m_commands->find(u.command);
    if (handler == nullptr) {
      DeviceCounters::bump(m_counters.rx_unhandled);
    } else {
      handler(*this, u);
      if (gen != m_generation) return;
    }
  }
}

// ---- sending ---------------------------------------------------------------

void Device::send(std::string packet) { enqueue(std::move(packet), Kind::Other, 0); }

// Drops packets while not connected without counting them; only a full queue adds to tx_dropped.
// The packet being written stays in the queue and takes up one place.
void Device::enqueue(std::string packet, Kind kind, int alarmNumber) {
  if (packet.empty() || !connected()) return;
  if (m_fault && m_fault->frozen && kind != Kind::Fault) return;
  if (m_queue.size() >= m_config->maxQueuedPackets) {
    DeviceCounters::bump(m_counters.tx_dropped);
    return;
  }
  m_queue.push_back(Outgoing{std::move(packet), kind, alarmNumber});
  // A running write leads to this packet through on_written(); starting a second one could
  // interleave the bytes of two packets.
  if (!m_writing) write_next();
}

void Device::write_next() {
  m_writing = true;
  if (m_fault && m_fault->config.kind == FaultKind::Slow) {
    fault_write_slow();
    return;
  }
  // async_write() refers to these bytes until it completes, so the element must stay in the queue
  // and unchanged.
  const Outgoing& front = m_queue.front();
  boost::asio::async_write(m_socket, boost::asio::buffer(front.bytes),
                           [self = shared_from_this(), gen = m_generation](
                               const boost::system::error_code& ec, std::size_t n) {
                             // m_writing may by now belong to the next connection, so a stale
                             // handler must leave it alone.
                             if (gen != self->m_generation) return;
                             self->m_writing = false;
                             if (ec) {
                               self->fail("write: " + ec.message());
                               return;
                             }
                             self->on_written(n);
                           });
}

void Device::on_written(std::size_t n) {
  const Outgoing& o = m_queue.front();
  // Fault bytes count as bytes but not as a packet, and fault_written() decides what follows.
  if (o.kind == Kind::Fault) {
    DeviceCounters::bump(m_counters.tx_bytes, n);
    m_queue.pop_front();
    fault_written();
    return;
  }
  DeviceCounters::bump(m_counters.tx_packets);
  DeviceCounters::bump(m_counters.tx_bytes, n);
  switch (o.kind) {
    case Kind::Heartbeat: DeviceCounters::bump(m_counters.heartbeats); break;
    case Kind::HeartRequest: DeviceCounters::bump(m_counters.heart_requests); break;
    case Kind::Answer: DeviceCounters::bump(m_counters.answers_sent); break;
    case Kind::Alarm:
      DeviceCounters::bump(m_counters.alarms_sent);
      // raise() queues only numbers from kFirstAlarm to kLastAlarm, which keeps this index in
      // range.
      DeviceCounters::bump(m_counters.alarm_sent[o.alarmNumber - kFirstAlarm]);
      break;
    case Kind::Registration:
    case Kind::Other:
    case Kind::Fault: break;
  }
  m_queue.pop_front();
  if (!m_queue.empty()) {
    write_next();
  } else {
    maybe_finish_stop();
  }
}

// ---- registered ------------------------------------------------------------

void Device::on_registration_answer() {
  // A repeated answer is counted but goes no further; it would otherwise send another heartbeat
  // and draw the alarm gap anew.
  DeviceCounters::bump(m_counters.registrations);
  if (state() != State::Registering) return;
  if (m_counters.first_registered_ns.load(std::memory_order_relaxed) == 0) {
    m_counters.first_registered_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  // Only a registration resets the backoff; a server that accepts connections but never answers
  // sees growing gaps.
  m_attempt = 0;
  set_state(State::Registered);
  trace("registered");
  const DeviceTimings& t = m_config->timings;
  // The shorter of the limits that are set, zero meaning off. With 30 s and 90 s the watchdog runs
  // every 7.5 s, so a limit is noticed at most about that much late.
  Millis period{0};
  for (Millis m : {t.heartRequestAfter, t.silenceTimeout})
    if (m.count() > 0 && (period.count() == 0 || m < period)) period = m;
  if (period.count() > 0) {
    arm(m_stateTimer, std::max(kMinWatchdogPeriod, period / 4), &Device::watchdog);
  } else {
    // The register timeout is still armed and would fail the registered device.
    m_stateTimer.cancel();
  }
  heartbeat_tick();
  schedule_alarm();
  if (m_config->talk.signal) talk().on_registered();
  if (m_config->control.serialInterval.count() > 0) control().on_registered();
  if (m_fault) fault_registered();
}

void Device::watchdog() {
  const DeviceTimings& t = m_config->timings;
  const auto silent = Clock::now() - m_lastReceive;
  if (t.silenceTimeout.count() > 0 && silent >= t.silenceTimeout) {
    DeviceCounters::bump(m_counters.silence_timeouts);
    if (m_fault) m_fault->ownFailure = true;
    fail("the server fell silent");
    return;
  }
  if (t.heartRequestAfter.count() > 0 && silent >= t.heartRequestAfter && !m_heartRequested &&
      state() == State::Registered) {
    m_heartRequested = true;
    m_awaitingHeartAnswer = true;
    enqueue(DevicePacketBuilder::heart_request(next_sequence(), m_id), Kind::HeartRequest, 0);
  }
  Millis period{0};
  for (Millis m : {t.heartRequestAfter, t.silenceTimeout})
    if (m.count() > 0 && (period.count() == 0 || m < period)) period = m;
  arm(m_stateTimer, std::max(kMinWatchdogPeriod, period / 4), &Device::watchdog);
}

void Device::heartbeat_tick() {
  // begin_stop() cancels this timer, but a tick already queued still runs and must end here in
  // Stopping.
  if (state() != State::Registered) return;
  m_awaitingHeartAnswer = true;
  enqueue(DevicePacketBuilder::heartbeat(next_sequence(), m_id, position()), Kind::Heartbeat, 0);
  arm(m_heartTimer, m_config->timings.heartbeat, &Device::heartbeat_tick);
}

void Device::on_server_heartbeat() {
  // A heartbeat of the server and its answer to ours both end up here; the flag set by our last
  // heartbeat or heart request tells them apart.
  if (m_awaitingHeartAnswer) {
    m_awaitingHeartAnswer = false;
    DeviceCounters::bump(m_counters.heartbeat_answers);
    return;
  }
  // Nothing of ours asked for it: the server checks on a quiet device.
  DeviceCounters::bump(m_counters.server_heartbeats);
  enqueue(DevicePacketBuilder::answer(next_sequence(), m_id, "C501"), Kind::Answer, 0);
}

void Device::schedule_alarm() {
  const Millis mean = m_config->timings.alarmInterval;
  if (mean.count() <= 0 || m_config->alarms.empty()) return;
  // Exponential gaps: independent devices then add up to a steady rate.
  std::exponential_distribution<double> gap(1.0 / static_cast<double>(mean.count()));
  double ms = gap(m_rng);
  // Cuts off extreme draws: a mean of 60 s gives gaps from 1 ms to 10 minutes.
  ms = std::min(std::max(ms, 1.0), 10.0 * static_cast<double>(mean.count()));
  arm(m_alarmTimer, Millis(static_cast<long long>(ms)), &Device::alarm_tick);
}

void Device::alarm_tick() {
  if (state() != State::Registered) return;
  raise(m_config->alarms.pick(m_rng));
  schedule_alarm();
}

void Device::raise(AlarmKind kind) {
  const PositionReport p = position();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const AlarmReport report = m_alarms.make(kind, p.fix, local);
  if (report.number < kFirstAlarm || report.number > kLastAlarm) return;
  const unsigned reference = ++m_alarmReference;
  std::string packet = DevicePacketBuilder::alarm(next_sequence(), m_id, p, reference, report);
  if (packet.empty()) return;
  // enqueue() returns nothing; the queue length shows whether it took the packet, and only then
  // may the alarm become pending.
  const std::size_t queued = m_queue.size();
  enqueue(std::move(packet), Kind::Alarm, report.number);
  if (m_queue.size() == queued) return;  // not connected, or the queue is full
  // drop_connection() uses the reference to tell unsent alarms from unanswered ones.
  m_queue.back().alarmReference = reference;
  if (m_pending.size() >= m_config->maxPendingAlarms) {
    // An answer that still comes for the entry given up here counts as unmatched.
    m_pending.erase(m_pending.begin());
    DeviceCounters::bump(m_counters.alarms_lost);
  }
  m_pending.emplace(reference, report.number);
}

void Device::on_alarm_answer(int alarmNumber, const std::string& reference) {
  unsigned ref = 0;
  // Nine digits reach 999999999 at most, which a 32-bit unsigned holds.
  bool digits = !reference.empty() && reference.size() <= 9;
  for (char c : reference) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    ref = ref * 10 + static_cast<unsigned>(c - '0');
  }
  const auto it = digits ? m_pending.find(ref) : m_pending.end();
  // The number must match as well as the reference; on a mismatch the alarm stays pending.
  if (it == m_pending.end() || it->second != alarmNumber) {
    DeviceCounters::bump(m_counters.acks_unmatched);
    return;
  }
  m_pending.erase(it);
  DeviceCounters::bump(m_counters.alarms_acked);
  DeviceCounters::bump(m_counters.alarm_acked[alarmNumber - kFirstAlarm]);
  maybe_finish_stop();
}

// ---- media -----------------------------------------------------------------

MediaLinks& Device::media() {
  // Built on first use; drop_connection() passes over links that were never built. The other
  // accessors below work alike.
  if (!m_media) m_media.reset(new MediaLinks(*this));
  return *m_media;
}

RecordLinks& Device::records() {
  if (!m_records) m_records.reset(new RecordLinks(*this));
  return *m_records;
}

TalkLinks& Device::talk() {
  if (!m_talk) m_talk.reset(new TalkLinks(*this));
  return *m_talk;
}

ControlAnswers& Device::control() {
  if (!m_control) m_control.reset(new ControlAnswers(*this));
  return *m_control;
}

UpgradeLinks& Device::upgrades() {
  if (!m_upgrades) m_upgrades.reset(new UpgradeLinks(*this));
  return *m_upgrades;
}

DownloadLinks& Device::downloads() {
  if (!m_downloads) m_downloads.reset(new DownloadLinks(*this));
  return *m_downloads;
}

void Device::note_fault_media_close() {
  if (m_fault) DeviceCounters::bump(m_fault->counters.media_server_closes);
}

// ---- failing and stopping --------------------------------------------------

void Device::drop_connection() {
  // Comes first, so that handlers aborted by the closing below find themselves stale and do not
  // report a failure.
  ++m_generation;
  if (m_media) m_media->close_all();
  if (m_records) m_records->close_all();
  if (m_talk) m_talk->close_all();
  if (m_downloads) m_downloads->close_all();
  if (m_control) m_control->close_all();
  if (m_upgrades) m_upgrades->close_all();
  boost::system::error_code ec;
  // Closing aborts the write in progress, which refers to the queue's bytes, so the queue is
  // cleared after it.
  m_socket.close(ec);
  m_stateTimer.cancel();
  m_heartTimer.cancel();
  m_alarmTimer.cancel();
  // The storm's clock runs across connections.
  if (m_fault && m_fault->config.kind != FaultKind::Storm) m_fault->timer.cancel();
  // Alarms still queued (or half written) were never sent: only those the
  // server had in full and did not answer are lost.
  for (const Outgoing& o : m_queue)
    if (o.kind == Kind::Alarm) m_pending.erase(o.alarmReference);
  m_queue.clear();
  m_writing = false;
  // With five pending and two of them still queued, three count as lost.
  DeviceCounters::bump(m_counters.alarms_lost, m_pending.size());
  m_pending.clear();
  m_awaitingHeartAnswer = false;
}

Millis Device::backoff_delay() {
  const DeviceTimings& t = m_config->timings;
  // With a minimum of 1 s and a maximum of 60 s, the fourth failure in a row finds m_attempt at 3:
  // 1 s * 8 = 8 s, then 6.4 to 8 s after jitter. The cap of 30 bounds the factor, and jitter only
  // shortens, so backoffMax holds.
  const int doublings = std::min(m_attempt, 30);
  double base = static_cast<double>(t.backoffMin.count()) * std::ldexp(1.0, doublings);
  base = std::min(base, static_cast<double>(t.backoffMax.count()));
  ++m_attempt;
  const double jitter = std::uniform_real_distribution<double>(0.8, 1.0)(m_rng);
  return Millis(static_cast<long long>(base * jitter));
}

void Device::fail(const std::string& reason) {
  const State s = state();
  if (s == State::Idle || s == State::Stopped) return;
  if (m_stopping) {
    finish_stop();
    return;
  }
  // The fault handling may take the failure over; nothing is then dropped and no reconnect is
  // scheduled here.
  if (m_fault && fault_absorbs_failure()) return;
  if (connected()) {
    DeviceCounters::bump(m_counters.disconnects);
  } else {
    DeviceCounters::bump(m_counters.connect_failures);
  }
  // Must come before arm(): it cancels m_stateTimer and bumps the generation that the new tick
  // captures.
  drop_connection();
  trace(reason);
  const Millis delay = backoff_delay();
  trace("backoff: " + std::to_string(delay.count()) + " ms");
  set_state(State::Backoff);
  arm(m_stateTimer, delay, &Device::connect);
}

void Device::begin_stop(Millis drain) {
  if (m_stopping) return;
  // From here on fail() ends in finish_stop() instead of a backoff.
  m_stopping = true;
  m_heartTimer.cancel();
  m_alarmTimer.cancel();
  // A device that stopped talking has nothing left to drain.
  const bool mute = m_fault && (m_fault->frozen || m_fault->stalled);
  if (!mute && state() == State::Registered && (!m_pending.empty() || !m_queue.empty())) {
    set_state(State::Stopping);
    // Replaces the watchdog on the same timer; when the drain time runs out, alarms sent but still
    // unanswered count as lost.
    arm(m_stateTimer, drain, &Device::finish_stop);
    return;
  }
  finish_stop();
}

void Device::maybe_finish_stop() {
  if (state() == State::Stopping && m_pending.empty() && m_queue.empty()) finish_stop();
}

void Device::finish_stop() {
  if (state() == State::Stopped) return;
  // drop_connection() leaves a storm's timer running, so it is cancelled here.
  if (m_fault) m_fault->timer.cancel();
  drop_connection();
  set_state(State::Stopped);
}

}  // namespace sim
}  // namespace vek
