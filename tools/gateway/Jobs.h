#pragma once
// vek::gateway::Jobs: long work started over HTTP (an upgrade, a download)
// as a job the client looks at later: GET /api/jobs/<id>. A job is made
// from the command's result (the handles it started: an upgrade's
// "started", a download's "handle") and follows the notice lines of those
// handles ("upgrade":"progress"/"succeeded"/"failed", "download":
// "complete"/"incomplete"), which it taps from the writer. A handle's lines
// are kept from its first one on, so lines that come before the command's
// result are not lost.
//
// A job: {"id":"j1","command":"upgrade","state":"running"|"succeeded"|
// "failed","percent":P,"created":T,"parts":[{"deviceid",
// "handle","state","percent","bytes","file_size","desc","reason"}],
// "result":{the command's result}}. "percent" is the parts' mean (null
// while no part has said one).
//
// Bounds: kMaxJobs jobs and kMaxParts handles; the oldest finished go first.
// Thread safety: on_line() from any thread; the rest too; one lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "EventWriter.h"

namespace vek {
namespace gateway {

class Jobs : public LineTap {
 public:
  static constexpr std::size_t kMaxJobs = 1000;
  static constexpr std::size_t kMaxParts = 50000;

  // A job for the result of `command` (its members as JSON); empty when
  // the result started nothing.
  std::string start(const std::string& command, const std::string& resultJson);
  // The job's object; false when there is no such job.
  bool get(const std::string& id, std::string& json) const;
  std::size_t size() const;

  void on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) override;

 private:
  struct Part {
    std::string deviceId;
    std::string state = "running";  // running, succeeded, failed
    int percent = -1;
    long long bytes = 0;
    long long fileSize = 0;
    std::string desc;
    std::string reason;
    std::uint64_t order = 0;
  };
  struct Job {
    std::string command;
    std::string created;
    std::string ended;
    std::vector<std::string> handles;
    std::string result;
  };
  std::string object(const std::string& id, const Job& job) const;
  void forget_old();

  mutable std::mutex m_lock;
  std::map<std::string, Part> m_parts;  // by handle; guarded by m_lock
  std::map<std::uint64_t, Job> m_jobs;  // by number; guarded by m_lock
  std::uint64_t m_lastJob = 0;          // guarded by m_lock
  std::uint64_t m_order = 0;            // guarded by m_lock
};

}  // namespace gateway
}  // namespace vek
