#pragma once
// vek::sim::MediaLinks: the media side of one simulated device, plugged in
// as the CommandTable handlers of C508, C551 and C510.
//
// Live video (C508 for stream types 0 and 1, C551 for stream type 2): an
// open request (section 7 "1") makes the device connect to the address and
// port of sections 11 and 12, register the link with V102 (section 29 the
// request's session id, 31 the channel, 32 the stream type), wait for the
// server's answer (type 0x6000) and then stream the clip, looping: one
// access unit per media frame of type 0x6012 ("@@", type, length, a 64-bit
// time stamp, the unit), at the configured rate or as fast as the link
// takes them. The time stamps are microseconds: the wall-clock time at the
// first frame, advanced by one frame interval of the nominal rate per frame
// (the configured rate, else the clip's, else 25 per second), so a receiver
// can tell a lost or reordered frame; with stampSendTime each frame carries
// the wall-clock time at which it is written instead. With clipPasses the device ends the
// link itself once the clip went out that many times. A close request (section 7 "0") for
// the same channel and stream type, or the server closing the link, ends
// it; an open for a channel and stream type already streaming replaces the
// link. A link the device ends (close request, replacement, stop) ends its
// side first and waits, reading, for the server's end, so every frame
// written reaches the server.
//
// Capture (C510): the device connects to sections 8 and 9, registers a
// capture link with V107 (29 session id, 30 the request's field 7 as
// channel, 31 the picture's size in bytes as capture value, 32 "1"), waits
// for the answer (type 0x6005) and sends the picture in 0x6102 packets:
// "@@", type, length, the piece's offset and the picture's size (32-bit
// each), then up to snapChunk bytes. The link then stays open until the
// server closes it or the next capture replaces it.
//
// Requests are refused (counted, nothing sent) without a clip or picture,
// for a channel outside the registered channel count, a stream type above
// 2, an address that is not an IP address, or when maxLinks links are open.
// With MediaConfig::liveAudio each frame is followed by the audio of one
// frame interval (G.711 from the file, looping) as a 0x6013 packet with the
// frame's time stamp, in the same write.
// PTZ packets (0x6005, 12 bytes of payload) on a live link are counted.
//
// MediaConfig::fault makes every live-video request fail its own way: the
// request is counted and no link opens (no-link), the link registers and
// sends nothing (no-frames), or it registers and the device closes it at
// once (close-early). Replays (RecordLinks.h) fail the same way.
//
// Faults (FaultConfig.h) reach the links through freeze() (vanish: no more
// reading or writing, the socket stays open), stop_reading() (stall-read)
// and reset_mid_frame(). A frozen or stalled link still ends at stop.
//
// Ownership: the Device owns its MediaLinks (Device::media()); MediaLinks
// owns its links, and every pending completion of a link holds the link and
// the device, so neither goes while a completion can still reach it.
// Thread safety: everything on the device's loop thread.

#include <memory>
#include <vector>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;
class MediaLink;

class MediaLinks {
 public:
  explicit MediaLinks(Device& device);
  ~MediaLinks();
  MediaLinks(const MediaLinks&) = delete;
  MediaLinks& operator=(const MediaLinks&) = delete;

  void on_stream_request(const ServerUnit& unit, bool c551);
  void on_capture_request(const ServerUnit& unit);
  void close_all();
  int active() const;

  // Faults. freeze() and stop_reading() return the links they struck.
  int freeze();
  int stop_reading();
  // The first streaming live link writes half of its next frame, then
  // resets (RST); false when no link streams.
  bool reset_mid_frame();
  // Frozen links whose server end closed since the last call (seen with
  // poll(), nothing read), and whether any frozen link is still unseen.
  int poll_frozen_closes();
  bool has_unseen_frozen() const;

 private:
  void prune();
  void refused();

  Device& m_device;
  std::vector<std::shared_ptr<MediaLink>> m_links;
};

}  // namespace sim
}  // namespace vek
