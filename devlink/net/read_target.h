#pragma once
// COMMON::read_target: what a connection's owner tells it about its next
// read. A media frame whose head has been read already has its size known:
// the rest of it is read straight into the frame's own storage instead of
// into the connection's buffer and then copied there.
//
// Thread safety: both methods are called on the connection's strand, one
// read at a time. The connection holds its target (a counted pointer) from
// the start of a read to its end, so storage named by read_into stays
// alive until read_filled.

#include <cstddef>

namespace COMMON {

class connObj;

class read_target {
 public:
  // Where the next read puts its first bytes, and how many it may put
  // there; 0 (where untouched) for the connection's own buffer only.
  virtual std::size_t read_into(connObj* conn, char*& where) = 0;
  // `n` bytes went there (n > 0); the rest of the read follows as a data
  // event.
  virtual void read_filled(connObj* conn, std::size_t n) = 0;

 protected:
  ~read_target() = default;
};

}  // namespace COMMON
