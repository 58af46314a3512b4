// Status and position reports: the subscription to positions, the status
// request (its answer is event 39) and the input/output status.

#include "Commands.h"
#include "devlink/vek_netdevice.h"

// GATEWAY_HAVE_GET_IO_STATUS and GATEWAY_HAVE_REQUEST_DEVICE_INFO come from
// the build, which checks whether the library's header declares the two
// functions: their commands call them when it does.
#ifndef GATEWAY_HAVE_GET_IO_STATUS
#define GATEWAY_HAVE_GET_IO_STATUS 0
#endif
#ifndef GATEWAY_HAVE_REQUEST_DEVICE_INFO
#define GATEWAY_HAVE_REQUEST_DEVICE_INFO 0
#endif

namespace vek {
namespace gateway {

void subscribe_reports(int (*fn)(const char*, bool), const Words& a, Outcome& out) {
  bool on = false;
  if (!parse_on_off(a[0], on, out.error)) return;
  if (a.size() > 1 && !device_id(a[1], out)) return;
  set_ret(out, fn(a.size() > 1 ? a[1].c_str() : nullptr, on));
  out.fields.boolean("on", on);
  if (a.size() > 1) out.fields.text("deviceid", a[1]);
}

namespace {

void gps(const Words& a, Outcome& out) { subscribe_reports(&VEK_NetDevice_GetGPS, a, out); }

void info(const Words& a, Outcome& out) {
  if (!device_id(a[0], out)) return;
#if GATEWAY_HAVE_REQUEST_DEVICE_INFO
  set_ret(out, VEK_NetDevice_RequestDeviceInfo(a[0].c_str()));
  out.fields.text("deviceid", a[0]);
#else
  out.error = "this build of devlink has no VEK_NetDevice_RequestDeviceInfo";
#endif
}

void io(const Words& a, Outcome& out) {
  if (!device_id(a[0], out)) return;
#if GATEWAY_HAVE_GET_IO_STATUS
  unsigned int inStatus = 0;
  int inCount = 0;
  unsigned int outStatus = 0;
  int outCount = 0;
  set_ret(out, VEK_NetDevice_GetIoStatus(a[0].c_str(), &inStatus, &inCount, &outStatus, &outCount));
  out.fields.text("deviceid", a[0]);
  if (out.ret == 0) {
    out.fields.number("in_status", inStatus).number("in_num", inCount);
    out.fields.number("out_status", outStatus).number("out_num", outCount);
  }
#else
  out.error = "this build of devlink has no VEK_NetDevice_GetIoStatus";
#endif
}

}  // namespace

void add_status_commands(std::vector<Command>& table) {
  Command g{"gps", "on|off [ID]", "position reports (event 22) of ID, or of all devices", 1, 2, &gps};
  g.form = "on ID";
  table.push_back(g);
  Command i{"info", "ID", "ask ID for its status (the answer is event 39)", 1, 1, &info};
  i.form = "ID";
  table.push_back(i);
  // A read of what the device last reported: a viewer's.
  Command o{"io", "ID", "ID's input/output status from its last report", 1, 1, &io};
  o.role = Role::Viewer;
  o.form = "ID";
  table.push_back(o);
}

}  // namespace gateway
}  // namespace vek
