/*
 * Sums the counters of many simulated devices into plain totals and renders those totals as text
 * or JSON. A caller passes the counters of one device at a time to FleetStats::add and its
 * per-fault counters to FaultStats::add, which hands two timed spans on to SpanStats::add. The
 * printing methods read only the totals and change nothing. Adding accumulates, so a new snapshot
 * starts from a fresh FleetStats and takes in a device once. Fields that the add methods leave
 * alone, such as elapsedSeconds, devices, connected and registered, have to be set by the caller
 * before printing.
 */
#include "FleetStats.h"

#include <cinttypes>

#include "codec/str_format.h"

namespace vek {
namespace sim {

namespace {

// The unit changes at 10 MiB, not at 1 MiB, so mid-sized totals keep their finer steps: 1536 bytes
// give "1.5 KiB", 5 MiB gives "5120.0 KiB" and exactly 10485760 bytes give "10.0 MiB".
std::string kib(std::uint64_t bytes) {
  if (bytes >= 10ull * 1024 * 1024) return vek::str_format("%.1f MiB", bytes / (1024.0 * 1024.0));
  return vek::str_format("%.1f KiB", bytes / 1024.0);
}

// Device counters hold nanoseconds while the statistics hold seconds: 1500000000 becomes 1.5.
double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// Merges the span of one device into the total. With 2 samples here (min 1.0, max 3.0, sum 4.0),
// adding a device with one sample of 0.5 s gives count 3, min 0.5, max 3.0 and sum 4.5, so mean()
// returns 1.5. The mean is thus weighted by samples, not by devices.
void SpanStats::add(const SpanCounter& c) {
  const std::uint64_t n = DeviceCounters::get(c.count);
  // A device without samples has no meaningful minimum or maximum, so it must not reach the
  // comparisons below.
  if (n == 0) return;
  const double lo = seconds(DeviceCounters::get(c.min_ns));
  const double hi = seconds(DeviceCounters::get(c.max_ns));
  // The first device with samples sets both bounds unconditionally. minSeconds starts at 0, and no
  // positive sample would ever be smaller than that.
  if (count == 0 || lo < minSeconds) minSeconds = lo;
  if (count == 0 || hi > maxSeconds) maxSeconds = hi;
  sumSeconds += seconds(DeviceCounters::get(c.sum_ns));
  // The count is raised last because the two tests above need its value from before this device.
  count += n;
}

// With no samples the result is the bare JSON literal null, which tells "never happened" apart
// from a span of 0 seconds. The text is a complete JSON value, so a caller can place it after a
// key without quotes.
std::string SpanStats::to_json() const {
  if (count == 0) return "null";
  return vek::str_format("{\"min\":%.3f,\"max\":%.3f,\"mean\":%.3f}", minSeconds, maxSeconds, mean());
}

// Adds the counters one device keeps for this fault. Neither kind nor devices is touched here, so
// the code that fills the faults list sets both, and it must pass the counters that belong to the
// same kind.
void FaultStats::add(const FaultCounters& c) {
  struck += DeviceCounters::get(c.strikes);
  serverClosed.add(c.server_closes);
  registeredAgain.add(c.registered_again);
  mediaStruck += DeviceCounters::get(c.media_struck);
  mediaServerClosed += DeviceCounters::get(c.media_server_closes);
}

// Each span yields two members: its count as a plain number and its timing as a nested object.
// While no server close was counted, the output has "server_closed":0 beside "close_after_s":null.
// The strings from the nested to_json calls are temporaries that live until the whole call is
// done, which is long enough for their c_str() pointers.
std::string FaultStats::to_json() const {
  return vek::str_format("{\"devices\":%" PRIu64 ",\"struck\":%" PRIu64 ",\"server_closed\":%" PRIu64
                         ",\"close_after_s\":%s,\"registered_again\":%" PRIu64
                         ",\"register_after_s\":%s,\"media_struck\":%" PRIu64
                         ",\"media_server_closed\":%" PRIu64 "}",
                         devices, struck, serverClosed.count, serverClosed.to_json().c_str(),
                         registeredAgain.count, registeredAgain.to_json().c_str(), mediaStruck,
                         mediaServerClosed);
}

// A linear search that returns the first entry of the kind. The pointer leads into the faults
// vector, so it is valid only as long as this FleetStats exists and the vector is not resized or
// reassigned.
const FaultStats* FleetStats::fault(FaultKind kind) const {
  for (const FaultStats& f : faults)
    if (f.kind == kind) return &f;
  return nullptr;
}

// Adds one device to the running totals, so a second call with the same device would count it
// twice. A new counter needs a line here as well as a place in to_json, since nothing links the
// two lists. The faults are not handled here; they go through FaultStats::add.
void FleetStats::add(const DeviceCounters& c) {
  using D = DeviceCounters;
  connects += D::get(c.connects);
  reconnects += D::get(c.reconnects);
  connectFailures += D::get(c.connect_failures);
  disconnects += D::get(c.disconnects);
  registrations += D::get(c.registrations);
  registerTimeouts += D::get(c.register_timeouts);
  silenceTimeouts += D::get(c.silence_timeouts);
  badStreams += D::get(c.bad_streams);
  txPackets += D::get(c.tx_packets);
  txBytes += D::get(c.tx_bytes);
  txDropped += D::get(c.tx_dropped);
  rxUnits += D::get(c.rx_units);
  rxBytes += D::get(c.rx_bytes);
  rxUnhandled += D::get(c.rx_unhandled);
  rxMalformed += D::get(c.rx_malformed);
  heartbeats += D::get(c.heartbeats);
  heartRequests += D::get(c.heart_requests);
  heartbeatAnswers += D::get(c.heartbeat_answers);
  serverHeartbeats += D::get(c.server_heartbeats);
  answersSent += D::get(c.answers_sent);
  alarmsSent += D::get(c.alarms_sent);
  alarmsAcked += D::get(c.alarms_acked);
  alarmsLost += D::get(c.alarms_lost);
  acksUnmatched += D::get(c.acks_unmatched);
  mediaRequests += D::get(c.media_requests);
  mediaStops += D::get(c.media_stops);
  mediaRefused += D::get(c.media_refused);
  mediaLinks += D::get(c.media_links);
  mediaRejected += D::get(c.media_rejected);
  mediaServerCloses += D::get(c.media_server_closes);
  mediaFrames += D::get(c.media_frames);
  mediaBytes += D::get(c.media_bytes);
  mediaPtz += D::get(c.media_ptz);
  snapsSent += D::get(c.snaps_sent);
  // This value and the other *Active ones are printed as "open", so their sum is the number open
  // across the fleet at the moment of reading. A relaxed load is atomic but sets no order against
  // the other counters, so totals taken from running devices can be slightly out of step with each
  // other.
  mediaActive += c.media_active.load(std::memory_order_relaxed);
  searchRequests += D::get(c.search_requests);
  searchResults += D::get(c.search_results);
  replayRequests += D::get(c.replay_requests);
  replayFrames += D::get(c.replay_frames);
  replayBytes += D::get(c.replay_bytes);
  replaysCompleted += D::get(c.replays_completed);
  replayServerCloses += D::get(c.replay_server_closes);
  recordRefused += D::get(c.record_refused);
  recordRejected += D::get(c.record_rejected);
  recordActive += c.record_active.load(std::memory_order_relaxed);
  talkRequests += D::get(c.talk_requests);
  talkStops += D::get(c.talk_stops);
  talkRefused += D::get(c.talk_refused);
  talkLinks += D::get(c.talk_links);
  talkRejected += D::get(c.talk_rejected);
  talkServerCloses += D::get(c.talk_server_closes);
  talkActive += c.talk_active.load(std::memory_order_relaxed);
  talkFramesSent += D::get(c.talk_frames_sent);
  talkBytesSent += D::get(c.talk_bytes_sent);
  talkFramesReceived += D::get(c.talk_frames_received);
  talkBytesReceived += D::get(c.talk_bytes_received);
  talkSignals += D::get(c.talk_signals);
  talkSignalAnswers += D::get(c.talk_signal_answers);
  ptzCommands += D::get(c.ptz_commands);
  ctrlCommands += D::get(c.ctrl_commands);
  colourReads += D::get(c.colour_reads);
  colourWrites += D::get(c.colour_writes);
  configTransfers += D::get(c.config_transfers);
  configBytes += D::get(c.config_bytes);
  serialReceived += D::get(c.serial_received);
  serialSent += D::get(c.serial_sent);
  controlMalformed += D::get(c.control_malformed);
  downloadRequests += D::get(c.download_requests);
  downloadRefused += D::get(c.download_refused);
  downloadLinks += D::get(c.download_links);
  downloadRejected += D::get(c.download_rejected);
  downloadServerCloses += D::get(c.download_server_closes);
  downloadBytes += D::get(c.download_bytes);
  downloadsCompleted += D::get(c.downloads_completed);
  downloadActive += c.download_active.load(std::memory_order_relaxed);
  upgradeRequests += D::get(c.upgrade_requests);
  upgradeRefused += D::get(c.upgrade_refused);
  upgradeLinks += D::get(c.upgrade_links);
  upgradeRejected += D::get(c.upgrade_rejected);
  upgradeServerCloses += D::get(c.upgrade_server_closes);
  upgradeBytes += D::get(c.upgrade_bytes);
  upgradesOk += D::get(c.upgrades_ok);
  upgradesBad += D::get(c.upgrades_bad);
  upgradesFaulted += D::get(c.upgrades_faulted);
  upgradeActive += c.upgrade_active.load(std::memory_order_relaxed);
  // Slot i belongs to the command number kFirstAlarm + i, which is how to_json labels it. The
  // index must mean the same in the device's arrays and in these.
  for (int i = 0; i < kAlarmSlots; ++i) {
    alarmSent[i] += c.alarm_sent[i].load(std::memory_order_relaxed);
    alarmAcked[i] += c.alarm_acked[i].load(std::memory_order_relaxed);
  }
}

// Builds the fixed part first and then appends a section for each feature that has seen activity,
// so a fleet that only registers and sends alarms keeps a short line. The strings made by kib()
// last until the end of the formatting call that uses them. No newline is added.
std::string FleetStats::progress_line() const {
  std::string line = vek::str_format(
      "%6.1fs devices %" PRIu64 ": connected %" PRIu64 " registered %" PRIu64 " | tx %" PRIu64
      " pkts %s | rx %" PRIu64 " pkts %s | heartbeats %" PRIu64 " answered %" PRIu64 " | alarms %" PRIu64
      " sent %" PRIu64 " acked | reconnects %" PRIu64 " failed connects %" PRIu64,
      elapsedSeconds, devices, connected, registered, txPackets, kib(txBytes).c_str(), rxUnits,
      kib(rxBytes).c_str(), heartbeats, heartbeatAnswers, alarmsSent, alarmsAcked, reconnects,
      connectFailures);
  // Refusals count as activity too, so a fleet that turned down all its media requests still shows
  // this section.
  if (mediaRequests + mediaRefused > 0) {
    // The "refused" figure joins two counters, mediaRefused and mediaRejected: 3 and 2 print as 5.
    // The record, talk and download sections do the same, while to_json keeps the two apart.
    line += vek::str_format(" | media links %" PRIu64 " open %" PRIu64 " frames %" PRIu64
                            " %s snaps %" PRIu64 " refused %" PRIu64,
                            mediaLinks, mediaActive, mediaFrames, kib(mediaBytes).c_str(), snapsSent,
                            mediaRefused + mediaRejected);
  }
  // Searches and replays share one section, and either of them brings it up. Both also share the
  // record counters for what was refused.
  if (searchRequests + replayRequests + recordRefused > 0) {
    line += vek::str_format(" | searches %" PRIu64 " results %" PRIu64 " replays %" PRIu64
                            " frames %" PRIu64 " %s refused %" PRIu64,
                            searchRequests, searchResults, replayRequests, replayFrames,
                            kib(replayBytes).c_str(), recordRefused + recordRejected);
  }
  // Talk signals alone are enough to show this section, even though their number is not printed in
  // it.
  if (talkRequests + talkRefused + talkSignals > 0) {
    line += vek::str_format(" | talk links %" PRIu64 " open %" PRIu64 " sent %s received %s refused %" PRIu64,
                            talkLinks, talkActive, kib(talkBytesSent).c_str(), kib(talkBytesReceived).c_str(),
                            talkRefused + talkRejected);
  }
  if (downloadRequests + downloadRefused > 0) {
    line += vek::str_format(" | downloads %" PRIu64 " open %" PRIu64 " done %" PRIu64 " %s refused %" PRIu64,
                            downloadRequests, downloadActive, downloadsCompleted, kib(downloadBytes).c_str(),
                            downloadRefused + downloadRejected);
  }
  if (upgradeRequests + upgradeRefused > 0) {
    line += vek::str_format(" | upgrades %" PRIu64 " open %" PRIu64 " ok %" PRIu64 " bad %" PRIu64
                            " faulted %" PRIu64 " %s",
                            upgradeRequests, upgradeActive, upgradesOk, upgradesBad, upgradesFaulted,
                            kib(upgradeBytes).c_str());
  }
  // This section depends on faults being configured, not on their having struck, so zeros here
  // mean that the configured faults have not struck yet.
  if (!faults.empty()) {
    std::uint64_t struck = 0;
    std::uint64_t closed = 0;
    // Sums over the fault kinds: with 3 strikes of one and 2 of another the line shows 5. The
    // figures per kind are in to_json.
    for (const FaultStats& f : faults) {
      struck += f.struck;
      closed += f.serverClosed.count;
    }
    line += vek::str_format(" | faults struck %" PRIu64 " server closed %" PRIu64, struck, closed);
  }
  // Trouble counters appear only once one of them is above zero, so the presence of this section
  // is itself the signal.
  if (badStreams + rxMalformed + txDropped + acksUnmatched > 0) {
    line += vek::str_format(" | bad streams %" PRIu64 " malformed %" PRIu64 " dropped %" PRIu64
                            " unmatched acks %" PRIu64,
                            badStreams, rxMalformed, txDropped, acksUnmatched);
  }
  return line;
}

// Assembles one JSON object in pieces. The first piece opens the brace and leaves it open, each
// later group starts with its own comma, and the brace is closed at the very end. A new group
// therefore has to go after the first piece and begin with a comma. Within a call the arguments
// must follow the order of the keys, because only their position ties a value to its name.
std::string FleetStats::to_json(const std::string& extra) const {
  // allRegisteredSeconds keeps its starting value of -1 until the caller sets it, so
  // "all_registered_s":-1.000 means that not all devices have registered so far.
  std::string j = vek::str_format(
      "{\"elapsed_s\":%.3f,\"devices\":%" PRIu64 ",\"connected\":%" PRIu64 ",\"registered\":%" PRIu64
      ",\"ever_registered\":%" PRIu64 ",\"all_registered_s\":%.3f"
      ",\"connects\":%" PRIu64 ",\"reconnects\":%" PRIu64 ",\"connect_failures\":%" PRIu64
      ",\"disconnects\":%" PRIu64 ",\"registrations\":%" PRIu64 ",\"register_timeouts\":%" PRIu64
      ",\"silence_timeouts\":%" PRIu64 ",\"bad_streams\":%" PRIu64,
      elapsedSeconds, devices, connected, registered, everRegistered, allRegisteredSeconds, connects,
      reconnects, connectFailures, disconnects, registrations, registerTimeouts, silenceTimeouts,
      badStreams);
  // rxUnits is published under the key "rx_packets", to pair with "tx_packets"; progress_line
  // labels it "pkts" as well.
  j += vek::str_format(
      ",\"tx_packets\":%" PRIu64 ",\"tx_bytes\":%" PRIu64 ",\"tx_dropped\":%" PRIu64 ",\"rx_packets\":%" PRIu64
      ",\"rx_bytes\":%" PRIu64 ",\"rx_unhandled\":%" PRIu64 ",\"rx_malformed\":%" PRIu64
      ",\"heartbeats\":%" PRIu64 ",\"heart_requests\":%" PRIu64 ",\"heartbeat_answers\":%" PRIu64
      ",\"server_heartbeats\":%" PRIu64 ",\"answers_sent\":%" PRIu64,
      txPackets, txBytes, txDropped, rxUnits, rxBytes, rxUnhandled, rxMalformed, heartbeats,
      heartRequests, heartbeatAnswers, serverHeartbeats, answersSent);
  // The difference is clamped at zero because the operands are unsigned: with 5 sent and 6 acked,
  // a plain subtraction would wrap round to 18446744073709551615.
  j += vek::str_format(",\"alarms_sent\":%" PRIu64 ",\"alarms_acked\":%" PRIu64
                       ",\"alarms_unacked\":%" PRIu64 ",\"alarms_lost\":%" PRIu64
                       ",\"acks_unmatched\":%" PRIu64,
                       alarmsSent, alarmsAcked, alarmsSent > alarmsAcked ? alarmsSent - alarmsAcked : 0,
                       alarmsLost, acksUnmatched);
  j += vek::str_format(",\"media_requests\":%" PRIu64 ",\"media_stops\":%" PRIu64
                       ",\"media_refused\":%" PRIu64 ",\"media_links\":%" PRIu64
                       ",\"media_rejected\":%" PRIu64 ",\"media_server_closes\":%" PRIu64
                       ",\"media_open\":%" PRIu64 ",\"media_frames\":%" PRIu64
                       ",\"media_bytes\":%" PRIu64 ",\"media_ptz\":%" PRIu64
                       ",\"snaps_sent\":%" PRIu64,
                       mediaRequests, mediaStops, mediaRefused, mediaLinks, mediaRejected,
                       mediaServerCloses, mediaActive, mediaFrames, mediaBytes, mediaPtz, snapsSent);
  j += vek::str_format(",\"search_requests\":%" PRIu64 ",\"search_results\":%" PRIu64
                       ",\"replay_requests\":%" PRIu64 ",\"replay_frames\":%" PRIu64
                       ",\"replay_bytes\":%" PRIu64 ",\"replays_completed\":%" PRIu64
                       ",\"replay_server_closes\":%" PRIu64 ",\"record_refused\":%" PRIu64
                       ",\"record_rejected\":%" PRIu64 ",\"record_open\":%" PRIu64,
                       searchRequests, searchResults, replayRequests, replayFrames, replayBytes,
                       replaysCompleted, replayServerCloses, recordRefused, recordRejected,
                       recordActive);
  j += vek::str_format(",\"talk_requests\":%" PRIu64 ",\"talk_stops\":%" PRIu64 ",\"talk_refused\":%" PRIu64
                       ",\"talk_links\":%" PRIu64 ",\"talk_rejected\":%" PRIu64
                       ",\"talk_server_closes\":%" PRIu64 ",\"talk_open\":%" PRIu64
                       ",\"talk_frames_sent\":%" PRIu64 ",\"talk_bytes_sent\":%" PRIu64
                       ",\"talk_frames_received\":%" PRIu64 ",\"talk_bytes_received\":%" PRIu64
                       ",\"talk_signals\":%" PRIu64 ",\"talk_signal_answers\":%" PRIu64,
                       talkRequests, talkStops, talkRefused, talkLinks, talkRejected, talkServerCloses,
                       talkActive, talkFramesSent, talkBytesSent, talkFramesReceived, talkBytesReceived,
                       talkSignals, talkSignalAnswers);
  j += vek::str_format(",\"ptz_commands\":%" PRIu64 ",\"ctrl_commands\":%" PRIu64
                       ",\"colour_reads\":%" PRIu64 ",\"colour_writes\":%" PRIu64
                       ",\"config_transfers\":%" PRIu64 ",\"config_bytes\":%" PRIu64
                       ",\"serial_received\":%" PRIu64 ",\"serial_sent\":%" PRIu64
                       ",\"control_malformed\":%" PRIu64,
                       ptzCommands, ctrlCommands, colourReads, colourWrites, configTransfers,
                       configBytes, serialReceived, serialSent, controlMalformed);
  j += vek::str_format(",\"download_requests\":%" PRIu64 ",\"download_refused\":%" PRIu64
                       ",\"download_links\":%" PRIu64 ",\"download_rejected\":%" PRIu64
                       ",\"download_server_closes\":%" PRIu64 ",\"download_open\":%" PRIu64
                       ",\"download_bytes\":%" PRIu64 ",\"downloads_completed\":%" PRIu64,
                       downloadRequests, downloadRefused, downloadLinks, downloadRejected,
                       downloadServerCloses, downloadActive, downloadBytes, downloadsCompleted);
  j += vek::str_format(",\"upgrade_requests\":%" PRIu64 ",\"upgrade_refused\":%" PRIu64
                       ",\"upgrade_links\":%" PRIu64 ",\"upgrade_rejected\":%" PRIu64
                       ",\"upgrade_server_closes\":%" PRIu64 ",\"upgrade_open\":%" PRIu64
                       ",\"upgrade_bytes\":%" PRIu64 ",\"upgrades_ok\":%" PRIu64 ",\"upgrades_bad\":%" PRIu64
                       ",\"upgrades_faulted\":%" PRIu64,
                       upgradeRequests, upgradeRefused, upgradeLinks, upgradeRejected, upgradeServerCloses,
                       upgradeActive, upgradeBytes, upgradesOk, upgradesBad, upgradesFaulted);
  // The object is written even when no alarm was sent, in which case it is an empty {}. Readers
  // can rely on the key being there.
  j += ",\"alarms_by_command\":{";
  // Silent slots are skipped, so the index cannot tell which entry comes first. If only slots 2
  // and 5 have counts, slot 2 must go out without a comma and slot 5 with one.
  bool first = true;
  for (int i = 0; i < kAlarmSlots; ++i) {
    // A slot with acknowledgements but no sent alarms is still printed, so such a mismatch stays
    // visible.
    if (alarmSent[i] == 0 && alarmAcked[i] == 0) continue;
    j += vek::str_format("%s\"V%d\":{\"sent\":%" PRIu64 ",\"acked\":%" PRIu64 "}", first ? "" : ",",
                         kFirstAlarm + i, alarmSent[i], alarmAcked[i]);
    first = false;
  }
  j += "}";
  // Unlike "alarms_by_command", this key is left out altogether when the fleet has no faults.
  if (!faults.empty()) {
    j += ",\"faults\":{";
    // No entry is skipped here, so the index alone decides about the comma. The output keeps the
    // order of the vector.
    for (std::size_t i = 0; i < faults.size(); ++i) {
      j += vek::str_format("%s\"%s\":", i == 0 ? "" : ",", FaultConfig::name(faults[i].kind));
      j += faults[i].to_json();
    }
    j += "}";
  }
  // The text goes in unchecked and must be finished JSON members such as "a":1,"b":2, with no
  // leading comma and no braces. Its keys should not repeat those written above.
  if (!extra.empty()) j += "," + extra;
  j += "}";
  return j;
}

// Returns a closed object, unlike the pieces in to_json, so it can stand alone or be used as the
// value of a member. Keys shared with to_json have the same names and meaning, including the
// negative "all_registered_s" and the clamped "alarms_unacked", so a change to one of them belongs
// in both methods.
std::string FleetStats::brief_json() const {
  return vek::str_format(
      "{\"devices\":%" PRIu64 ",\"connected\":%" PRIu64 ",\"registered\":%" PRIu64
      ",\"ever_registered\":%" PRIu64 ",\"all_registered_s\":%.3f,\"disconnects\":%" PRIu64
      ",\"register_timeouts\":%" PRIu64 ",\"silence_timeouts\":%" PRIu64 ",\"heartbeats\":%" PRIu64
      ",\"heartbeat_answers\":%" PRIu64 ",\"alarms_sent\":%" PRIu64 ",\"alarms_acked\":%" PRIu64
      ",\"alarms_unacked\":%" PRIu64 ",\"alarms_lost\":%" PRIu64 ",\"media_links\":%" PRIu64
      ",\"media_frames\":%" PRIu64 ",\"media_server_closes\":%" PRIu64 "}",
      devices, connected, registered, everRegistered, allRegisteredSeconds, disconnects, registerTimeouts,
      silenceTimeouts, heartbeats, heartbeatAnswers, alarmsSent, alarmsAcked,
      alarmsSent > alarmsAcked ? alarmsSent - alarmsAcked : 0, alarmsLost, mediaLinks, mediaFrames,
      mediaServerCloses);
}

}  // namespace sim
}  // namespace vek
