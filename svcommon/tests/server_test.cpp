// Server types and the server-address lookups over the settings file.

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "settings_layout.h"
#include "svcommon/vek_utility.h"

namespace {

namespace vu = vek::utility;
using vek::center::ENUM_SERVER_TYPE_tag;
using vek::center::S_REG_INFO;

// The value is above INT_MAX, so the cast turns it into a negative int, the form in which the
// lookups' int results are compared.
constexpr int kErrNotFound = static_cast<int>(0xE0000501);
constexpr int kErrNeedMore = static_cast<int>(0xE0000506);

// Every address and port key, with distinct values.
std::string all_servers(bool balance, const std::string& userIp = "10.0.0.2") {
  return std::string("[User]\nLoadBalanceSupport = ") + (balance ? "1" : "0") +
         "\n[IP]\n"
         "center server ip = 10.0.0.1\ncenter server port = 1001\n"
         "user server ip = " + userIp + "\nuser server port = 1002\n"
         "device server ip = 10.0.0.3\ndevice server usr port = 1003\n"
         "media server ip = 10.0.0.4\nmedia server user port = 1004\n"
         "web server ip = 10.0.0.5\nweb server port = 1005\n"
         "load balance server ip = 10.0.0.6\nload balance server port = 1006\n"
         "local center server ip = 192.168.0.1\nlocal user server ip = 192.168.0.2\n"
         "local device server ip = 192.168.0.3\nlocal media server ip = 192.168.0.4\n"
         "local web server ip = 192.168.0.5\nlocal balance server ip = 192.168.0.6\n";
}

class Servers : public ::testing::Test {
 protected:
  // The settings path is shared by the whole suite, so a file left here would feed its values to
  // the next test. Removing a file that is already gone is not an error.
  void TearDown() override { std::filesystem::remove(svtest::settings_file()); }
};

TEST(ServerType2Str, NamesEveryType) {
  const char* const names[] = {"Unknown", "User", "Media", "LoadingBalance", "Signal",
                               "Center",  "DB",   "WebService", "Backup", "Unknown",
                               "Unknown", "Unknown", "Admin", "Unknown"};
  // The index is the numeric type. The range takes in the gap at 9 to 11 and 13, one past Admin,
  // and the check after the loop adds a negative value; each of these must give "Unknown".
  for (int t = 0; t < 14; ++t) {
    EXPECT_EQ(names[t], vu::ServerType2Str(static_cast<ENUM_SERVER_TYPE_tag>(t))) << t;
  }
  EXPECT_EQ("Unknown", vu::ServerType2Str(static_cast<ENUM_SERVER_TYPE_tag>(-1)));
}

TEST_F(Servers, AddressAndPortCopyOnlyWhatFits) {
  struct Case {
    std::string ip;
    const char* port;  // nullptr: key absent
    int len;
    bool ok;
    std::string buffer;
    uint16_t portOut;
  };
  // With a length of 30, 29 characters and the terminating null fit exactly, while 30 characters
  // are one byte too many.
  const std::string ip29(29, '1');
  const std::string ip30(30, '1');
  // The result reports whether the keys could be read, not whether the address was copied: the
  // 30-character address still gives true. A port above 16 bits is cut, so 70000 arrives as 4464.
  // A missing or non-numeric port fails the call and leaves the address buffer alone too.
  const Case cases[] = {
      {"10.1.2.3", "7001", 30, true, "10.1.2.3", 7001},
      {ip29, "7001", 30, true, ip29, 7001},
      {ip30, "7001", 30, true, "untouched", 7001},  // does not fit: buffer left, port stored
      {"10.1.2.3", "70000", 30, true, "10.1.2.3", 70000 & 0xffff},
      {"10.1.2.3", nullptr, 30, false, "untouched", 9},
      {"10.1.2.3", "x", 30, false, "untouched", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " / " + (c.port != nullptr ? c.port : "absent"));
    svtest::write_settings("[IP]\na = " + c.ip + "\n" +
                           (c.port != nullptr ? std::string("p = ") + c.port + "\n" : ""));
    // The array is larger than the length passed in. The text and the port 9 are markers: finding
    // them afterwards proves that the call wrote nothing there.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "untouched");
    uint16_t port = 9;
    EXPECT_EQ(c.ok, vu::GetAddressPortFromIni("IP.a", buffer, c.len, "IP.p", port));
    EXPECT_EQ(c.buffer, buffer);
    EXPECT_EQ(c.portOut, port);
  }
  uint16_t port = 9;
  char buffer[30] = "untouched";
  EXPECT_FALSE(vu::GetAddressPortFromIni("IP.absent", buffer, sizeof buffer, "IP.p", port));
}

TEST_F(Servers, GetServerInfoByType) {
  svtest::write_settings(all_servers(true));
  struct Case {
    int type;
    int result;
    const char* ip;
    uint16_t port;
  };
  // Type 4, "Signal" in the name test, is expected to get the device server's keys. Types 6, 0, 8
  // and 12 have no address keys and must give the not-found code.
  const Case cases[] = {
      {1, 0, "10.0.0.2", 1002},  {2, 0, "10.0.0.4", 1004}, {3, 0, "10.0.0.6", 1006},
      {4, 0, "10.0.0.3", 1003},  {5, 0, "10.0.0.1", 1001}, {7, 0, "10.0.0.5", 1005},
      {6, kErrNotFound, "", 0},  {0, kErrNotFound, "", 0}, {8, kErrNotFound, "", 0},
      {12, kErrNotFound, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    S_REG_INFO info;
    // The record is both input and output: type selects the server, ip and port receive the
    // answer. Zeroing it first makes "" and 0 the expected contents after a failed lookup.
    std::memset(&info, 0, sizeof info);
    info.type = static_cast<ENUM_SERVER_TYPE_tag>(c.type);
    EXPECT_EQ(c.result, vu::GetServerInfo(&info));
    EXPECT_STREQ(c.ip, info.ip);
    EXPECT_EQ(c.port, info.port);
  }
}

TEST_F(Servers, AddressesThatDoNotFitTheRecordsAreRefused) {
  // 29 characters fit S_REG_INFO's 30 bytes and st_server_list's 32; 30 fit
  // only the list; 32 fit neither.
  struct Case {
    size_t length;
    bool record;
    bool list;
  };
  // One byte goes to the terminating null, so 31 characters just fill the list's 32 bytes and 32
  // characters do not fit.
  const Case cases[] = {{29, true, true}, {30, false, true}, {31, false, true}, {32, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string ip(c.length, '7');
    // With load balancing off the list needs five records, which is why the array of five below is
    // large enough.
    svtest::write_settings(all_servers(false, ip));

    S_REG_INFO info;
    std::memset(&info, 0, sizeof info);
    info.type = vek::center::SERVER_TYPE_USER;
    EXPECT_EQ(c.record ? 0 : kErrNotFound, vu::GetServerInfo(&info));
    EXPECT_EQ(c.record ? ip : "", std::string(info.ip));

    S_REG_INFO infos[5];
    // The 0xab fill stands for old contents. On refusal the address must read as empty, so the
    // call has to clear the records and not merely leave them.
    std::memset(infos, 0xab, sizeof infos);
    int len = sizeof infos;
    int count = 0;
    EXPECT_EQ(c.record ? 0 : kErrNotFound, vu::GetServerInfoList(infos, &len, &count));
    EXPECT_EQ(c.record ? ip : "", std::string(infos[1].ip));

    vek::app::st_server_list list;
    std::memset(&list, 0xab, sizeof list);
    // This lookup returns 0 even when the address is refused, so the return value does not tell
    // whether the list was filled. The center port does: one address that does not fit leaves it
    // at 0 although the center keys themselves are good.
    EXPECT_EQ(0, vu::get_server_info(list));
    EXPECT_EQ(c.list ? ip : "", std::string(list.user.ip));
    EXPECT_EQ(c.list ? 1001 : 0, list.center.port);
  }
}

TEST_F(Servers, GetServerInfoListSizesAndFills) {
  struct Case {
    bool balance;
    int needed;
    int count;
  };
  // A record takes 48 bytes, so six need 288 and five need 240. The load balance server is counted
  // only when the setting is on.
  for (const Case& c : {Case{true, 288, 6}, Case{false, 240, 5}}) {
    SCOPED_TRACE(c.balance);
    svtest::write_settings(all_servers(c.balance));
    int len = 0;
    int count = 0;
    // A null array asks for the size: the call succeeds and reports the bytes and the number of
    // records needed.
    EXPECT_EQ(0, vu::GetServerInfoList(nullptr, &len, &count));
    EXPECT_EQ(c.needed, len);
    EXPECT_EQ(c.count, count);

    S_REG_INFO infos[6];
    std::memset(infos, 0xab, sizeof infos);
    // One byte short must be refused with the need-more code. The length is then set again,
    // because it is an in-out argument.
    len = c.needed - 1;
    EXPECT_EQ(kErrNeedMore, vu::GetServerInfoList(infos, &len, &count));
    len = sizeof infos;
    ASSERT_EQ(0, vu::GetServerInfoList(infos, &len, &count));
    // Records come in a fixed order: center, user, device, media, web, load balance. Load balance
    // is last, so the first five expectations hold for both cases.
    const int types[] = {5, 1, 4, 2, 7, 3};
    const char* const ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
    const int ports[] = {1001, 1002, 1003, 1004, 1005, 1006};
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(types[i], infos[i].type) << i;
      EXPECT_STREQ(ips[i], infos[i].ip) << i;
      EXPECT_EQ(ports[i], infos[i].port) << i;
      for (char r : infos[i].reserved) EXPECT_EQ(0, r);
    }
    if (!c.balance) {
      EXPECT_EQ(static_cast<char>(0xab), infos[5].ip[0]);  // beyond the needed size
    }
  }

  // The center address is there but has no port, and the other servers are absent. All six records
  // must end up zero, with no partial result and nothing left of the 0xab fill.
  svtest::write_settings("[User]\nLoadBalanceSupport = 1\n[IP]\ncenter server ip = 10.0.0.1\n");
  S_REG_INFO infos[6];
  std::memset(infos, 0xab, sizeof infos);
  int len = sizeof infos;
  int count = 0;
  EXPECT_EQ(kErrNotFound, vu::GetServerInfoList(infos, &len, &count));
  const S_REG_INFO zero{};
  for (const S_REG_INFO& r : infos) EXPECT_EQ(0, std::memcmp(&zero, &r, sizeof r));
}

TEST_F(Servers, ServerListsFillAllSixOrStayZeroed) {
  svtest::write_settings(all_servers(false));
  vek::app::st_server_list list;
  std::memset(&list, 0xab, sizeof list);
  EXPECT_EQ(0, vu::get_server_info(list));
  // The pointers refer to members of the one list object, so they stay valid when the list is
  // refilled for the local lookup below.
  const vek::app::st_server_entry* entries[] = {&list.center, &list.user, &list.device,
                                                &list.media,  &list.web,  &list.load_balance};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ("10.0.0." + std::to_string(i + 1), entries[i]->ip);
    EXPECT_EQ(1001 + i, entries[i]->port);
  }
  std::memset(&list, 0xab, sizeof list);
  // The local lookup takes its addresses from the "local" keys but shares the port keys, so the
  // ports are again 1001 to 1006.
  EXPECT_EQ(0, vu::get_local_server_info(list));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ("192.168.0." + std::to_string(i + 1), entries[i]->ip);
    EXPECT_EQ(1001 + i, entries[i]->port);
  }

  // Only the center server is complete here. Both lookups still return 0, but the list must be
  // zero throughout, the center entry included.
  svtest::write_settings("[IP]\ncenter server ip = 10.0.0.1\ncenter server port = 1\n");
  const vek::app::st_server_list zero{};
  for (auto fill : {vu::get_server_info, vu::get_local_server_info}) {
    std::memset(&list, 0xab, sizeof list);
    EXPECT_EQ(0, fill(list));
    EXPECT_EQ(0, std::memcmp(&zero, &list, sizeof list));
  }
}

TEST(IsLocalNetworkIp, ComparesTheFirstThreeParts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Parts are compared as numbers, so 001 equals 1, and the last part may be any text, as "x"
  // shows. Each address needs exactly four parts, and a non-numeric or empty part among the first
  // three gives false even when both texts are identical.
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.200", true}, {"192.168.1.10", "192.168.2.10", false},
      {"192.168.1", "192.168.1.10", false},    {"192.168.1.10.5", "192.168.1.10", false},
      {"192.168.001.1", "192.168.1.x", true},  {"192.168.a.1", "192.168.a.1", false},
      {"192..1.1", "192..1.1", false},         {"", "", false},
      {"10.0.0.1", "11.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same, vu::IsLocalNetworkIp(c.a, c.b)) << c.a << " " << c.b;
  }
}

}  // namespace
