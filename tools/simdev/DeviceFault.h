#pragma once
// vek::sim::DeviceFault: what a Device with a fault (FaultConfig.h) keeps
// beyond a good device: the fault's timer, where the fault stands on the
// current connection, and its counters. Made only for devices with a
// fault, so a good device pays one null pointer. The behaviour itself is
// Device's (DeviceFault.cpp).
//
// Also the socket helpers the faults share; none of them changes what goes
// on the wire except abort_socket, whose point is the RST.
//
// Thread safety: `counters` may be read from any thread; everything else
// belongs to the device's loop thread.

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "DeviceCounters.h"
#include "FaultConfig.h"

namespace vek {
namespace sim {

// True when the peer has ended the connection (FIN or RST seen), asked with
// poll(): nothing is read, so unread bytes stay unread.
bool peer_closed(int fd);
// Bytes written and not yet acknowledged by the peer (SIOCOUTQ); 0 on error.
std::size_t unacknowledged_bytes(int fd);
// Closes with SO_LINGER 0: the kernel discards what is unsent and sends RST.
void abort_socket(boost::asio::ip::tcp::socket& socket);

struct DeviceFault {
  using Clock = std::chrono::steady_clock;

  DeviceFault(boost::asio::io_context& io, const FaultConfig& c) : config(c), timer(io) {}

  // Vanish, stall-read and huge strike once and leave the device down.
  bool sticks() const {
    return config.kind == FaultKind::Vanish || config.kind == FaultKind::StallRead ||
           config.kind == FaultKind::Huge;
  }
  // Idle and slow count the server's close from connecting.
  bool timed_from_connect() const { return config.kind == FaultKind::Idle || config.kind == FaultKind::Slow; }

  const FaultConfig& config;  // in the device's shared DeviceConfig
  // One at a time: the strike, then the watch (stopped readers), the pace
  // (slow), the wait before a reset; or the storm ticks.
  boost::asio::steady_timer timer;
  FaultCounters counters;

  bool struck = false;     // the once-only kinds have struck
  bool window = false;     // a server close of this connection counts
  bool rejoining = false;  // the next registration counts as registered_again
  bool frozen = false;     // no packet goes out on the signalling connection any more
  bool stalled = false;    // the signalling connection is not read any more
  bool watching = false;   // polling the signalling socket for the server's close
  bool ownFailure = false;  // the next failure is the device's own doing (its reset, a timeout)
  Clock::time_point connectedAt;
  Clock::time_point struckAt;
  Clock::time_point nextByteAt;     // slow
  Clock::time_point resetDeadline;  // reset-mid-frame: RST by then even if unacknowledged
  std::size_t slowOffset = 0;       // bytes of the front packet written
};

}  // namespace sim
}  // namespace vek
