// Alarm reports: the subscription.

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

void alarm(const Words& a, Outcome& out) { subscribe_reports(&VEK_NetDevice_GetAlarm, a, out); }

}  // namespace

void add_alarm_commands(std::vector<Command>& table) {
  Command c{"alarm", "on|off [ID]", "alarm reports (event 19) of ID, or of all devices", 1, 2, &alarm};
  c.form = "on ID";
  table.push_back(c);
}

}  // namespace gateway
}  // namespace vek
