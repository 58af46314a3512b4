#pragma once
// COMMON::msgBuf: a byte FIFO stored as a ring, with a peek that hands out
// the oldest bytes as one contiguous run. It is the storage behind a
// connection's stream reassembler.
//
// Ownership: a msgBuf owns its two arrays; it is not copyable.
// Thread safety: none. The owner serialises every call (the reassembler is
// only used under its connection's feed lock in the dispatcher).
//
// Memory: the arrays are allocated but not written until bytes arrive, so the
// pages of an idle connection's ring stay unbacked. Nothing ever reads a byte
// that was not stored first, so their initial contents do not matter.
// A ring set up with init_lazy holds no array until bytes arrive, grows its
// storage with what it holds (up to the capacity) and gives it back with
// shed() once empty: tens of thousands of mostly idle connections then cost
// nothing here.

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
  // The same capacity, but no array until bytes are stored: the storage
  // then grows with the stored count (doubling, at most the array size of
  // the capacity). False, the previous state kept, for a capacity init
  // refuses.
  bool init_lazy(int capacity);
  // A lazy ring only: raises the capacity to `capacity` keeping the stored
  // bytes (no copy). False, nothing changed, when the ring is not lazy or
  // `capacity` is below the stored count or refused by init.
  bool set_capacity(int capacity);
  // A lazy ring only: frees its storage when it holds nothing.
  void shed();
  // Bytes of storage held now (both arrays).
  long long held_bytes() const { return static_cast<long long>(m_wrap) * (m_data ? 1 : 0) + m_peekSize; }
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
  // Lazy ring: storage for `need` stored bytes; false when not available.
  bool grow_to(int need);

  std::unique_ptr<char[]> m_data;
  std::unique_ptr<char[]> m_peek;
  int m_read = 0;
  int m_write = 0;
  int m_capacity = 0;
  int m_free = 0;
  int m_arraySize = 0;
  // Positions wrap here: the capacity, or for a lazy ring the storage
  // allocated now (0 while it holds none).
  int m_wrap = 0;
  int m_peekSize = 0;
  bool m_lazy = false;
};

}  // namespace COMMON
