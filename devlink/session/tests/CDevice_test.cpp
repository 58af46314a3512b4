#include "fake_port.h"
#include "session/CDevice.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "net/timing.h"
#include "tests/support/host_events.h"

namespace {

using namespace std::chrono_literals;
using vek::device::CDevice;
using vek::device::st_device_task;
using vek::testsupport::wait_until;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    vek::timing::testing::reset();
    CDevice::m_objTask.Start();
  }
  void TearDown() override {
    CDevice::m_objTask.Stop();
    vek::timing::testing::reset();
  }
  boost::shared_ptr<CDevice> make(int svrType) {
    auto d = boost::make_shared<CDevice>(port);
    d->setDeviceID("DEV1");
    d->setSvrType(svrType);
    return d;
  }
  vek::testsupport::FakePort port;  // outlives the sessions of each test
  static st_device_task copy(CDevice& d, const void* handle) {
    st_device_task t{};
    EXPECT_TRUE(d.copy_task(handle, t));
    return t;
  }
  static std::string id_of(const st_device_task& t) {
    return std::string(t.session_id, strnlen(t.session_id, sizeof t.session_id));
  }
};

TEST_F(Session, ReopeningABusinessReusesItsTaskWithANewSessionId) {
  auto d = make(0);
  // The key comes out as "1_0_1": type 1, channel 0, stream 1. The later lookups spell it out by
  // hand, which ties them to that format.
  auto first = d->get_or_create_task_by_buss(vek::device::make_buss_id(1, 0, 1),
                                             [](st_device_task& t) {
                                               t.buss_type = vek::device::BUSS_LIVE;
                                               t.live.channel = 0;
                                               t.live.stream_type = 1;
                                             });
  const std::string id1 = id_of(copy(*d, first.get()));
  d->DoTaskT(first.get());
  EXPECT_EQ(copy(*d, first.get()).sent, 1);

  // No initialiser is passed this time, so the stream type of 1 checked below can only have
  // survived from the first opening.
  auto second = d->get_or_create_task_by_buss("1_0_1");
  EXPECT_EQ(first.get(), second.get());
  const st_device_task t = copy(*d, second.get());
  const std::string id2 = id_of(t);
  EXPECT_EQ(id1.size(), 36u);
  EXPECT_EQ(id2.size(), 36u);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(t.sent, 0);  // the open command goes out again
  EXPECT_EQ(t.live.stream_type, 1);
  // The earlier id still finds the task until it is deleted.
  EXPECT_EQ(d->get_task_by_guid(id1).get(), first.get());
  EXPECT_EQ(d->get_task_by_guid(id2).get(), first.get());
  EXPECT_EQ(d->get_task_by_buss("1_0_1").get(), first.get());

  // Closing drops the task from the handle, session id and business lookups together. The test's
  // own pointer still holds the memory, so the address cannot be reused by another task before the
  // second close tries it.
  d->close_and_delete_task_by_buss(first.get(), "1_0_1");
  EXPECT_FALSE(d->check_task_map(first.get()));
  EXPECT_EQ(d->get_task_by_guid(id1), nullptr);
  EXPECT_EQ(d->get_task_by_buss("1_0_1"), nullptr);
  d->close_and_delete_task_by_buss(first.get(), "1_0_1");  // dead handle: nothing
}

// A start that carries the host's id (the Cmd forms) is found by it, as
// links that register under it look it up.
TEST_F(Session, AnIdTheHostGaveInTheStartFindsItsTask) {
  auto d = make(2);
  const std::string hostId = "HOST-SESSION-7";
  auto t = d->get_or_create_task_by_buss("4", [&](st_device_task& task) {
    std::memset(task.session_id, 0, sizeof task.session_id);
    std::memcpy(task.session_id, hostId.data(), hostId.size());
  });
  EXPECT_EQ(d->get_task_by_guid(hostId).get(), t.get());
  d->close_and_delete_task_by_buss(t.get(), "4");
  EXPECT_EQ(d->get_task_by_guid(hostId), nullptr);
}

// A task closed under another business's key leaves none of its own keys:
// the next task, which the allocator may well put at its address, is not
// found under them.
TEST_F(Session, ATaskClosedUnderAnotherKeyLeavesNoKeyBehind) {
  auto d = make(0);
  for (int round = 0; round < 8; ++round) {
    auto search = d->get_or_create_task_by_buss("3");
    st_device_task* const address = search.get();
    search.reset();
    d->close_and_delete_task_by_buss(address, "1_0_1");  // a close of the live business
    EXPECT_FALSE(d->check_task_map(address));
    auto replay = d->get_or_create_task_by_buss("7");
    EXPECT_EQ(d->get_task_by_buss("3"), nullptr) << (replay.get() == address ? "at the same address" : "");
    d->close_and_delete_task_by_buss(replay.get(), "7");
  }
}

TEST_F(Session, ServerTypeDecidesWhatTheRunnersDo) {
  struct Case {
    int svrType;
    bool hasId;         // a new task gets a session id
    int sentAfterT;     // DoTaskT
    bool keptAfterD;    // DoTaskD on a fresh task
    // Compared only when the task is kept, since copy needs a live handle; the value in the row
    // for type 0 is therefore not checked.
    int sentAfterD;
  };
  const Case cases[] = {
      {0, true, 1, false, 1},  // sends, and the command runner deletes the task
      {1, false, 0, true, 0},  // signalling only: waits for a session id
      {2, true, 1, true, 1},   // media only: taken as sent, nothing sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svrType);
    auto d = make(c.svrType);
    auto t = d->get_or_create_task_by_buss("5");
    EXPECT_EQ(id_of(copy(*d, t.get())).empty(), !c.hasId);
    d->DoTaskT(t.get());
    EXPECT_EQ(copy(*d, t.get()).sent, c.sentAfterT);

    // A second key gives DoTaskD a task that DoTaskT has not already marked as sent.
    auto u = d->get_or_create_task_by_buss("2");
    d->DoTaskD(u.get(), "2");
    EXPECT_EQ(d->check_task_map(u.get()), c.keptAfterD);
    if (c.keptAfterD) {
      EXPECT_EQ(copy(*d, u.get()).sent, c.sentAfterD);
    }
  }
}

TEST_F(Session, SignallingOnlyServerSendsOnceTheHostSuppliesAnId) {
  auto d = make(1);
  auto t = d->get_or_create_task_by_buss("1_2_0");
  d->DoTask(t.get());
  CDevice::m_objTask.Stop();  // drains: the runner has run
  CDevice::m_objTask.Start();
  // Without the drain above, 0 could merely mean that the runner had not reached the task yet.
  EXPECT_EQ(copy(*d, t.get()).sent, 0);

  const std::string id = d->GenerateSessionid();
  d->SetHandleParam(t.get(), id.c_str());
  // Polls because the sending may still be under way when SetHandleParam returns.
  EXPECT_TRUE(wait_until([&] { return copy(*d, t.get()).sent == 1; }));
  // Room for the longest id, 64 characters, and its NUL.
  char buf[65];
  d->GetHandleParam(t.get(), buf);
  EXPECT_EQ(std::string(buf), id);
}

TEST_F(Session, HandleParamRules) {
  auto d = make(2);
  auto t = d->get_or_create_task_by_buss("3");
  char buf[65];
  // Filling the buffer with a non-zero byte makes the length check below depend on a terminator
  // written by GetHandleParam.
  std::memset(buf, 'x', sizeof buf);
  d->GetHandleParam(t.get(), buf);
  EXPECT_EQ(std::strlen(buf), 36u);

  const std::string longest(64, 'L');
  struct Case {
    const char* text;
    bool taken;
  };
  const std::string tooLong(65, 'T');
  const Case cases[] = {{nullptr, false}, {"", false}, {tooLong.c_str(), false},
                        {"A", true},      {longest.c_str(), true}};
  // Starts as the generated id and changes only when a text is taken, so after each refused text
  // the previous id must still be there.
  std::string expected(buf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    d->SetHandleParam(t.get(), c.text);
    if (c.taken) expected = c.text;
    std::memset(buf, 'x', sizeof buf);
    d->GetHandleParam(t.get(), buf);
    EXPECT_EQ(std::string(buf), expected);  // a 64-character id comes back terminated
  }
  d->GetHandleParam(t.get(), nullptr);  // no buffer: nothing

  // A freed handle, or one that was never a task, leaves the buffer alone.
  d->close_and_delete_task_by_buss(t.get(), "3");
  std::memset(buf, 'x', sizeof buf);
  d->GetHandleParam(t.get(), buf);
  int local = 0;
  d->GetHandleParam(&local, buf);
  d->SetHandleParam(&local, "ID");
  // Compares all 65 bytes, since the untouched buffer has no terminator.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
}

// A host thread closes tasks while executor threads run them: every use is
// memory-safe (ASan, TSan).
TEST_F(Session, ClosingWhileTheRunnerRunsIsSafe) {
  // Each thread works on its own channel and cycles through three stream types, so keys recur
  // within a thread but are not shared between threads. The close comes right after two queued
  // runs, so a runner can meet a handle that is already gone.
  auto d = make(0);
  std::vector<std::thread> hosts;
  for (int h = 0; h < 4; ++h) {
    hosts.emplace_back([d, h] {
      for (int i = 0; i < 200; ++i) {
        const std::string buss = vek::device::make_buss_id(1, h, i % 3);
        auto t = d->get_or_create_task_by_buss(buss);
        d->DoTask(t.get());
        d->DoTask(t.get(), buss);
        char buf[65];
        d->GetHandleParam(t.get(), buf);
        d->close_and_delete_task_by_buss(t.get(), buss);
      }
    });
  }
  for (auto& t : hosts) t.join();
  // Stopped before the last check so that no runner is still at work. TearDown stops the executor
  // again, so a repeated Stop has to be harmless.
  CDevice::m_objTask.Stop();
  EXPECT_EQ(d->get_task_by_buss("1_0_0"), nullptr);
}

// Both transitions restart the index, but only going offline clears the user value: 42 survives
// setOnline(true) and becomes 0 after setOnline(false).
TEST_F(Session, OnlineStateRestartsTheTransactionIndexAndClearsTheUserValue) {
  auto d = make(0);
  EXPECT_EQ(d->GetTranIndex(), 0);
  EXPECT_EQ(d->GetTranIndex(), 1);
  d->set_user_data(42);
  d->setOnline(true);
  EXPECT_TRUE(d->isOnline());
  EXPECT_EQ(d->get_user_data(), 42);
  EXPECT_EQ(d->GetTranIndex(), 0);
  d->setOnline(false);
  EXPECT_EQ(d->get_user_data(), 0);
  EXPECT_EQ(d->GetTranIndex(), 0);
}

TEST_F(Session, SilenceTakesAnOnlineDeviceOffline) {
  struct Case {
    long long shiftSeconds;
    bool offline;
  };
  // Either clock direction counts; 59 s is not silence yet.
  for (const Case& c : {Case{59, false}, Case{61, true}, Case{-61, true}}) {
    SCOPED_TRACE(c.shiftSeconds);
    // Clears the shift left by the previous case; otherwise the shifts would add up.
    vek::timing::testing::reset();
    auto d = make(0);
    d->setOnline(true);
    d->set_user_data(9);
    // Stamps the receive time before the clock moves, so the silence measured equals the shift.
    d->UpdateRecvTime();
    vek::timing::testing::advance(boost::posix_time::seconds(c.shiftSeconds));
    EXPECT_EQ(d->check_close(), c.offline);
    EXPECT_EQ(d->isOnline(), !c.offline);
    EXPECT_EQ(d->get_user_data(), c.offline ? 0 : 9);
    EXPECT_FALSE(d->check_close());  // reported once
  }
  auto idle = make(0);
  EXPECT_FALSE(idle->check_sendheart());  // offline: nothing, false
}

// The frame adds 9 characters: "$$dc", four length digits and the closing '#'. The first body has
// 27 characters, hence 0027. With four digits 9999 is the longest body, and a longer one gives an
// empty string.
TEST_F(Session, PacketsAreFramedWithTheirBodyLength) {
  EXPECT_EQ(CDevice::build_packet(",1,C501,AB12,,191103 175749"),
            "$$dc0027,1,C501,AB12,,191103 175749#");
  EXPECT_EQ(CDevice::build_packet(std::string(9999, 'b')).size(), 9999u + 9);
  EXPECT_EQ(CDevice::build_packet(std::string(10000, 'b')), "");  // no length says it
}

TEST(SessionClock, TimeStampIsLocalTimeAsUtcInMicroseconds) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  // Reading the local calendar time as UTC shifts the value by the zone offset: at two hours ahead
  // of UTC, the stamp is 7200 seconds larger than the real epoch time. The comparison allows two
  // seconds because this value is cut to whole seconds and taken slightly earlier.
  const long long expected = static_cast<long long>(timegm(&local)) * 1000000;
  const long long stamp = vek::device::get_time_stamp();
  EXPECT_LE(std::llabs(stamp - expected), 2000000);
  EXPECT_EQ(stamp % 1000, 0);  // millisecond resolution

  timeval tv{};
  gettimeofday(&tv, nullptr);
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  EXPECT_LE(std::llabs(vek::device::get_tick_count() - ms), 1000);
}

TEST(SessionFiles, FileSizeOfAFileAndOfNothing) {
  // A writable array, because mkstemp replaces the X characters with the name it picked.
  char path[] = "/tmp/devlink_size_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  close(fd);
  EXPECT_EQ(vek::device::GetFileSize(path), 5);
  unlink(path);
  // A missing file, a null path and a directory all read as 0, so a caller cannot tell them from
  // an empty file by the size.
  EXPECT_EQ(vek::device::GetFileSize(path), 0);
  EXPECT_EQ(vek::device::GetFileSize(nullptr), 0);
  EXPECT_EQ(vek::device::GetFileSize("/tmp"), 0);
}

}  // namespace
