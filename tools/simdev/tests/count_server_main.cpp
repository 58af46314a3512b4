// sim-count-server: the counting server as a program, the other half of a
// devlink-sim load test on one machine (each process then has its own
// open-file limit).
//
//   sim-count-server [--address A] [--port P] [--threads N]
//                    [--heart-answer-ms MS] [--report S]
//
// Prints "listening on A:P", then a counter line every S seconds (0: none),
// and on SIGINT / SIGTERM a final JSON line.

#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CountingServer.h"

namespace {

void print(const vek::simtest::CountingServerStats& s, bool json) {
  if (json) {
    std::printf("{\"accepted\":%" PRIu64 ",\"open\":%" PRIu64 ",\"units\":%" PRIu64 ",\"bytes\":%" PRIu64
                ",\"registrations\":%" PRIu64 ",\"heartbeats\":%" PRIu64 ",\"heart_requests\":%" PRIu64
                ",\"answers\":%" PRIu64 ",\"alarms\":%" PRIu64 ",\"replies\":%" PRIu64 ",\"bad_streams\":%" PRIu64
                "}\n",
                s.accepted, s.open, s.units, s.bytes, s.registrations, s.heartbeats, s.heartRequests, s.answers,
                s.alarms, s.repliesSent, s.badStreams);
  } else {
    std::fprintf(stderr,
                 "open %" PRIu64 " accepted %" PRIu64 " | units %" PRIu64 " | registrations %" PRIu64
                 " heartbeats %" PRIu64 " alarms %" PRIu64 " replies %" PRIu64 "\n",
                 s.open, s.accepted, s.units, s.registrations, s.heartbeats, s.alarms, s.repliesSent);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  vek::simtest::CountingServerOptions options;
  options.heartAnswerInterval = vek::simtest::Millis(6000);
  int report = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "sim-count-server: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    boost::system::error_code ec;
    if (a == "--address") {
      options.address = boost::asio::ip::make_address(v, ec);
    } else if (a == "--port") {
      options.port = static_cast<unsigned short>(std::atoi(v));
    } else if (a == "--threads") {
      options.threads = std::atoi(v);
    } else if (a == "--heart-answer-ms") {
      options.heartAnswerInterval = vek::simtest::Millis(std::atoi(v));
    } else if (a == "--report") {
      report = std::atoi(v);
    } else {
      std::fprintf(stderr, "sim-count-server: unknown option %s\n", a.c_str());
      return 2;
    }
    if (ec) {
      std::fprintf(stderr, "sim-count-server: bad address %s\n", v);
      return 2;
    }
  }
  // Signals are taken by sigtimedwait below, not by a handler: block them
  // before any thread starts so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vek::simtest::CountingServer server(options);
  std::printf("listening on %s:%u\n", server.endpoint().address().to_string().c_str(), server.port());
  std::fflush(stdout);
  for (;;) {
    timespec wait{report > 0 ? report : 3600, 0};
    if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
    if (report > 0) print(server.stats(), false);
  }
  print(server.stats(), true);
  return 0;
}
