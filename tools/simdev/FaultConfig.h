#pragma once
// vek::sim::FaultConfig: a misbehaviour a share of a fleet injects, to
// reproduce what vehicles do to a server at fleet scale. Each kind looks on
// the wire exactly like the real thing:
//
//   vanish           stops reading and writing on every connection (signalling
//                    and media) and keeps the sockets open: no FIN, no RST.
//                    Never comes back.
//   reset-mid-frame  writes half a unit (half a media frame when a live link
//                    streams, else half a V114 on the signalling connection),
//                    then resets that connection (SO_LINGER 0, close). Then
//                    behaves normally: reconnects after back-off.
//   stall-read       stops reading every connection (the receive window
//                    closes) and keeps sending heartbeats and reports.
//   slow             writes every unit of the signalling connection one byte
//                    per slowInterval; no registration timeout of its own.
//   idle             connects and sends nothing, on every connection.
//   garbage          sends garbageBytes random bytes (never '$' or '@', so no
//                    unit head) in place of its packets, on every connection.
//   huge             writes the head of a media unit declaring hugeLength
//                    payload bytes and 16 of them, then neither reads nor
//                    writes that connection again.
//   storm            drops the connection and reconnects at once (no back-off)
//                    at every multiple of `after` on the monotonic clock: all
//                    storm devices of the machine in the same instant; one
//                    that has not registered again since its last storm
//                    sits the next one out.
//
// When the fault strikes (`after`): vanish, reset-mid-frame, stall-read and
// huge strike once, `after` the device registered; idle, slow and garbage
// strike on every connection, `after` it connected (a garbage device behaves
// normally until then, so with `after` above its registration the garbage
// follows its packets; a slow one sends nothing until then); storm is
// periodic. The devices that stop reading (vanish, stall-read, huge) watch
// their sockets with poll() every watchInterval, reading nothing, to count
// the server's close; they stay down after it.
//
// Ownership: a plain value inside DeviceConfig (shared read-only).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {
namespace sim {

enum class FaultKind { Vanish, ResetMidFrame, StallRead, Slow, Idle, Garbage, Huge, Storm };

struct FaultConfig {
  using Millis = std::chrono::milliseconds;

  FaultKind kind = FaultKind::Vanish;
  // Share of the fleet with this fault, above 0 and at most 1; the fleet
  // picks the devices evenly by index (Fleet::fault_plan).
  double share = 0;
  // Below 0: default_after(kind).
  Millis after{-1};
  Millis slowInterval{3000};
  Millis watchInterval{250};
  std::size_t garbageBytes = 512;
  // The server takes a frame head declaring at most 24,575,991 payload bytes.
  std::uint32_t hugeLength = 24000000;

  Millis strike_after() const { return after.count() >= 0 ? after : default_after(kind); }

  // 10 s; 0 for idle, slow and garbage (from the first byte).
  static Millis default_after(FaultKind kind);
  // "vanish", "reset-mid-frame", ...
  static const char* name(FaultKind kind);
  static bool parse(const std::string& text, FaultKind& out);
  // "vanish, reset-mid-frame, ..." for help texts.
  static std::string kind_names();
};

}  // namespace sim
}  // namespace vek
