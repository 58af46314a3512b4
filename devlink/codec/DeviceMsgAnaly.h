#pragma once
// VEK_Device::DeviceMsgAnaly: the stream reassembler of one connection. It
// collects the bytes TCP delivers in arbitrary pieces and cuts them into
// whole units: "$$dc"-style text packets (up to five bytes of garbage in front
// of a head are skipped), text packets behind an "@@" prefix, and "@@" media
// frames. Text units are split into sections on the way. It also remembers
// what the dispatcher learned about its connection (device id, guid, link
// type).
//
// Ownership: the dispatcher owns one per connection (the LAN search one of
// its own). The object owns its ring and its scratch array; the unit that
// pop_msgex hands out lies in the scratch array and stays valid until the
// next pop_msgex or resize.
//
// Thread safety: not thread-safe. All calls for one object come from one
// owner at a time (the dispatcher under its analyser lock); the internal lock
// only brackets resize.
//
// Memory: buffers grow only for bytes that have arrived (a header that merely
// declares a large frame allocates nothing), and are never written beyond the
// bytes stored, so an idle connection keeps few resident pages.

#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "codec/analysis_interface.h"
#include "codec/dev_msg.h"
#include "net/msgBuf.h"

// Link types a connection is registered as.
enum { LINK_SIGNAL = 0, LINK_MEDIA = 1 };

namespace VEK_Device {

class DeviceMsgAnaly : public analysis_interface {
 public:
  static constexpr int kMinCapacity = 81920;
  static constexpr int kGrowthUnit = 40960;
  static constexpr int kGrowthExtra = 204800;
  // Largest text unit, counting the garbage skipped in front of its head.
  static constexpr int kMaxTextUnit = 40960;
  // Largest media frame, header included.
  static constexpr int kMaxMediaUnit = 24575999;
  // A length-digit reading above this is taken as a binary length.
  static constexpr int kBinaryLengthSwitch = 500000;

  // Capacity max(requested, 81,920). Memory: the ring and the scratch array
  // hold storage only while bytes wait or a cut unit is out (both grow with
  // what they hold, up to the capacity, and go once the ring is drained, on
  // any link but a media link), so
  // an idle connection's reassembler costs its own few hundred bytes.
  // Throws std::bad_alloc when the memory is not available.
  explicit DeviceMsgAnaly(int requestedSize);
  ~DeviceMsgAnaly() override;
  DeviceMsgAnaly(const DeviceMsgAnaly&) = delete;
  DeviceMsgAnaly& operator=(const DeviceMsgAnaly&) = delete;

  int get_msg_length(char* data) override;  // 8
  // Appends the bytes, growing the buffers first when they do not fit:
  // capacity + 40,960 * (n / 40,960) + 204,800 with n the feed size. While a
  // unit larger than the ring waits, n is instead the bytes arrived (stored
  // plus this feed) when larger, capped at what the ring lacks for the unit.
  // 0, or -1 when the bytes cannot be stored (nothing stored then).
  int push_msg(char* data, int len) override;
  int pop_msg(char*& unit, int& length, int& command) override;  // unused; 0

  // Cuts at most one unit. 0: unit/length point at it in the scratch array,
  // command is the text command number ('V'/'C' commands; any letter behind
  // "@@") or the media frame type, and the unit's sections (offsets from the
  // unit's first byte) are appended to `sections` (none for media frames).
  // ERR_NEED_MORE: wait for more bytes. ERR_BAD_STREAM: the stream cannot be
  // cut (the bytes stay; the caller closes the connection).
  int pop_msgex(char*& unit, int& length, int& command, std::vector<st_dev_msg_str_section>& sections);

  // Where the unit at the front of a stream lies, as pop_msgex cuts it.
  struct extent {
    int skip = 0;         // garbage in front of a text head, cut with it
    long long size = 0;   // the unit's bytes after `skip`
    bool media = false;   // a media frame (no sections)
    int type = 0;         // the frame's type (media only)
    int sectionsFrom = 0; // where a text unit's sections start (2 behind "@@")
  };
  // From the first `peeked` bytes of `stored` (at least the 13 pop_msgex
  // looks at, or all when fewer): 0 with `e` when the unit's extent is
  // known (it may still lack bytes: e.skip + e.size > stored),
  // ERR_NEED_MORE, or ERR_BAD_STREAM. Pure; any thread.
  static int measure(const char* front, int peeked, int stored, extent& e);
  // The command number of a whole text unit at `unit` (length `size`,
  // sections from `from`), its sections appended: what pop_msgex gives.
  static int parse_text(const char* unit, int from, int size, std::vector<st_dev_msg_str_section>& sections);
  static constexpr int kPeek = 13;

  // Makes newCapacity the capacity of the ring and the scratch array,
  // keeping the stored bytes. 0; -1 (nothing changed) when newCapacity is
  // below the stored count or the memory is not available.
  int resize(int newCapacity);

  // Ring capacity, which is also the scratch array's size.
  int get_buf_size() const { return m_scratchSize; }
  // Bytes of storage the ring and the scratch array hold now.
  long long get_held_bytes() const { return m_ring.held_bytes() + m_scratchHeld; }
  // Bytes received and not yet cut.
  int get_buf_len() const { return m_ring.get_buf_len(); }

  void set_deviceId(const char* id) { m_deviceId = id != nullptr ? id : ""; }
  const char* get_deviceId() const { return m_deviceId.c_str(); }
  void set_guid(const char* guid) { m_guid = guid != nullptr ? guid : ""; }
  const char* get_guid() const { return m_guid.c_str(); }
  void set_link_type(int type) { m_linkType = type; }
  int get_link_type() const { return m_linkType; }

 private:

  long long grown_capacity(long long n) const;
  // Scratch storage for a unit of n bytes and its terminator.
  char* scratch_for(int n);

  std::mutex m_lock;
  std::unique_ptr<char[]> m_scratch;
  int m_scratchSize = 0;  // the capacity; m_scratchHeld bytes are allocated
  int m_scratchHeld = 0;
  COMMON::msgBuf m_ring;
  std::string m_deviceId;
  std::string m_guid;
  int m_linkType = LINK_SIGNAL;
  // Size of the unit at the front when the last cut had to wait for it; lets
  // push_msg grow toward a large frame in proportion to what has arrived.
  long long m_pending = 0;
};

}  // namespace VEK_Device
