#include "ServerUnitCutter.h"

#include <climits>

#include "devlink/vek_errors.h"

namespace vek {
namespace sim {

namespace {
// Room for a few server packets before the first growth.
constexpr int kInitialBuffer = 4096;
}  // namespace

ServerUnitCutter::ServerUnitCutter() : m_reassembler(kInitialBuffer) {}

bool ServerUnitCutter::push(const char* data, std::size_t n) {
  if (n == 0) return true;
  if (n > static_cast<std::size_t>(INT_MAX)) return false;
  // The reassembler copies the bytes and never writes through the pointer.
  return m_reassembler.push_msg(const_cast<char*>(data), static_cast<int>(n)) == 0;
}

ServerUnitCutter::Result ServerUnitCutter::next(ServerUnit& unit) {
  char* data = nullptr;
  int length = 0;
  int command = 0;
  m_sections.clear();
  const int r = m_reassembler.pop_msgex(data, length, command, m_sections);
  if (r == ERR_NEED_MORE) return Result::NeedMore;
  if (r != 0) return Result::BadStream;
  unit.data = data;
  unit.length = length;
  unit.command = command;
  unit.media = length >= 8 && data[0] == '@' && data[1] == '@' && m_sections.empty();
  unit.sections = &m_sections;
  return Result::Unit;
}

}  // namespace sim
}  // namespace vek
