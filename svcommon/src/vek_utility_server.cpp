// Server types and the lookups of the suite's server addresses in the
// settings file.

#include <cstring>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include "settings_file.h"
#include "svcommon/CConfig.h"
#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace utility {

namespace {

// Turns the address and port settings of six servers into results for callers. Lookups go through
// read_address_port, which makes a new configuration object for one pair, so nothing is cached and
// the pairs of one list are read separately. GetServerInfo and GetServerInfoList then hand the
// pair to fill_record, while get_server_info and get_local_server_info reach fill_entry through
// fill_server_list. Both fillers rely on copy_address to check the length against the fixed field
// before anything is written.
constexpr int kErrNotFound = static_cast<int>(0xE0000501);
constexpr int kErrNeedMore = static_cast<int>(0xE0000506);

struct server_keys {
  const char* addr;
  const char* port;
};

// In the order of st_server_list.
const server_keys kCenterKeys = {"IP.center server ip", "IP.center server port"};
const server_keys kUserKeys = {"IP.user server ip", "IP.user server port"};
const server_keys kDeviceKeys = {"IP.device server ip", "IP.device server usr port"};
const server_keys kMediaKeys = {"IP.media server ip", "IP.media server user port"};
const server_keys kWebKeys = {"IP.web server ip", "IP.web server port"};
const server_keys kBalanceKeys = {"IP.load balance server ip", "IP.load balance server port"};

// Addresses only: the local list takes its ports from the ordinary keys, so the order here must
// match the port table in fill_server_list.
const char* const kLocalAddrKeys[6] = {
    "IP.local center server ip", "IP.local user server ip",  "IP.local device server ip",
    "IP.local media server ip",  "IP.local web server ip",   "IP.local balance server ip",
};

struct server_addr {
  std::string ip;
  uint16_t port = 0;
};

bool read_address_port(const std::string& addrKey, const std::string& portKey, server_addr& out) {
  ini::CConfig config;
  load_settings(config);
  std::string addr;
  int port = 0;
  const bool ok = config.ReadString(addrKey, addr) && config.ReadInt(portKey, port);
  if (!ok) {
    VEK_LOG(1, "vek::utility::GetAddressPortFromIni() - ERROR: read file %s, [%s]:%s and [%s]:%d failed!",
            config.GetPath().c_str(), addrKey.c_str(), addr.c_str(), portKey.c_str(), port);
    return false;
  }
  VEK_LOG(3, "vek::utility::GetAddressPortFromIni() - read file %s, [%s]:%s and [%s]:%d",
          config.GetPath().c_str(), addrKey.c_str(), addr.c_str(), portKey.c_str(), port);
  out.ip = addr;
  out.port = static_cast<uint16_t>(port);
  return true;
}

// Record fields hold a bounded text; an address that does not fit is refused
// rather than cut, so no caller connects to a wrong, shortened address.
bool copy_address(const server_addr& from, const char* key, char* to, size_t cap) {
  if (from.ip.size() >= cap) {
    VEK_LOG(1, "vek::utility - address of [%s] is %zu characters, more than %zu fit", key,
            from.ip.size(), cap - 1);
    return false;
  }
  std::memcpy(to, from.ip.c_str(), from.ip.size() + 1);
  return true;
}

bool fill_entry(const server_addr& from, const char* key, app::st_server_entry& entry) {
  if (!copy_address(from, key, entry.ip, sizeof entry.ip)) return false;
  entry.port = from.port;
  return true;
}

bool fill_record(const server_addr& from, const char* key, center::ENUM_SERVER_TYPE_tag type,
                 center::S_REG_INFO& info) {
  if (!copy_address(from, key, info.ip, sizeof info.ip)) return false;
  info.port = from.port;
  info.type = type;
  return true;
}

// Reads six address keys with the ordinary port keys into the list, which is
// left zeroed when any read fails or any address does not fit.
void fill_server_list(const char* const addrKeys[6], app::st_server_list& list) {
  std::memset(&list, 0, sizeof list);
  // Index i ties together addrKeys, this table and entries below; reordering one alone would pair
  // a server with another's address or port.
  const server_keys* const ports[6] = {&kCenterKeys, &kUserKeys, &kDeviceKeys,
                                       &kMediaKeys,  &kWebKeys,  &kBalanceKeys};
  server_addr addrs[6];
  for (int i = 0; i < 6; ++i) {
    if (!read_address_port(addrKeys[i], ports[i]->port, addrs[i])) return;
  }
  // Built aside and assigned whole, so an address refused at the fourth entry does not leave the
  // first three in the caller's list.
  app::st_server_list filled;
  std::memset(&filled, 0, sizeof filled);
  app::st_server_entry* const entries[6] = {&filled.center, &filled.user, &filled.device,
                                            &filled.media,  &filled.web,  &filled.load_balance};
  for (int i = 0; i < 6; ++i) {
    if (!fill_entry(addrs[i], addrKeys[i], *entries[i])) return;
  }
  list = filled;
}

}  // namespace

std::string ServerType2Str(center::ENUM_SERVER_TYPE_tag type) {
  switch (type) {
    case center::SERVER_TYPE_USER: return "User";
    case center::SERVER_TYPE_MEDIA: return "Media";
    case center::SERVER_TYPE_LOADING_BALANCE: return "LoadingBalance";
    case center::SERVER_TYPE_SIGNAL: return "Signal";
    case center::SERVER_TYPE_CENTER: return "Center";
    case center::SERVER_TYPE_DB: return "DB";
    case center::SERVER_TYPE_WEB_SERVICE: return "WebService";
    case center::SERVER_TYPE_BACKUP: return "Backup";
    case center::SERVER_TYPE_ADMIN: return "Admin";
  }
  return "Unknown";
}

bool GetAddressPortFromIni(const std::string& addrKey, char* addr, int len,
                           const std::string& portKey, uint16_t& port) {
  server_addr read;
  if (!read_address_port(addrKey, portKey, read)) return false;
  // The sign is tested before the cast, since a negative len would become a huge size_t and pass
  // the comparison.
  if (len > 0 && read.ip.size() < static_cast<size_t>(len)) {
    std::memcpy(addr, read.ip.c_str(), read.ip.size() + 1);
  }
  port = read.port;
  return true;
}

// info->type is input and must be set before the call, as it picks the keys. Types without keys
// here, such as SERVER_TYPE_DB, give kErrNotFound, as do a failed read and an address that is too
// long; the record is then unchanged.
int GetServerInfo(center::S_REG_INFO* info) {
  const server_keys* keys = nullptr;
  switch (info->type) {
    case center::SERVER_TYPE_USER: keys = &kUserKeys; break;
    case center::SERVER_TYPE_MEDIA: keys = &kMediaKeys; break;
    case center::SERVER_TYPE_LOADING_BALANCE: keys = &kBalanceKeys; break;
    case center::SERVER_TYPE_SIGNAL: keys = &kDeviceKeys; break;
    case center::SERVER_TYPE_CENTER: keys = &kCenterKeys; break;
    case center::SERVER_TYPE_WEB_SERVICE: keys = &kWebKeys; break;
    default: return kErrNotFound;
  }
  server_addr read;
  if (!read_address_port(keys->addr, keys->port, read)) return kErrNotFound;
  if (!fill_record(read, keys->addr, info->type, *info)) return kErrNotFound;
  return 0;
}

// Works in two calls: null infos asks for the size in bytes and the number of records, a buffer
// gets them filled in. A short buffer gives kErrNeedMore with *count set and *len unchanged. The
// balance setting is read again each time, so switching it on between the calls raises the need
// from 5 to 6 records and a buffer sized for 5 is refused.
int GetServerInfoList(center::S_REG_INFO* infos, int* len, int* count) {
  const bool balance = IsLoadBalanceSupported();
  const int n = balance ? 6 : 5;
  const int needed = n * static_cast<int>(sizeof(center::S_REG_INFO));
  if (infos == nullptr) {
    *len = needed;
    *count = n;
    return 0;
  }
  *count = n;
  if (*len < needed) return kErrNeedMore;
  std::memset(infos, 0, static_cast<size_t>(needed));

  struct wanted {
    const server_keys* keys;
    center::ENUM_SERVER_TYPE_tag type;
  };
  // The load balancer must stay last: without support n is 5 and the loops stop just before it.
  const wanted order[6] = {
      {&kCenterKeys, center::SERVER_TYPE_CENTER}, {&kUserKeys, center::SERVER_TYPE_USER},
      {&kDeviceKeys, center::SERVER_TYPE_SIGNAL}, {&kMediaKeys, center::SERVER_TYPE_MEDIA},
      {&kWebKeys, center::SERVER_TYPE_WEB_SERVICE},
      {&kBalanceKeys, center::SERVER_TYPE_LOADING_BALANCE},
  };
  server_addr addrs[6];
  for (int i = 0; i < n; ++i) {
    if (!read_address_port(order[i].keys->addr, order[i].keys->port, addrs[i])) return kErrNotFound;
  }
  for (int i = 0; i < n; ++i) {
    if (!fill_record(addrs[i], order[i].keys->addr, order[i].type, infos[i])) {
      // Wipes what the loop has already filled: when the third address does not fit, the first two
      // records are in the buffer by now.
      std::memset(infos, 0, static_cast<size_t>(needed));
      return kErrNotFound;
    }
  }
  return 0;
}

// The result is 0 in either case; a caller recognises a failed lookup by the zeroed list.
int get_server_info(app::st_server_list& list) {
  const char* const addrKeys[6] = {kCenterKeys.addr, kUserKeys.addr, kDeviceKeys.addr,
                                   kMediaKeys.addr,  kWebKeys.addr,  kBalanceKeys.addr};
  fill_server_list(addrKeys, list);
  return 0;
}

int get_local_server_info(app::st_server_list& list) {
  fill_server_list(kLocalAddrKeys, list);
  return 0;
}

bool IsLocalNetworkIp(const std::string& ip1, const std::string& ip2) {
  std::vector<std::string> a;
  std::vector<std::string> b;
  boost::split(a, ip1, boost::is_any_of("."));
  boost::split(b, ip2, boost::is_any_of("."));
  // split keeps empty parts, so 10..0.1 passes this count and is turned down when its empty part
  // fails to convert; 10.0.1 stops here.
  if (a.size() != 4 || b.size() != 4) return false;
  for (int i = 0; i < 3; ++i) {
    int x = 0;
    int y = 0;
    if (!boost::conversion::try_lexical_convert(a[i], x) ||
        !boost::conversion::try_lexical_convert(b[i], y)) {
      return false;
    }
    if (x != y) return false;
  }
  return true;
}

}  // namespace utility
}  // namespace vek
