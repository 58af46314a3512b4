#pragma once
// Test support for the report handlers: the library initialised on a free
// port with one registered loopback device ("RPT1", four channels), and a
// way to run a handler of its session on a packet exactly as the dispatcher
// hands it over (a heap copy of just the packet's bytes, so AddressSanitizer
// sees any read past it; sections over the whole packet; the device's own
// connection, so replies reach the test device).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace vek {
namespace testsupport {

// The section texts of one device report, by section number. Sections 0 to
// 5 (head, sequence, command, id, empty, time) are made by BlockingDevice.
struct Report {
  // `count` sections; with 24 or more, sections 6 to 23 hold a plausible
  // position (a parked vehicle, ignition on, no alarm bits).
  Report(int command, int count) : command(command), s(static_cast<std::size_t>(count)) {
    static const char* const kPosition[] = {
        "A0009", "113",  "55",   "12.5", "22",   "33",   "44.25", "60",
        "90",    "0000000000000003", "0000000000000000", "1", "2", "3",
        "1234",  "5",    "30",   "0|0|0|0|0|0|0|0|88|0"};
    if (count >= 24)
      for (int i = 0; i < 18; ++i) s[static_cast<std::size_t>(6 + i)] = kPosition[i];
  }
  Report& set(int index, const std::string& text) {
    if (static_cast<std::size_t>(index) >= s.size()) s.resize(static_cast<std::size_t>(index) + 1);
    s[static_cast<std::size_t>(index)] = text;
    return *this;
  }
  std::string packet(const sim::BlockingDevice& device) const {
    return device.packet(command, std::vector<std::string>(s.begin() + 6, s.end()));
  }

  int command;
  std::vector<std::string> s;
};

class Reports : public Library {
 protected:
  typedef void (vek::device::CDevice::*handler)(vek::net::ARP_tag*, dev_msg_sections&);

  void SetUp() override {
    Library::SetUp();
    device = std::make_unique<sim::BlockingDevice>("RPT1");
    register_device(*device);
    session = registry()->get_device("RPT1");
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    session.reset();
    device.reset();
    Library::TearDown();
  }

  // Runs `h` on the packet; the report events (19, 22, 39, 43) it raised.
  std::vector<HostEvent> feed(handler h, const std::string& packet) {
    const std::size_t before = host().events().size();
    std::unique_ptr<char[]> copy(new char[packet.size() + 1]);
    std::memcpy(copy.get(), packet.data(), packet.size());
    copy[packet.size()] = '\0';
    vek::net::ARP_tag record;
    const boost::shared_ptr<COMMON::connObj> conn = session->signal_conn();  // alive while it runs
    record.pConn = conn.get();
    record.pData = copy.get();
    record.nDataLen = static_cast<int>(packet.size());
    dev_msg_sections sections;
    dev_msg_ParseSection(copy.get(), 0, record.nDataLen, sections);
    ((*session).*h)(&record, sections);
    std::vector<HostEvent> out;
    const std::vector<HostEvent> all = host().events();
    for (std::size_t i = before; i < all.size(); ++i) {
      const int t = all[i].type;
      if (t == VEK_EVENT_ALARM || t == VEK_EVENT_GPS || t == VEK_EVENT_DEVICE_STATUS ||
          t == VEK_EVENT_PERIPHERAL_DATA)
        out.push_back(all[i]);
    }
    return out;
  }
  std::vector<HostEvent> alarm(const Report& r) {
    return feed(&vek::device::CDevice::DoAlarm, r.packet(*device));
  }

  // The position fragment the session builds for a packet (it also stores
  // the packet's status word, as every report does).
  std::string fragment_of(const std::string& packet) {
    std::vector<char> copy(packet.begin(), packet.end());
    copy.push_back('\0');
    vek::net::ARP_tag record;
    record.pData = copy.data();
    record.nDataLen = static_cast<int>(packet.size());
    dev_msg_sections sections;
    dev_msg_ParseSection(copy.data(), 0, record.nDataLen, sections);
    return session->get_gps_str(&record, sections);
  }

  std::unique_ptr<sim::BlockingDevice> device;
  boost::shared_ptr<vek::device::CDevice> session;
};

}  // namespace testsupport
}  // namespace vek
