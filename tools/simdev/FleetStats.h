#pragma once
// vek::sim::FleetStats: the sum of a fleet's device counters at one moment,
// with the one-line progress text and the one-line JSON summary that
// devlink-sim prints.
//
// Ownership: a plain value. Thread safety: none needed.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "DeviceCounters.h"
#include "FaultConfig.h"

namespace vek {
namespace sim {

// Spans summed over devices, in seconds.
struct SpanStats {
  std::uint64_t count = 0;
  double minSeconds = 0, maxSeconds = 0, sumSeconds = 0;  // 0 while count is 0

  void add(const SpanCounter& c);
  double mean() const { return count > 0 ? sumSeconds / static_cast<double>(count) : 0; }
  // {"min":1.2,"max":3.4,"mean":2.1}, or null when nothing was counted.
  std::string to_json() const;
};

// One fault of the fleet (FaultConfig.h) over the devices that have it.
struct FaultStats {
  FaultKind kind = FaultKind::Vanish;
  std::uint64_t devices = 0;
  std::uint64_t struck = 0;  // strikes, see FaultCounters
  SpanStats serverClosed;    // the server's closes, and how long after the strike
  SpanStats registeredAgain;
  std::uint64_t mediaStruck = 0, mediaServerClosed = 0;

  void add(const FaultCounters& c);
  // {"devices":...,"struck":...,"server_closed":...,"close_after_s":{...},...}
  std::string to_json() const;
};

struct FleetStats {
  double elapsedSeconds = 0;
  std::uint64_t devices = 0;
  std::uint64_t connected = 0;   // Registering, Registered or Stopping
  std::uint64_t registered = 0;  // Registered now
  std::uint64_t everRegistered = 0;
  // Seconds from the fleet's start until every device had registered once;
  // negative until then.
  double allRegisteredSeconds = -1;

  std::uint64_t connects = 0, reconnects = 0, connectFailures = 0, disconnects = 0;
  std::uint64_t registrations = 0, registerTimeouts = 0, silenceTimeouts = 0, badStreams = 0;
  std::uint64_t txPackets = 0, txBytes = 0, txDropped = 0;
  std::uint64_t rxUnits = 0, rxBytes = 0, rxUnhandled = 0, rxMalformed = 0;
  std::uint64_t heartbeats = 0, heartRequests = 0, heartbeatAnswers = 0, serverHeartbeats = 0,
                answersSent = 0;
  std::uint64_t alarmsSent = 0, alarmsAcked = 0, alarmsLost = 0, acksUnmatched = 0;
  std::uint64_t mediaRequests = 0, mediaStops = 0, mediaRefused = 0, mediaLinks = 0,
                mediaRejected = 0, mediaServerCloses = 0, mediaFrames = 0, mediaBytes = 0,
                mediaPtz = 0, snapsSent = 0, mediaActive = 0;
  std::uint64_t searchRequests = 0, searchResults = 0, replayRequests = 0, replayFrames = 0,
                replayBytes = 0, replaysCompleted = 0, replayServerCloses = 0, recordRefused = 0,
                recordRejected = 0, recordActive = 0;
  std::uint64_t talkRequests = 0, talkStops = 0, talkRefused = 0, talkLinks = 0, talkRejected = 0,
                talkServerCloses = 0, talkActive = 0, talkFramesSent = 0, talkBytesSent = 0,
                talkFramesReceived = 0, talkBytesReceived = 0, talkSignals = 0, talkSignalAnswers = 0;
  std::uint64_t ptzCommands = 0, ctrlCommands = 0, colourReads = 0, colourWrites = 0,
                configTransfers = 0, configBytes = 0, serialReceived = 0, serialSent = 0,
                controlMalformed = 0;
  std::uint64_t downloadRequests = 0, downloadRefused = 0, downloadLinks = 0, downloadRejected = 0,
                downloadServerCloses = 0, downloadBytes = 0, downloadsCompleted = 0, downloadActive = 0;
  std::uint64_t upgradeRequests = 0, upgradeRefused = 0, upgradeLinks = 0, upgradeRejected = 0,
                upgradeServerCloses = 0, upgradeBytes = 0, upgradesOk = 0, upgradesBad = 0, upgradesFaulted = 0,
                upgradeActive = 0;
  std::array<std::uint64_t, kAlarmSlots> alarmSent{};
  std::array<std::uint64_t, kAlarmSlots> alarmAcked{};
  // One per fault of the fleet's configuration, in its order (snapshot()).
  std::vector<FaultStats> faults;

  void add(const DeviceCounters& c);
  // The statistics of the fault of this kind, null when the fleet has none.
  const FaultStats* fault(FaultKind kind) const;

  // "12s devices 1000: connected 1000 registered 1000 | tx 5230 pkts 812 KiB | ..."
  std::string progress_line() const;
  // {"elapsed_s":..., ..., "alarms_by_command":{"V201":{"sent":3,"acked":3},...}}
  // then "faults":{"vanish":{...},...} when there are faults; `extra`
  // (already JSON members, without braces) is appended when not empty.
  std::string to_json(const std::string& extra = std::string()) const;
  // The counters that tell whether devices missed answers, as one object:
  // {"devices":...,"registered":...,"alarms_sent":...,"alarms_acked":...,...}
  std::string brief_json() const;
};

}  // namespace sim
}  // namespace vek
