#include "net/tcpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "net/tests/loopback.h"
#include "net/timing.h"

namespace {

using namespace vek::test;
using COMMON::connObj;
using COMMON::tcpServer;
namespace pt = boost::posix_time;

constexpr std::size_t kLoops = 10;

// A started pool of ten loops with a server on a free port, torn down in the
// order the dispatcher uses: stop the server, join the loops, release the
// server, stop the pool.
class TcpServerTest : public ::testing::Test {
 protected:
  TcpServerTest() : pool(kLoops) { pool.start(); }
  ~TcpServerTest() override {
    if (server) server->stop();
    pool.join();
    server.reset();
    pool.stop();
    vek::timing::testing::reset();
  }
  void start_server() {
    server = boost::make_shared<tcpServer>(pool, log.param());
    port = server->GetLocalPort();
    ASSERT_NE(port, 0);
  }
  // Connects a peer and returns the server-side connection.
  connObj* connect(tcp::socket& far) {
    const int before = log.count(COMMON::CONN_EVENT_CONNECTED);
    far = peers.connect(port);
    EXPECT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECTED, before + 1));
    const auto events = log.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->event == COMMON::CONN_EVENT_CONNECTED) return it->conn;
    return nullptr;
  }
  tcp::socket socket() { return tcp::socket(far_ios); }

  EventLog log;
  Peer peers;
  boost::asio::io_context far_ios;
  COMMON::io_service_pool pool;
  boost::shared_ptr<tcpServer> server;
  unsigned short port = 0;
};

TEST_F(TcpServerTest, AcceptsOntoLoopsInTurn) {
  // Learn which thread runs which loop; ten requests bring the index back to 0.
  std::map<std::thread::id, int> loop_of;
  for (std::size_t i = 0; i < kLoops; ++i) {
    std::promise<std::thread::id> id;
    boost::asio::post(pool.get_io_service(), [&] { id.set_value(std::this_thread::get_id()); });
    loop_of[id.get_future().get()] = static_cast<int>(i);
  }
  start_server();  // the acceptor takes loop 0

  std::vector<tcp::socket> fars;
  std::vector<int> landed;
  for (int i = 0; i < 12; ++i) {
    fars.push_back(socket());
    connect(fars.back());
  }
  for (const Event& e : log.events())
    if (e.event == COMMON::CONN_EVENT_CONNECTED) landed.push_back(loop_of.at(e.thread));
  EXPECT_EQ(landed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));
}

TEST_F(TcpServerTest, CarriesDataBothWays) {
  start_server();
  tcp::socket far = socket();
  connObj* conn = connect(far);
  ASSERT_NE(conn, nullptr);

  const std::string up = pattern(3, 0, 300000);
  boost::asio::write(far, boost::asio::buffer(up));
  ASSERT_TRUE(log.wait_bytes(conn, up.size()));
  EXPECT_TRUE(log.bytes(conn) == up);
  const std::string down = pattern(9, 0, 120000);
  ASSERT_EQ(conn->SendData(down.data(), static_cast<int>(down.size())), 0);
  EXPECT_TRUE(Peer::read(far, down.size()) == down);
}

TEST_F(TcpServerTest, StopWithLivePeersRaisesNoClosed) {
  start_server();
  std::vector<tcp::socket> fars;
  for (int i = 0; i < 3; ++i) {
    fars.push_back(socket());
    connObj* conn = connect(fars.back());
    boost::asio::write(fars.back(), boost::asio::buffer("hi", 2));
    ASSERT_TRUE(log.wait_bytes(conn, 2));
  }
  const int data_before = log.count(COMMON::CONN_EVENT_DATA);

  server->stop();
  for (auto& far : fars) {
    EXPECT_TRUE(Peer::sees_eof(far));
    boost::system::error_code ec;
    boost::asio::write(far, boost::asio::buffer("late", 4), ec);
    Peer::reset(far);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_DATA), data_before);

  // Nothing new is accepted into the stopped server either.
  tcp::socket late = peers.connect(port);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CONNECTED), 3);
}

TEST_F(TcpServerTest, SweepDestroysStoppedConnectionsOnlyAfterTheGrace) {
  vek::timing::testing::set_sweep_period_ms(20);  // a sweep every 20 ms
  start_server();
  tcp::socket far_stopped = socket(), far_live = socket();
  connObj* stopped = connect(far_stopped);
  connObj* live = connect(far_live);
  boost::weak_ptr<connObj> stopped_ref = stopped->shared_from_this();
  boost::weak_ptr<connObj> live_ref = live->shared_from_this();

  align_to_second();  // whole seconds are compared: keep the next 59 within one real second
  stopped->stop();    // as the dispatcher closes a connection
  EXPECT_TRUE(Peer::sees_eof(far_stopped));
  vek::timing::testing::advance(pt::seconds(59));
  std::this_thread::sleep_for(150ms);  // several sweeps
  EXPECT_FALSE(stopped_ref.expired());

  vek::timing::testing::advance(pt::seconds(1));
  EXPECT_TRUE(wait_until([&] { return stopped_ref.expired(); }, 3s));
  EXPECT_FALSE(live_ref.expired());

  // The live one is untouched and still carries data.
  boost::asio::write(far_live, boost::asio::buffer("abc", 3));
  EXPECT_TRUE(log.wait_bytes(live, 3));
}

// A connection is looked at for a stall while it writes: one whose earlier
// writes all went out, and whose peer stops reading later, is still closed
// once its queue has stood still for 60 s of the clock, and only then.
TEST_F(TcpServerTest, APeerThatStopsReadingLaterIsStillClosedAfterTheStall) {
  start_server();
  tcp::socket far = socket();
  connObj* conn = connect(far);
  ASSERT_NE(conn, nullptr);
  const std::string hello = pattern(1, 0, 1000);
  ASSERT_EQ(conn->SendData(hello.data(), static_cast<int>(hello.size())), 0);
  EXPECT_TRUE(Peer::read(far, hello.size()) == hello);
  // A look for stalls passes meanwhile and finds the chain ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(vek::timing::kStallCheckPeriodMs + 300));

  // The peer reads no more: the kernel's buffers fill, then the queue.
  const std::string block(connObj::kChunkPayload, 'q');
  for (int round = 0; round < 4; ++round) {
    while (conn->SendData(block.data(), static_cast<int>(block.size())) == 0) {
    }
    std::this_thread::sleep_for(100ms);
  }
  vek::timing::testing::advance(pt::seconds(58));
  std::this_thread::sleep_for(std::chrono::milliseconds(vek::timing::kStallCheckPeriodMs + 300));
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);
  vek::timing::testing::advance(pt::seconds(3));
  EXPECT_TRUE(log.wait_count(COMMON::CONN_EVENT_CLOSED, 1, 5s));
}

// Connections that queue up while the acceptor's loop is busy (serving
// streams) are taken together, not one per turn of the loop: otherwise a
// thousand media links opened under load take thousands of turns to come in.
TEST(TcpServerAccept, ConnectionsWaitingOnABusyLoopAreTakenTogether) {
  COMMON::io_service_pool pool(1);
  pool.start();
  EventLog log;
  auto server = boost::make_shared<tcpServer>(pool, log.param());
  boost::asio::io_context& loop = pool.get_io_service();
  // Hold the loop while the peers connect: they all wait in the backlog.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> busy{true};
  std::atomic<int> turns{0};
  std::function<void()> spin = [&] {
    ++turns;
    std::this_thread::sleep_for(1ms);
    if (busy) boost::asio::post(loop, spin);
  };
  boost::asio::post(loop, [open] { open.wait(); });
  boost::asio::post(loop, spin);
  Peer peers;
  std::vector<tcp::socket> fars;
  constexpr int kPeers = 40;
  for (int i = 0; i < kPeers; ++i) fars.push_back(peers.connect(server->GetLocalPort()));
  gate.set_value();
  EXPECT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECTED, kPeers));
  const int taken = turns.load();
  busy = false;
  EXPECT_LT(taken, kPeers / 2) << "turns of the busy loop until every peer was in";
  server->stop();
  pool.join();
  server.reset();
  pool.stop();
}

TEST_F(TcpServerTest, PortInUseThrowsFromConstructor) {
  start_server();
  COMMON::ST_NET_PARAM taken = log.param(port);
  EXPECT_THROW({ tcpServer second(pool, taken); }, boost::system::system_error);
}

}  // namespace
