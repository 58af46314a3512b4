#include "EventWriter.h"

#include <time.h>

#include <chrono>

#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

namespace vek {
namespace gateway {

namespace {

// The number whose text is a fragment without braces by design.
constexpr int kConfigResultEvent = 34;
// How much of a faulty text the stderr report quotes.
constexpr std::size_t kQuoteLimit = 200;
// After a write the writer lets lines gather this long before the next one:
// under thousands of events a second it then writes (and wakes its reader)
// a few hundred times a second, not once per line.
constexpr std::chrono::milliseconds kBatchWindow(5);

}  // namespace

std::string utc_timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The date and time of day change once a second: formatted again only
  // then (gmtime_r takes the time zone's process-wide lock).
  thread_local time_t second = -1;
  thread_local char head[64];  // room for any int the fields could hold
  if (now.tv_sec != second) {
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    second = now.tv_sec;
  }
  char text[80];
  std::snprintf(text, sizeof text, "%s.%03ldZ", head, static_cast<long>(now.tv_nsec / 1000000));
  return text;
}

bool is_json_object(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return false;
  // Strict: text that is not valid UTF-8 is no object either. RapidJSON
  // checks an event in a fraction of nlohmann's time; a text with a \u
  // escape is left to nlohmann, which also refuses a lone surrogate.
  if (text.find("\\u") == std::string::npos) {
    // The reader stops at a NUL, which no JSON text holds.
    if (text.find('\0') != std::string::npos) return false;
    rapidjson::Reader reader;
    rapidjson::StringStream in(text.c_str());
    rapidjson::BaseReaderHandler<> ignore;
    return !reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, ignore).IsError();
  }
  return nlohmann::json::accept(text);
}

EventWriter::EventWriter(std::FILE* out, std::FILE* echo, std::size_t maxQueued)
    : m_out(out), m_echo(echo), m_maxQueued(maxQueued), m_thread([this] { run(); }) {}

EventWriter::~EventWriter() { close(); }

void EventWriter::event(long long user, const char* text, int eventType, const bool* object) {
  JsonLine line;
  line.text("time", utc_timestamp()).number("event", eventType).number("user", user);
  bool fault = false;
  if (text == nullptr) {
    line.null("data");
    fault = true;
  } else {
    const std::string t(text);
    if (object != nullptr ? *object : is_json_object(t)) {
      line.raw("data", t);
    } else {
      line.text("data", t);
      fault = eventType != kConfigResultEvent;
    }
  }
  if (fault) {
    // stderr is unbuffered and written once per fault: rare by definition.
    const std::string quoted = text != nullptr ? std::string(text).substr(0, kQuoteLimit) : "(null)";
    std::fprintf(stderr, "devlink-gateway: library fault: event %d is not a JSON object: %s\n", eventType,
                 json_escape(quoted).c_str());
  }
  std::string out = line.str();
  if (LineTap* tap = m_tap.load(std::memory_order_acquire)) tap->on_line(LineTap::Kind::Event, out, eventType, text);
  std::lock_guard<std::mutex> lk(m_lock);
  ++m_counts.events;
  ++m_eventTypes[eventType];
  if (fault) ++m_counts.notObject;
  if (m_closing || m_failed || m_queue.size() >= m_maxQueued) {
    ++m_counts.dropped;
    return;
  }
  // The writer only sleeps on an empty queue: waking it for every line
  // would cost a thread switch per event under a steady stream of them.
  const bool wake = m_queue.empty();
  m_queue.push_back(std::move(out));
  if (wake) m_wake.notify_one();
}

void EventWriter::result(const JsonLine& members) {
  JsonLine line;
  line.text("time", utc_timestamp()).members(members);
  std::string text = line.str();
  if (LineTap* tap = m_tap.load(std::memory_order_acquire)) tap->on_line(LineTap::Kind::Result, text, 0, nullptr);
  if (m_echo != nullptr) {
    std::fprintf(m_echo, "%s\n", text.c_str());
    std::fflush(m_echo);
  }
  std::string name;
  json_string_member(text, "cmd", name);
  // "ok" comes right after "cmd" (CommandTable.h): the first one is the line's own.
  const std::size_t okAt = text.find("\"ok\":");
  const bool ok = okAt != std::string::npos && text.compare(okAt + 5, 4, "true") == 0;
  std::lock_guard<std::mutex> lk(m_lock);
  ++m_counts.results;
  ++m_resultCounts[std::make_pair(name, ok)];
  // A result answers a user and is never dropped for a full queue.
  if (m_closing || m_failed) {
    ++m_counts.dropped;
    return;
  }
  const bool wake = m_queue.empty();
  m_queue.push_back(std::move(text));
  if (wake) m_wake.notify_one();
}

std::map<int, std::uint64_t> EventWriter::events_by_type() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_eventTypes;
}

std::map<std::pair<std::string, bool>, std::uint64_t> EventWriter::results_by_command() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_resultCounts;
}

void EventWriter::notice(const JsonLine& members) {
  JsonLine line;
  line.text("time", utc_timestamp()).members(members);
  std::string text = line.str();
  if (LineTap* tap = m_tap.load(std::memory_order_acquire)) tap->on_line(LineTap::Kind::Notice, text, 0, nullptr);
  std::lock_guard<std::mutex> lk(m_lock);
  ++m_counts.notices;
  if (m_closing || m_failed) {
    ++m_counts.dropped;
    return;
  }
  // The writer only sleeps on an empty queue (see above).
  const bool wake = m_queue.empty();
  m_queue.push_back(std::move(text));
  if (wake) m_wake.notify_one();
}

void EventWriter::run() {
  std::deque<std::string> batch;
  std::uint64_t reportedDrops = 0;
  std::unique_lock<std::mutex> lk(m_lock);
  for (;;) {
    m_wake.wait(lk, [this] { return m_closing || !m_queue.empty(); });
    if (m_queue.empty()) return;  // closing, and everything is written
    batch.swap(m_queue);
    const std::uint64_t drops = m_counts.dropped;
    const bool failedBefore = m_failed;
    lk.unlock();

    bool ok = true;
    for (const std::string& line : batch) {
      if (std::fwrite(line.data(), 1, line.size(), m_out) != line.size() || std::fputc('\n', m_out) == EOF) {
        ok = false;
        break;
      }
    }
    ok = std::fflush(m_out) == 0 && ok;
    batch.clear();
    if (drops > reportedDrops && !failedBefore) {
      std::fprintf(stderr, "devlink-gateway: the output falls behind: %llu lines dropped so far\n",
                   static_cast<unsigned long long>(drops));
      reportedDrops = drops;
    }
    if (!ok) std::fprintf(stderr, "devlink-gateway: cannot write the output; further lines are dropped\n");

    lk.lock();
    if (!ok) {
      m_failed = true;
      m_counts.dropped += m_queue.size();
      m_queue.clear();
    }
    // Ends early at close, which then writes what is left at once.
    m_wake.wait_for(lk, kBatchWindow, [this] { return m_closing; });
  }
}

void EventWriter::close() {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_closing = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

EventWriter::Counts EventWriter::counts() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_counts;
}

bool EventWriter::failed() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_failed;
}

}  // namespace gateway
}  // namespace vek
