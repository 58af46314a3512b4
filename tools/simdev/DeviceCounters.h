#pragma once
// vek::sim::DeviceCounters: what one simulated device has done, readable from
// any thread while the device runs.
//
// Thread safety: written only on the device's loop thread (bump() is a
// relaxed load and store, no locked instruction); read from any thread with
// relaxed loads, so a snapshot is a consistent figure per counter, not across
// counters.

#include <array>
#include <atomic>
#include <cstdint>

namespace vek {
namespace sim {

// Alarm command numbers V201..V275 index the per-alarm tallies.
constexpr int kFirstAlarm = 201;
constexpr int kLastAlarm = 275;
constexpr int kAlarmSlots = kLastAlarm - kFirstAlarm + 1;

struct DeviceCounters {
  using Counter = std::atomic<std::uint64_t>;

  // Loop thread only.
  static void bump(Counter& c, std::uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static void bump(std::atomic<std::uint32_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  static std::uint64_t get(const Counter& c) { return c.load(std::memory_order_relaxed); }

  // Connection life.
  Counter connects{0};          // TCP connections established
  Counter reconnects{0};        // of those, the ones after the first
  Counter connect_failures{0};  // attempts refused, timed out or failed to bind
  Counter disconnects{0};       // established connections that ended (not by stop)
  Counter registrations{0};     // registration answers received
  Counter register_timeouts{0};
  Counter silence_timeouts{0};  // connections dropped because the server fell silent
  Counter bad_streams{0};       // server bytes the reassembler could not cut

  // Traffic, counted when written to / read from the socket.
  Counter tx_packets{0};
  Counter tx_bytes{0};
  Counter tx_dropped{0};  // packets not sent: send queue full
  Counter rx_units{0};    // units cut from the server's stream
  Counter rx_bytes{0};
  Counter rx_unhandled{0};  // units with no handler for their command
  Counter rx_malformed{0};  // units a handler could not read

  // Heartbeats.
  Counter heartbeats{0};         // V114 written
  Counter heart_requests{0};     // V109 written
  Counter heartbeat_answers{0};  // C501 that followed a V114 / V109
  Counter server_heartbeats{0};  // unsolicited C501
  Counter answers_sent{0};       // V100 written (answers to server heartbeats)

  // Alarms.
  Counter alarms_sent{0};     // written to the socket
  Counter alarms_acked{0};    // C100 matching a pending alarm
  Counter alarms_lost{0};     // pending when the connection ended
  Counter acks_unmatched{0};  // C100 for no pending alarm (late, duplicate, unknown)
  std::array<std::atomic<std::uint32_t>, kAlarmSlots> alarm_sent{};
  std::array<std::atomic<std::uint32_t>, kAlarmSlots> alarm_acked{};

  // Media links (live video and capture), see MediaLinks.h.
  Counter media_requests{0};  // C508 / C551 / C510 open requests served
  Counter media_stops{0};     // C508 / C551 close requests
  Counter media_refused{0};   // requests not served (no clip, bad fields, limits)
  Counter media_links{0};     // links the server answered (registered)
  Counter media_rejected{0};  // links the server closed before answering
  Counter media_server_closes{0};  // registered links the server closed
  Counter media_frames{0};    // media frames written
  Counter media_bytes{0};     // bytes written on media links, headers included
  Counter media_ptz{0};       // PTZ packets received on media links
  Counter snaps_sent{0};      // capture pictures written completely
  std::atomic<std::uint32_t> media_active{0};  // links open now

  // Record search and replay links, see RecordLinks.h.
  Counter search_requests{0};       // C701 served: a search link opened
  Counter search_results{0};        // results written (not the end marks)
  Counter replay_requests{0};       // C703 served: a replay link opened
  Counter replay_frames{0};         // replay frames written (not the descriptions)
  Counter replay_bytes{0};          // clip bytes in them
  Counter replays_completed{0};     // replays that sent the clip to its end
  Counter replay_server_closes{0};  // replays the server closed before their end
  Counter record_refused{0};        // C701 / C703 not served (address, unknown file, no clip, limit)
  Counter record_rejected{0};       // search and replay links the server closed before answering
  std::atomic<std::uint32_t> record_active{0};  // search and replay links open now
  // Two-way talk, see TalkLinks.h. Audio bytes without packet heads.
  Counter talk_requests{0};        // C550 open requests served
  Counter talk_stops{0};           // C550 stop requests
  Counter talk_refused{0};         // requests not served (no audio, bad fields)
  Counter talk_links{0};           // talk links the server answered
  Counter talk_rejected{0};        // talk links the server closed before answering
  Counter talk_server_closes{0};   // answered talk links the server closed
  Counter talk_frames_sent{0};     // audio frames written
  Counter talk_bytes_sent{0};
  Counter talk_frames_received{0}; // the server's audio packets (0x6411)
  Counter talk_bytes_received{0};
  Counter talk_signals{0};         // V130 queued
  Counter talk_signal_answers{0};  // C100 answering a V130
  std::atomic<std::uint32_t> talk_active{0};  // talk links open now
  // Device control, configuration and serial data, see ControlAnswers.h.
  Counter ptz_commands{0};      // C1111
  Counter ctrl_commands{0};     // C150 answered
  Counter colour_reads{0};      // C723 answered
  Counter colour_writes{0};     // C722 answered (refused ones too)
  Counter config_transfers{0};  // C517 answered
  Counter config_bytes{0};      // request block bytes received
  Counter serial_received{0};   // C600 echoed
  Counter serial_sent{0};       // V600 of the device's own
  Counter control_malformed{0}; // commands too short or with bad fields, not answered
  // File and snapshot downloads, see DownloadLinks.h.
  Counter download_requests{0};       // C702 served
  Counter download_refused{0};        // C702 not served (no picture, bad fields, limits)
  Counter download_links{0};          // links the server answered
  Counter download_rejected{0};       // links the server closed before answering
  Counter download_server_closes{0};  // answered links the server closed before the last byte
  Counter download_bytes{0};          // file bytes written (heads not counted)
  Counter downloads_completed{0};     // files whose last byte was written
  std::atomic<std::uint32_t> download_active{0};  // links open now
  // Firmware upgrade, see UpgradeLinks.h.
  Counter upgrade_requests{0};        // C152 served
  Counter upgrade_refused{0};         // C152 not served (bad fields)
  Counter upgrade_links{0};           // links the server answered
  Counter upgrade_rejected{0};        // links the server closed before answering
  Counter upgrade_server_closes{0};   // answered links the server closed before the result
  Counter upgrade_bytes{0};           // image bytes received
  Counter upgrades_ok{0};             // images of the announced size: success sent
  Counter upgrades_bad{0};            // images of another size: failure sent
  Counter upgrades_faulted{0};        // failed or stalled on purpose (--upgrade-fail)
  std::atomic<std::uint32_t> upgrade_active{0};  // links open now

  // Steady-clock time of the first registration, in nanoseconds since the
  // clock's epoch; 0 until then.
  std::atomic<std::int64_t> first_registered_ns{0};
};

// How often something happened and how long after its cause, in
// nanoseconds. Same threading as DeviceCounters.
struct SpanCounter {
  using Counter = DeviceCounters::Counter;
  Counter count{0};
  Counter sum_ns{0};
  Counter min_ns{0};  // of the spans counted; 0 while count is 0
  Counter max_ns{0};

  // Loop thread only.
  void add(std::uint64_t ns) {
    const std::uint64_t n = DeviceCounters::get(count);
    const std::uint64_t lo = DeviceCounters::get(min_ns);
    if (n == 0 || ns < lo) min_ns.store(ns, std::memory_order_relaxed);
    if (ns > DeviceCounters::get(max_ns)) max_ns.store(ns, std::memory_order_relaxed);
    DeviceCounters::bump(sum_ns, ns);
    DeviceCounters::bump(count);
  }
};

// What the fault of a device with one (FaultConfig.h) has done. Same
// threading as DeviceCounters.
struct FaultCounters {
  using Counter = DeviceCounters::Counter;
  Counter strikes{0};  // once per device, connection or storm, see FaultConfig.h
  // Connections under the fault that the server closed, and how long after
  // the strike (idle and slow: after connecting).
  SpanCounter server_closes;
  // Registrations after a reset or a storm, and how long after the strike.
  SpanCounter registered_again;
  Counter media_struck{0};         // media links frozen, stalled or reset by the fault
  Counter media_server_closes{0};  // of the frozen or stalled ones, those the server closed
};

}  // namespace sim
}  // namespace vek
