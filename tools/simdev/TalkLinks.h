#pragma once
// vek::sim::TalkLinks: the two-way talk of one simulated device, plugged in
// as the CommandTable handler of C550.
//
// Talk (C550): an open request (section 7 "1") makes the device connect to
// the address and port of sections 11 and 12, register the link with V105
// (39 sections: 29 the request's session id, 30 "C550", 37 empty), wait for
// the server's two answers (types 0x6005, then 0x6401) and then send the
// talk audio, looping: one media frame of type 0x6411 (delivered to the
// host as "00wb") per 320 bytes of audio, "@@", type, length, a 64-bit time
// stamp, the bytes, at the audio's real rate (G.711: 8,000 bytes a second,
// so a frame every 40 ms). The time stamps are microseconds: the wall-clock
// time at the first frame, advanced by the duration of the audio sent
// before each frame. What the server sends on the link is recorded: the
// audio of every 0x6411 packet (after its time stamp) is counted and, with
// a record directory, written to a file of its own per link as it arrives
// (<id>-talk-<n>.g711: the id with every character but letters, digits,
// '_' and '-' made '_', n counting the device's talk links from 1). A stop
// request (section 7 "0"), or the server closing the link, ends it; a new
// open replaces the link (one talk per device). A link the device ends
// ends its side first and waits, reading, for the server's end.
//
// Requests are refused (counted, nothing sent) without talk audio or with
// an address that is not an IP address. The faults (FaultConfig.h) do not
// touch talk links.
//
// Talk signal: raise_signal() queues a V130 with the flag in section 25;
// with TalkConfig::signal every registration raises one signalAfter later.
// The server's C100 for it is counted.
//
// Ownership: the Device owns its TalkLinks (Device::talk()); TalkLinks
// owns its link, and every pending completion of a link holds the link and
// the device.
// Thread safety: everything on the device's loop thread.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;
class TalkLink;

class TalkLinks {
 public:
  static constexpr std::size_t kFrameBytes = 320;      // 40 ms of G.711
  static constexpr long long kBytesPerSecond = 8000;

  explicit TalkLinks(Device& device);
  ~TalkLinks();
  TalkLinks(const TalkLinks&) = delete;
  TalkLinks& operator=(const TalkLinks&) = delete;

  void on_request(const ServerUnit& unit);
  // After each registration: the configured talk signal, later.
  void on_registered();
  void raise_signal(const std::string& flag);
  void on_signal_answer();
  // The signalling connection ended, or the device stops.
  void close_all();
  int active() const;

 private:
  Device& m_device;
  std::shared_ptr<TalkLink> m_link;
  boost::asio::steady_timer m_signalTimer;
  std::uint64_t m_generation = 0;  // bumped by close_all: older timers do nothing
  int m_linksMade = 0;             // numbers the record files
};

// The CommandTable handler of C550.
void on_talk_c550(Device& device, const ServerUnit& unit);

}  // namespace sim
}  // namespace vek
