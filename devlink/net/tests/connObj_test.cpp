#include "net/connObj.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "devlink/vek_errors.h"
#include "net/tests/loopback.h"
#include "net/timing.h"

namespace {

using namespace vek::test;
using COMMON::connObj;
namespace pt = boost::posix_time;

// A connection with no owner (its completions go straight to it) on a loop
// of its own, connected to a blocking peer socket.
class ConnObjTest : public ::testing::Test {
 protected:
  // A clock shift outlives the fixture, so one left behind would upset the next test's grace and
  // silence checks.
  void TearDown() override { vek::timing::testing::reset(); }

  boost::shared_ptr<connObj> make_conn() {
    return boost::make_shared<connObj>(loop.ios(), log.param());
  }
  // Connects, starts and waits for CONN_EVENT_CONNECTED; `far` is the peer's end.
  boost::shared_ptr<connObj> connect(tcp::socket& far) {
    auto conn = make_conn();
    // The peer is already listening, so the kernel completes this blocking connect before accept
    // is called, and one thread can serve both ends.
    conn->socket().connect(peer.endpoint());
    far = peer.accept();
    // The log also counts earlier connections, so waiting for a plain 1 would pass at once on a
    // test's second connection.
    const int before = log.count(COMMON::CONN_EVENT_CONNECTED);
    conn->start();
    EXPECT_TRUE(log.wait_count(COMMON::CONN_EVENT_CONNECTED, before + 1));
    return conn;
  }
  tcp::socket far_socket() { return tcp::socket(far_ios); }

  EventLog log;
  Peer peer;
  boost::asio::io_context far_ios;
  LoopThread loop;  // after log: destroyed first, with the handlers it holds
};

TEST_F(ConnObjTest, ConnectedNamesBothEndsThenDeliversEveryByteInOrder) {
  tcp::socket far = far_socket();
  auto conn = connect(far);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].conn, conn.get());
  EXPECT_EQ(events[0].data, 0);
  EXPECT_EQ(events[0].len, 0);
  EXPECT_EQ(events[0].thread, loop.id());
  EXPECT_EQ(std::string(conn->getRemoteAddress()),
            "127.0.0.1:" + std::to_string(peer.port()));
  // The peer's remote end is this connection's local end, which gives the expected port without
  // knowing it beforehand.
  EXPECT_EQ(std::string(conn->getLocalAddress()),
            "127.0.0.1:" + std::to_string(far.remote_endpoint().port()));

  // Pieces of awkward sizes, some larger than one read buffer.
  const std::size_t total = 1000000;
  // The pattern repeats every 251 bytes. Losing or repeating a block of 40,960 bytes would shift
  // what follows by 47 (40,960 = 163 * 251 + 47), and the comparison below would fail.
  const std::string sent = pattern(7, 0, total);
  const std::size_t pieces[] = {1, 7, 40959, 40960, 40961, 100000, 3};
  std::size_t off = 0;
  for (int i = 0; off < total; ++i) {
    // The seven sizes add up to 222,891. Four rounds send 891,564 bytes; the fifth sends 1, 7,
    // 40,959 and 40,960, and its next piece is cut from 40,961 to the 26,509 still missing.
    const std::size_t n = std::min(pieces[i % 7], total - off);
    boost::asio::write(far, boost::asio::buffer(sent.data() + off, n));
    off += n;
  }
  ASSERT_TRUE(log.wait_bytes(conn.get(), total));
  EXPECT_TRUE(log.bytes(conn.get()) == sent);
  // TCP keeps no write boundaries, so only the bounds of each length are checked, not a match with
  // the pieces.
  for (const Event& e : log.events()) {
    if (e.event != COMMON::CONN_EVENT_DATA) continue;
    EXPECT_GT(e.len, 0);
    EXPECT_LE(e.len, connObj::kReadBufSize);
    EXPECT_EQ(e.thread, loop.id());
  }
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);
}

// Copied (SendData) or written from the sender's own memory (SendShared,
// which holds that memory until the last of it is written, then lets go).
TEST_F(ConnObjTest, SendCutsDataIntoChunksWrittenInOrder) {
  struct Case {
    int len;
    std::vector<int> chunks;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {50000, {50000}},
      {50001, {50000, 1}},
      {120000, {50000, 50000, 20000}},
  };
  for (const bool shared : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.len) + (shared ? " shared" : " copied"));
      tcp::socket far = far_socket();
      auto conn = connect(far);
      auto data = std::make_shared<const std::string>(pattern(c.len % 251, 0, c.len));
      const std::weak_ptr<const std::string> watched = data;

      loop.hold();  // nothing is written until the queue has been looked at
      const int sent_before = log.count(COMMON::CONN_EVENT_SENT);
      // Only this round's: a closed connection's address may come again.
      const std::size_t first = log.events().size();
      ASSERT_EQ(shared ? conn->SendShared(data, data->data(), c.len) : conn->SendData(data->data(), c.len),
                0);
      EXPECT_EQ(conn->GetSendBufNum(), static_cast<int>(c.chunks.size()));
      const std::string expected = *data;
      data.reset();
      EXPECT_EQ(watched.expired(), !shared);
      loop.release();

      ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_SENT,
                                 sent_before + static_cast<int>(c.chunks.size())));
      std::vector<int> lengths;
      const std::vector<Event> events = log.events();
      for (std::size_t i = first; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.event != COMMON::CONN_EVENT_SENT || e.conn != conn.get()) continue;
        EXPECT_EQ(e.data, e.len);  // chunk length carried in the pointer argument
        lengths.push_back(e.len);
      }
      EXPECT_EQ(lengths, c.chunks);
      EXPECT_TRUE(Peer::read(far, expected.size()) == expected);
      EXPECT_EQ(conn->GetSendBufNum(), 0);
      // Let go by the last write's handler, which may still be running.
      for (int i = 0; i < 2000 && !watched.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(watched.expired());
    }
  }
}

TEST_F(ConnObjTest, PendingLimitRefusesOnlyPastFourMegabytes) {
  tcp::socket far = far_socket();  // never reads
  auto conn = connect(far);
  const std::string block(connObj::kMaxPending, 'x');

  // With the loop parked no write can complete, so the pending total only grows and the limit is
  // met exactly.
  loop.hold();
  EXPECT_EQ(conn->SendData(block.data(), connObj::kMaxPending), 0);  // 4,194,304 pending
  // The limit is compared with what was pending before the call: 4,194,304 is not past it, so one
  // more byte goes in. From 4,194,305 on, even an empty send is refused.
  EXPECT_EQ(conn->SendData("y", 1), 0);                             // accepted: 4,194,305
  EXPECT_EQ(conn->SendData("z", 1), ERR_SEND_QUEUE_FULL);
  EXPECT_EQ(conn->SendData("z", 0), ERR_SEND_QUEUE_FULL);
  // 4,194,304 bytes make 83 chunks of 50,000 and one of 44,304, hence 84; the single y is a chunk
  // of its own, and refused sends add none.
  EXPECT_EQ(conn->GetSendBufNum(), 84 + 1);
  // Bad arguments are reported as such although the queue is full, so they are checked before the
  // limit.
  EXPECT_EQ(conn->SendData(nullptr, 5), ERR_INVALID_PARAM);
  EXPECT_EQ(conn->SendData("z", -1), ERR_INVALID_PARAM);
  loop.release();

  // A missing event cannot be waited for; the pause gives the released loop time to raise a wrong
  // one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);  // refusal leaves it running
  EXPECT_FALSE(conn->is_stop());
}

TEST_F(ConnObjTest, OversizeSendClosesWithOneClosedEvent) {
  tcp::socket far = far_socket();
  auto conn = connect(far);
  const std::string block(connObj::kMaxSend + 1, 'x');

  // Nothing is sent, and the caller hears so.
  EXPECT_EQ(conn->SendData(block.data(), connObj::kMaxSend + 1), ERR_INVALID_PARAM);
  ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CLOSED, 1));
  EXPECT_TRUE(Peer::sees_eof(far));  // nothing of it was written
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 1);
  for (const Event& e : log.events()) {
    if (e.event == COMMON::CONN_EVENT_CLOSED) {
      // The send was made on the test thread, yet its closed event must come from the loop thread.
      EXPECT_EQ(e.thread, loop.id());
    }
  }
}

// Whatever closes first reports; everything after it is silent.
TEST_F(ConnObjTest, ClosedIsRaisedAtMostOnce) {
  namespace err = boost::asio::error;
  // The steps call the completion handlers directly with made-up results, so failures come in a
  // chosen order.
  const auto read_error = [](connObj& c) { c.handle_read(err::connection_reset, 0, nullptr); };
  const auto write_error = [](connObj& c) { c.handle_write(err::broken_pipe, 0, nullptr); };
  // No error, but 5 bytes written where the pointer argument carries an expected 10: a short write
  // closes the connection too.
  const auto short_write = [](connObj& c) {
    c.handle_write({}, 5, reinterpret_cast<void*>(static_cast<std::intptr_t>(10)));
  };
  const auto oversize = [](connObj& c) {
    static const std::string block(connObj::kMaxSend + 1, 'x');
    c.SendData(block.data(), static_cast<int>(block.size()));
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(connObj&)>> steps;
  };
  const Case cases[] = {
      {"read error, then write error", {read_error, write_error}},
      {"write error, then read error", {write_error, read_error}},
      {"short write, then read error", {short_write, read_error}},
      {"oversize send, then write error", {oversize, write_error}},
      {"read error twice", {read_error, read_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket far = far_socket();
    auto conn = connect(far);
    const int before = log.count(COMMON::CONN_EVENT_CLOSED);
    // All steps run inside one handler, so no completion of the real socket can come between them.
    loop.run([&] {
      for (const auto& step : c.steps) step(*conn);
    });
    ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CLOSED, before + 1));
    EXPECT_TRUE(Peer::sees_eof(far));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED) - before, 1);
  }
}

TEST_F(ConnObjTest, ResetWithReadAndWritePendingClosesOnce) {
  tcp::socket far = far_socket();  // never reads, so writes stall
  auto conn = connect(far);
  // Fill the socket buffers until chunks stay queued: a write is then stuck
  // in flight.
  const std::string block(1 << 20, 'x');
  // Each round sends 1 MiB only while the queue is empty, so the pending limit cannot refuse it.
  // Chunks still queued after the pause mean the socket has stalled.
  for (int i = 0; i < 64 && conn->GetSendBufNum() == 0; ++i) {
    ASSERT_EQ(conn->SendData(block.data(), static_cast<int>(block.size())), 0);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(conn->GetSendBufNum(), 0);
  Peer::reset(far);                     // both the read and the write now fail

  ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CLOSED, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 1);
}

TEST_F(ConnObjTest, OutsideStopRaisesNothingMore) {
  struct Case {
    const char* name;
    bool from_callback;  // as the dispatcher does on a bad stream
  };
  for (const Case& c : {Case{"from another thread", false}, Case{"inside the data callback", true}}) {
    SCOPED_TRACE(c.name);
    tcp::socket far = far_socket();
    auto conn = connect(far);
    connObj* raw = conn.get();
    if (c.from_callback) {
      log.set_hook([raw](const Event& e) {
        if (e.conn == raw && e.event == COMMON::CONN_EVENT_DATA) raw->stop();
      });
      boost::asio::write(far, boost::asio::buffer("abc", 3));
      ASSERT_TRUE(log.wait_bytes(raw, 3));
    } else {
      conn->stop();
    }
    EXPECT_TRUE(Peer::sees_eof(far));
    // Taken after the peer has seen the end of the stream, so the bytes sent next must not raise
    // this count.
    const int data_events = log.count(COMMON::CONN_EVENT_DATA);
    boost::system::error_code ec;
    boost::asio::write(far, boost::asio::buffer("more", 4), ec);
    Peer::reset(far);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count(COMMON::CONN_EVENT_CLOSED), 0);
    EXPECT_EQ(log.count(COMMON::CONN_EVENT_DATA), data_events);
    // The hook holds a raw pointer, so it must go before conn does.
    log.set_hook(nullptr);
  }
}

// However it stops, a connection gives back its descriptor, its read buffers
// and its queued chunks at once, not when the grace is over; and a send to
// it afterwards is refused instead of queued.
TEST_F(ConnObjTest, StoppedConnectionHoldsNothingDuringItsGrace) {
  struct Case {
    const char* name;
    bool by_peer_reset;  // else stopped from outside
  };
  for (const Case& c : {Case{"outside stop", false}, Case{"peer reset", true}}) {
    SCOPED_TRACE(c.name);
    tcp::socket far = far_socket();  // never reads: chunks stay queued
    auto conn = connect(far);
    boost::asio::write(far, boost::asio::buffer("abc", 3));
    ASSERT_TRUE(log.wait_bytes(conn.get(), 3));
    const std::string block(1 << 20, 'q');
    for (int i = 0; i < 64 && conn->GetSendBufNum() == 0; ++i) {
      ASSERT_EQ(conn->SendData(block.data(), static_cast<int>(block.size())), 0);
      std::this_thread::sleep_for(10ms);
    }
    // Both counts must be above 0 here, or finding them at 0 after the stop would prove nothing.
    ASSERT_GT(conn->GetSendBufNum(), 0);
    EXPECT_GT(conn->GetReadBufNum(), 0);

    const int closed_before = log.count(COMMON::CONN_EVENT_CLOSED);
    if (c.by_peer_reset) {
      Peer::reset(far);
      ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_CLOSED, closed_before + 1));
    } else {
      conn->stop();
    }
    bool released = false;
    // The release may finish on the loop after the stop returns, so this polls up to 200 times
    // with 5 ms pauses, about a second and far below the grace.
    for (int i = 0; i < 200 && !released; ++i) {
      bool open = true;
      // Asked on the loop thread, because an asio socket must not be used from two threads at
      // once.
      loop.run([&] { open = conn->socket().is_open(); });
      released = !open && conn->GetSendBufNum() == 0 && conn->GetReadBufNum() == 0;
      if (!released) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(released) << "send chunks " << conn->GetSendBufNum() << ", read buffers "
                          << conn->GetReadBufNum();
    EXPECT_FALSE(conn->is_stop());  // the object itself still waits out the grace
    EXPECT_EQ(conn->SendData("late", 4), ERR_NOT_FOUND);
    EXPECT_EQ(conn->GetSendBufNum(), 0);
  }
}

TEST_F(ConnObjTest, GraceAfterStopIsSixtySecondsEitherWay) {
  auto running = make_conn();
  auto stopped = make_conn();
  align_to_second();  // whole seconds are compared: stay within one real second
  stopped->stop();
  struct Case {
    int shift_seconds;
    bool reclaimable;
  };
  // The distance from the stop counts, not its direction: 59 seconds either way is too short and
  // 60 is enough, so a clock set back by a minute also ends the grace.
  const Case cases[] = {{0, false}, {59, false}, {60, true}, {-59, false}, {-60, true}, {3600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift_seconds);
    vek::timing::testing::reset();
    vek::timing::testing::advance(pt::seconds(c.shift_seconds));
    EXPECT_EQ(stopped->is_stop(), c.reclaimable);
    EXPECT_FALSE(running->is_stop());
  }
}

TEST_F(ConnObjTest, SilenceChecksFollowTraffic) {
  tcp::socket far = far_socket();
  auto conn = connect(far);
  EXPECT_FALSE(conn->check_no_recv());
  EXPECT_FALSE(conn->check_no_write());
  // One millisecond past the silence limit, so both directions count as silent without real
  // waiting.
  vek::timing::testing::advance(pt::microseconds(vek::timing::kConnNoTrafficMicros + 1000));
  EXPECT_TRUE(conn->check_no_recv());
  EXPECT_TRUE(conn->check_no_write());

  boost::asio::write(far, boost::asio::buffer("ping", 4));
  ASSERT_TRUE(log.wait_bytes(conn.get(), 4));
  // Received bytes renew only the receive side; the write side stays silent until the send below
  // completes.
  EXPECT_FALSE(conn->check_no_recv());
  EXPECT_TRUE(conn->check_no_write());
  ASSERT_EQ(conn->SendData("pong", 4), 0);
  ASSERT_TRUE(log.wait_count(COMMON::CONN_EVENT_SENT, 1));
  EXPECT_FALSE(conn->check_no_write());
}

TEST_F(ConnObjTest, StartWithoutPeerClosesQuietlyAndLoopGoesOn) {
  struct Case {
    const char* name;
    bool connect_then_reset;
  };
  for (const Case& c : {Case{"socket never connected", false}, Case{"peer reset before start", true}}) {
    SCOPED_TRACE(c.name);
    // Counts events of every kind, since a start that fails must raise neither connected nor
    // closed.
    const int before = static_cast<int>(log.events().size());
    auto conn = make_conn();
    if (c.connect_then_reset) {
      conn->socket().connect(peer.endpoint());
      tcp::socket far = peer.accept();
      Peer::reset(far);
      std::this_thread::sleep_for(50ms);  // let the reset arrive
    } else {
      conn->socket().open(tcp::v4());
    }
    conn->start();
    bool ran = false;
    // run waits for its handler, so it returns only if the failed start did not end the loop
    // thread.
    loop.run([&] { ran = true; });  // the loop thread is still serving
    EXPECT_TRUE(ran);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(static_cast<int>(log.events().size()), before);
    EXPECT_FALSE(conn->socket().is_open());
    vek::timing::testing::advance(pt::seconds(60));
    EXPECT_TRUE(conn->is_stop());  // the owner reclaims it like any stopped one
    vek::timing::testing::reset();
  }
}

TEST_F(ConnObjTest, ReportReadBufDeliversQueuedChunksAndKeepsForeignBuffers) {
  auto conn = make_conn();
  std::vector<std::string> chunks;
  // Chunk i has i + 1 bytes and its own seed, so a chunk dropped, swapped or cut changes the
  // joined bytes.
  for (int i = 0; i < 150; ++i) chunks.push_back(pattern(i, 0, 1 + i));
  for (auto& s : chunks) conn->pushReadBuf(&s[0], static_cast<int>(s.size()));
  conn->pushReadBuf(nullptr, 10);  // ignored

  // One call delivers kReportBatch chunks and leaves the rest queued for the next. The total of
  // 150 also shows that the null push added nothing.
  loop.run([&] { conn->reportReadBuf(); });
  EXPECT_EQ(log.count(COMMON::CONN_EVENT_DATA), connObj::kReportBatch);
  loop.run([&] { conn->reportReadBuf(); });
  ASSERT_EQ(log.count(COMMON::CONN_EVENT_DATA), 150);

  std::string expected;
  for (auto& s : chunks) expected += s;
  EXPECT_TRUE(log.bytes(conn.get()) == expected);
  EXPECT_EQ(chunks[149], pattern(149, 0, 150));  // the caller's memory is untouched

  // No real chunk has length -7, so finding it afterwards shows that the pop wrote nothing.
  COMMON::st_read_buf out{-7, nullptr};
  conn->popReadBuf(out);
  EXPECT_EQ(out.len, -7);  // empty queue leaves the argument alone
}

}  // namespace
