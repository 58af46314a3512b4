/*
 * Stores a byte FIFO in a ring whose positions wrap at m_wrap, while m_free counts the room left
 * against m_capacity. Equal read and write positions mean empty or full, and only m_free tells
 * which. An ordinary ring has m_wrap set to the capacity by init(); a lazy one starts at 0, and
 * push_buf() enlarges it through grow_to() before copying.
 */
#include "net/msgBuf.h"

#include <climits>
#include <cstring>
#include <new>

namespace COMMON {

msgBuf::~msgBuf() { uninit(); }

bool msgBuf::init(int capacity) {
  if (capacity < 0) return false;
  // Capacity 5000 gives 4 * 1024 + 1024 = 5120 bytes. The sum is a long long because a capacity of
  // INT_MAX gives 2147483648, which the next check refuses.
  const long long size = array_size_for(capacity);
  if (size > INT_MAX) return false;
  // Plain new[] (not zero-filled): the pages stay untouched until used.
  std::unique_ptr<char[]> data(new (std::nothrow) char[size]);
  std::unique_ptr<char[]> peek(new (std::nothrow) char[size]);
  if (!data || !peek) return false;
  m_data = std::move(data);
  m_peek = std::move(peek);
  m_arraySize = static_cast<int>(size);
  m_capacity = capacity;
  m_wrap = capacity;
  m_peekSize = m_arraySize;
  m_lazy = false;
  reset();
  return true;
}

bool msgBuf::init_lazy(int capacity) {
  if (capacity < 0) return false;
  const long long size = array_size_for(capacity);
  if (size > INT_MAX) return false;
  m_data.reset();
  m_peek.reset();
  m_arraySize = static_cast<int>(size);
  m_capacity = capacity;
  m_wrap = 0;
  m_peekSize = 0;
  m_lazy = true;
  reset();
  return true;
}

bool msgBuf::set_capacity(int capacity) {
  if (!m_lazy || capacity < get_buf_len() || capacity < 0) return false;
  const long long size = array_size_for(capacity);
  if (size > INT_MAX) return false;
  // The stored count is capacity minus free, so both move by the same amount: 1000 with 300 free,
  // raised to 4000, has 3300 free and still 700 stored.
  m_free += capacity - m_capacity;
  m_capacity = capacity;
  m_arraySize = static_cast<int>(size);
  return true;
}

void msgBuf::shed() {
  if (!m_lazy || get_buf_len() != 0) return;
  m_data.reset();
  m_peek.reset();
  m_wrap = 0;
  m_peekSize = 0;
  m_read = m_write = 0;
}

bool msgBuf::grow_to(int need) {
  constexpr int kFirstStorage = 2048;
  // With 2048 bytes of storage and a need of 5000, doubling gives 4096, so the need wins. The cap
  // at m_capacity never cuts below the need, because push_buf() has already checked the length
  // against m_free.
  long long size = static_cast<long long>(m_wrap) * 2;
  if (size < kFirstStorage) size = kFirstStorage;
  if (size < need) size = need;
  if (size > m_capacity) size = m_capacity;
  std::unique_ptr<char[]> data(new (std::nothrow) char[size > 0 ? size : 1]);
  if (!data) return false;
  // The stored bytes move to the front of the new storage.
  const int stored = get_buf_len();
  // Must run before m_wrap and m_read change, as copy_out() reads the old layout through them.
  if (stored > 0) copy_out(data.get(), stored);
  m_data = std::move(data);
  m_wrap = static_cast<int>(size);
  m_read = 0;
  m_write = stored >= m_wrap ? 0 : stored;
  return true;
}

void msgBuf::uninit() {
  m_data.reset();
  m_peek.reset();
  m_read = m_write = m_capacity = m_free = m_arraySize = m_wrap = m_peekSize = 0;
  m_lazy = false;
}

void msgBuf::reset() {
  m_read = 0;
  m_write = 0;
  m_free = m_capacity;
}

bool msgBuf::push_buf(const char* data, int len) {
  if (len < 0 || len > m_free) return false;
  if (len == 0) return true;
  if (m_lazy && get_buf_len() + len > m_wrap && !grow_to(get_buf_len() + len)) return false;
  // With m_wrap 10, m_write 8 and len 5, two bytes go to the end and three to the front, and
  // m_write becomes 13 - 10 = 3.
  const int first = len < m_wrap - m_write ? len : m_wrap - m_write;
  std::memcpy(m_data.get() + m_write, data, first);
  if (len > first) std::memcpy(m_data.get(), data + first, len - first);
  m_write += len;
  if (m_write >= m_wrap) m_write -= m_wrap;
  m_free -= len;
  return true;
}

void msgBuf::copy_out(char* destination, int len) const {
  const int first = len < m_wrap - m_read ? len : m_wrap - m_read;
  std::memcpy(destination, m_data.get() + m_read, first);
  if (len > first) std::memcpy(destination + first, m_data.get(), len - first);
}

bool msgBuf::pop_buf_test(char*& out, int len) {
  if (len <= 0 || len > get_buf_len()) return false;
  if (len <= m_wrap - m_read) {
    out = m_data.get() + m_read;
  } else {
    // An ordinary ring never allocates here: its peek array is larger than the capacity, which len
    // cannot exceed.
    if (m_peekSize < len) {
      // A lazy ring's peek array comes with the first wrapped peek.
      std::unique_ptr<char[]> peek(new (std::nothrow) char[len]);
      if (!peek) return false;
      m_peek = std::move(peek);
      m_peekSize = len;
    }
    copy_out(m_peek.get(), len);
    out = m_peek.get();
  }
  return true;
}

bool msgBuf::pop_buf(char* destination, int len) {
  if (len <= 0 || len > get_buf_len()) return false;
  copy_out(destination, len);
  m_read += len;
  if (m_read >= m_wrap) m_read -= m_wrap;
  m_free += len;
  // An empty ring starts over at the front, which keeps the touched pages few.
  if (m_free == m_capacity) m_read = m_write = 0;
  return true;
}

}  // namespace COMMON
