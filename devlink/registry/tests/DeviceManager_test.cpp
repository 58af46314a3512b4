/*
 * Exercises the device registry in process, with real sessions and with connection objects whose
 * io_context is never run. Sessions are made by identifier through get_or_create_device, then
 * reached again by identifier, by connection address or by task handle, and the tests check that
 * each route gives the same object. The fixture builds a new registry for each of its tests, so no
 * state passes between them. Within a test the steps share that registry and build on each other,
 * so their order matters.
 */
#include "registry/DeviceManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "net/connObj.h"
#include "net/timing.h"
#include "session/CDevice.h"
#include "tests/support/host_events.h"

namespace {

using vek::device::CDevice;
using vek::device::DeviceManager;
using vek::device::st_device_buss;

class Registry : public ::testing::Test {
 protected:
  // Members are constructed in the order they are declared, so param has to stay above reg, which
  // is built from it. The address given here is the one MediaParametersAreBounded reads back.
  Registry() : param(vek::testsupport::work_param(0, true, true, 1, "10.1.2.3")), reg(param) {}
  st_work_param param;
  DeviceManager reg;
};

TEST_F(Registry, ConcurrentCreationYieldsOneSession) {
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed. The joins below must come before the first read.
  std::vector<boost::shared_ptr<CDevice>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = reg.get_or_create_device("NEW"); });
  for (auto& t : threads) t.join();
  for (const auto& d : got) EXPECT_EQ(d.get(), got[0].get());
  EXPECT_EQ(got[0]->getDeviceID(), "NEW");
  EXPECT_FALSE(reg.DevIsExist("NEW"));  // exists, but offline
  got[0]->setOnline(true);
  EXPECT_TRUE(reg.DevIsExist("NEW"));
  EXPECT_EQ(reg.get_device(""), nullptr);
  reg.delete_device("NEW");
  EXPECT_EQ(reg.get_device("NEW"), nullptr);
  EXPECT_EQ(got[0]->getDeviceID(), "NEW");  // a caller's copy stays valid
}

// A connection object that never connects: entries are made for live
// connections, which the registry holds a reference to.
boost::shared_ptr<COMMON::connObj> idle_conn(boost::asio::io_context& ios) {
  COMMON::ST_NET_PARAM p;
  std::memset(&p, 0, sizeof p);
  return boost::make_shared<COMMON::connObj>(ios, p);
}

TEST_F(Registry, ConnectionEntriesKeepTheirSession) {
  boost::asio::io_context ios;
  const boost::shared_ptr<COMMON::connObj> live = idle_conn(ios);
  COMMON::connObj* conn = live.get();
  // An unknown connection gives an entry whose time was never set, not an error.
  EXPECT_TRUE(reg.get_device_by_conn(conn).tmUpdate.is_not_a_date_time());

  st_device_buss bare;
  bare.tmUpdate = vek::timing::now();
  reg.build_conn_device_map(conn, bare);
  EXPECT_FALSE(reg.get_device_by_conn(conn).spDevice);

  st_device_buss bound;
  bound.spDevice = reg.get_or_create_device("A");
  bound.tmUpdate = vek::timing::now();
  reg.build_conn_device_map(conn, bound);  // replaces the entry without session
  EXPECT_EQ(reg.get_device_by_conn(conn).spDevice.get(), bound.spDevice.get());

  st_device_buss other;
  other.spDevice = reg.get_or_create_device("B");
  reg.build_conn_device_map(conn, other);  // an entry with a session stays
  EXPECT_EQ(reg.get_device_by_conn(conn).spDevice.get(), bound.spDevice.get());

  // Five seconds ahead, so the value differs from the time stored with the entry and the equality
  // below proves the update.
  const auto later = vek::timing::now() + boost::posix_time::seconds(5);
  reg.update_sendhearttme(conn, later);
  EXPECT_EQ(reg.get_device_by_conn(conn).tmUpdate, later);
  // Nothing lives at this address, so the registry may only compare it, never read through it. The
  // count of 1 below shows that no entry was added.
  reg.update_sendhearttme(reinterpret_cast<COMMON::connObj*>(0x20), later);  // absent: nothing
  EXPECT_EQ(reg.GetConnCount(), 1u);
  reg.delete_conn_device_map(conn);
  // Deleting an entry that is already gone must be harmless.
  reg.delete_conn_device_map(conn);
  EXPECT_EQ(reg.GetConnCount(), 0u);
}

TEST_F(Registry, AnEntryOfAConnectionThatHasGoneIsNone) {
  boost::asio::io_context ios;
  boost::shared_ptr<COMMON::connObj> gone = idle_conn(ios);
  COMMON::connObj* address = gone.get();
  st_device_buss bound;
  bound.spDevice = reg.get_or_create_device("OLD");
  reg.build_conn_device_map(address, bound);
  ASSERT_EQ(reg.get_device_by_conn(address).spDevice.get(), bound.spDevice.get());
  gone.reset();  // destroyed without its entry being taken out
  // Whatever has this address now, the old entry is not its own.
  EXPECT_FALSE(reg.get_device_by_conn(address).spDevice);
  // A live connection's entry replaces it even though it has a session.
  const boost::shared_ptr<COMMON::connObj> fresh = idle_conn(ios);
  // The new connection may or may not get the old one's address. The check below has to hold
  // either way.
  st_device_buss other;
  other.spDevice = reg.get_or_create_device("NEW");
  reg.build_conn_device_map(fresh.get(), other);
  EXPECT_EQ(reg.get_device_by_conn(fresh.get()).spDevice.get(), other.spDevice.get());
}

TEST_F(Registry, HandlesFindTheirSession) {
  auto d = reg.get_or_create_device("H");
  auto task = d->get_or_create_task_by_buss("4");
  reg.build_buss_device_map(task.get(), d);
  EXPECT_EQ(reg.get_device_by_buss(task.get()).get(), d.get());
  // Room for 64 characters and the terminating zero, the size CDevice::GetHandleParam asks for.
  char text[65] = {0};
  reg.GetHandleParam(task.get(), text);
  EXPECT_EQ(std::strlen(text), 36u);
  reg.SetHandleParam(task.get(), "NEW-ID");
  reg.GetHandleParam(task.get(), text);
  EXPECT_STREQ(text, "NEW-ID");

  char untouched[65];
  std::memset(untouched, 'u', sizeof untouched);
  // The address of a local variable is a handle no session knows. Both calls still return 0, so
  // only the untouched fill bytes show that nothing was written.
  int other = 0;
  EXPECT_EQ(reg.GetHandleParam(&other, untouched), 0);
  EXPECT_EQ(reg.SetHandleParam(&other, "X"), 0);
  EXPECT_EQ(std::string(untouched, sizeof untouched), std::string(sizeof untouched, 'u'));
  reg.delete_buss_device_map(task.get());
  EXPECT_EQ(reg.get_device_by_buss(task.get()), nullptr);
}

TEST_F(Registry, SubscriptionsForAllOrForOneDevice) {
  auto x = reg.get_or_create_device("X");
  auto y = reg.get_or_create_device("Y");
  struct Case {
    const char* id;
    bool all, onX, onY;
  };
  // The rows run in order on one registry, so the expected flags add up. "X" sets only x's flag;
  // "" sets the flag for all and leaves y's alone; null, passed with off, clears the flag for all
  // but keeps x's; an unknown identifier changes nothing.
  const Case gps[] = {{"X", false, true, false}, {"", true, true, false},
                      {nullptr, false, true, false}, {"UNKNOWN", false, true, false}};
  for (const Case& c : gps) {
    SCOPED_TRACE(c.id ? c.id : "(null)");
    const bool on = c.id == nullptr ? false : true;
    EXPECT_EQ(reg.GetGps(c.id, on), 0);
    EXPECT_EQ(reg.IsReportAllGps(), c.all);
    EXPECT_EQ(x->IsReportGps(), c.onX);
    EXPECT_EQ(y->IsReportGps(), c.onY);
    EXPECT_EQ(reg.get_device("UNKNOWN"), nullptr);  // nothing created
  }
  EXPECT_EQ(reg.GetAlarm("", true), 0);
  EXPECT_TRUE(reg.IsSubscribeAlarm());
  // The subscription for all is kept apart from the sessions' own flags, so x still reports false.
  EXPECT_FALSE(x->IsReportAlarm());
  EXPECT_EQ(reg.GetAlarm("Y", true), 0);
  EXPECT_TRUE(y->IsReportAlarm());
  EXPECT_EQ(reg.SetUserData("Y", 55), 0);
  EXPECT_EQ(y->get_user_data(), 55);
  EXPECT_EQ(reg.SetUserData("NOBODY", 1), 0);
  EXPECT_EQ(reg.SetUserData(nullptr, 1), 0);
}

TEST_F(Registry, MediaParametersAreBounded) {
  char address[32];
  std::memset(address, 'z', sizeof address);
  int port = -1;
  reg.GetMediaParam(address, &port);
  EXPECT_STREQ(address, "10.1.2.3");
  EXPECT_EQ(port, 0);
  reg.SetMediaParam("a-very-long-host-name.example", 7000);
  std::memset(address, 'z', sizeof address);
  reg.GetMediaParam(address, &port);
  // The name has 29 characters: 19 are copied and the terminating zero is the 20th byte, so
  // address[20] keeps its fill.
  EXPECT_EQ(std::string(address), std::string("a-very-long-host-name.example").substr(0, 19));
  EXPECT_EQ(address[20], 'z');  // only the first 20 bytes are written
  EXPECT_EQ(port, 7000);
  // Only the copy into the caller's buffer is cut; the registry keeps the whole text.
  EXPECT_EQ(reg.GetMediaIp(), "a-very-long-host-name.example");
  reg.SetMediaParam(nullptr, 1);
  // A null address was stored as empty text, and a null port pointer is accepted when reading.
  reg.GetMediaParam(address, nullptr);
  EXPECT_STREQ(address, "");
  // A task takes the address, cut to its field.
  reg.SetMediaParam("10.0.0.1", 6000);
}

TEST_F(Registry, LoginKeepsTheFlagOnly) {
  EXPECT_FALSE(reg.IsLoggedIn());
  // Neither a port above 65535 here nor the null texts in the last call make Login fail.
  EXPECT_EQ(reg.Login("1.2.3.4", 70000, "user", "secret", 0), 0);
  EXPECT_TRUE(reg.IsLoggedIn());
  EXPECT_EQ(reg.Logout(), 0);
  EXPECT_FALSE(reg.IsLoggedIn());
  EXPECT_EQ(reg.Login(nullptr, 0, nullptr, nullptr, 0), 0);
}

TEST(RegistryLifecycle, StopworkEndsTheLivenessThreadAtOnce) {
  st_work_param p = vek::testsupport::work_param(0);
  DeviceManager reg(p);
  // Taken after construction, so the limit covers just the two stopwork calls.
  const auto start = std::chrono::steady_clock::now();
  reg.stopwork();
  reg.stopwork();  // a second call finds nothing to stop
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
