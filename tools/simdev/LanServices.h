#pragma once
// vek::sim::LanServices: the fleet as the LAN sees it, apart from its
// connections to the server.
//
// - Search answers (searchPort): a UDP socket that takes C720 packets and
//   answers each with one packet per device (section 3 the id, 11 its
//   address, 29 the version, 34 the channel count, 46 the configuration
//   URL), sent to where the search came from: one answer per datagram, or,
//   with answerSplit, all answers laid end to end and cut into datagrams of
//   that many bytes (so answers share datagrams and straddle them).
// - Direct-mode devices (directPort): a TCP listener; every connection the
//   server makes is a device of its own that streams the clip as 0x6012
//   frames (8-byte time stamp, then the frame) once asked with C508 or C551,
//   answers each 0x6005 heartbeat with one, and ends its side after
//   clipPasses passes (0: loops until the server closes). A UDP socket on
//   the same port takes C1111 PTZ datagrams, which the search socket takes
//   too; both are counted.
//
// Ownership: main() (or a test) owns it; it owns its loop, its thread and
// every link, which completions hold while pending.
// Thread safety: start and stop from the owner's thread; counts() from any
// thread; everything else on the services' own thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace vek {
namespace sim {

class MediaClip;

struct LanConfig {
  boost::asio::ip::address bind = boost::asio::ip::make_address("0.0.0.0");
  int searchPort = 0;   // 0: no search answers
  int answerSplit = 0;  // bytes per answer datagram; 0: one answer per datagram
  int directPort = 0;   // 0: no direct-mode devices
  std::vector<std::string> ids;
  int channels = 4;
  std::string version = "SIM-1.0";
  std::string deviceAddress = "127.0.0.1";  // what answers name as the devices' address
  std::shared_ptr<const MediaClip> clip;    // null: stream requests are refused
  double frameRate = -1;                    // as MediaConfig::frameRate
  int clipPasses = 0;
};

struct LanCounts {
  std::uint64_t searches = 0;        // C720 packets taken
  std::uint64_t answers = 0;         // answer packets sent
  std::uint64_t answerDatagrams = 0;
  std::uint64_t ptz = 0;             // C1111 datagrams taken
  std::uint64_t directLinks = 0;     // connections the server made
  std::uint64_t directRequests = 0;  // C508 / C551
  std::uint64_t directFrames = 0;
  std::uint64_t directHeartbeats = 0;
  std::string json() const;
};

class LanServices {
 public:
  explicit LanServices(LanConfig config);
  ~LanServices();
  LanServices(const LanServices&) = delete;
  LanServices& operator=(const LanServices&) = delete;

  // Binds the sockets and starts the thread; false with `error` (nothing
  // left running) when a port cannot be had.
  bool start(std::string& error);
  void stop();
  LanCounts counts() const;

  // The answer packet of one device.
  static std::string search_answer(int seq, const std::string& id, const LanConfig& config);

  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
  std::thread m_thread;
};

}  // namespace sim
}  // namespace vek
