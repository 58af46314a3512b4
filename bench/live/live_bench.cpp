// The gateway's live outputs under load: devlink-gateway (--http, --rtsp)
// and a devlink-sim fleet as separate processes, the viewers in this one.
// Streams: 2 Mbit/s H.264 (a clip made here with ffmpeg: 25 frames a
// second, two-second groups, no B-frames), 4 channels a device; every
// frame carries its write time in an SEI unit (devlink-sim --stamp-sei),
// which the gateway passes on untouched, so a viewer reads each frame's
// send time from the frame itself (same machine, same clock).
//
// Viewers: WebSocket fMP4 (Boost.Beast clients, one message a fragment)
// and RTSP over TCP (GStreamer's rtspsrc ! rtph264depay ! appsink, a
// pipeline each).
//
// Rounds, each with a fresh gateway and fleet:
//  - first frame: STREAMS streams kept running by one WebSocket viewer
//    each; then one new viewer per stream, 20 ms apart, WebSocket first,
//    then RTSP: time from the request (connect) to the first frame's last
//    byte (WebSocket: the first fragment; RTSP: the first access unit out
//    of the depayloader). p50, p99, max.
//  - latency and CPU per output: STREAMS x VIEWERS viewers for SECONDS:
//    now - the frame's send time, for every frame sent from 1 s after the
//    viewer's first frame on, when its last byte is read (RTSP: out of the depayloader, so
//    the client's own depayloading is in it); p50, p99, p99.9, max. The
//    send time is the sim's, before the library reads the frame: the
//    figure holds the library's part too. The gateway's CPU (utime +
//    stime from /proc) over the window per delivered H.264 byte, and its
//    peak resident memory (VmHWM); and the viewers' time to their first
//    frame, every stream opened on demand at once.
//  - recording: the same streams recorded by the gateway (--record-dir,
//    --auto-video 1,2,3,4, --record-format mp4), no viewers: CPU per
//    recorded byte and VmHWM.
//
// Usage: live_bench [STREAMS (100)] [VIEWERS (10)] [SECONDS (10)] [ROUNDS: all|first|ws|rtsp|record]
// Ports: from 20000 up (below the ephemeral range the viewers' own
// connections use).

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "../bench_util.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using vek::testsupport::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 4;
// Latency counts the frames sent this long after a viewer's first frame
// came: the group of pictures and the start-up burst are the first-frame
// round's.
constexpr long long kSteadyAfterUs = 1000000;
// The WebSocket viewers' io threads (LIVE_BENCH_IO_THREADS): enough that the
// viewers read as fast as the gateway writes.
int io_threads() {
  const char* v = std::getenv("LIVE_BENCH_IO_THREADS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 8;
}
constexpr char kSendTimeSei[16] = {'d', 'e', 'v', 'l', 'i', 'n', 'k', '-', 's', 'e', 'n', 't', '-', 'a', 't', '!'};

long long wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The send times in the SEIs of the frames in `p` (one message or access
// unit may hold several: a server that is behind writes what it queued in
// one go).
std::vector<long long> send_times(const char* p, std::size_t n) {
  std::vector<long long> out;
  const char* end = p + n;
  while (p < end) {
    const void* at = memmem(p, static_cast<std::size_t>(end - p), kSendTimeSei, sizeof kSendTimeSei);
    if (at == nullptr) break;
    const char* digits = static_cast<const char*>(at) + sizeof kSendTimeSei;
    if (digits + 16 > end) break;
    out.push_back(static_cast<long long>(std::strtoull(std::string(digits, 16).c_str(), nullptr, 16)));
    p = digits + 16;
  }
  return out;
}

// A free TCP port from `from` up (bound and released, loopback).
int free_port(int from) {
  for (int port = from; port < 32000; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return -1;
}

struct ProcStat {
  double cpu = 0;     // seconds, user + system
  long hwmKb = 0;     // peak resident
  long rssKb = 0;
};

ProcStat proc_stat(pid_t pid) {
  ProcStat s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  const std::size_t close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
  }
  return s;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

std::string figures(std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  char line[200];
  std::snprintf(line, sizeof line, "n %zu  p50 %.2f  p99 %.2f  p99.9 %.2f  max %.2f %s", v.size(),
                percentile(v, 50), percentile(v, 99), percentile(v, 99.9), v.empty() ? 0.0 : v.back(), unit);
  return line;
}

double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

std::string device_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "SIM%06d", i + 1);
  return id;
}

// What every viewer adds to.
struct Tally {
  std::mutex lock;
  std::vector<double> latencyMs;
  std::atomic<unsigned long long> bytes{0};   // H.264 bytes delivered (in the window)
  std::atomic<unsigned long long> frames{0};
  std::atomic<bool> counting{false};          // within the measured window
  std::atomic<int> failed{0};
  void add(double ms) {
    std::lock_guard<std::mutex> lk(lock);
    latencyMs.push_back(ms);
  }
};

// ---- WebSocket fMP4 viewer ----

class WsViewer : public std::enable_shared_from_this<WsViewer> {
 public:
  WsViewer(asio::io_context& io, int port, std::string target, Tally* tally)
      : m_ws(asio::make_strand(io)), m_port(port), m_target(std::move(target)), m_tally(tally) {}

  void start() {
    m_asked = Clock::now();
    auto self = shared_from_this();
    beast::get_lowest_layer(m_ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_port)),
        [self](beast::error_code ec) {
          if (ec) return self->fail();
          self->m_ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
          self->m_ws.async_handshake("127.0.0.1", self->m_target, [self](beast::error_code e) {
            if (e) return self->fail();
            self->read();
          });
        });
  }
  void stop() {
    auto self = shared_from_this();
    asio::post(m_ws.get_executor(), [self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->m_ws).close();
    });
  }
  // Milliseconds from the request to the first frame's last byte; -1 before.
  double first_ms() const { return m_firstMs.load(); }

 private:
  void fail() {
    if (!m_stopped.exchange(true) && m_tally != nullptr && m_firstMs.load() < 0) ++m_tally->failed;
  }
  void read() {
    auto self = shared_from_this();
    m_ws.async_read(m_in, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->on_message();
      self->m_in.consume(self->m_in.size());
      self->read();
    });
  }
  void on_message() {
    const long long now = wall_us();
    const auto data = m_in.cdata();
    const char* p = static_cast<const char*>(data.data());
    const std::size_t n = data.size();
    const std::vector<long long> sent = send_times(p, n);
    if (sent.empty()) return;  // the init segment
    if (m_firstMs.load() < 0) {
      m_firstMs = std::chrono::duration<double, std::milli>(Clock::now() - m_asked).count();
      m_steadyFrom = now + kSteadyAfterUs;
    }
    if (m_tally == nullptr || !m_tally->counting.load()) return;
    // H.264 bytes: the message less its boxes' heads (a moof of about 100
    // bytes a fragment).
    m_tally->bytes += n > 100 * sent.size() ? n - 100 * sent.size() : 0;
    m_tally->frames += sent.size();
    for (const long long t : sent)
      if (t >= m_steadyFrom) m_tally->add(static_cast<double>(now - t) / 1000.0);
  }

  websocket::stream<beast::tcp_stream> m_ws;
  beast::flat_buffer m_in;
  const int m_port;
  const std::string m_target;
  Tally* m_tally;
  Clock::time_point m_asked;
  long long m_steadyFrom = 0;
  std::atomic<double> m_firstMs{-1};
  std::atomic<bool> m_stopped{false};
};

// ---- RTSP viewer: rtspsrc ! rtph264depay ! appsink ----

class RtspViewer {
 public:
  RtspViewer(const std::string& url, Tally* tally) : m_tally(tally) {
    const std::string launch = "rtspsrc location=" + url +
                               " protocols=tcp latency=0 ! rtph264depay ! "
                               "video/x-h264,stream-format=byte-stream,alignment=au ! "
                               "appsink name=sink sync=false max-buffers=8 drop=true";
    GError* error = nullptr;
    m_pipeline = gst_parse_launch(launch.c_str(), &error);
    if (error != nullptr) {
      std::fprintf(stderr, "live_bench: %s\n", error->message);
      g_error_free(error);
    }
    if (m_pipeline == nullptr) return;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &RtspViewer::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
  }
  ~RtspViewer() {
    if (m_pipeline == nullptr) return;
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
  }
  void start() {
    m_asked = Clock::now();
    if (m_pipeline == nullptr || gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      if (m_tally != nullptr) ++m_tally->failed;
  }
  double first_ms() const { return m_firstMs.load(); }
  // The pipeline's first error, if any.
  std::string error() const {
    if (m_pipeline == nullptr) return "no pipeline";
    GstBus* bus = gst_element_get_bus(m_pipeline);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (m == nullptr) return std::string();
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::string text = e != nullptr ? e->message : "error";
    if (e != nullptr) g_error_free(e);
    gst_message_unref(m);
    return text;
  }

 private:
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<RtspViewer*>(data);
    const long long now = wall_us();
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const std::vector<long long> times = send_times(reinterpret_cast<const char*>(map.data), map.size);
      const long long sent = times.empty() ? -1 : times.front();
      if (sent >= 0) {
        if (self->m_firstMs.load() < 0) {
          self->m_firstMs = std::chrono::duration<double, std::milli>(Clock::now() - self->m_asked).count();
          self->m_steadyFrom = now + kSteadyAfterUs;
        }
        if (self->m_tally != nullptr && self->m_tally->counting.load()) {
          self->m_tally->bytes += map.size;
          ++self->m_tally->frames;
          if (sent >= self->m_steadyFrom) self->m_tally->add(static_cast<double>(now - sent) / 1000.0);
        }
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  GstElement* m_pipeline = nullptr;
  Tally* m_tally;
  Clock::time_point m_asked;
  long long m_steadyFrom = 0;
  std::atomic<double> m_firstMs{-1};
};

// ---- the gateway and its fleet ----

struct Setup {
  std::string clip;
  int streams = 100;
};

class Run {
 public:
  // A gateway with `extra` options and a fleet streaming `streams` channels.
  bool start(const Setup& setup, const std::vector<std::string>& extra) {
    m_port = free_port(20000);
    m_http = free_port(m_port + 1);
    m_rtsp = free_port(m_http + 1);
    std::vector<std::string> args = {"--port", std::to_string(m_port), "--http", "127.0.0.1:" + std::to_string(m_http),
                                     "--rtsp", "127.0.0.1:" + std::to_string(m_rtsp), "--linger", "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    m_gateway.on_stdout_line([this](const std::string& l) {
      if (l.find("\"desc\":\"register\"") != std::string::npos) ++m_registered;
    });
    if (!m_gateway.start(DEVLINK_GATEWAY_PATH, args, error)) {
      std::fprintf(stderr, "live_bench: %s\n", error.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int devices = (setup.streams + kChannels - 1) / kChannels;
    if (!m_sim.start(DEVLINK_SIM_PATH,
                     {"--server", "127.0.0.1:" + std::to_string(m_port), "--devices", std::to_string(devices),
                      "--channels", std::to_string(kChannels), "--clip", setup.clip, "--stamp-sei",
                      "--alarm-interval", "0", "--report", "0", "--threads", "4", "--drain", "0"},
                     error)) {
      std::fprintf(stderr, "live_bench: %s\n", error.c_str());
      return false;
    }
    if (!vek::bench::wait_for([&] { return m_registered.load() >= devices; }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "live_bench: %d of %d devices registered\n%s\n", m_registered.load(), devices,
                   m_gateway.stderr_tail().c_str());
      return false;
    }
    return true;
  }
  ~Run() {
    m_sim.signal(SIGTERM);
    m_gateway.signal(SIGTERM);
    int status = 0;
    m_sim.wait_exit(std::chrono::seconds(10), status);
    m_gateway.wait_exit(std::chrono::seconds(20), status);
  }
  std::string stderr_tail() { return m_gateway.stderr_tail(); }
  int http() const { return m_http; }
  int rtsp() const { return m_rtsp; }
  pid_t gateway_pid() const { return m_gateway.pid(); }

 private:
  ChildProcess m_gateway;
  ChildProcess m_sim;
  std::atomic<int> m_registered{0};
  int m_port = 0;
  int m_http = 0;
  int m_rtsp = 0;
};

std::string stream_path(int s) { return "/live/" + device_id(s / kChannels) + "/" + std::to_string(s % kChannels + 1); }

// The io threads of the WebSocket viewers.
class Io {
 public:
  explicit Io(int threads) : m_guard(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { io.run(); });
  }
  ~Io() {
    m_guard.reset();
    io.stop();
    for (auto& t : m_threads) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> m_guard;
  std::vector<std::thread> m_threads;
};

// Time to the first frame on running streams, over one new viewer a stream.
void first_frame_round(const Setup& setup) {
  Run run;
  if (!run.start(setup, {})) return;
  Io io(io_threads());
  std::vector<std::shared_ptr<WsViewer>> holders;
  for (int s = 0; s < setup.streams; ++s) {
    holders.push_back(std::make_shared<WsViewer>(io.io, run.http(), stream_path(s) + ".mp4", nullptr));
    holders.back()->start();
  }
  vek::bench::wait_for(
      [&] { return std::all_of(holders.begin(), holders.end(), [](const auto& v) { return v->first_ms() >= 0; }); },
      std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every stream mid-group
  // WebSocket.
  std::vector<std::shared_ptr<WsViewer>> ws;
  for (int s = 0; s < setup.streams; ++s) {
    ws.push_back(std::make_shared<WsViewer>(io.io, run.http(), stream_path(s) + ".mp4", nullptr));
    ws.back()->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  vek::bench::wait_for(
      [&] { return std::all_of(ws.begin(), ws.end(), [](const auto& v) { return v->first_ms() >= 0; }); },
      std::chrono::seconds(20));
  std::vector<double> wsMs;
  int wsMissing = 0;
  for (const auto& v : ws) {
    if (v->first_ms() >= 0) {
      wsMs.push_back(v->first_ms());
    } else {
      ++wsMissing;
    }
    v->stop();
  }
  // RTSP.
  std::vector<std::unique_ptr<RtspViewer>> rtsp;
  for (int s = 0; s < setup.streams; ++s) {
    rtsp.push_back(
        std::make_unique<RtspViewer>("rtsp://127.0.0.1:" + std::to_string(run.rtsp()) + stream_path(s), nullptr));
    rtsp.back()->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  vek::bench::wait_for(
      [&] { return std::all_of(rtsp.begin(), rtsp.end(), [](const auto& v) { return v->first_ms() >= 0; }); },
      std::chrono::seconds(30));
  std::vector<double> rtspMs;
  int rtspMissing = 0;
  for (const auto& v : rtsp) {
    if (v->first_ms() >= 0) {
      rtspMs.push_back(v->first_ms());
    } else {
      ++rtspMissing;
    }
  }
  rtsp.clear();
  for (const auto& v : holders) v->stop();
  std::printf("first frame, %d running streams, one new viewer each, 20 ms apart (load %.1f):\n", setup.streams,
              load_average());
  std::printf("  WebSocket fMP4  %s (no frame: %d)\n", figures(wsMs, "ms").c_str(), wsMissing);
  std::printf("  RTSP rtspsrc    %s (no frame: %d)\n", figures(rtspMs, "ms").c_str(), rtspMissing);
  std::fflush(stdout);
}

void report_window(const char* what, const Setup& setup, int viewers, Tally& tally, const ProcStat& a,
                   const ProcStat& b, double seconds) {
  const double cpu = b.cpu - a.cpu;
  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lk(tally.lock);
    lat = tally.latencyMs;
  }
  const double bytes = static_cast<double>(tally.bytes.load());
  std::printf("%s, %d streams x %d viewers, %.0f s (load %.1f):\n", what, setup.streams, viewers, seconds,
              load_average());
  if (viewers > 0) std::printf("  latency         %s (viewers failed: %d)\n", figures(lat, "ms").c_str(), tally.failed.load());
  std::printf("  delivered       %.1f MB/s of H.264, %llu frames\n", bytes / seconds / 1e6,
              static_cast<unsigned long long>(tally.frames.load()));
  std::printf("  gateway CPU     %.2f cores, %.2f ns per byte\n", cpu / seconds, bytes > 0 ? cpu / bytes * 1e9 : 0.0);
  std::printf("  gateway memory  peak %.0f MB (resident now %.0f MB)\n", static_cast<double>(b.hwmKb) / 1024,
              static_cast<double>(b.rssKb) / 1024);
  std::fflush(stdout);
}

// STREAMS x VIEWERS viewers of one output for `seconds`.
void load_round(const Setup& setup, int viewers, double seconds, bool overRtsp) {
  Run run;
  if (!run.start(setup, {})) return;
  Tally tally;
  Io io(io_threads());
  std::vector<std::shared_ptr<WsViewer>> ws;
  std::vector<std::unique_ptr<RtspViewer>> rtsp;
  for (int v = 0; v < viewers; ++v) {
    for (int s = 0; s < setup.streams; ++s) {
      if (overRtsp) {
        rtsp.push_back(std::make_unique<RtspViewer>(
            "rtsp://127.0.0.1:" + std::to_string(run.rtsp()) + stream_path(s), &tally));
        rtsp.back()->start();
      } else {
        ws.push_back(std::make_shared<WsViewer>(io.io, run.http(), stream_path(s) + ".mp4", &tally));
        ws.back()->start();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every viewer in
  const ProcStat a = proc_stat(run.gateway_pid());
  tally.counting = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  tally.counting = false;
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const ProcStat b = proc_stat(run.gateway_pid());
  report_window(overRtsp ? "RTSP (rtspsrc)" : "WebSocket fMP4", setup, viewers, tally, a, b, took);
  // The viewers came before their streams were open: each first frame
  // waited for an on-demand open, all streams at once.
  std::vector<double> firstMs;
  for (const auto& v : ws)
    if (v->first_ms() >= 0) firstMs.push_back(v->first_ms());
  for (std::size_t i = 0; i < rtsp.size(); ++i) {
    if (rtsp[i]->first_ms() >= 0) {
      firstMs.push_back(rtsp[i]->first_ms());
    } else {
      std::printf("  no frame: viewer %zu of %s: %s\n", i / static_cast<std::size_t>(setup.streams) + 1,
                  stream_path(static_cast<int>(i) % setup.streams).c_str(), rtsp[i]->error().c_str());
    }
  }
  std::printf("  first frame     %s, every stream opened on demand at once\n", figures(firstMs, "ms").c_str());
  if (std::getenv("LIVE_BENCH_VERBOSE") != nullptr) std::printf("%s\n", run.stderr_tail().c_str());
  std::fflush(stdout);
  for (const auto& v : ws) v->stop();
  rtsp.clear();
}

unsigned long long dir_bytes(const std::string& dir) {
  FILE* p = popen(("du -sb '" + dir + "' 2>/dev/null").c_str(), "r");
  unsigned long long n = 0;
  if (p != nullptr) {
    if (std::fscanf(p, "%llu", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

// The same streams recorded by the gateway, no viewers.
void record_round(const Setup& setup, double seconds) {
  vek::testsupport::TempDir dir("live_bench_rec_");
  Run run;
  if (!run.start(setup, {"--record-dir", dir.path, "--record-format", "mp4", "--auto-video", "1,2,3,4"})) return;
  std::this_thread::sleep_for(std::chrono::seconds(4));  // every stream open and recording
  const ProcStat a = proc_stat(run.gateway_pid());
  const unsigned long long before = dir_bytes(dir.path);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const ProcStat b = proc_stat(run.gateway_pid());
  const unsigned long long after = dir_bytes(dir.path);
  Tally tally;
  tally.bytes = after - before;
  report_window("recording (mp4)", setup, 0, tally, a, b, took);
}

bool make_clip(const std::string& path) {
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 "
      "-vf noise=alls=8:allf=t -frames:v 250 -c:v libx264 -preset veryfast -bf 0 -g 50 "
      "-b:v 2M -maxrate 2M -bufsize 1M -pix_fmt yuv420p -f h264 '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  setup.streams = argc > 1 ? std::atoi(argv[1]) : 100;
  const int viewers = argc > 2 ? std::atoi(argv[2]) : 10;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const std::string rounds = argc > 4 ? argv[4] : "all";
  if (setup.streams < 1 || viewers < 1 || seconds <= 0) {
    std::fprintf(stderr, "usage: live_bench [STREAMS] [VIEWERS] [SECONDS] [all|first|ws|rtsp|record]\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  vek::testsupport::TempDir dir("live_bench_");
  setup.clip = dir.path + "/clip2m.h264";
  if (!make_clip(setup.clip)) {
    std::fprintf(stderr, "live_bench: ffmpeg could not make the clip\n");
    return 1;
  }
  std::ifstream clip(setup.clip, std::ios::binary | std::ios::ate);
  std::printf("clip: %.2f Mbit/s (10 s, 640x360, 25 fps, groups of 50); %d streams, %d viewers each, %d cores\n",
              static_cast<double>(clip.tellg()) * 8 / 10 / 1e6, setup.streams, viewers,
              static_cast<int>(std::thread::hardware_concurrency()));
  std::fflush(stdout);
  if (rounds == "all" || rounds == "first") first_frame_round(setup);
  if (rounds == "all" || rounds == "ws") load_round(setup, viewers, seconds, false);
  if (rounds == "all" || rounds == "rtsp") load_round(setup, viewers, seconds, true);
  if (rounds == "all" || rounds == "record") record_round(setup, seconds);
  return 0;
}
