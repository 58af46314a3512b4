#include "net/msgBuf.h"

#include <climits>
#include <cstring>
#include <new>

namespace COMMON {

msgBuf::~msgBuf() { uninit(); }

bool msgBuf::init(int capacity) {
  if (capacity < 0) return false;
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
  reset();
  return true;
}

void msgBuf::uninit() {
  m_data.reset();
  m_peek.reset();
  m_read = m_write = m_capacity = m_free = m_arraySize = 0;
}

void msgBuf::reset() {
  m_read = 0;
  m_write = 0;
  m_free = m_capacity;
}

bool msgBuf::push_buf(const char* data, int len) {
  if (len < 0 || len > m_free) return false;
  if (len == 0) return true;
  const int first = len < m_capacity - m_write ? len : m_capacity - m_write;
  std::memcpy(m_data.get() + m_write, data, first);
  if (len > first) std::memcpy(m_data.get(), data + first, len - first);
  m_write += len;
  if (m_write >= m_capacity) m_write -= m_capacity;
  m_free -= len;
  return true;
}

void msgBuf::copy_out(char* destination, int len) const {
  const int first = len < m_capacity - m_read ? len : m_capacity - m_read;
  std::memcpy(destination, m_data.get() + m_read, first);
  if (len > first) std::memcpy(destination + first, m_data.get(), len - first);
}

bool msgBuf::pop_buf_test(char*& out, int len) {
  if (len <= 0 || len > get_buf_len()) return false;
  if (len <= m_capacity - m_read) {
    out = m_data.get() + m_read;
  } else {
    copy_out(m_peek.get(), len);
    out = m_peek.get();
  }
  return true;
}

bool msgBuf::pop_buf(char* destination, int len) {
  if (len <= 0 || len > get_buf_len()) return false;
  copy_out(destination, len);
  m_read += len;
  if (m_read >= m_capacity) m_read -= m_capacity;
  m_free += len;
  // An empty ring starts over at the front, which keeps the touched pages few.
  if (m_free == m_capacity) m_read = m_write = 0;
  return true;
}

}  // namespace COMMON
