#pragma once
// vek::sim::RecordLinks: the record search and replay side of one
// simulated device, plugged in as the CommandTable handlers of C701 and
// C703 (add_record_handlers).
//
// Search (C701: 6 session id, 7 begin, 8 end, 9 file type, 10 channel,
// 11 media address, 12 media port): the device connects to the address and
// port, registers the link with V108 (section 29 the request's session id),
// waits for the server's answer (type 0x6000) and sends one 0x6101 result
// per recording of its catalogue that the request matches
// (RecordCatalogue::matching; a begin or end it cannot read matches
// nothing), then the end mark. A result is 276 bytes: the head; year (two
// digits), month, day, hour, minute, second and record type as bytes at 8
// to 14; the length in seconds at 16 and the size at 20 (32-bit); the name
// at 24, zero-filled to 248 bytes; the channel at 272 (32-bit, from 0). The
// end mark is a head and 268 zero bytes. The link then stays open until
// the server closes it.
//
// Replay (C703: 6 session id, 7 file name, 8 channel, 9 and 10 the
// parameters times 1000, 11 the first parameter, 12 media address, 13 media
// port): for a name of the catalogue the device connects, registers the
// link with V104 (29 the session id), waits for the answer and sends the
// stream description, then the clip once as replay frames, paced as live
// video is (MediaConfig::frameRate), and then ends the link itself the way
// a live link ends (its side first, waiting for the server's end). The
// description (0x6701) has a 60-byte payload: "H264", the frame rate times
// 1000, the clip's frames and bytes, the recording's channel (32-bit each),
// zeros, and at packet offset 64 the word 4. A frame (0x6703, "00dc") is
// the head, a 64-bit time stamp (microseconds: the recording's start read
// as UTC, plus one frame interval per frame), the recording's channel
// (32-bit, from 0) and one access unit. The server closing the link ends
// the replay early.
//
// Requests are refused (counted, nothing sent) for an address that is not
// an IP address, a replay of a name the catalogue does not hold or without
// a clip, or when maxLinks record links are open. Every request gets a link
// of its own; the server decides what a second one replaces.
//
// Ownership: the Device owns its RecordLinks (Device::records()); every
// pending completion of a link holds the link and the device.
// Thread safety: everything on the device's loop thread.

#include <memory>
#include <vector>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class CommandTable;
class Device;
class RecordLink;

class RecordLinks {
 public:
  explicit RecordLinks(Device& device);
  ~RecordLinks();
  RecordLinks(const RecordLinks&) = delete;
  RecordLinks& operator=(const RecordLinks&) = delete;

  void on_search_request(const ServerUnit& unit);
  void on_replay_request(const ServerUnit& unit);
  void close_all();
  int active() const;

 private:
  void prune();
  void refused();

  Device& m_device;
  std::vector<std::shared_ptr<RecordLink>> m_links;
};

// Adds the C701 and C703 handlers to a table.
void add_record_handlers(CommandTable& table);

}  // namespace sim
}  // namespace vek
