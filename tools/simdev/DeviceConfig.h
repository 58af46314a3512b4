#pragma once
// vek::sim::DeviceConfig: what every device of a fleet shares: the server,
// the registration fields, the timings, the route area and the alarm mix.
// The per-device parts (id, index, source address) are arguments of Device.
//
// Ownership: built once, then shared read-only (shared_ptr<const>).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "AlarmMix.h"
#include "CommandTable.h"
#include "DevicePacketBuilder.h"
#include "FaultConfig.h"
#include "Route.h"

namespace vek {
namespace sim {

using Millis = std::chrono::milliseconds;

struct DeviceTimings {
  Millis heartbeat{10000};          // V114 interval
  Millis heartRequestAfter{30000};  // V109 after this much server silence; 0 = never
  Millis silenceTimeout{60000};     // drop the connection after this much; 0 = never
  Millis connectTimeout{10000};
  Millis registerTimeout{10000};    // wait for the registration answer
  Millis backoffMin{1000};          // first reconnect delay; doubles per failure
  Millis backoffMax{30000};
  Millis alarmInterval{60000};      // mean time between alarms; 0 = no alarms
};

class MediaClip;
class RecordCatalogue;

// A device that takes live video and replay requests but fails them
// (MediaLinks.h): it never opens the link, registers it and sends no frame,
// or registers it and closes it before the first frame.
enum class MediaFault { None, NoLink, NoFrames, CloseEarly };

// "no-link", "no-frames", "close-early" (and "none"); false for any other text.
bool parse_media_fault(const std::string& text, MediaFault& out);

// What a device streams and sends when the server asks (MediaLinks.h).
// The UUID of the send-time SEI (MediaConfig::stampSei); no byte of it is 0.
constexpr char kSendTimeSei[16] = {'d', 'e', 'v', 'l', 'i', 'n', 'k', '-', 's', 'e', 'n', 't', '-', 'a', 't', '!'};

struct MediaConfig {
  MediaFault fault = MediaFault::None;
  // Null: C508 / C551 are refused. Shared by the fleet.
  std::shared_ptr<const MediaClip> clip;
  // Null: C510 is refused. The picture's bytes.
  std::shared_ptr<const std::string> picture;
  // Not null: live links send audio too, G.711 (8,000 bytes a second),
  // looping: after each frame the audio of one frame interval as a 0x6013
  // packet ("00wb") with the frame's time stamp.
  std::shared_ptr<const std::string> liveAudio;
  // Frames per second: below 0 the clip's own rate (25 when it has none),
  // 0 as fast as the link takes them, else this rate.
  double frameRate = -1;
  // Live links end (by the device) after the clip went out this many
  // times; 0: they loop until closed.
  int clipPasses = 0;
  // Live frames carry the wall-clock time (microseconds) at which each was
  // written instead of first + n x interval: for measuring frame latency on
  // one machine. Loss and reordering then show only in the payload.
  bool stampSendTime = false;
  // Each live frame's access unit is preceded by an SEI NAL unit (user
  // data unregistered, kSendTimeSei's UUID) holding the wall-clock time of
  // its write as 16 hex digits: a viewer past a server reads the frame's
  // send time from the frame itself (bench/live).
  bool stampSei = false;
  int maxLinks = 8;                // media and capture links open at once
  std::size_t snapChunk = 10240;   // picture bytes per 0x6102 packet
  Millis answerTimeout{5000};      // wait for the link registration answer
  // Send buffer of each media link (SO_SNDBUF), 0: the system's. A fleet
  // streaming as fast as possible on one machine otherwise queues gigabytes
  // in the kernel and drives TCP into memory pressure.
  int sendBuffer = 0;
  // The recordings searches find and replays play (RecordLinks.h); null:
  // none. Replays stream `clip`.
  std::shared_ptr<const RecordCatalogue> recordings;
  // File and snapshot download (DownloadLinks.h): the size of every file a
  // device offers, bytes per 0x6102 packet (0: as the request says) and
  // bytes per second of a link (0: as fast as the link takes them).
  std::uint64_t fileSize = 1 << 20;
  std::size_t downloadChunk = 0;
  double downloadRate = 0;
  // Firmware upgrade (UpgradeLinks.h): not empty: each received image is
  // written to ID.bin in this directory; the share of devices (0 to 1)
  // that fail (every other one of them: a failure result mid-image) or
  // stall (the others: they stop reading mid-image) instead.
  std::string upgradeDir;
  double upgradeFail = 0;
  Millis upgradeStall{30000};  // a stalled link closes after this
};

// Device control, configuration and serial data (ControlAnswers.h).
struct ControlConfig {
  // How long the device takes to answer a control, colour or configuration
  // command.
  Millis answerDelay{0};
  // Not zero: serial data of the device's own, one V600 this often while
  // registered.
  Millis serialInterval{0};
};

// What a device does for two-way talk (TalkLinks.h).
struct TalkConfig {
  // Null: C550 is refused. The audio sent on a talk link, looping: G.711,
  // 8,000 bytes a second.
  std::shared_ptr<const std::string> audio;
  // Not empty: the audio the server sends on each talk link is written to
  // a file of its own in this directory, as it arrives.
  std::string recordDir;
  // Every registration is followed, signalAfter later, by one talk signal
  // (V130) with signalFlag in section 25.
  bool signal = false;
  std::string signalFlag = "1";
  Millis signalAfter{1000};
};

struct DeviceConfig {
  boost::asio::ip::tcp::endpoint server;
  RegistrationFields registration;
  DeviceTimings timings;
  RouteConfig route;
  AlarmMix alarms;
  std::uint32_t seed = 1;
  // Packets waiting to be written beyond this are dropped (a stalled server
  // must not grow the device without bound).
  std::size_t maxQueuedPackets = 256;
  // Alarms awaiting their C100 beyond this: the oldest is forgotten.
  std::size_t maxPendingAlarms = 1024;
  // Null: CommandTable::signalling().
  std::shared_ptr<const CommandTable> commands;
  // Read by the media handlers (CommandTable::with_media()).
  MediaConfig media;
  // Read by the talk handler (C550, CommandTable::with_media()).
  TalkConfig talk;
  // Read by the control handlers (ControlAnswers.h, CommandTable::signalling()).
  ControlConfig control;
  // Faults a Fleet gives a share of its devices each (on disjoint devices,
  // Fleet::fault_plan); a Device is told which one, if any, at creation.
  // Devices without one behave as if this were empty.
  std::vector<FaultConfig> faults;
  // Optional: one line per connection event (connected, registered, dropped).
  // Called on the device's loop thread.
  std::function<void(const std::string& id, const std::string& what)> trace;
};

}  // namespace sim
}  // namespace vek
