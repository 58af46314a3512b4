#pragma once
// vek::sim::UpgradeLinks: the firmware-upgrade side of one simulated
// device, plugged in as the CommandTable handler of C152.
//
// C152 ",<seq>,C152,<id>,,<time>,<session id>,<size>,,<media address>,
// <media port>,<file name>,,<version>,": the device connects to the address
// and port, registers the link with V106 (29 the session id, 30 the size,
// 31 the file name, 32 empty), waits for the 16-byte answer (type 0x6000)
// and takes the image from the server's 0x6102 packets (the head, 32-bit 0,
// 32-bit piece size, the piece) until one with size 0, the end of file. It
// then checks the image's size against the announced one and answers with
// the result packet 0x6501 (16-bit result: 1 when the sizes agree, else 0;
// 16-bit error code), and ends the link once the server's end of session
// (0x6105) came. The image is kept only as its SHA-256 (traced) and, with
// MediaConfig::upgradeDir, written as it comes to <dir>/<id>.bin.part,
// renamed to <dir>/<id>.bin once whole and of the announced size (removed
// otherwise). The link's receive buffer is 512 KiB, as a recorder's.
//
// --upgrade-fail: a share of the devices (spread evenly over the fleet by
// index) misbehaves mid-image, alternately failing (result 0, error 0x0e,
// then the device ends the link) and stalling (it stops reading, then
// ends the link after MediaConfig::upgradeStall). Counted as faulted.
//
// A new request replaces the link. Refused (counted): fields that are not
// numbers, an address that is not an IP address.
//
// Ownership: the Device owns its UpgradeLinks (Device::upgrades()); every
// pending completion of the link holds the link and the device.
// Thread safety: everything on the device's loop thread.

#include <memory>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;
class UpgradeLink;

class UpgradeLinks {
 public:
  explicit UpgradeLinks(Device& device);
  ~UpgradeLinks();
  UpgradeLinks(const UpgradeLinks&) = delete;
  UpgradeLinks& operator=(const UpgradeLinks&) = delete;

  void on_request(const ServerUnit& unit);
  void close_all();

  // What the device does when upgraded: 0 succeed, 1 fail, 2 stall (by
  // index within a fleet, for a share of devices).
  static int fault_of(int index, double share);

 private:
  Device& m_device;
  std::shared_ptr<UpgradeLink> m_link;
};

}  // namespace sim
}  // namespace vek
