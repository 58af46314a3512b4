// Configuration transfer (waits for the device's answer block, on a thread
// of its own) and transparent serial data.

#include <cstring>
#include <fstream>
#include <memory>

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

void serial(const Words& a, Outcome& out) {
  if (!device_id(a[0], out)) return;
  std::vector<unsigned char> bytes;
  if (!parse_hex_bytes(a[1], bytes, out.error)) return;
  set_ret(out, VEK_NetDevice_SendData2CommonPort_Transparent(a[0].c_str(), bytes.empty() ? nullptr : bytes.data(),
                                                              static_cast<int>(bytes.size())));
  out.fields.text("deviceid", a[0]).number("bytes", static_cast<long long>(bytes.size()));
}

}  // namespace

void ConfigCommands::add_to(std::vector<Command>& table) {
  Command config{"config", "ID FILE [TYPE]",
                 "send FILE (at most 1024 bytes) to ID as configuration TYPE (default 0); waits for the answer block",
                 2, 3, bind_command(this, &ConfigCommands::config)};
  config.fileArg = 1;
  config.form = "ID file [type]";
  table.push_back(config);
  Command s{"serial", "ID HEX", "send the bytes of HEX (pairs of hex digits) to ID's serial port", 2, 2, &serial};
  s.form = "ID hex";
  table.push_back(s);
}

void ConfigCommands::config(const Words& a, Outcome& out) {
  int type = 0;
  if (!device_id(a[0], out)) return;
  if (a.size() > 2 && !parse_int_in(a[2], -999999999, 999999999, type, out.error)) return;
  std::ifstream in(a[1], std::ios::binary);
  auto request = std::make_shared<st_device_config>();
  std::memset(request.get(), 0, sizeof *request);
  if (!in.read(request->szConfig, sizeof request->szConfig) && !in.eof()) in.setstate(std::ios::badbit);
  if (!in.is_open() || in.bad()) {
    out.error = "cannot read " + quote_word(a[1]);
    return;
  }
  const std::streamsize length = in.gcount();
  if (length > 1024) {
    out.error = quote_word(a[1]) + " holds more than 1024 bytes";
    return;
  }
  request->nConfigLen = static_cast<int>(length);
  const std::string id = a[0];
  m_host.defer("config", out, [id, type, request](Outcome& o) {
    st_device_config answer;
    std::memset(&answer, 0, sizeof answer);
    set_ret(o, VEK_NetDevice_TranConfig(id.c_str(), type, request.get(), &answer));
    o.fields.text("deviceid", id).number("type", type).number("sent", request->nConfigLen);
    if (o.ret != 0) return;
    const std::size_t n =
        answer.nConfigLen > 0 ? std::min<std::size_t>(static_cast<std::size_t>(answer.nConfigLen), sizeof answer.szConfig)
                              : 0;
    o.fields.number("answer_len", static_cast<long long>(n)).text("answer", std::string(answer.szConfig, n));
  });
}

}  // namespace gateway
}  // namespace vek
