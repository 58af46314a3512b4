#pragma once
// The gateway's metrics in the Prometheus text format (version 0.0.4), the
// route that serves them at /metrics on an HttpServer (the --http one when
// --metrics names its address), and a server of that route alone for
// --metrics ADDR:PORT elsewhere.
//
// render_metrics() is pure: it turns a snapshot (MetricsSnapshot) into the
// text, so the names and the format are tested without a server.
// snapshot_of() takes the snapshot from a running Gateway.
//
// Ownership: main() owns the MetricsServer and stops it (or lets its
// destructor stop it) before the Gateway it reads goes away.
// Thread safety: the server runs one thread of its own, which calls the
// render function for every scrape (an HttpServer's threads for the route);
// start() and stop() from the owner's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "EventWriter.h"
#include "HttpServer.h"
#include "LiveStreams.h"
#include "Recorder.h"
#include "StreamTracker.h"

namespace vek {
namespace gateway {

class Gateway;

struct MetricsSnapshot {
  std::string libraryStats;  // VEK_NetDevice_GetStats' object; empty while not initialised
  std::map<int, std::uint64_t> events;
  std::map<std::pair<std::string, bool>, std::uint64_t> results;
  std::set<std::string> commands;  // results of other names count as "other"
  EventWriter::Counts lines;
  Recorder::Totals recordings;
  std::size_t streamsOpen = 0;
  std::size_t streamsLive = 0;
  StreamTracker::Histogram startup;
  std::map<std::string, std::uint64_t> failures;
  LiveStreams::Counts live;  // the viewers' streams
};

// Takes the snapshot; any thread.
MetricsSnapshot snapshot_of(Gateway& gateway);

std::string render_metrics(const MetricsSnapshot& s);

class MetricsServer {
 public:
  using Render = std::function<std::string()>;
  explicit MetricsServer(Render render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Before start(): a check for every scrape (a login, off loopback), and
  // HTTPS with a PEM certificate and key.
  void set_check(HttpAccessCheck check) { m_check = std::move(check); }
  void use_tls(const std::string& certFile, const std::string& keyFile) {
    m_cert = certFile;
    m_key = keyFile;
  }
  // Binds and starts serving; false with `error` (address in use, ...).
  bool start(const std::string& address, int port, std::string& error);
  void stop();
  // The bound port (useful when started on port 0).
  int port() const { return m_port; }


 private:
  Render m_render;
  HttpAccessCheck m_check;
  std::string m_cert;
  std::string m_key;
  std::unique_ptr<HttpServer> m_server;
  int m_port = 0;
};

// GET and HEAD /metrics with `render`'s text.
HttpRoute metrics_route(MetricsServer::Render render);

}  // namespace gateway
}  // namespace vek
