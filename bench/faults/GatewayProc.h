#pragma once
// The fault bench's view of devlink-gateway from /proc: open descriptors,
// resident set, CPU time, and its connections to a range of peer addresses.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vek {
namespace bench {

struct ProcFigures {
  int fds = 0;
  long rssKb = 0;
  int held = 0;        // open connections (established, close-wait) to the peers asked about
  long sendQueue = 0;  // the largest kernel send queue of those, bytes
};

inline int count_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

inline long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// User and system CPU seconds of every thread.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold spaces; the fields after it do not.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The gateway's accepted connections whose peer address lies in [first,
// last]: local 127.0.0.1:port (the sims' own sockets have their source
// address, never 127.0.0.1). The library listens on IPv4 only. The table is
// read while it changes and may list a socket twice: each peer counts once.
inline void scan_connections(unsigned short port, std::uint32_t first, std::uint32_t last, ProcFigures& f) {
  f.held = 0;
  f.sendQueue = 0;
  std::set<std::uint64_t> peers;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8lX:%8lX", &local, &localPort, &remote, &remotePort,
                    &state, &tx, &rx) != 7)
      continue;
    // The table prints each address as the raw network-order word.
    if (localPort != port || ntohl(local) != INADDR_LOOPBACK) continue;
    const std::uint32_t peer = ntohl(remote);
    if (peer < first || peer > last) continue;
    if (state != 0x01 && state != 0x08) continue;  // ESTABLISHED, CLOSE_WAIT
    if (!peers.insert(static_cast<std::uint64_t>(peer) << 16 | remotePort).second) continue;
    ++f.held;
    f.sendQueue = std::max(f.sendQueue, static_cast<long>(tx));
  }
}

}  // namespace bench
}  // namespace vek
