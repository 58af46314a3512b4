#pragma once
// Test support: the process log's lines, as the library writes them, for
// tests that check a log line. LogCapture raises the trace level and adds a
// sink for its lifetime, and puts both back after.

#include <mutex>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "svcommon/vek_log.h"

namespace vek {
namespace testsupport {

class LogLines
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& rec) {
    if (auto text = rec[boost::log::expressions::smessage]) {
      std::lock_guard<std::mutex> lk(m_lock);
      m_lines.push_back(text.get());
    }
  }
  std::vector<std::string> containing(const std::string& part) {
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<std::string> out;
    for (const std::string& l : m_lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

class LogCapture {
 public:
  explicit LogCapture(int level)
      : m_level(__atomic_load_n(&g_nTraceLevel, __ATOMIC_RELAXED)),
        m_lines(boost::make_shared<LogLines>()),
        m_sink(boost::make_shared<boost::log::sinks::synchronous_sink<LogLines>>(m_lines)) {
    // The library reads the level with atomic loads while it runs.
    __atomic_store_n(&g_nTraceLevel, level, __ATOMIC_RELAXED);
    boost::log::core::get()->add_sink(m_sink);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(m_sink);
    // A loop thread may have just written a line into the sink: taking its
    // lock orders that write before the sink and its lines are destroyed.
    { auto backend = m_sink->locked_backend(); }
    __atomic_store_n(&g_nTraceLevel, m_level, __ATOMIC_RELAXED);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> containing(const std::string& part) { return m_lines->containing(part); }

 private:
  const int m_level;
  boost::shared_ptr<LogLines> m_lines;
  boost::shared_ptr<boost::log::sinks::synchronous_sink<LogLines>> m_sink;
};

}  // namespace testsupport
}  // namespace vek
