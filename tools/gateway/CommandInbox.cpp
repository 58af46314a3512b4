#include "CommandInbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vek {
namespace gateway {

CommandInbox::CommandInbox(std::size_t max) : m_max(max), m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandInbox::~CommandInbox() {
  if (m_fd >= 0) close(m_fd);
}

bool CommandInbox::push(Item item) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_items.size() >= m_max || m_fd < 0) return false;
    m_items.push_back(std::move(item));
  }
  const std::uint64_t one = 1;
  if (write(m_fd, &one, sizeof one) < 0) {
    // EAGAIN: the counter is full, so the input thread wakes anyway.
  }
  return true;
}

std::deque<CommandInbox::Item> CommandInbox::take() {
  std::uint64_t n = 0;
  if (m_fd >= 0 && read(m_fd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was signalled; the queue is looked at anyway.
  }
  std::deque<Item> out;
  std::lock_guard<std::mutex> lk(m_lock);
  out.swap(m_items);
  return out;
}

}  // namespace gateway
}  // namespace vek
