#include "Jobs.h"

#include <nlohmann/json.hpp>

#include "DeviceDirectory.h"
#include "JsonLine.h"

namespace vek {
namespace gateway {

namespace {

bool finished(const std::string& state) { return state != "running"; }

}  // namespace

std::string Jobs::start(const std::string& command, const std::string& resultJson) {
  const nlohmann::json r = nlohmann::json::parse(resultJson, nullptr, false);
  if (!r.is_object()) return std::string();
  Job job;
  job.command = command;
  job.created = utc_timestamp();
  job.result = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::vector<std::pair<std::string, std::string>> handles;  // handle, device
  if (r.contains("started") && r["started"].is_array()) {
    for (const auto& s : r["started"])
      if (s.is_object() && s.contains("handle") && s["handle"].is_string())
        handles.emplace_back(s["handle"].get<std::string>(), s.value("deviceid", std::string()));
  } else if (r.contains("handle") && r["handle"].is_string()) {
    handles.emplace_back(r["handle"].get<std::string>(), r.value("deviceid", std::string()));
  }
  if (handles.empty()) return std::string();
  std::lock_guard<std::mutex> lk(m_lock);
  for (const auto& h : handles) {
    Part& p = m_parts[h.first];
    if (p.deviceId.empty()) p.deviceId = h.second;
    if (p.order == 0) p.order = ++m_order;
    job.handles.push_back(h.first);
  }
  const std::uint64_t n = ++m_lastJob;
  m_jobs.emplace(n, std::move(job));
  forget_old();
  return "j" + std::to_string(n);
}

void Jobs::on_line(Kind kind, const std::string& line, int, const char*) {
  if (kind != Kind::Notice) return;
  const bool upgrade = line.find(",\"upgrade\":\"") != std::string::npos;
  const bool download = !upgrade && line.find(",\"download\":\"") != std::string::npos;
  if (!upgrade && !download) return;
  const nlohmann::json j = nlohmann::json::parse(utf8_clean(line), nullptr, false);
  if (!j.is_object() || !j.contains("handle") || !j["handle"].is_string()) return;
  const std::string what = j.value(upgrade ? "upgrade" : "download", std::string());
  std::lock_guard<std::mutex> lk(m_lock);
  Part& p = m_parts[j["handle"].get<std::string>()];
  if (p.order == 0) p.order = ++m_order;
  p.deviceId = j.value("deviceid", p.deviceId);
  if (j.contains("bytes") && j["bytes"].is_number()) p.bytes = j["bytes"].get<long long>();
  if (j.contains("file_size") && j["file_size"].is_number()) p.fileSize = j["file_size"].get<long long>();
  if (j.contains("percent") && j["percent"].is_number()) p.percent = j["percent"].get<int>();
  p.desc = j.value("desc", p.desc);
  p.reason = j.value("reason", p.reason);
  if (what == "succeeded" || what == "complete") {
    p.state = "succeeded";
    p.percent = 100;
  } else if (what == "failed" || what == "incomplete") {
    p.state = "failed";
  }
  forget_old();
}

void Jobs::forget_old() {
  while (m_jobs.size() > kMaxJobs) {
    // The oldest job goes; its handles with it unless another job holds them.
    m_jobs.erase(m_jobs.begin());
  }
  if (m_parts.size() <= kMaxParts) return;
  // The oldest finished handle lines, then the oldest of all.
  std::map<std::uint64_t, std::string> byOrder;
  for (const auto& kv : m_parts) byOrder.emplace((finished(kv.second.state) ? 0 : 1ull << 63) | kv.second.order, kv.first);
  for (auto it = byOrder.begin(); it != byOrder.end() && m_parts.size() > kMaxParts; ++it) m_parts.erase(it->second);
}

std::string Jobs::object(const std::string& id, const Job& job) const {
  std::string parts = "[";
  int sum = 0;
  int said = 0;
  bool running = false;
  bool failed = false;
  for (const std::string& h : job.handles) {
    const auto it = m_parts.find(h);
    Part p;
    if (it != m_parts.end()) p = it->second;
    JsonLine l;
    l.text("deviceid", p.deviceId).text("handle", h).text("state", p.state);
    if (p.percent >= 0) {
      l.number("percent", p.percent);
      sum += p.percent;
      ++said;
    } else {
      l.null("percent");
    }
    l.number("bytes", p.bytes).number("file_size", p.fileSize).text("desc", p.desc);
    if (!p.reason.empty()) l.text("reason", p.reason);
    parts += (parts.size() > 1 ? "," : "") + l.str();
    running = running || !finished(p.state);
    failed = failed || p.state == "failed";
  }
  JsonLine o;
  o.text("id", id).text("command", job.command).text("state", running ? "running" : failed ? "failed" : "succeeded");
  if (said > 0) {
    o.number("percent", sum / static_cast<int>(job.handles.size()));
  } else {
    o.null("percent");
  }
  o.text("created", job.created);
  o.raw("parts", parts + "]").raw("result", job.result);
  return o.str();
}

bool Jobs::get(const std::string& id, std::string& json) const {
  if (id.size() < 2 || id[0] != 'j' || id.size() > 20 || id.find_first_not_of("0123456789", 1) != std::string::npos)
    return false;
  const std::uint64_t n = std::stoull(id.substr(1));
  std::lock_guard<std::mutex> lk(m_lock);
  const auto it = m_jobs.find(n);
  if (it == m_jobs.end()) return false;
  json = object(id, it->second);
  return true;
}

std::size_t Jobs::size() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_jobs.size();
}

}  // namespace gateway
}  // namespace vek
