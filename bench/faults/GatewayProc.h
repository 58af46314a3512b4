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
  long heapKb = -1;    // malloc's bytes in use (heap_probe.c), -1 unknown
  long tcpMemKb = -1;  // the kernel's TCP buffers, the whole machine's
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

// What the heap probe (bench/heap_probe.c) last wrote to `file`: malloc's
// bytes in use (KiB) and when (ms since the epoch); -1 when nothing yet.
struct HeapFigures {
  long long ms = -1;
  long inUseKb = -1;
  long arenaKb = -1;
  long freeKb = -1;
};

inline HeapFigures read_heap(const std::string& file) {
  HeapFigures h;
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return h;
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 512);
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(&tail[0], static_cast<std::streamsize>(tail.size()));
  // The last complete line.
  const std::size_t end = tail.rfind('\n');
  if (end == std::string::npos || end == 0) return h;
  const std::size_t nl = tail.rfind('\n', end - 1);
  const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
  const std::string line = tail.substr(begin, end - begin);
  unsigned long long ms = 0, arena = 0, hblkhd = 0, used = 0, freeBytes = 0, keep = 0;
  if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %llu %llu", &ms, &arena, &hblkhd, &used, &freeBytes, &keep) !=
      6)
    return h;
  h.ms = static_cast<long long>(ms);
  h.inUseKb = static_cast<long>((used + hblkhd) / 1024);
  h.arenaKb = static_cast<long>((arena + hblkhd) / 1024);
  h.freeKb = static_cast<long>(freeBytes / 1024);
  return h;
}

// The kernel's memory in TCP buffers, every socket of the machine (KiB).
inline long tcp_mem_kb() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find(" mem ");
    if (line.compare(0, 4, "TCP:") == 0 && at != std::string::npos)
      return std::atol(line.c_str() + at + 5) * (sysconf(_SC_PAGESIZE) / 1024);
  }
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
