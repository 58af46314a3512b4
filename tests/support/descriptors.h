#pragma once
// Test support: what a process holds open, read from /proc. For tests that
// check a server gives descriptors back: both ends of a loopback test live
// in one process, so the server's share is told apart by its local port.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vek {
namespace testsupport {

// Inodes of the TCP sockets (IPv4 and IPv6) whose local port is `port`,
// listening sockets left out.
inline std::set<unsigned long> tcp_socket_inodes(unsigned short port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (!fields || colon == std::string::npos || state == "0A") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Descriptors of process `pid` ("self" for this one) that are TCP sockets
// with local port `port`, listening socket left out: the connections a
// server on that port holds open.
inline int server_descriptors(unsigned short port, const std::string& pid = "self") {
  const std::set<unsigned long> inodes = tcp_socket_inodes(port);
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    char target[64] = {0};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (len > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) ++n;
  }
  closedir(d);
  return n;
}

// Every descriptor of process `pid`.
inline int open_descriptors(const std::string& pid = "self") {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream's own
}

}  // namespace testsupport
}  // namespace vek
