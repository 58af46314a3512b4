#pragma once
// vek::sim::ServerUnitCutter: cuts the bytes a server sends on a device's
// connection into ServerUnits, with the codec's reassembler: text packets
// with their sections and "@@" media frames. The simulated device and the
// blocking test device both cut with it, so they read the server alike.
//
// Ownership: one per connection, owned by whoever reads that connection; a
// new connection takes a new cutter.
//
// Thread safety: not thread-safe; one reader at a time.

#include <cstddef>

#include "ServerUnit.h"
#include "codec/DeviceMsgAnaly.h"

namespace vek {
namespace sim {

class ServerUnitCutter {
 public:
  enum class Result { Unit, NeedMore, BadStream };

  // Throws std::bad_alloc when the reassembler's buffers are not available.
  ServerUnitCutter();
  ServerUnitCutter(const ServerUnitCutter&) = delete;
  ServerUnitCutter& operator=(const ServerUnitCutter&) = delete;

  // Stores the bytes; false when the buffers cannot grow (nothing stored).
  bool push(const char* data, std::size_t n);
  // Cuts the next unit. Unit: `unit` points into the cutter and stays valid
  // until the next push() or next(). NeedMore: wait for more bytes.
  // BadStream: the bytes cannot be cut; the connection should end.
  Result next(ServerUnit& unit);
  // Bytes received and not yet cut.
  std::size_t buffered() const { return static_cast<std::size_t>(m_reassembler.get_buf_len()); }

 private:
  VEK_Device::DeviceMsgAnaly m_reassembler;
  dev_msg_sections m_sections;
};

}  // namespace sim
}  // namespace vek
