/*
 * Turns counters gathered from a running gateway into Prometheus text and serves that text over
 * HTTP. The work has two halves: snapshot_of() copies the numbers out of the gateway, and
 * render_metrics() formats such a copy without touching the gateway. The route takes a render
 * function, calls it once per request and sends what it returns, so nothing is cached between
 * scrapes. MetricsServer wraps that route in a small HttpServer of its own; its check and
 * certificate are read in start(), so they have to be set before it.
 */
#include "Metrics.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Gateway.h"

namespace vek {
namespace gateway {

namespace {

// A scrape that has not sent its request within this, or not taken the
// answer, is dropped; at most this many are served at once.
constexpr std::chrono::seconds kScrapeTimeout{10};
// Passed to the server as its connection limit, so idle connections count against it too.
constexpr std::size_t kMaxScrapes = 16;

// One metric family: HELP and TYPE, then its samples.
class Family {
 public:
  // The header is written at once, on construction. Write all samples of one family before
  // constructing the next on the same string, or they land under the wrong header. A family
  // without samples still shows its HELP and TYPE. The help text goes out unescaped, so it must
  // hold no line break or backslash.
  Family(std::string& out, const char* name, const char* type, const char* help) : m_out(out), m_name(name) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  // Labels come ready-made from label(), several joined by commas, without braces. Returning the
  // family lets a temporary write its header and its sample in one statement.
  Family& sample(unsigned long long value, const std::string& labels = std::string(), const char* suffix = "") {
    return line(suffix, labels, std::to_string(value));
  }
  // Nine significant digits: 12.3456789012 is written as 12.3456789.
  Family& real(double value, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return line(suffix, std::string(), text);
  }

 private:
  // With suffix "_bucket" and labels le="+Inf", the value 7 becomes: name_bucket{le="+Inf"} 7.
  // Empty labels leave the braces out.
  Family& line(const char* suffix, const std::string& labels, const std::string& value) {
    m_out += m_name;
    m_out += suffix;
    if (!labels.empty()) m_out += "{" + labels + "}";
    m_out += ' ';
    m_out += value;
    m_out += '\n';
    return *this;
  }
  // Both members only refer to the caller's data, so the output string and the name must outlive
  // the family.
  std::string& m_out;
  const char* m_name;
};

// name="value", the value escaped as the text format wants.
std::string label(const char* name, const std::string& value) {
  std::string out = name;
  out += "=\"";
  for (const char c : value) {
    // The backslash needs escaping as well as the quote: a value ending in one would otherwise
    // escape the closing quote and run into the rest of the line.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Gives 0 for a missing name and for anything but an unsigned integer, such as a string, a
// fraction or a negative number, so a changed library object never makes the render throw here.
unsigned long long member(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  return it != j.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0;
}

void render_library(std::string& out, const std::string& text) {
  nlohmann::json j = nlohmann::json::object();
  // Parsing with exceptions off yields a discarded value for bad text. That is no object, so the
  // next line swaps in an empty one and the counters below read 0.
  if (!text.empty()) j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();
  Family(out, "devlink_library_initialised", "gauge", "1 while the library is initialised.")
      .sample(text.empty() ? 0 : 1);
  struct Counter {
    const char* metric;
    const char* key;
    const char* type;
    const char* help;
  };
  // Maps each metric to its key in the library's object. A key the object lacks still gives a
  // sample of 0, so the series does not vanish between scrapes.
  static const Counter kCounters[] = {
      {"devlink_connections_open", "connections_open", "gauge", "Device connections open now."},
      {"devlink_connections_accepted_total", "connections_accepted", "counter", "Device connections accepted."},
      {"devlink_connections_closed_total", "connections_closed", "counter", "Device connections that ended."},
      {"devlink_units_received_total", "units_received", "counter", "Packets and media frames cut from the streams."},
      {"devlink_units_sent_total", "units_sent", "counter", "Packets queued to device connections."},
      {"devlink_received_bytes_total", "bytes_received", "counter", "Bytes received from devices."},
      {"devlink_sent_bytes_total", "bytes_sent", "counter", "Bytes sent to devices."},
      {"devlink_bad_streams_total", "bad_streams", "counter", "Connections closed for bytes that form no packet."},
      {"devlink_records_held", "records_held", "gauge", "Message records held by the dispatcher."},
      {"devlink_sessions", "sessions_known", "gauge", "Device sessions the library knows."},
      {"devlink_devices_online", "sessions_online", "gauge", "Devices online (registered)."},
      {"devlink_executor_queued_tasks", "executor_queue", "gauge", "Tasks waiting for an executor thread."},
      {"devlink_frames_delivered_total", "frames_delivered", "counter", "Frames handed to the frame callback."},
      {"devlink_frames_dropped_total", "frames_dropped", "counter",
       "Frames dropped: no callback, no open stream, or too short."},
  };
  for (const Counter& c : kCounters) Family(out, c.metric, c.type, c.help).sample(member(j, c.key));
  Family tasks(out, "devlink_tasks_total", "counter", "Business tasks requested, by business.");
  const auto t = j.find("tasks");
  if (t != j.end() && t->is_object()) {
    // The task names come from the library's object, so each becomes a label value as found;
    // entries that are no unsigned number are skipped, not shown as 0.
    for (const auto& kv : t->items())
      if (kv.value().is_number_unsigned()) tasks.sample(kv.value().get<unsigned long long>(), label("business", kv.key()));
  }
}

}  // namespace

std::string render_metrics(const MetricsSnapshot& s) {
  std::string out;
  render_library(out, s.libraryStats);

  Family events(out, "devlink_gateway_events_total", "counter", "Device events received, by event number.");
  for (const auto& kv : s.events) events.sample(kv.second, label("type", std::to_string(kv.first)));
  Family(out, "devlink_gateway_dropped_lines_total", "counter", "Output lines lost because the output fell behind.")
      .sample(s.lines.dropped);
  Family(out, "devlink_gateway_library_faults_total", "counter",
         "Events whose text from the library was no JSON object (written as faults).")
      .sample(s.lines.notObject);

  Family(out, "devlink_gateway_streams_open", "gauge", "Live video and replay streams open.").sample(s.streamsOpen);
  Family(out, "devlink_gateway_streams_live", "gauge", "Open streams that have had their first frame.")
      .sample(s.streamsLive);
  Family(out, "devlink_gateway_recordings", "gauge", "Stream and talk recordings open.").sample(s.recordings.streams);
  Family(out, "devlink_gateway_written_bytes_total", "counter", "Bytes written to recording files.")
      .sample(s.recordings.bytes);
  Family(out, "devlink_gateway_lost_frames_total", "counter", "Frames not written because their file failed.")
      .sample(s.recordings.lost);

  // One family with three kinds of sample: HELP and TYPE carry the bare name, while the samples
  // add _bucket, _sum and _count.
  Family startup(out, "devlink_stream_startup_seconds", "histogram",
                 "Time from the stream command to the first frame.");
  // The counts are written as they are, already cumulative: a start counted under one bound must
  // be counted under every larger one too.
  for (std::size_t i = 0; i < StreamTracker::kBuckets.size(); ++i) {
    char le[32];
    std::snprintf(le, sizeof le, "%g", StreamTracker::kBuckets[i]);
    startup.sample(s.startup.cumulative[i], label("le", le), "_bucket");
  }
  // The +Inf bucket takes in every start, so it equals _count.
  startup.sample(s.startup.count, label("le", "+Inf"), "_bucket");
  startup.real(s.startup.sumSeconds, "_sum");
  startup.sample(s.startup.count, std::string(), "_count");
  Family failures(out, "devlink_stream_start_failures_total", "counter", "Stream starts that failed, by cause.");
  // Walks the fixed causes, not the map, so a cause that has not occurred yet shows 0. A new cause
  // must be added here to be exported.
  for (const char* cause : {StreamTracker::kCauseNotOnline, StreamTracker::kCauseNotSent, StreamTracker::kCauseNoLink,
                            StreamTracker::kCauseNoFrame, StreamTracker::kCauseClosedEarly}) {
    const auto it = s.failures.find(cause);
    failures.sample(it == s.failures.end() ? 0 : it->second, label("cause", cause));
  }

  Family(out, "devlink_gateway_view_streams", "gauge", "Streams held for viewers (live, replay, direct).")
      .sample(s.live.sources);
  Family(out, "devlink_gateway_viewers", "gauge", "Viewers watching now (HTTP, WebSocket, RTSP).").sample(s.live.viewers);
  Family(out, "devlink_gateway_viewer_skipped_frames_total", "counter",
         "Frames slow HTTP and WebSocket viewers skipped to catch up.")
      .sample(s.live.skipped);
  Family(out, "devlink_gateway_viewers_dropped_total", "counter",
         "HTTP and WebSocket viewers disconnected for staying behind.")
      .sample(s.live.dropped);

  // Names from the command table only: a typed word never becomes a label.
  std::map<std::pair<std::string, bool>, std::uint64_t> results;
  // Adding up matters because several unknown names fall on one key: "foo" with 2 successes and
  // "bar" with 3 give a single "other", "ok" sample of 5, where two lines with the same labels
  // would be duplicates.
  for (const auto& kv : s.results)
    results[{s.commands.count(kv.first.first) != 0 ? kv.first.first : "other", kv.first.second}] += kv.second;
  Family commands(out, "devlink_gateway_command_results_total", "counter", "Command results, by command and outcome.");
  for (const auto& kv : results)
    commands.sample(kv.second, label("command", kv.first.first) + "," + label("result", kv.first.second ? "ok" : "failed"));
  return out;
}

// The parts are read one after another, not at one instant, so related numbers, such as open and
// live streams, can differ slightly under load.
MetricsSnapshot snapshot_of(Gateway& gateway) {
  MetricsSnapshot s;
  // Empty text is how render_library() learns that the library is not initialised, so anything
  // left by a failed call is cleared.
  if (!gateway.library_stats(s.libraryStats)) s.libraryStats.clear();
  const EventWriter& w = gateway.writer();
  s.events = w.events_by_type();
  s.results = w.results_by_command();
  s.lines = w.counts();
  for (const Command& c : gateway.commands()) s.commands.insert(c.name);
  s.recordings = gateway.recorder().totals();
  StreamTracker& t = gateway.streams();
  s.streamsOpen = t.open_count();
  s.streamsLive = t.live_count();
  s.startup = t.histogram();
  s.failures = t.failures();
  s.live = gateway.live().counts();
  return s;
}

// ---- the server ------------------------------------------------------------

HttpRoute metrics_route(MetricsServer::Render render) {
  HttpRoute route;
  route.methods = {beasthttp::verb::get};
  route.pattern = "/metrics";
  route.handler = [render = std::move(render)](const std::shared_ptr<HttpExchange>& x) {
    HttpResponse r{beasthttp::status::ok, x->request().message.version()};
    r.set(beasthttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    r.keep_alive(x->request().message.keep_alive());
    // The body is complete before anything is sent, so a render that throws becomes a 500 with the
    // cause, not a truncated answer.
    try {
      r.body() = render();
    } catch (const std::exception& e) {
      x->fail(beasthttp::status::internal_server_error, std::string("metrics failed: ") + e.what());
      return;
    }
    // Sets the length headers from the body, so it must follow the render.
    r.prepare_payload();
    x->respond(std::move(r));
  };
  return route;
}

MetricsServer::MetricsServer(Render render) : m_render(std::move(render)) {}

MetricsServer::~MetricsServer() { stop(); }

// The new server stays local until it is listening. Each failure returns with m_server still null,
// so start() may be called again.
bool MetricsServer::start(const std::string& address, int port, std::string& error) {
  if (m_server) {
    error = "already serving";
    return false;
  }
  HttpServer::Limits limits;
  limits.threads = 1;
  limits.connections = kMaxScrapes;
  limits.idle = kScrapeTimeout;
  limits.write = kScrapeTimeout;
  auto server = std::make_unique<HttpServer>(limits);
  server->set_error_page([](const HttpRequest& r, beasthttp::status s, const std::string& reason) {
    return http_text(r, s, s == beasthttp::status::not_found ? "not found: the metrics are at /metrics" : reason);
  });
  std::string why;
  // The check and TLS are in place before the server starts listening, so no scrape is answered
  // without them.
  if (m_check) server->set_default_check(m_check);
  if (!m_cert.empty() && !server->use_tls(m_cert, m_key, why)) {
    error = "cannot serve metrics over HTTPS: " + why;
    return false;
  }
  if (!server->add(metrics_route(m_render), why) || !server->start(address, port, why)) {
    error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " + why;
    return false;
  }
  // Asked of the server, since a start on port 0 lets the system choose the port.
  m_port = server->port();
  m_server = std::move(server);
  return true;
}

// Does nothing when not serving, so an explicit call followed by the destructor's is fine. The
// reset allows a later start().
void MetricsServer::stop() {
  if (!m_server) return;
  m_server->stop();
  m_server.reset();
}

}  // namespace gateway
}  // namespace vek
