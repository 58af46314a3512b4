// The gateway's own commands: help, the library's start and stop, the
// devices it holds, the settings every device shares (user values, the
// media address), quit.

#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

void userdata(const Words& a, Outcome& out) {
  long long value = 0;
  if (!device_id(a[0], out) || !parse_int64(a[1], value, out.error)) return;
  set_ret(out, VEK_NetDevice_SetUserData(a[0].c_str(), value));
  out.fields.text("deviceid", a[0]).number("user", value);
}

void media(const Words& a, Outcome& out) {
  if (a.size() == 1) {
    out.error = "expected: media, or media ADDR PORT";
    return;
  }
  if (a.size() == 2) {
    int port = 0;
    if (!parse_ipv4(a[0], out.error) || !parse_port(a[1], port, out.error)) return;
    set_ret(out, VEK_NetDevice_SetMediaParam(a[0].c_str(), port));
    if (out.ret != 0) return;
  }
  char address[20] = {};
  int port = 0;
  set_ret(out, VEK_NetDevice_GetMediaParam(address, &port));
  if (out.ret != 0) return;
  out.fields.text("address", std::string(address, strnlen(address, sizeof address))).number("port", port);
}

void quit(const Words&, Outcome& out) { out.quit = true; }

// "key=value" words of the devices command into a query.
bool parse_device_query(const Words& a, DeviceDirectory::Query& q, std::string& error) {
  for (const std::string& w : a) {
    const std::size_t eq = w.find('=');
    const std::string key = w.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
    if (eq == std::string::npos) {
      error = "expected KEY=VALUE (state, prefix, after, offset, limit), got " + quote_word(w);
      return false;
    }
    int n = 0;
    if (key == "state") {
      if (value == "all") {
        q.state = DeviceDirectory::Query::State::All;
      } else if (value == "online") {
        q.state = DeviceDirectory::Query::State::Online;
      } else if (value == "offline") {
        q.state = DeviceDirectory::Query::State::Offline;
      } else {
        error = "state is all, online or offline, not " + quote_word(value);
        return false;
      }
    } else if (key == "prefix" || key == "after") {
      if (value.size() > 64) {
        error = key + " has at most 64 characters";
        return false;
      }
      (key == "prefix" ? q.prefix : q.after) = value;
    } else if (key == "offset") {
      if (!parse_int_in(value, 0, 999999999, n, error)) return false;
      q.offset = static_cast<std::size_t>(n);
    } else if (key == "limit") {
      if (!parse_int_in(value, 1, static_cast<int>(DeviceDirectory::kMaxPage), n, error)) return false;
      q.limit = static_cast<std::size_t>(n);
    } else {
      error = "unknown key " + quote_word(key) + " (state, prefix, after, offset, limit)";
      return false;
    }
  }
  return true;
}

}  // namespace

void CoreCommands::add_to(std::vector<Command>& table) {
  Command help{"help", "", "list the commands (on standard error)", 0, 0, bind_command(this, &CoreCommands::help)};
  help.role = Role::Viewer;
  table.push_back(help);
  Command init{"init", "", "start the library; subscribe all positions and alarms", 0, 0,
               bind_command(this, &CoreCommands::init)};
  init.role = Role::Local;
  table.push_back(init);
  Command uninit{"uninit", "", "stop the library, dropping every device", 0, 0,
                 bind_command(this, &CoreCommands::uninit)};
  uninit.role = Role::Local;
  table.push_back(uninit);
  Command devices{"devices", "[state=all|online|offline] [prefix=P] [after=ID] [offset=N] [limit=N]",
                  "the devices this gateway has seen, in id order, with their state (a page of at most 1000)", 0, 5,
                  bind_command(this, &CoreCommands::devices)};
  devices.role = Role::Viewer;
  table.push_back(devices);
  Command device{"device", "ID", "one device's state with its last positions", 1, 1,
                 bind_command(this, &CoreCommands::device)};
  device.role = Role::Viewer;
  table.push_back(device);
}

void add_setting_commands(std::vector<Command>& table) {
  Command u{"userdata", "ID VALUE", "the user value (signed 64-bit) ID's events carry", 2, 2, &userdata};
  u.form = "ID value";
  table.push_back(u);
  table.push_back({"media", "[ADDR PORT]", "show or set the media address and port told to devices", 0, 2, &media});
}

void add_quit_command(std::vector<Command>& table) {
  Command q{"quit", "", "stop the library and exit", 0, 0, &quit};
  q.role = Role::Local;
  table.push_back(q);
}

void CoreCommands::help(const Words&, Outcome& out) {
  std::fprintf(stderr, "Commands:\n%s", command_help(m_table).c_str());
  std::string names;
  for (const Command& c : m_table) names += std::string(names.empty() ? "" : ",") + "\"" + c.name + "\"";
  out.fields.raw("commands", "[" + names + "]");
}

void CoreCommands::init(const Words&, Outcome& out) { m_life.do_init(out); }

void CoreCommands::uninit(const Words&, Outcome&) { m_life.do_uninit(); }

void CoreCommands::devices(const Words& a, Outcome& out) {
  DeviceDirectory::Query q;
  if (!parse_device_query(a, q, out.error)) return;
  out.fields.members(m_host.devices.page(q, m_host.streams_by_device(), m_host.options.node));
}

void CoreCommands::device(const Words& a, Outcome& out) {
  if (!device_id(a[0], out)) return;
  const std::map<std::string, int> streams = m_host.streams_by_device();
  const auto s = streams.find(a[0]);
  std::string json;
  if (!m_host.devices.device(a[0], s == streams.end() ? 0 : s->second, m_host.options.node, json)) {
    out.error = "no device " + quote_word(a[0]) + " has registered here";
    out.refusal = kRefusedNotFound;
    return;
  }
  out.fields.raw("device", json);
}

}  // namespace gateway
}  // namespace vek
