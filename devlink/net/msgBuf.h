#pragma once
// COMMON::msgBuf: a byte FIFO stored as a ring, with a peek that hands out
// the oldest bytes as one contiguous run. It is the storage behind a
// connection's stream reassembler.
//
// Ownership: a msgBuf owns its two arrays; it is not copyable.
// Thread safety: none. The owner serialises every call (the reassembler is
// only used under its dispatcher's lock).
//
// Memory: the arrays are allocated but not written until bytes arrive, so the
// pages of an idle connection's ring stay unbacked. Nothing ever reads a byte
// that was not stored first, so their initial contents do not matter.

#include <memory>

namespace COMMON {

class msgBuf {
 public:
  msgBuf() = default;
  virtual ~msgBuf();
  msgBuf(const msgBuf&) = delete;
  msgBuf& operator=(const msgBuf&) = delete;

  // Allocates both arrays, (capacity / 1024) * 1024 + 1024 bytes each, and
  // empties the ring. Replaces earlier arrays. False, and the previous state
  // kept, when capacity is negative or the memory is not available.
  bool init(int capacity);
  // Frees both arrays; capacity becomes 0.
  void uninit();
  // Empties the ring.
  void reset();

  int get_buf_size() const { return m_capacity; }
  int get_free_size() const { return m_free; }
  int get_buf_len() const { return m_capacity - m_free; }
  // Size of each allocated array (0 before init).
  int get_array_size() const { return m_arraySize; }

  // Appends len bytes; false, nothing stored, when they do not fit (or len < 0).
  bool push_buf(const char* data, int len);
  // Points out at the oldest len bytes without removing them: into the ring
  // when they do not wrap, else at a copy in the peek array. Valid until the
  // next call that changes the ring. False when len <= 0 or fewer are stored.
  bool pop_buf_test(char*& out, int len);
  // Copies the oldest len bytes to destination and removes them.
  // False when len <= 0 or fewer are stored.
  bool pop_buf(char* destination, int len);

  // Array size that init(capacity) allocates.
  static long long array_size_for(int capacity) {
    return static_cast<long long>(capacity / 1024) * 1024 + 1024;
  }

 private:
  // Copies the oldest len stored bytes (len <= stored) to destination.
  void copy_out(char* destination, int len) const;

  std::unique_ptr<char[]> m_data;
  std::unique_ptr<char[]> m_peek;
  int m_read = 0;
  int m_write = 0;
  int m_capacity = 0;
  int m_free = 0;
  int m_arraySize = 0;
};

}  // namespace COMMON
