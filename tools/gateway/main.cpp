// devlink-gateway: a reference host of devlink. It starts the library on a
// port, writes every device event as one JSON line, and runs the commands
// it reads on standard input; SIGINT or SIGTERM stop it through
// VEK_NetDevice_Uninit. See --help and tools/gateway/README.md.
//
// Threads: this one (options, the library's Init and Uninit, every command
// and what the library's events ask for), the EventWriter's, and the
// library's own, which call the event and frame callbacks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CommandTable.h"
#include "EventWriter.h"
#include "Gateway.h"
#include "GatewayOptions.h"
#include "HttpServer.h"
#include "LiveHttp.h"
#include "RtspServer.h"
#include "Metrics.h"
#include "MqttNode.h"
#include "Users.h"
#include "CommandInbox.h"
#include "EventHistory.h"
#include "EventStreams.h"
#include "HttpApi.h"
#include "HttpConsole.h"
#include "Jobs.h"

namespace {

using vek::gateway::EventWriter;
using vek::gateway::Gateway;
using vek::gateway::GatewayOptions;
using vek::gateway::MqttNode;

// How often the loop looks whether the output still takes lines.
constexpr int kPollMillis = 500;
// How long a clean stop waits for the broker to take what is queued.
constexpr std::chrono::seconds kMqttFlushLimit{5};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why the loop ended.
enum class Stop { Signal, Quit, OutputFailed, InputFailed };

// Reads commands from standard input until a stop signal, "quit" or an
// output failure. The end of the input is not a stop: the gateway serves on
// until it is signalled, so it can run with its input closed.
Stop serve(Gateway& gateway, const EventWriter& writer, int signalFd, MqttNode* node,
           vek::gateway::CommandInbox& inbox) {
  vek::gateway::LineSplitter lines;
  bool quit = false;
  // Lines after a "quit" in the same read are not run.
  auto onLine = [&](const std::string& line, bool tooLong) {
    if (!quit) quit = !gateway.run_line(line, tooLong);
  };
  // Commands from the broker, when the gateway is a node.
  // Commands from the HTTP API.
  pollfd fds[5] = {{STDIN_FILENO, POLLIN, 0},
                   {signalFd, POLLIN, 0},
                   {gateway.wake_fd(), POLLIN, 0},
                   {node != nullptr ? node->wake_fd() : -1, POLLIN, 0},
                   {inbox.wake_fd(), POLLIN, 0}};
  for (;;) {
    if (writer.failed()) return Stop::OutputFailed;
    gateway.tick();
    const int n = poll(fds, 5, kPollMillis);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "devlink-gateway: poll: %s\n", std::strerror(errno));
      return Stop::InputFailed;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        std::fprintf(stderr, "devlink-gateway: %s, stopping\n", strsignal(static_cast<int>(info.ssi_signo)));
      return Stop::Signal;
    }
    // Library events to act on (auto-video, links that ended).
    if (fds[2].revents & POLLIN) gateway.run_pending();
    if (fds[3].revents & POLLIN) {
      node->run_requests(
          [&](const std::string& line, const vek::gateway::JsonLine& tag) { gateway.run_request(line, tag); });
    }
    if (fds[4].revents & POLLIN) {
      for (vek::gateway::CommandInbox::Item& item : inbox.take())
        gateway.run_words(item.words, item.caller, item.tag, item.sink);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buf[4096];
      const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        lines.feed(buf, static_cast<std::size_t>(got), onLine);
      } else {
        lines.finish(onLine);
        fds[0].fd = -1;  // input ended: poll only for signals now
      }
      if (quit) return Stop::Quit;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream would hand its number to the next descriptor
  // opened (the signalfd, a library socket), and the input loop or a log
  // line would then read or write that: put /dev/null there instead.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return 1;
  }

  // devlink-gateway adduser FILE NAME ROLE: a login for the HTTP API and
  // console; the token is shown once, as the last line.
  if (argc >= 2 && std::strcmp(argv[1], "adduser") == 0) {
    if (argc != 5) {
      std::fprintf(stderr, "Usage: devlink-gateway adduser FILE NAME viewer|operator\n");
      return 2;
    }
    std::string token;
    std::string why;
    if (!vek::gateway::Users::add_user(argv[2], argv[3], argv[4], token, why)) {
      std::fprintf(stderr, "devlink-gateway adduser: %s\n", why.c_str());
      return 1;
    }
    std::printf("user %s (%s) written to %s; its token, shown only now:\n%s\n", argv[3], argv[4], argv[2],
                token.c_str());
    return 0;
  }

  GatewayOptions options;
  std::string message;
  switch (vek::gateway::parse_gateway_options(argc, argv, options, message)) {
    case vek::gateway::ParseResult::Help:
      std::printf("%s\nCommands on standard input, one per line (ID: a device id):\n%s", message.c_str(),
                  Gateway::command_list().c_str());
      return 0;
    case vek::gateway::ParseResult::Error:
      std::fprintf(stderr, "devlink-gateway: %s\nTry 'devlink-gateway --help'.\n", message.c_str());
      return 2;
    case vek::gateway::ParseResult::Run: break;
  }

  // A reader that goes away makes writes fail instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM arrive through a signalfd: block them before any
  // thread starts (the writer's, the library's), so every thread inherits
  // the mask and none is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "devlink-gateway: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  std::unique_ptr<std::FILE, FileCloser> file;
  if (!options.output.empty()) {
    file.reset(std::fopen(options.output.c_str(), "w"));
    if (!file) {
      std::fprintf(stderr, "devlink-gateway: cannot open %s: %s\n", options.output.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // The logins of the HTTP API, read once.
  vek::gateway::Users users;
  if (!options.usersFile.empty()) {
    std::string why;
    if (!users.load(options.usersFile, why)) {
      std::fprintf(stderr, "devlink-gateway: --users: %s\n", why.c_str());
      return 1;
    }
  }
  // What the HTTP API follows of the output: the event history and the
  // jobs, beside the node; they outlive the writer's use of them.
  vek::gateway::EventHistory history;
  vek::gateway::Jobs jobs;
  vek::gateway::TapList taps;
  EventWriter writer(file ? file.get() : stdout, file ? stderr : nullptr);
  // The node taps the writer from before "init" until after "uninit", so
  // the broker gets the same lines as the output.
  std::unique_ptr<MqttNode> node;
  if (!options.mqttHost.empty()) {
    vek::gateway::MqttSettings settings;
    settings.host = options.mqttHost;
    settings.port = options.mqttPort;
    settings.node = options.node;
    settings.maxQueued = static_cast<std::size_t>(options.mqttQueue);
    settings.user = options.mqttUser;
    settings.cafile = options.mqttCafile;
    settings.cert = options.mqttCert;
    settings.key = options.mqttKey;
    settings.tlsInsecure = options.mqttTlsInsecure;
    std::string why;
    // Read once, now: the service may not read it later, and no option or
    // log line carries the password itself.
    if (!options.mqttPasswordFile.empty() && !vek::gateway::read_password_file(options.mqttPasswordFile,
                                                                             settings.password, why)) {
      std::fprintf(stderr, "devlink-gateway: --mqtt-password-file: %s\n", why.c_str());
      return 1;
    }
    if (!vek::gateway::check_tls_files(settings, why)) {
      std::fprintf(stderr, "devlink-gateway: --mqtt-cafile/--mqtt-cert/--mqtt-key: %s\n", why.c_str());
      return 1;
    }
    if (!settings.password.empty() && settings.cafile.empty() && !vek::gateway::is_loopback_host(settings.host))
      std::fprintf(stderr,
                   "devlink-gateway: warning: the MQTT password goes to %s in the clear; --mqtt-cafile turns TLS on\n",
                   settings.host.c_str());
    node.reset(new MqttNode(settings, writer));
    taps.add(node.get());
  }
  if (!options.httpAddress.empty()) {
    taps.add(&history);
    taps.add(&jobs);
  }
  if (!taps.empty()) writer.set_tap(&taps);
  if (node) node->start();
  Stop stop = Stop::Quit;
  {
    Gateway gateway(options, writer);
    gateway.run_line("init");
    if (!gateway.initialised()) {
      writer.set_tap(nullptr);
      writer.close();
      const int ret = gateway.init_result();
      std::fprintf(stderr, "devlink-gateway: cannot start devlink on port %d%s%s\n", options.port,
                   ret != 0 ? ": " : "", ret != 0 ? vek::gateway::describe_result(ret).c_str() : "");
      return 1;
    }
    // Scrapes read the gateway on the server's thread; it stops before the gateway goes.
    auto render = [&gateway] { return render_metrics(snapshot_of(gateway)); };
    vek::gateway::MetricsServer metrics(render);
    // The one HTTP server; it serves the metrics too when --metrics names its address.
    const bool metricsOnHttp = !options.httpAddress.empty() && options.metricsAddress == options.httpAddress &&
                               options.metricsPort == options.httpPort;
    vek::gateway::HttpServer::Limits httpLimits;
    httpLimits.threads = static_cast<int>(std::min(4u, std::max(2u, std::thread::hardware_concurrency())));
    vek::gateway::HttpServer http(httpLimits);
    // The HTTP API: commands go to this thread through the inbox.
    vek::gateway::CommandInbox inbox;
    vek::gateway::HttpApi::Parts parts;
    parts.users = options.usersFile.empty() ? nullptr : &users;
    parts.inbox = &inbox;
    parts.jobs = &jobs;
    parts.history = &history;
    parts.writer = &writer;
    parts.table = &gateway.commands();
    parts.deviceKnown = [&gateway](const std::string& id) { return gateway.devices().known(id); };
    parts.figures = [&render] { return vek::gateway::metrics_figures(render()); };
    parts.health = [&gateway] {
      std::string stats;
      vek::gateway::JsonLine l;
      l.boolean("initialised", gateway.library_stats(stats));
      l.number("devices", static_cast<long long>(gateway.devices().size()));
      return l.str();
    };
    vek::gateway::HttpApi api(parts);
    vek::gateway::EventStreams events(history);
    const bool tls = !options.httpCert.empty();
    if (!options.httpAddress.empty()) {
      std::string why;
      vek::gateway::ConsoleSettings console;
      console.pictureDir = options.recordDir;
      console.tls = tls;
      console.openViews = users.empty() && options.httpAddress.compare(0, 4, "127.") == 0;
      if ((tls && !http.use_tls(options.httpCert, options.httpKey, why)) ||
          !vek::gateway::add_console(http, api, events, console, why)) {
        gateway.run_line("uninit");
        writer.set_tap(nullptr);
        writer.close();
        std::fprintf(stderr, "devlink-gateway: --http: %s\n", why.c_str());
        return 1;
      }
      if (metricsOnHttp) {
        // Scrapes on loopback need no login (as on the metrics server's own
        // port); elsewhere the server's check holds for them too.
        vek::gateway::HttpRoute route = vek::gateway::metrics_route(render);
        if (options.httpAddress.compare(0, 4, "127.") == 0)
          route.check = [](const vek::gateway::HttpRequest&) -> std::optional<vek::gateway::HttpResponse> {
            return std::nullopt;
          };
        http.add(std::move(route), why);
      }
      vek::gateway::add_live_routes(http, gateway.live(), why);
      events.start();
      if (!http.start(options.httpAddress, options.httpPort, why)) {
        gateway.run_line("uninit");
        writer.close();
        std::fprintf(stderr, "devlink-gateway: --http: %s\n", why.c_str());
        return 1;
      }
      std::fprintf(stderr, "devlink-gateway: HTTP at %s://%s:%d/%s\n", tls ? "https" : "http",
                   options.httpAddress.c_str(), http.port(), users.empty() ? " (no --users: no logins)" : "");
      if (metricsOnHttp)
        std::fprintf(stderr, "devlink-gateway: metrics at %s://%s:%d/metrics\n", tls ? "https" : "http",
                     options.httpAddress.c_str(), http.port());
    }
    using RtspAudio = vek::gateway::GatewayOptions::RtspAudio;
    using Audio = vek::gateway::RtspServer::Audio;
    vek::gateway::RtspServer rtsp(gateway.live(), options.rtspAudio == RtspAudio::Pcmu   ? Audio::Pcmu
                                                  : options.rtspAudio == RtspAudio::None ? Audio::None
                                                                                         : Audio::Pcma);
    if (!options.rtspAddress.empty()) {
      std::string why;
      if (!rtsp.start(options.rtspAddress, options.rtspPort, why)) {
        http.stop();
        gateway.run_line("uninit");
        writer.close();
        std::fprintf(stderr, "devlink-gateway: --rtsp: %s\n", why.c_str());
        return 1;
      }
      std::fprintf(stderr, "devlink-gateway: RTSP at rtsp://%s:%d/live/ID/CHANNEL\n", options.rtspAddress.c_str(),
                   rtsp.port());
    }
    if (!options.metricsAddress.empty() && !metricsOnHttp) {
      std::string why;
      // Off loopback the metrics need a login, and HTTPS when there is a certificate.
      if (options.metricsAddress.compare(0, 4, "127.") != 0) {
        if (users.empty()) {
          gateway.run_line("uninit");
          writer.set_tap(nullptr);
          writer.close();
          std::fprintf(stderr, "devlink-gateway: --metrics on %s needs --users (scrapes send a Bearer token)\n",
                       options.metricsAddress.c_str());
          return 2;
        }
        metrics.set_check(vek::gateway::login_check(api, tls));
        if (tls) metrics.use_tls(options.httpCert, options.httpKey);
      }
      if (!metrics.start(options.metricsAddress, options.metricsPort, why)) {
        gateway.run_line("uninit");
        writer.close();
        std::fprintf(stderr, "devlink-gateway: --metrics: %s\n", why.c_str());
        return 1;
      }
      std::fprintf(stderr, "devlink-gateway: metrics at http://%s:%d/metrics\n", options.metricsAddress.c_str(),
                   metrics.port());
    }
    const std::string media = options.mediaIp.empty() ? "the address each device's connection reached"
                                                      : options.mediaIp;
    std::fprintf(stderr, "devlink-gateway: listening on port %d, media address %s, port %d; 'help' lists the commands\n",
                 options.port, media.c_str(), options.port);
    stop = serve(gateway, writer, signalFd, node.get(), inbox);
    // Viewers go before the streams they watch.
    rtsp.stop();
    events.stop();
    http.stop();
    gateway.run_line("uninit");
    metrics.stop();
  }
  if (node) {
    // The devices held and the node go offline, and what is queued goes out.
    node->stop(kMqttFlushLimit);
    writer.set_tap(nullptr);
    const MqttNode::Counts m = node->counts();
    std::fprintf(stderr,
                 "devlink-gateway: node %s: %llu lines, %llu dropped, %llu messages acknowledged, %llu left unsent, "
                 "%llu connects\n",
                 options.node.c_str(), static_cast<unsigned long long>(m.lines),
                 static_cast<unsigned long long>(m.dropped), static_cast<unsigned long long>(m.acked),
                 static_cast<unsigned long long>(m.queued), static_cast<unsigned long long>(m.connects));
  }
  writer.set_tap(nullptr);
  writer.close();
  close(signalFd);

  const EventWriter::Counts c = writer.counts();
  std::fprintf(stderr, "devlink-gateway: stopped after %llu events; %llu lines dropped, %llu library faults\n",
               static_cast<unsigned long long>(c.events), static_cast<unsigned long long>(c.dropped),
               static_cast<unsigned long long>(c.notObject));
  return stop == Stop::OutputFailed || stop == Stop::InputFailed ? 1 : 0;
}
