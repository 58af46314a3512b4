#pragma once
// vek::sim::Device: one simulated recorder. It owns one identity, its
// signalling connection to the server, its state machine and its counters:
//
//   Idle -> Connecting -> Registering (V101 sent) -> Registered -> ...
//            ^   | refused, timed out                 | dropped, bad stream,
//            |   v                                    | server silent
//            +-- Backoff <----------------------------+
//   stop(): Registered -> Stopping (waits for pending acknowledgements at
//           most `drain`) -> Stopped; any other state -> Stopped at once.
//
// Registered, it sends V114 heartbeats with a position along its route,
// raises alarms from the alarm mix, asks for a heartbeat (V109) when the
// server has been quiet, answers unsolicited C501 server heartbeats with a
// V100 and matches each C100 to the alarm it acknowledges. Back-off doubles
// from backoffMin to backoffMax per failed attempt (with up to 20 % less at
// random, so a fleet does not reconnect in step) and starts over once the
// device has registered again.
//
// The server's stream is cut with a ServerUnitCutter and each unit is handed
// to the CommandTable handler of its command number.
//
// A device created with a fault (an index into config.faults) misbehaves as
// FaultConfig.h describes; without one it never looks at the faults.
//
// Ownership: always held by shared_ptr (create()); the fleet (or a test)
// owns it, and every pending completion handler holds a reference, so the
// object outlives its last handler. It must not outlive its io_context other
// than through that io_context's destruction of pending handlers.
//
// Thread safety: start(), stop(), post_alarm(), state(), counters(),
// fault_counters() and id() may be called from any thread. Everything else, handlers included, runs on
// the device's io_context, which exactly one thread must run: that thread is
// what serialises the device.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "AlarmSource.h"
#include "DeviceConfig.h"
#include "DeviceCounters.h"
#include "DevicePacketBuilder.h"
#include "Route.h"
#include "ServerUnitCutter.h"

namespace vek {
namespace sim {

class MediaLinks;
class RecordLinks;
class TalkLinks;
class DownloadLinks;
class ControlAnswers;
class UpgradeLinks;
struct DeviceFault;

class Device : public std::enable_shared_from_this<Device> {
 public:
  enum class State : int { Idle, Connecting, Registering, Registered, Backoff, Stopping, Stopped };

  // `index` seeds the route and the alarms (with config.seed); `source`, when
  // not unspecified, is bound as the local address before connecting;
  // `fault`, when not negative, is the index of this device's fault in
  // config.faults.
  static std::shared_ptr<Device> create(boost::asio::io_context& io,
                                        std::shared_ptr<const DeviceConfig> config, std::string id,
                                        int index, boost::asio::ip::address source = {},
                                        int fault = -1);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Any thread.
  void start();
  // Stops reporting and closes, after waiting at most `drain` for the C100s
  // of alarms already sent. Any thread; state() becomes Stopped.
  void stop(Millis drain);
  // Raises one alarm of this kind now, if registered. Any thread.
  void post_alarm(AlarmKind kind);
  // Raises one talk signal (V130) with this flag now, if registered. Any thread.
  void post_talk_signal(std::string flag);
  State state() const { return static_cast<State>(m_state.load(std::memory_order_acquire)); }
  const DeviceCounters& counters() const { return m_counters; }
  // Null for a device without a fault.
  const FaultCounters* fault_counters() const;
  const std::string& id() const { return m_id; }

  // ---- Loop thread only: the interface command handlers use ----
  const DeviceConfig& config() const { return *m_config; }
  boost::asio::io_context& context() { return m_io; }
  // The local address the signalling connection binds (unspecified: none);
  // further connections of the device bind the same.
  const boost::asio::ip::address& source() const { return m_source; }
  int next_sequence() { return m_sequence++; }
  // Queues a packet on the signalling connection (dropped when not connected
  // or when the queue is full).
  void send(std::string packet);
  // The current position and status word, as reports carry them.
  PositionReport position() const;
  void on_registration_answer();
  void on_alarm_answer(int alarmNumber, const std::string& reference);
  void on_server_heartbeat();
  void note_malformed() { DeviceCounters::bump(m_counters.rx_malformed); }
  // Drops the connection and reconnects after back-off (or finishes a stop).
  void fail(const std::string& reason);
  // The media links the server asked for; they close with the signalling
  // connection and at stop.
  MediaLinks& media();
  // The search and replay links; likewise.
  RecordLinks& records();
  // The talk link the server asked for (TalkLinks.h); it closes with the
  // signalling connection and at stop.
  TalkLinks& talk();
  // The download links the server asked for; they close likewise.
  DownloadLinks& downloads();
  // Control, colour, configuration and serial data (ControlAnswers.h).
  ControlAnswers& control();
  // The upgrade link the server asked for (UpgradeLinks.h); likewise.
  UpgradeLinks& upgrades();
  // The device's place in its fleet (0, 1, ...).
  int index() const { return m_index; }
  DeviceCounters& loop_counters() { return m_counters; }
  // A media link frozen or stalled by the fault was closed by the server.
  void note_fault_media_close();

 private:
  // Fault: bytes of the fault itself (a half packet, a frame head, garbage).
  enum class Kind { Other, Registration, Heartbeat, HeartRequest, Answer, Alarm, Fault };
  struct Outgoing {
    std::string bytes;
    Kind kind;
    int alarmNumber;
    unsigned alarmReference = 0;  // an alarm's key in m_pending
  };
  using Tick = void (Device::*)();

  Device(boost::asio::io_context& io, std::shared_ptr<const DeviceConfig> config, std::string id,
         int index, boost::asio::ip::address source, int fault);

  void set_state(State s) { m_state.store(static_cast<int>(s), std::memory_order_release); }
  bool connected() const;
  void trace(const std::string& what) const;
  void arm(boost::asio::steady_timer& timer, Millis delay, Tick tick);

  void connect();
  void on_connected();
  void wait_read();
  void read_ready();
  void on_bytes(const char* data, std::size_t n);
  void enqueue(std::string packet, Kind kind, int alarmNumber);
  void write_next();
  void on_written(std::size_t n);

  void register_timeout();
  void watchdog();
  void heartbeat_tick();
  void alarm_tick();
  void schedule_alarm();
  void raise(AlarmKind kind);

  void drop_connection();
  Millis backoff_delay();
  void begin_stop(Millis drain);
  void maybe_finish_stop();
  void finish_stop();

  // ---- the fault (DeviceFault.cpp); only with m_fault ----
  bool fault_sends_registration() const;
  bool fault_times_registration() const;
  void fault_connected();
  void fault_registered();
  // True when the failure leaves the device as it is (a stuck device).
  bool fault_absorbs_failure();
  void fault_strike();
  void fault_strike_connection();
  void fault_send(std::string bytes);
  void fault_written();
  void fault_cut_signalling();
  void fault_watch();
  void fault_note_server_close();
  void fault_reset_when_acknowledged();
  void fault_write_slow();
  void fault_storm_arm();
  void fault_storm();

  boost::asio::io_context& m_io;
  const std::shared_ptr<const DeviceConfig> m_config;
  const std::shared_ptr<const CommandTable> m_commands;
  const std::string m_id;
  const int m_index;
  const boost::asio::ip::address m_source;

  boost::asio::ip::tcp::socket m_socket;
  boost::asio::steady_timer m_stateTimer;  // connect / registration / back-off / watchdog / drain
  boost::asio::steady_timer m_heartTimer;
  boost::asio::steady_timer m_alarmTimer;
  // Bumped whenever the connection ends: completions of an older
  // generation find it changed and do nothing.
  std::uint64_t m_generation = 0;
  std::atomic<int> m_state{static_cast<int>(State::Idle)};

  std::unique_ptr<ServerUnitCutter> m_cutter;  // new for every connection
  std::deque<Outgoing> m_queue;
  bool m_writing = false;

  std::map<unsigned, int> m_pending;  // alarm reference -> alarm number
  unsigned m_alarmReference = 0;
  int m_sequence = 0;
  int m_attempt = 0;  // failed attempts since the last registration
  bool m_everConnected = false;
  bool m_stopping = false;
  bool m_awaitingHeartAnswer = false;  // a V114 / V109 went out since the last C501
  bool m_heartRequested = false;       // V109 sent during the current silence
  std::chrono::steady_clock::time_point m_lastReceive;
  const std::chrono::steady_clock::time_point m_born;

  std::unique_ptr<MediaLinks> m_media;  // made by the first media request
  std::unique_ptr<RecordLinks> m_records;  // made by the first search or replay request
  std::unique_ptr<TalkLinks> m_talk;    // made by the first talk request or signal
  std::unique_ptr<DownloadLinks> m_downloads;  // made by the first download request
  std::unique_ptr<ControlAnswers> m_control;   // made by the first control command
  std::unique_ptr<UpgradeLinks> m_upgrades;    // made by the first upgrade request
  std::unique_ptr<DeviceFault> m_fault;  // devices with a fault only

  std::mt19937 m_rng;
  Route m_route;
  AlarmSource m_alarms;
  DeviceCounters m_counters;
};

}  // namespace sim
}  // namespace vek
