#pragma once
// vek::sim::DownloadLinks: the download side of one simulated device,
// plugged in as the CommandTable handler of C702.
//
// C702 ",<seq>,C702,<id>,,<time>,<session id>,1,<extra>,<kind>,<media
// address>,<media port>,<file name>,": field 9 10240 asks for a snapshot
// (the stored picture: MediaConfig::picture), any other value for a file
// (made from its name, MediaConfig::fileSize bytes: DownloadFile.h). The
// extra number (field 8) is not interpreted. The device connects to the
// address and port, registers the link with V103 (29 the session id, 30 the
// file's size as decimal text, 31 the file name, 32 empty), waits for the
// 16-byte answer (type 0x6005) and sends the file in 0x6102 packets: "@@",
// type, length, the piece's offset and the file's size (32-bit each, low
// bits), then the piece. Pieces are MediaConfig::downloadChunk bytes (0:
// field 9 of the request) and go as fast as the link takes them, or at
// MediaConfig::downloadRate bytes per second. After the last byte the device
// ends its side and waits, reading, for the server's end (at most the
// answer timeout), as it does when it drops a media link: every byte
// written arrives, and the server sees the end. A server that closes the
// link first ends the download there.
//
// Refused (counted, nothing sent): a snapshot without a picture, fields that
// are not numbers, an address that is not an IP address, or when the device
// has MediaConfig::maxLinks media and download links open. A new request for
// the same file name (or a second snapshot) replaces the link. Faults
// (FaultConfig.h) do not strike download links.
//
// Ownership: the Device owns its DownloadLinks (Device::downloads()); every
// pending completion of a link holds the link and the device.
// Thread safety: everything on the device's loop thread.

#include <memory>
#include <vector>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;
class DownloadLink;

class DownloadLinks {
 public:
  explicit DownloadLinks(Device& device);
  ~DownloadLinks();
  DownloadLinks(const DownloadLinks&) = delete;
  DownloadLinks& operator=(const DownloadLinks&) = delete;

  void on_request(const ServerUnit& unit);
  void close_all();
  int active() const;

 private:
  void prune();

  Device& m_device;
  std::vector<std::shared_ptr<DownloadLink>> m_links;
};

}  // namespace sim
}  // namespace vek
