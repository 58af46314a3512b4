#include "Metrics.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "Gateway.h"

namespace vek {
namespace gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A scrape that has not sent its request within this, or not taken the
// answer, is dropped; at most this many are served at once.
constexpr std::chrono::seconds kScrapeTimeout{10};
constexpr int kMaxScrapes = 16;
constexpr std::uint32_t kMaxRequestHeader = 8192;

// One metric family: HELP and TYPE, then its samples.
class Family {
 public:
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
  Family& sample(unsigned long long value, const std::string& labels = std::string(), const char* suffix = "") {
    return line(suffix, labels, std::to_string(value));
  }
  Family& real(double value, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return line(suffix, std::string(), text);
  }

 private:
  Family& line(const char* suffix, const std::string& labels, const std::string& value) {
    m_out += m_name;
    m_out += suffix;
    if (!labels.empty()) m_out += "{" + labels + "}";
    m_out += ' ';
    m_out += value;
    m_out += '\n';
    return *this;
  }
  std::string& m_out;
  const char* m_name;
};

// name="value", the value escaped as the text format wants.
std::string label(const char* name, const std::string& value) {
  std::string out = name;
  out += "=\"";
  for (const char c : value) {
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

unsigned long long member(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  return it != j.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0;
}

void render_library(std::string& out, const std::string& text) {
  nlohmann::json j = nlohmann::json::object();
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

  Family startup(out, "devlink_stream_startup_seconds", "histogram",
                 "Time from the stream command to the first frame.");
  for (std::size_t i = 0; i < StreamTracker::kBuckets.size(); ++i) {
    char le[32];
    std::snprintf(le, sizeof le, "%g", StreamTracker::kBuckets[i]);
    startup.sample(s.startup.cumulative[i], label("le", le), "_bucket");
  }
  startup.sample(s.startup.count, label("le", "+Inf"), "_bucket");
  startup.real(s.startup.sumSeconds, "_sum");
  startup.sample(s.startup.count, std::string(), "_count");
  Family failures(out, "devlink_stream_start_failures_total", "counter", "Stream starts that failed, by cause.");
  for (const char* cause : {StreamTracker::kCauseNotOnline, StreamTracker::kCauseNotSent, StreamTracker::kCauseNoLink,
                            StreamTracker::kCauseNoFrame, StreamTracker::kCauseClosedEarly}) {
    const auto it = s.failures.find(cause);
    failures.sample(it == s.failures.end() ? 0 : it->second, label("cause", cause));
  }

  // Names from the command table only: a typed word never becomes a label.
  std::map<std::pair<std::string, bool>, std::uint64_t> results;
  for (const auto& kv : s.results)
    results[{s.commands.count(kv.first.first) != 0 ? kv.first.first : "other", kv.first.second}] += kv.second;
  Family commands(out, "devlink_gateway_command_results_total", "counter", "Command results, by command and outcome.");
  for (const auto& kv : results)
    commands.sample(kv.second, label("command", kv.first.first) + "," + label("result", kv.first.second ? "ok" : "failed"));
  return out;
}

MetricsSnapshot snapshot_of(Gateway& gateway) {
  MetricsSnapshot s;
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
  return s;
}

// ---- the server ------------------------------------------------------------

// Declared so that the loop goes (with the scrapes it still holds, which
// count down `scrapes` and read `render`) before them, and the acceptor
// before the loop.
struct MetricsServer::Impl {
  Render render;
  std::atomic<int> scrapes{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// One scrape connection: one request, one answer, then it closes. Every
// handler holds the session.
class Scrape : public std::enable_shared_from_this<Scrape> {
 public:
  Scrape(tcp::socket socket, std::atomic<int>& count, const MetricsServer::Render& render)
      : m_stream(std::move(socket)), m_count(count), m_render(render) {
    m_parser.header_limit(kMaxRequestHeader);
    m_parser.body_limit(0);
  }
  ~Scrape() { --m_count; }

  void run() {
    m_stream.expires_after(kScrapeTimeout);
    http::async_read(m_stream, m_buffer, m_parser,
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_read(ec); });
  }

 private:
  void on_read(const beast::error_code& ec) {
    if (ec) return;  // timed out, closed or no HTTP: the socket goes with the session
    const auto& req = m_parser.get();
    m_response.version(req.version());
    m_response.keep_alive(false);
    m_response.set(http::field::server, "devlink-gateway");
    const beast::string_view target = req.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      m_response.result(http::status::method_not_allowed);
      m_response.set(http::field::allow, "GET, HEAD");
      m_response.set(http::field::content_type, "text/plain; charset=utf-8");
      m_response.body() = "GET /metrics\n";
    } else if (path != "/metrics") {
      m_response.result(http::status::not_found);
      m_response.set(http::field::content_type, "text/plain; charset=utf-8");
      m_response.body() = "not found: the metrics are at /metrics\n";
    } else {
      m_response.result(http::status::ok);
      m_response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      try {
        m_response.body() = m_render();
      } catch (const std::exception& e) {
        m_response.result(http::status::internal_server_error);
        m_response.body() = std::string("metrics failed: ") + e.what() + "\n";
      }
    }
    m_response.prepare_payload();
    if (req.method() == http::verb::head) m_response.body().clear();
    http::async_write(m_stream, m_response, [self = shared_from_this()](const beast::error_code&, std::size_t) {
      beast::error_code ignored;
      self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  http::request_parser<http::empty_body> m_parser;
  http::response<http::string_body> m_response;
  std::atomic<int>& m_count;
  const MetricsServer::Render& m_render;
};

void accept_next(MetricsServer::Impl& impl) {
  impl.acceptor.async_accept([&impl](const beast::error_code& ec, tcp::socket socket) {
    if (!impl.acceptor.is_open()) return;
    if (!ec) {
      if (impl.scrapes.load() < kMaxScrapes) {
        ++impl.scrapes;
        std::make_shared<Scrape>(std::move(socket), impl.scrapes, impl.render)->run();
      }  // else the socket closes here: too many at once
    }
    accept_next(impl);
  });
}

}  // namespace

MetricsServer::MetricsServer(Render render) : m_render(std::move(render)) {}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start(const std::string& address, int port, std::string& error) {
  if (m_impl) {
    error = "already serving";
    return false;
  }
  auto impl = std::make_unique<Impl>();
  impl->render = m_render;
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), static_cast<unsigned short>(port));
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot serve metrics on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  m_port = impl->acceptor.local_endpoint().port();
  accept_next(*impl);
  m_impl = std::move(impl);
  Impl* i = m_impl.get();
  m_thread = std::thread([i] {
    try {
      i->io.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devlink-gateway: metrics server stopped: %s\n", e.what());
    }
  });
  return true;
}

void MetricsServer::stop() {
  if (!m_impl) return;
  // Scrapes in progress end with the loop; their sockets close with them.
  m_impl->io.stop();
  if (m_thread.joinable()) m_thread.join();
  beast::error_code ignored;
  m_impl->acceptor.close(ignored);
  m_impl.reset();
}

}  // namespace gateway
}  // namespace vek
