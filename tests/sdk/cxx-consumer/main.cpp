// Starts the installed library on the port given, waits for one device to
// register and prints "registered " and the event's JSON; exit status 1 when
// none registered within the limit given in seconds.
//   consumer PORT SECONDS
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "devlink/vek_netdevice.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::string g_register;  // the first registration's JSON; guarded by g_lock

void on_event(long long, const char* json, int eventType) {
  if (eventType != VEK_EVENT_REGISTER) return;
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_register.empty()) g_register = json;
  g_cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  st_work_param param;
  std::memset(&param, 0, sizeof param);
  std::snprintf(param.szMediaIp, sizeof param.szMediaIp, "127.0.0.1");
  param.nMediaPort = std::atoi(argv[1]);
  param.fnEventCB = &on_event;
  if (VEK_NetDevice_Init(param) != VEK_OK) {
    std::printf("init failed\n");
    VEK_NetDevice_Uninit();
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::string seen;
  {
    std::unique_lock<std::mutex> lk(g_lock);
    g_cv.wait_for(lk, std::chrono::seconds(std::atoi(argv[2])), [] { return !g_register.empty(); });
    seen = g_register;
  }
  VEK_NetDevice_Uninit();
  if (seen.empty()) return 1;
  std::printf("registered %s\n", seen.c_str());
  return 0;
}
