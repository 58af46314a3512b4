/*
 * Drives a netclient over loopback and checks the connection events an EventLog collects from it.
 * Events arrive on the link's own thread while the test thread waits on the log, so each expected
 * event is awaited before its details are checked. The cases cover a full connect, read and stop,
 * failed connects, stop called from inside a callback, and swapping the handler without starting.
 */
#include "dispatch/netclient.h"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>

#include "codec/dev_msg.h"
#include "net/tests/loopback.h"


namespace {

using namespace vek::test;
using vek::device::netclient;

// Binding to port 0 lets the system pick a free port; the acceptor closes on return, so nothing
// listens there and a connect is refused.
unsigned short closed_port() {
  boost::asio::io_context ios;
  tcp::acceptor a(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(Netclient, ConnectsOnItsOwnThreadAndStopsQuietly) {
  EventLog log;
  Peer peer;
  netclient link(log.param(peer.port(), "127.0.0.1"));
  link.start();
  COMMON::connObj* conn = link.get_conn_ptr();
  EXPECT_NE(conn, nullptr);  // before the connect has completed

  tcp::socket far = peer.accept();
  ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECTED, 1));
  const Event connected = log.events()[0];
  EXPECT_EQ(connected.conn, conn);
  EXPECT_NE(connected.thread, std::this_thread::get_id());
  // Length 4 leaves out the literal's terminating NUL, matching the 4 bytes awaited next.
  boost::asio::write(far, boost::asio::buffer("V101", 4));
  ASSERT_TRUE(log.wait_bytes(conn, 4));
  EXPECT_EQ(log.events().back().thread, connected.thread);

  link.stop();
  EXPECT_EQ(link.get_conn_ptr(), nullptr);
  EXPECT_TRUE(Peer::sees_eof(far));
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);
}

TEST(Netclient, ClosedPortFailsOnceAndPortZeroSaysNothing) {
  struct Case {
    unsigned short port;
    int failures;
  };
  for (const Case& c : {Case{closed_port(), 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.port);
    EventLog log;
    netclient link(log.param(c.port, "127.0.0.1"));
    link.start();
    EXPECT_NE(link.get_conn_ptr(), nullptr);
    if (c.failures > 0) {
      EXPECT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECT_FAILED, 1));
    }
    // An absent event cannot be waited for, so this pause gives a repeated failure, or any event
    // for port 0, time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(COMMON::CONN_EVENT_CONNECT_FAILED), c.failures);
    EXPECT_EQ(static_cast<int>(log.events().size()), c.failures);  // never connected
    link.stop();
  }
}

TEST(Netclient, StopOnItsOwnThreadFailsWithoutHanging) {
  EventLog log;
  netclient link(log.param(closed_port(), "127.0.0.1"));
  std::promise<int> code;
  // The refused connect triggers this hook, so stop() runs on the very thread it would have to
  // join.
  log.set_hook([&](const Event&) {  // runs on the link's thread
    try {
      link.stop();
      code.set_value(0);
    } catch (const boost::thread_resource_error& e) {
      code.set_value(e.code().value());
    }
  });
  link.start();
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), static_cast<int>(boost::system::errc::resource_deadlock_would_occur));
  link.stop();  // from outside it completes
  EXPECT_EQ(link.get_conn_ptr(), nullptr);
}

TEST(Netclient, SetProcReplacesTheHandler) {
  EventLog log;
  netclient link(log.param());
  EXPECT_FALSE(link.GetProc());
  int calls = 0;
  // The comma expression counts the call and still returns 0u.
  link.SetProc([&](void*, std::vector<st_dev_msg_str_section>&) { return ++calls, 0u; });
  std::vector<st_dev_msg_str_section> sections;
  link.GetProc()(nullptr, sections);
  EXPECT_EQ(calls, 1);
  link.SetProc(nullptr);
  EXPECT_FALSE(link.GetProc());
  link.stop();  // before start: nothing to do
}

}  // namespace
