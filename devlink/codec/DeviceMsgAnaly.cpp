#include "codec/DeviceMsgAnaly.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "devlink/vek_errors.h"
#include "svcommon/vek_log.h"

namespace VEK_Device {

DeviceMsgAnaly::DeviceMsgAnaly(int requestedSize) {
  const int capacity = requestedSize > kMinCapacity ? requestedSize : kMinCapacity;
  if (!m_ring.init_lazy(capacity)) throw std::bad_alloc();
  m_scratchSize = capacity;
}

char* DeviceMsgAnaly::scratch_for(int n) {
  const int need = n < m_scratchSize ? n + 1 : n;
  if (m_scratchHeld < need) {
    // Not zero-filled: only the bytes of a cut unit are ever read.
    m_scratch.reset(new char[need]);
    m_scratchHeld = need;
  }
  return m_scratch.get();
}

DeviceMsgAnaly::~DeviceMsgAnaly() = default;

int DeviceMsgAnaly::get_msg_length(char* /*data*/) { return 8; }

int DeviceMsgAnaly::pop_msg(char*& /*unit*/, int& /*length*/, int& /*command*/) { return 0; }

long long DeviceMsgAnaly::grown_capacity(long long n) const {
  return static_cast<long long>(m_scratchSize) + kGrowthUnit * (n / kGrowthUnit) + kGrowthExtra;
}

int DeviceMsgAnaly::push_msg(char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return -1;
  if (m_ring.get_free_size() < len) {
    long long n = len;
    // A unit larger than the ring is waiting: grow by as much as has arrived
    // (so the ring about doubles and its pieces need few copies), but not
    // beyond what that unit still lacks.
    if (m_pending > m_scratchSize) {
      const long long arrived = static_cast<long long>(m_ring.get_buf_len()) + len;
      const long long lacking = m_pending - m_scratchSize;
      const long long part = arrived < lacking ? arrived : lacking;
      if (part > n) n = part;
    }
    const long long capacity = grown_capacity(n);
    if (capacity > INT_MAX || resize(static_cast<int>(capacity)) != 0) return -1;
  }
  return m_ring.push_buf(data, len) ? 0 : -1;
}

int DeviceMsgAnaly::measure(const char* front, int peeked, int stored, extent& e) {
  e = extent();
  if (stored < DEV_MEDIA_HEAD_SIZE) return ERR_NEED_MORE;
  const bool at = front[0] == '@' && front[1] == '@';
  const bool prefixedText = at && std::memcmp(front + 2, "$$dc", 4) == 0;
  // Eight bytes can only be a whole unit when they are a media frame header
  // without payload; that frame is cut now instead of waiting for more bytes.
  if (stored == DEV_MEDIA_HEAD_SIZE && !(at && !prefixedText)) return ERR_NEED_MORE;
  if (at && !prefixedText) {
    unsigned short frameType = 0;
    unsigned int payload = 0;
    dev_msg_ReadMediaPack(front, peeked, frameType, payload);
    e.media = true;
    e.type = static_cast<short>(frameType);
    e.size = static_cast<long long>(payload) + DEV_MEDIA_HEAD_SIZE;
    return e.size > kMaxMediaUnit ? ERR_BAD_STREAM : 0;
  }
  if (prefixedText) {
    // The length digits sit at offsets 6 to 9.
    if (peeked < 10) return ERR_NEED_MORE;
    e.size = static_cast<long long>(dev_msg_GetPackLen(front + 2)) + 11;
    e.sectionsFrom = 2;
    return e.size <= 0 ? ERR_BAD_STREAM : 0;
  }
  const int head = dev_msg_SearchPackHead(front, 9, 0);
  if (head < 0) return ERR_BAD_STREAM;
  if (peeked < head + DEV_MSG_HEAD_SIZE) return ERR_NEED_MORE;
  const char* h = front + head;
  long long total = static_cast<long long>(dev_msg_GetPackLen(h)) + DEV_MSG_FRAME_OVERHEAD;
  if (total < 0 || total > kBinaryLengthSwitch) {
    const auto* b = reinterpret_cast<const unsigned char*>(h + 4);
    const uint32_t binary = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                            (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    total = static_cast<long long>(binary) + 8;
  }
  if (total <= 0) return ERR_BAD_STREAM;
  if (head + total > kMaxTextUnit) return ERR_BAD_STREAM;
  e.skip = head;
  e.size = total;
  return 0;
}

int DeviceMsgAnaly::parse_text(const char* unit, int from, int size,
                               std::vector<st_dev_msg_str_section>& sections) {
  std::string deviceId;
  char letter = 0;
  int number = 0;
  const bool parsed = dev_msg_ParseCommand(unit, from, size, sections, deviceId, letter, number);
  // Behind "@@" any letter counts; a plain text unit's only 'V' or 'C'.
  if (from != 0) return number;
  return parsed && (letter == 'V' || letter == 'C') ? number : 0;
}

int DeviceMsgAnaly::pop_msgex(char*& unit, int& length, int& command,
                              std::vector<st_dev_msg_str_section>& sections) {
  unit = nullptr;
  length = 0;
  command = 0;
  const int stored = m_ring.get_buf_len();
  if (stored == 0 && m_linkType != LINK_MEDIA) {
    // Drained: the last unit cut is no longer valid, so nothing needs the
    // storage until bytes arrive again. A media link keeps it: its frames
    // come back to back and would grow it anew every time.
    m_ring.shed();
    m_scratch.reset();
    m_scratchHeld = 0;
  }
  if (stored < DEV_MEDIA_HEAD_SIZE) return ERR_NEED_MORE;
  const int peeked = stored < kPeek ? stored : kPeek;
  char* front = nullptr;
  m_ring.pop_buf_test(front, peeked);
  // A text unit at the front waits for nothing large.
  if (!(front[0] == '@' && front[1] == '@')) m_pending = 0;
  extent e;
  const int result = measure(front, peeked, stored, e);
  if (result != 0) return result;
  const long long cut = e.skip + e.size;
  // The buffers grow in push_msg as bytes arrive, never for a declared length.
  if (stored < cut) {
    if (e.media || e.sectionsFrom != 0) m_pending = cut;
    return ERR_NEED_MORE;
  }
  m_pending = 0;
  const int size = static_cast<int>(cut);
  char* scratch = scratch_for(size);
  m_ring.pop_buf(scratch, size);
  unit = scratch + e.skip;
  length = static_cast<int>(e.size);
  if (e.media) {
    command = e.type;
    return 0;
  }
  // A text unit is at most 40,960 bytes unless "@@" carries it: the
  // terminator fits but for a prefixed unit that fills the scratch array.
  if (size < m_scratchHeld) scratch[size] = '\0';
  if (e.sectionsFrom == 0) VEK_LOG(4, "DeviceMsgAnaly::pop_msgex  %d   %s  ", size, scratch);
  command = parse_text(unit, e.sectionsFrom, length, sections);
  return 0;
}

int DeviceMsgAnaly::resize(int newCapacity) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (newCapacity < m_ring.get_buf_len()) return -1;
  // The ring keeps its bytes where they are; its storage and the scratch
  // array grow with what they are given.
  if (!m_ring.set_capacity(newCapacity)) return -1;
  m_scratchSize = newCapacity;
  return 0;
}

}  // namespace VEK_Device
