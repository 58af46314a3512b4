#pragma once
// vek::gateway::CommandInbox: commands from the HTTP server's threads for
// the input thread, which runs every command (the library's calls are
// made from there). push() queues one and wakes the input thread through
// an eventfd; the input thread takes them and runs them through
// Gateway::run_words, whose sink carries the result back to the client.
//
// Bounds: at most `max` commands wait; more are refused (the client gets
// a 503), so a flood of requests cannot grow memory.
// Thread safety: push() from any thread; take() and wake_fd() from the
// input thread.

#include <cstddef>
#include <deque>
#include <mutex>

#include "CommandTable.h"
#include "Host.h"

namespace vek {
namespace gateway {

class CommandInbox {
 public:
  struct Item {
    Words words;
    Caller caller;
    JsonLine tag;
    ResultSink sink;
  };
  explicit CommandInbox(std::size_t max = 1000);
  ~CommandInbox();
  CommandInbox(const CommandInbox&) = delete;
  CommandInbox& operator=(const CommandInbox&) = delete;

  bool push(Item item);
  int wake_fd() const { return m_fd; }
  std::deque<Item> take();

 private:
  const std::size_t m_max;
  int m_fd = -1;
  std::mutex m_lock;
  std::deque<Item> m_items;  // guarded by m_lock
};

}  // namespace gateway
}  // namespace vek
