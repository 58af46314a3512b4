// Device control: PTZ (to a channel, or over an open stream's media link),
// control codes and colour values. ctrl and colour wait for the device's
// answer, on a thread of their own.

#include <memory>

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

void ControlCommands::add_ptz(std::vector<Command>& table) {
  Command ptz{"ptz", "HANDLE CMD SPEED PARAM | ID CHANNEL CMD SPEED PARAM",
              "a PTZ command over the media link of an open's HANDLE, or to ID's CHANNEL", 4, 5,
              bind_command(this, &ControlCommands::ptz)};
  ptz.form = "ID channel cmd speed param";
  table.push_back(ptz);
}

void ControlCommands::add_to(std::vector<Command>& table) {
  Command ctrl{"ctrl", "ID CODE", "a control command to ID; waits for its answer (about 3 s at most)", 2, 2,
               bind_command(this, &ControlCommands::ctrl)};
  ctrl.form = "ID code";
  table.push_back(ctrl);
  Command colour{"colour", "get ID CHANNEL | set ID CHANNEL V1 V2 V3 V4 V5",
                 "read or write the colour values of ID's CHANNEL (from 1); waits for the answer", 3, 8,
                 bind_command(this, &ControlCommands::colour)};
  colour.form = "op ID channel [values...]";
  table.push_back(colour);
}

void ControlCommands::ptz(const Words& a, Outcome& out) {
  int cmd = 0;
  int speed = 0;
  int param = 0;
  if (a.size() == 5) {
    int channel = 0;
    if (!device_id(a[0], out) || !parse_int_in(a[1], -999999999, 999999999, channel, out.error) ||
        !parse_int_in(a[2], -999999999, 999999999, cmd, out.error) ||
        !parse_int_in(a[3], -999999999, 999999999, speed, out.error) ||
        !parse_int_in(a[4], -999999999, 999999999, param, out.error))
      return;
    set_ret(out, VEK_NetDevice_PtzCtrl(a[0].c_str(), channel, cmd, speed, param));
    out.fields.text("deviceid", a[0]).number("channel", channel).number("ptz", cmd);
    out.fields.number("speed", speed).number("param", param);
    return;
  }
  if (!m_host.find_held(a[0], false, out)) return;
  if (!parse_int_in(a[1], 0, 999999999, cmd, out.error) || !parse_int_in(a[2], 0, 999999999, speed, out.error) ||
      !parse_int_in(a[3], -999999999, 999999999, param, out.error))
    return;
  set_ret(out, VEK_NetDevice_PtzCtrlOnStream(m_host.held(a[0])->handle, cmd, speed, param));
  out.fields.text("handle", a[0]).number("ptz", cmd).number("speed", speed).number("param", param);
}

void ControlCommands::ctrl(const Words& a, Outcome& out) {
  int code = 0;
  if (!device_id(a[0], out) || !parse_int_in(a[1], -999999999, 999999999, code, out.error)) return;
  const std::string id = a[0];
  m_host.defer("ctrl", out, [id, code](Outcome& o) {
    set_ret(o, VEK_NetDevice_Ctrl(id.c_str(), code));
    o.fields.text("deviceid", id).number("code", code);
  });
}

void ControlCommands::colour(const Words& a, Outcome& out) {
  const bool set = a[0] == "set";
  if (!set && a[0] != "get") {
    out.error = quote_word(a[0]) + " is neither get nor set";
    return;
  }
  if (a.size() != (set ? 8u : 3u)) {
    out.error = set ? "expected: colour set ID CHANNEL V1 V2 V3 V4 V5" : "expected: colour get ID CHANNEL";
    return;
  }
  int channel = 0;
  int v[5] = {0, 0, 0, 0, 0};
  if (!device_id(a[1], out) || !parse_int_in(a[2], -999999999, 999999999, channel, out.error)) return;
  for (std::size_t i = 0; set && i < 5; ++i)
    if (!parse_int_in(a[3 + i], -999999999, 999999999, v[i], out.error)) return;
  const std::string id = a[1];
  m_host.defer("colour", out, [id, channel, set, v](Outcome& o) mutable {
    set_ret(o, set ? VEK_NetDevice_SetColourParam(id.c_str(), channel, v[0], v[1], v[2], v[3], v[4])
                   : VEK_NetDevice_GetColourParam(id.c_str(), channel, &v[0], &v[1], &v[2], &v[3], &v[4]));
    o.fields.text("deviceid", id).text("op", set ? "set" : "get").number("channel", channel);
    if (o.ret == 0)
      o.fields.raw("values", "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) +
                                 "," + std::to_string(v[3]) + "," + std::to_string(v[4]) + "]");
  });
}

}  // namespace gateway
}  // namespace vek
