/*
 * Runs the TCP client against real loopback sockets, with its callbacks collected in an event log.
 * The fixture owns the log, a peer and the thread that runs the client's loop; each test builds a
 * client, starts it and then waits for events before it looks at the connection. Failed connects,
 * data in both directions, a stop by the owner and IPv6 addresses are covered. Where an event must
 * not come, the test sleeps briefly and then counts.
 */
#include "net/tcpClient.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "net/tests/loopback.h"

namespace {

using namespace vek::test;
using COMMON::tcpClient;

// A port nothing listens on: bound once by us, then released.
unsigned short closed_port() {
  boost::asio::io_context ios;
  // Port 0 lets the system pick a free port; the acceptor gives it up when the function returns.
  tcp::acceptor a(ios, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class TcpClientTest : public ::testing::Test {
 protected:
  boost::shared_ptr<tcpClient> make_client(const COMMON::ST_NET_PARAM& p) {
    auto c = boost::make_shared<tcpClient>(loop.ios(), p);
    // The fixture keeps its own reference, so the destructor can stop a client after the test has
    // let go of it.
    clients.push_back(c);
    return c;
  }
  ~TcpClientTest() override {
    // Stopped on their loop, as the contract asks while it runs.
    loop.run([&] {
      for (auto& c : clients) c->stop();
    });
  }

  // Members are destroyed in reverse order: the clients go first, then the loop, and the log
  // outlives the loop whose callbacks write to it.
  EventLog log;
  Peer peer;
  LoopThread loop;
  std::vector<boost::shared_ptr<tcpClient>> clients;
};

TEST_F(TcpClientTest, UnreachableOrUnreadableTargetsFailOnceAndPortZeroSaysNothing) {
  struct Case {
    const char* name;
    std::string ip;
    unsigned short port;
    int failures;
  };
  const unsigned short closed = closed_port();
  const Case cases[] = {
      {"port 0", "127.0.0.1", 0, 0},
      {"closed port", "127.0.0.1", closed, 1},
      {"not an address", "device.example", closed, 1},
      {"empty address", "", closed, 1},
      {"octet out of range", "999.0.0.1", closed, 1},
      {"field without terminator", std::string(30, '1'), closed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    COMMON::ST_NET_PARAM p = events.param(c.port);
    // Copies without adding a terminator and never past the field, so a text as long as the field
    // fills it completely.
    std::memcpy(p.szIp, c.ip.data(), std::min(c.ip.size(), sizeof p.szIp));
    auto client = make_client(p);
    client->start();
    // The connection object exists once start has returned, even where no connection comes about.
    EXPECT_NE(client->get_conn_ptr(), nullptr);
    if (c.failures > 0) {
      EXPECT_TRUE(events.wait_count(COMMON::CONN_EVENT_CONNECT_FAILED, 1));
    }
    // Gives a second failure, or an event for port 0, time to show up before the exact count.
    std::this_thread::sleep_for(100ms);
    const auto seen = events.events();
    ASSERT_EQ(static_cast<int>(seen.size()), c.failures);
    for (const Event& e : seen) {
      EXPECT_EQ(e.event, COMMON::CONN_EVENT_CONNECT_FAILED);
      EXPECT_EQ(e.conn, nullptr);
      EXPECT_EQ(e.data, 0);
      EXPECT_EQ(e.len, 0);
      EXPECT_EQ(e.thread, loop.id());
    }
  }
}

TEST_F(TcpClientTest, ConnectsAndCarriesDataBothWays) {
  auto client = make_client(log.param(peer.port(), "127.0.0.1"));
  client->start();
  tcp::socket far = peer.accept();
  ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECTED, 1));
  COMMON::connObj* conn = client->get_conn_ptr();
  EXPECT_EQ(log.events()[0].conn, conn);
  EXPECT_EQ(std::string(conn->getRemoteAddress()), "127.0.0.1:" + std::to_string(peer.port()));

  const std::string up = pattern(1, 0, 100000), down = pattern(2, 0, 100000);
  boost::asio::write(far, boost::asio::buffer(up));
  ASSERT_TRUE(log.wait_bytes(conn, up.size()));
  EXPECT_TRUE(log.bytes(conn) == up);
  ASSERT_EQ(conn->SendData(down.data(), static_cast<int>(down.size())), 0);
  EXPECT_TRUE(Peer::read(far, down.size()) == down);

  // A stop by the owner closes the socket, which the peer sees as end of stream, but raises no
  // closed event.
  loop.run([&] { client->stop(); });
  EXPECT_EQ(client->get_conn_ptr(), nullptr);
  EXPECT_TRUE(Peer::sees_eof(far));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);
}

TEST_F(TcpClientTest, ReadsIpv6Text) {
  boost::asio::io_context ios;
  boost::system::error_code ec;
  tcp::acceptor v6(ios);
  v6.open(tcp::v6(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // tested.
  if (!ec) v6.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
  if (!ec) v6.listen(8, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";

  auto client = make_client(log.param(v6.local_endpoint().port(), "::1"));
  client->start();
  tcp::socket far(ios);
  v6.accept(far);
  ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECTED, 1));
  // The address is written without brackets, so the port simply follows one more colon.
  EXPECT_EQ(std::string(client->get_conn_ptr()->getRemoteAddress()),
            "::1:" + std::to_string(v6.local_endpoint().port()));
}

}  // namespace
