/*
 * Drives the library through its C interface, then looks behind it at the control singleton and
 * its device registry to see what the calls changed. Each test starts with Init on a record built
 * by work_param; events land in the shared HostEvents recorder, and frames are counted in two
 * globals. The library and the recorder are shared by all the tests, so both are reset between
 * them.
 */
#include "api/control.h"

#include <gtest/gtest.h>

#include <string>

#include "host_events.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace {

using vek::device::control;
using vek::testsupport::HostEvents;
using vek::testsupport::work_param;

// Port 0: no server, so these run without the network.
class Control : public ::testing::Test {
 protected:
  void SetUp() override { HostEvents::instance().clear(); }
  // Runs even when an ASSERT ends a test early, so the next one does not start on an initialised
  // library. Clearing last also drops events recorded during Uninit.
  void TearDown() override {
    VEK_NetDevice_Uninit();
    HostEvents::instance().clear();
  }
};

TEST_F(Control, ServerTypeFollowsTheCallbacks) {
  struct Case {
    bool event, frame;
    int type;
  };
  // Both callbacks give type 0, events alone 1 and frames alone 2; with neither callback the type
  // is 0 again.
  for (const Case& c : {Case{true, true, 0}, Case{true, false, 1}, Case{false, true, 2},
                        Case{false, false, 0}}) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(VEK_NetDevice_Init(work_param(0, c.event, c.frame)), 0);
    EXPECT_EQ(control::GetInstance()->GetSvrType(), c.type);
    // Sessions take the type when they are made.
    auto dev = control::GetInstance()->GetDeviceManager()->get_or_create_device("S");
    EXPECT_EQ(dev->getSvrType(), c.type);
    VEK_NetDevice_Uninit();
    EXPECT_FALSE(control::GetInstance()->IsInited());
  }
}

TEST_F(Control, EventsCarryTheDeviceValueOrTheHostValue) {
  ASSERT_EQ(VEK_NetDevice_Init(work_param(0, true, true, 77)), 0);
  control* c = control::GetInstance();
  // A user value of 0 is replaced by the 77 given to Init, while a non-zero one such as 5 is
  // passed on.
  c->OnEventCB(0, "{}", 22);
  c->OnEventCB(5, "{}", 22);
  c->OnEventCB(0, std::string(1023, 'a').c_str(), 19);  // logged
  c->OnEventCB(0, std::string(1024, 'a').c_str(), 19);  // not logged, still delivered
  c->OnEventCB(0, nullptr, 19);                         // no text: nothing
  const auto events = HostEvents::instance().events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].user, 77);
  EXPECT_EQ(events[1].user, 5);
  EXPECT_EQ(events[2].type, 19);
  EXPECT_EQ(events[3].text.size(), 1024u);
}

int g_frames = 0;
long long g_frameUser = 0;
void count_frame(void*, unsigned char*, int, long long, int, int, long long user) {
  ++g_frames;
  g_frameUser = user;
}

TEST_F(Control, FramesCarryTheHostValue) {
  g_frames = 0;
  st_work_param p = work_param(0, false, true, 31);
  p.fnFrameCB = &count_frame;
  ASSERT_EQ(VEK_NetDevice_Init(p), 0);
  unsigned char data[4] = {1, 2, 3, 4};
  // The trailing 9 sits in the user position, yet the host receives 31 from its record: for frames
  // the host's value wins even over a non-zero one.
  control::GetInstance()->OnFrameCB(nullptr, data, 4, 0, VEK_FRAME_CODE('0', '0', 'd', 'c'), 1, 9);
  EXPECT_EQ(g_frames, 1);
  EXPECT_EQ(g_frameUser, 31);
  VEK_NetDevice_Uninit();
  // After Uninit the callbacks are gone: a fresh instance delivers nothing.
  control::GetInstance()->OnFrameCB(nullptr, data, 4, 0, 0, 1, 9);
  control::GetInstance()->OnEventCB(0, "{}", 24);
  EXPECT_EQ(g_frames, 1);
  EXPECT_TRUE(HostEvents::instance().events().empty());
}

TEST_F(Control, MediaParametersComeFromTheRecordThenFromSetMediaParam) {
  ASSERT_EQ(VEK_NetDevice_Init(work_param(0, true, true, 1, "192.0.2.7")), 0);
  char address[20];
  int port = -1;
  ASSERT_EQ(VEK_NetDevice_GetMediaParam(address, &port), 0);
  EXPECT_STREQ(address, "192.0.2.7");
  EXPECT_EQ(port, 0);
  ASSERT_EQ(VEK_NetDevice_SetMediaParam("198.51.100.1", 9000), 0);
  ASSERT_EQ(VEK_NetDevice_GetMediaParam(address, &port), 0);
  EXPECT_STREQ(address, "198.51.100.1");
  EXPECT_EQ(port, 9000);
  // The record's address need not be terminated.
  VEK_NetDevice_Uninit();
  st_work_param full = work_param(0);
  // Every byte is filled, so no terminating zero is left. The copy into the 20-byte address must
  // stop after 19 nines and add its own zero.
  std::memset(full.szMediaIp, '9', sizeof full.szMediaIp);
  ASSERT_EQ(VEK_NetDevice_Init(full), 0);
  ASSERT_EQ(VEK_NetDevice_GetMediaParam(address, &port), 0);
  EXPECT_EQ(std::string(address), std::string(19, '9'));
}

TEST_F(Control, LoginAndSubscriptionsThroughTheCInterface) {
  ASSERT_EQ(VEK_NetDevice_Init(work_param(0)), 0);
  auto reg = control::GetInstance()->GetDeviceManager();
  EXPECT_EQ(VEK_NetDevice_Login("203.0.113.5", 8000, "admin", "pw", 0), 0);
  EXPECT_TRUE(reg->IsLoggedIn());
  EXPECT_EQ(VEK_NetDevice_Logout(), 0);
  EXPECT_FALSE(reg->IsLoggedIn());
  // An empty device id sets the registry-wide flag, not one device's; the null id in the alarm
  // call below is accepted in the same way.
  EXPECT_EQ(VEK_NetDevice_GetGPS("", true), 0);
  EXPECT_TRUE(reg->IsReportAllGps());
  EXPECT_EQ(VEK_NetDevice_GetAlarm(nullptr, true), 0);
  EXPECT_TRUE(reg->IsSubscribeAlarm());
  EXPECT_EQ(VEK_NetDevice_test(), 0);
}

}  // namespace
