// scale-host: the library as a host server at its cheapest, for bench/scale.
// Initialises devlink on a port, subscribes to nothing and counts the events
// it is given; prints "listening on port P" and, at SIGINT / SIGTERM, one
// JSON line with the counts, then uninitialises. At SIGUSR1 it prints
// {"heap_bytes":N}: the bytes malloc has handed out and not had back, so the
// bench can tell what the library keeps from what the allocator holds on to.
//
//   scale-host PORT

#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devlink/vek_netdevice.h"

namespace {

// Written by the library's threads, read by main at the end.
std::atomic<long long> g_registered{0};
std::atomic<long long> g_offline{0};
std::atomic<long long> g_events{0};

void on_event(long long /*user*/, const char* /*json*/, int type) {
  g_events.fetch_add(1, std::memory_order_relaxed);
  if (type == VEK_EVENT_REGISTER) g_registered.fetch_add(1, std::memory_order_relaxed);
  if (type == VEK_EVENT_OFFLINE) g_offline.fetch_add(1, std::memory_order_relaxed);
}

void on_frame(void*, unsigned char*, int, long long, int, int, long long) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0 || std::atoi(argv[1]) > 65535) {
    std::fprintf(stderr, "usage: scale-host PORT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  // Taken by sigwait: blocked before the library starts its threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  st_work_param param;
  std::memset(&param, 0, sizeof param);
  std::snprintf(param.szMediaIp, sizeof param.szMediaIp, "127.0.0.1");
  param.nMediaPort = port;
  param.fnEventCB = &on_event;
  param.fnFrameCB = &on_frame;
  if (VEK_NetDevice_Init(param) != 0) {
    VEK_NetDevice_Uninit();
    std::fprintf(stderr, "scale-host: cannot start devlink on port %d\n", port);
    return 1;
  }
  std::printf("listening on port %d\n", port);
  std::fflush(stdout);
  for (int sig = 0; sigwait(&stopSignals, &sig) == 0 && sig == SIGUSR1;) {
    const struct mallinfo2 m = mallinfo2();
    std::printf("{\"heap_bytes\":%zu}\n", m.uordblks + m.hblkhd);
    std::fflush(stdout);
  }
  std::printf("{\"events\":%lld,\"registered\":%lld,\"offline\":%lld}\n", g_events.load(), g_registered.load(),
              g_offline.load());
  std::fflush(stdout);
  VEK_NetDevice_Uninit();
  return 0;
}
