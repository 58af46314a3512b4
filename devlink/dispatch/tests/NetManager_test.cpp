#include "dispatch/NetManager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "BlockingDevice.h"
#include "DevicePacketBuilder.h"
#include "codec/DeviceMsgAnaly.h"
#include "devlink/vek_errors.h"
#include "net/connObj.h"
#include "tests/support/free_port.h"
#include "tests/support/host_events.h"

namespace {

// A connection object that never connects, for feeding the dispatcher by
// hand.
boost::shared_ptr<COMMON::connObj> idle_conn(boost::asio::io_context& ios) {
  COMMON::ST_NET_PARAM p;
  std::memset(&p, 0, sizeof p);
  return boost::make_shared<COMMON::connObj>(ios, p);
}

using namespace std::chrono_literals;
using vek::device::NetManager;
using vek::net::ARP_tag;
using vek::sim::BlockingDevice;
using vek::testsupport::wait_until;

TEST(GetEventType, MapsCommandsAndFrameTypes) {
  struct Case {
    int number;
    int kind;
  };
  const Case cases[] = {
      {0, 13},       {98, 4},       {99, 4},       {101, 4},      {100, 32},     {102, 12},
      {103, 30},     {104, 22},     {105, 14},     {106, 31},     {107, 27},     {108, 21},
      {109, 11},     {110, 37},     {114, 5},      {130, 35},     {201, 6},      {251, 6},
      {252, 29},     {275, 29},     {276, 0},      {200, 0},      {600, 34},     {0x6005, 13},
      {0x6011, 17},  {0x6012, 18},  {0x6013, 19},  {0x6015, 20},  {0x6101, 8},   {0x6102, 28},
      {0x6401, 20},  {0x6411, 19},  {0x6501, 33},  {0x6701, 23},  {0x6702, 24},  {0x6703, 25},
      {0x6704, 26},  {0x6705, 26},  {5, 0},        {-1, 0},       {97, 0},       {0x6014, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vek::net::GetEventType(c.number), c.kind) << c.number;
}

// What a handler saw of one record.
struct Seen {
  int kind;
  int cmd;
  std::string data;
  bool hasData;
  std::size_t sections;
  COMMON::connObj* conn;
};

// A server-mode dispatcher on a free port whose handler records every record
// and, unless told otherwise, hands it back at once.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    port = vek::testsupport::free_port();
    st_work_param p = vek::testsupport::work_param(port);
    net.reset(new NetManager(p, [this](void* r, std::vector<st_dev_msg_str_section>& s) {
      return handle(static_cast<ARP_tag*>(r), s);
    }));
    ready = true;
  }
  void TearDown() override {
    net->Uninit();  // handlers may still use `net` until the loops are joined
    net.reset();
  }

  unsigned int handle(ARP_tag* r, std::vector<st_dev_msg_str_section>& s) {
    while (!ready) std::this_thread::yield();
    std::function<bool(ARP_tag*)> hook;
    {
      std::lock_guard<std::mutex> lk(lock);
      seen.push_back(Seen{r->nEventType, r->nCmd, r->pData ? std::string(r->pData, r->nDataLen) : "",
                          r->pData != nullptr, s.size(), r->pConn});
      hook = on_record;
    }
    cv.notify_all();
    // The hook may keep the record (returns true) or close its connection.
    if (hook && hook(r)) return 0;
    net->NetComplete(r);
    return 0;
  }

  bool wait_records(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> lk(lock);
    return cv.wait_for(lk, limit, [&] { return seen.size() >= n; });
  }
  std::vector<Seen> records() {
    std::lock_guard<std::mutex> lk(lock);
    return seen;
  }
  std::vector<int> kinds() {
    std::vector<int> out;
    for (const Seen& s : records()) out.push_back(s.kind);
    return out;
  }

  unsigned short port = 0;
  std::unique_ptr<NetManager> net;
  std::atomic<bool> ready{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::function<bool(ARP_tag*)> on_record;
};

TEST_F(Dispatcher, RegistrationThenCloseYieldsOnlineRegisterOffline) {
  BlockingDevice dev("DEV-A");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(wait_records(1));
  // Built once: the packet carries the time of day, which may turn over.
  const std::string registration = dev.registration(101, 8);
  ASSERT_TRUE(dev.send(registration));
  ASSERT_TRUE(wait_records(2));
  dev.close();
  ASSERT_TRUE(wait_records(3));
  const auto r = records();
  EXPECT_EQ(kinds(), (std::vector<int>{vek::net::EVENT_TYPE_ONLINE, vek::net::EVENT_TYPE_REGISTER,
                                       vek::net::EVENT_TYPE_OFFLINE}));
  EXPECT_FALSE(r[0].hasData);
  EXPECT_EQ(r[1].cmd, 101);
  EXPECT_EQ(r[1].sections, 8u);
  EXPECT_EQ(r[1].data, registration);
  EXPECT_EQ(r[2].data, "DEV-A");
  EXPECT_EQ(r[0].conn, r[2].conn);
  EXPECT_TRUE(wait_until([&] { return net->GetRecordCount() == 0; }));
}

TEST_F(Dispatcher, MediaLinkCloseCarriesIdAndGuidEscaped) {
  BlockingDevice dev("DEV\"M");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(dev.send(dev.registration(102, 31, {{29, "GUID\\1"}})));
  ASSERT_TRUE(wait_records(2));
  dev.close();
  ASSERT_TRUE(wait_records(3));
  const auto r = records();
  EXPECT_EQ(r[1].kind, vek::net::EVENT_TYPE_MEDIA_REG);
  EXPECT_EQ(r[2].kind, vek::net::EVENT_TYPE_MEDIA_OFFLINE);
  EXPECT_EQ(r[2].data, "\"deviceid\":\"DEV\\\"M\",\"guid\":\"GUID\\\\1\"");
}

TEST_F(Dispatcher, UnitsOfOneReadGoOutInOrderAndUnknownOnesNot) {
  BlockingDevice dev("DEV-B");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(wait_records(1));
  // C5 and V97 are no kind: no record.
  ASSERT_TRUE(dev.send(dev.registration(101, 6) + dev.packet(5) + dev.packet(97) + dev.packet(114) +
                       dev.packet(109)));
  ASSERT_TRUE(wait_records(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kinds(), (std::vector<int>{vek::net::EVENT_TYPE_ONLINE, vek::net::EVENT_TYPE_REGISTER,
                                       vek::net::EVENT_TYPE_HEART, vek::net::EVENT_TYPE_HEART_REQ}));
}

// A handler that closes its connection while later records of the same read
// still wait: those are skipped, every record is freed once (ASan), and the
// close raises no offline record.
TEST_F(Dispatcher, CloseConnInsideDispatchSkipsTheRestOfTheRead) {
  on_record = [this](ARP_tag* r) {
    if (r->nEventType != vek::net::EVENT_TYPE_REGISTER) return false;
    net->CloseConn(r);
    return true;  // CloseConn released it
  };
  BlockingDevice dev("DEV-C");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(wait_records(1));
  ASSERT_TRUE(dev.send(dev.registration(101, 6) + dev.registration(101, 6) + dev.packet(114)));
  EXPECT_TRUE(dev.wait_closed());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kinds(), (std::vector<int>{vek::net::EVENT_TYPE_ONLINE, vek::net::EVENT_TYPE_REGISTER}));
  EXPECT_EQ(net->GetRecordCount(), 0u);
  // The connection is unknown now.
  EXPECT_EQ(net->SendDataEx(records()[0].conn, "x", 1), ERR_NOT_FOUND);
}

TEST_F(Dispatcher, KeptRecordsWaitUntilHandedBackOrUninit) {
  std::mutex keptLock;
  std::vector<ARP_tag*> kept;
  on_record = [&](ARP_tag* r) {
    std::lock_guard<std::mutex> lk(keptLock);
    kept.push_back(r);
    return true;
  };
  BlockingDevice dev("DEV-D");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(dev.send(dev.packet(109) + dev.packet(109)));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(keptLock);
    return kept.size() == 3;
  }));
  EXPECT_EQ(net->GetRecordCount(), 3u);
  net->NetComplete(kept[1]);
  EXPECT_EQ(net->GetRecordCount(), 2u);
  net->NetComplete(kept[1]);  // freed already: nothing
  ARP_tag never;
  net->NetCancel(&never);  // never made: nothing
  EXPECT_EQ(net->GetRecordCount(), 2u);
  net->Uninit();  // frees the rest (LeakSanitizer)
  EXPECT_EQ(net->GetRecordCount(), 0u);
}

// CloseConn from another thread frees the connection's outstanding records
// and stops it without an offline record.
TEST_F(Dispatcher, CloseConnFreesOutstandingRecords) {
  on_record = [](ARP_tag*) { return true; };
  BlockingDevice dev("DEV-E");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(dev.send(dev.packet(109) + dev.packet(114)));
  ASSERT_TRUE(wait_records(3));
  ASSERT_EQ(net->GetRecordCount(), 3u);
  ARP_tag only;
  only.pConn = records()[0].conn;
  net->CloseConn(&only);
  // A record still in its dispatch loop goes when the loop ends.
  EXPECT_TRUE(wait_until([&] { return net->GetRecordCount() == 0; }));
  EXPECT_TRUE(dev.wait_closed());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(records().size(), 3u);
}

// A stream that cannot be cut closes the connection and is reported like a
// close, so the registry can take its device offline.
TEST_F(Dispatcher, BadStreamClosesAndReportsOffline) {
  BlockingDevice dev("DEV-F");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(dev.send(dev.registration(101, 6)));
  ASSERT_TRUE(wait_records(2));
  ASSERT_TRUE(dev.send(dev.packet(109) + std::string(64, 'z')));
  EXPECT_TRUE(dev.wait_closed());
  ASSERT_TRUE(wait_records(3));
  std::this_thread::sleep_for(50ms);
  const auto r = records();
  ASSERT_EQ(r.size(), 3u);  // the V109 cut before the garbage is not dispatched
  EXPECT_EQ(r[2].kind, vek::net::EVENT_TYPE_OFFLINE);
  EXPECT_EQ(r[2].data, "DEV-F");
  EXPECT_EQ(net->GetRecordCount(), 0u);
}

TEST_F(Dispatcher, SendsReachTheDeviceAndUnknownConnectionsAreRefused) {
  BlockingDevice dev("DEV-G");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(wait_records(1));
  COMMON::connObj* conn = records()[0].conn;
  const std::string reply = vek::sim::DevicePacketBuilder::frame(",1,C501,DEV-G,,191103 175749");
  EXPECT_EQ(net->SendDataEx(conn, reply.data(), static_cast<int>(reply.size())), 0);
  std::string unit;
  ASSERT_TRUE(dev.read_unit(unit));
  EXPECT_EQ(unit, reply);
  EXPECT_EQ(net->SendDataEx(reinterpret_cast<COMMON::connObj*>(0x1234), "x", 1), ERR_NOT_FOUND);
  ARP_tag stray;
  stray.pConn = reinterpret_cast<COMMON::connObj*>(0x1234);
  EXPECT_EQ(net->SendPackage(&stray), ERR_NOT_FOUND);
}

TEST_F(Dispatcher, SendPackageGivesUpAfterThreeTriesOnAFullQueue) {
  BlockingDevice dev("DEV-H");  // never reads
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(wait_records(1));
  COMMON::connObj* conn = records()[0].conn;
  // Fill the queue until the kernel's buffers take nothing more from it:
  // full right after a pause.
  const std::string chunk(1 << 20, 'm');
  bool stalled = false;
  for (int round = 0; round < 50 && !stalled; ++round) {
    int sent = 0;
    while (net->SendDataEx(conn, chunk.data(), static_cast<int>(chunk.size())) == 0) ++sent;
    stalled = round > 0 && sent == 0;
    if (!stalled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stalled);
  ARP_tag r;
  r.pConn = conn;
  r.pData = const_cast<char*>("x");
  r.nDataLen = 1;
  bool completed = false;
  r.fnComplete = [&](ARP_tag*) { completed = true; };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net->SendData(&r), ERR_SEND_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 850ms);
  EXPECT_FALSE(completed);
}

// While SendPackage waits between its attempts, connections come and go in
// every part of the dispatcher (each taking its shard's lock alone) without
// waiting for it.
TEST_F(Dispatcher, SendPackageRetriesHoldNoLockOtherConnectionsNeed) {
  BlockingDevice dev("DEV-I");  // never reads
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(wait_records(1));
  COMMON::connObj* conn = records()[0].conn;
  const std::string chunk(1 << 20, 'm');
  bool full = false;
  for (int round = 0; round < 50 && !full; ++round) {
    int sent = 0;
    while (net->SendDataEx(conn, chunk.data(), static_cast<int>(chunk.size())) == 0) ++sent;
    full = round > 0 && sent == 0;
    if (!full) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(full);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    ARP_tag r;
    r.pConn = conn;
    r.pData = const_cast<char*>("x");
    r.nDataLen = 1;
    EXPECT_EQ(net->SendPackage(&r), ERR_SEND_FAILED);
    done = true;
  });
  std::this_thread::sleep_for(100ms);  // in its first pause
  // Connection objects that never connect, spread over all the shards.
  boost::asio::io_context ios;
  std::vector<boost::shared_ptr<COMMON::connObj>> stand_ins;
  for (int i = 0; i < 4096; ++i) stand_ins.push_back(idle_conn(ios));
  for (auto& c : stand_ins) {
    net->OnEventCB(c.get(), COMMON::CONN_EVENT_CONNECTED, nullptr, 0);
    net->OnEventCB(c.get(), COMMON::CONN_EVENT_CLOSED, nullptr, 0);
  }
  EXPECT_FALSE(done) << "connections waited for the retries";
  sender.join();
}

TEST(DispatcherClient, OutgoingLinkHandsRecordsToItsOwnHandler) {
  boost::asio::io_context ios;
  boost::asio::ip::tcp::acceptor acceptor(
      ios, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  st_work_param p = vek::testsupport::work_param(0);
  NetManager net(p);  // port 0: client mode
  EXPECT_EQ(net.GetLocalPort(), 0);

  std::mutex lock;
  std::vector<int> kinds;
  vek::device::ST_NET_CONFIGEX_tag config{};
  std::snprintf(config.szIp, sizeof config.szIp, "127.0.0.1");
  config.nPort = acceptor.local_endpoint().port();
  config.fnProc = [&](void* r, std::vector<st_dev_msg_str_section>&) -> unsigned int {
    std::lock_guard<std::mutex> lk(lock);
    kinds.push_back(static_cast<ARP_tag*>(r)->nEventType);
    net.NetComplete(static_cast<ARP_tag*>(r));
    return 0;
  };
  ASSERT_EQ(net.InitEx(&config), 0);
  boost::asio::ip::tcp::socket peer(ios);
  acceptor.accept(peer);
  BlockingDevice shape("DIRECT");
  const std::string answer = shape.packet(100, std::vector<std::string>(20, ""));
  boost::asio::write(peer, boost::asio::buffer(answer));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(lock);
    return kinds.size() >= 2;
  }));
  {
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_EQ(kinds, (std::vector<int>{vek::net::EVENT_TYPE_ONLINE, vek::net::EVENT_TYPE_ANSWER}));
  }
  net.UninitEx();  // records are still cut, but reach no one (and are freed)
  boost::asio::write(peer, boost::asio::buffer(answer));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net.GetRecordCount(), 0u);
  net.Uninit();
}

// Media frames go straight from a read into their records while text units
// and stray pieces go through the reassembler: the records, their order and
// their bytes are the reassembler's whatever pieces the stream arrives in
// (every split point, one-byte feeds, odd chunk sizes, a frame larger than
// the reassembler's first buffers).
TEST_F(Dispatcher, StreamIsCutAlikeWhateverThePiecesItArrivesIn) {
  auto media = [](unsigned type, std::size_t payload, int seed) {
    std::string s(8, '\0');
    s[0] = s[1] = '@';
    s[2] = static_cast<char>(type);
    s[3] = static_cast<char>(type >> 8);
    for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>(payload >> (8 * i));
    for (std::size_t i = 0; i < payload; ++i) s.push_back(static_cast<char>((i * 31 + seed) % 256));
    return s;
  };
  BlockingDevice shape("CUT");
  const std::string heart = shape.packet(109);
  const std::string shortStream = heart + media(0x6012, 500, 1) + media(0x6005, 0, 0) +
                                  media(0x7777, 90, 2) /* no kind: dropped */ + "@@" + heart +
                                  media(0x6011, 1, 3) + heart + media(0x6015, 300, 4) + heart;
  const std::string longStream = media(0x6012, 70000, 5) + heart + media(0x6012, 300000, 6) +
                                 media(0x6013, 41000, 7) + heart;
  // What the reassembler alone cuts from the whole stream.
  auto reference = [](const std::string& stream) {
    VEK_Device::DeviceMsgAnaly analyser(NetManager::kAnalyserRequest);
    analyser.push_msg(const_cast<char*>(stream.data()), static_cast<int>(stream.size()));
    std::vector<std::pair<int, std::string>> units;
    for (;;) {
      char* unit = nullptr;
      int length = 0, command = 0;
      dev_msg_sections sections;
      if (analyser.pop_msgex(unit, length, command, sections) != 0) break;
      if (vek::net::GetEventType(command) != vek::net::EVENT_TYPE_NONE)
        units.emplace_back(command, std::string(unit, static_cast<std::size_t>(length)));
    }
    return units;
  };
  boost::asio::io_context ios;
  const boost::shared_ptr<COMMON::connObj> idle = idle_conn(ios);  // never connects
  COMMON::connObj* conn = idle.get();
  auto cut = [&](const std::string& stream, const std::vector<std::size_t>& pieces) {
    {
      std::lock_guard<std::mutex> lk(lock);
      seen.clear();
    }
    net->OnEventCB(conn, COMMON::CONN_EVENT_CONNECTED, nullptr, 0);
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      net->DoRecv(conn, reinterpret_cast<unsigned char*>(const_cast<char*>(stream.data() + at)),
                  static_cast<int>(n));
      at += n;
    }
    net->OnEventCB(conn, COMMON::CONN_EVENT_CLOSED, nullptr, 0);
    std::vector<std::pair<int, std::string>> units;
    for (const Seen& r : records())
      if (r.kind != vek::net::EVENT_TYPE_ONLINE && r.kind != vek::net::EVENT_TYPE_OFFLINE)
        units.emplace_back(r.cmd, r.data);
    return units;
  };
  auto chunks = [](std::size_t total, std::size_t size) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at < total; at += size) out.push_back(std::min(size, total - at));
    return out;
  };
  const auto shortUnits = reference(shortStream);
  ASSERT_EQ(shortUnits.size(), 8u);
  for (std::size_t split = 0; split <= shortStream.size(); ++split) {
    SCOPED_TRACE(split);
    ASSERT_EQ(cut(shortStream, {split, shortStream.size() - split}), shortUnits);
  }
  EXPECT_EQ(cut(shortStream, chunks(shortStream.size(), 1)), shortUnits);
  EXPECT_EQ(cut(shortStream, chunks(shortStream.size(), 7)), shortUnits);
  const auto longUnits = reference(longStream);
  ASSERT_EQ(longUnits.size(), 5u);
  for (std::size_t size : {std::size_t{40960}, std::size_t{40961}, std::size_t{1000}, longStream.size()}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(cut(longStream, chunks(longStream.size(), size)), longUnits);
  }
  EXPECT_TRUE(wait_until([&] { return net->GetRecordCount() == 0; }));

  // The same over a real connection, the device writing in odd pieces: the
  // rest of each large frame is read straight into its record, and what a
  // handler keeps of a frame that lay in the read buffer is its own copy.
  on_record = [](ARP_tag* r) { return r->nEventType == vek::net::EVENT_TYPE_FRAME_DB; };
  for (std::size_t piece : {std::size_t{333}, std::size_t{65536}, longStream.size()}) {
    SCOPED_TRACE(piece);
    {
      std::lock_guard<std::mutex> lk(lock);
      seen.clear();
    }
    BlockingDevice dev("REAL");
    ASSERT_TRUE(dev.connect(port));
    const std::string stream = longStream + shortStream;
    for (std::size_t at = 0; at < stream.size(); at += piece) ASSERT_TRUE(dev.send(stream.substr(at, piece)));
    ASSERT_TRUE(wait_records(1 + longUnits.size() + shortUnits.size(), 20s));
    std::vector<std::pair<int, std::string>> units;
    for (const Seen& r : records())
      if (r.kind != vek::net::EVENT_TYPE_ONLINE && r.kind != vek::net::EVENT_TYPE_OFFLINE)
        units.emplace_back(r.cmd, r.data);
    std::vector<std::pair<int, std::string>> expected = longUnits;
    expected.insert(expected.end(), shortUnits.begin(), shortUnits.end());
    EXPECT_EQ(units, expected);
    dev.close();
    ASSERT_TRUE(wait_records(2 + longUnits.size() + shortUnits.size()));
  }
  on_record = nullptr;
}

TEST(DispatcherServer, BusyPortThrowsAndLeavesNothingRunning) {
  boost::asio::io_context ios;
  boost::asio::ip::tcp::acceptor taken(
      ios, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
  st_work_param p = vek::testsupport::work_param(taken.local_endpoint().port());
  EXPECT_ANY_THROW(NetManager net(p));
}

}  // namespace
