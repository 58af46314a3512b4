// Firmware upgrade: one device's or every registered device's, reported
// as lines by Upgrades.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

void UpgradeCommands::add_to(std::vector<Command>& table) {
  Command upgrade{"upgrade", "ID|all FILE [VERSION]",
                  "upgrade ID's firmware (every registered device's with all) with FILE; lines as it goes", 2, 3,
                  bind_command(this, &UpgradeCommands::upgrade)};
  upgrade.fileArg = 1;
  upgrade.form = "ID file [version]";
  upgrade.job = true;
  table.push_back(upgrade);
  Command stop{"upgradestop", "[ID]", "stop ID's upgrade, or every upgrade", 0, 1,
               bind_command(this, &UpgradeCommands::upgradestop)};
  stop.form = "[ID]";
  table.push_back(stop);
}

void UpgradeCommands::upgrade(const Words& a, Outcome& out) {
  if (a[0] != "all" && !device_id(a[0], out)) return;
  start_upgrade(a[0], a[1], a.size() > 2 ? a[2] : std::string(), out);
}

void UpgradeCommands::upgradestop(const Words& a, Outcome& out) {
  if (!a.empty() && !device_id(a[0], out)) return;
  const std::vector<std::string> ids = a.empty() ? m_host.upgrades.devices() : a;
  for (const std::string& id : ids) m_host.stop_upgrade(id, "stopped");
  out.fields.number("stopped", static_cast<long long>(ids.size()));
}

void UpgradeCommands::start_upgrade(const std::string& target, const std::string& path, const std::string& version,
                                    Outcome& out) {
  // The library reads the file on its own thread, by this name.
  char* resolved = realpath(path.c_str(), nullptr);
  struct stat st {};
  if (resolved == nullptr || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "cannot read " + quote_word(path) + (resolved == nullptr ? std::string(": ") + std::strerror(errno)
                                                                          : std::string(": not a file"));
    std::free(resolved);
    return;
  }
  const std::string file(resolved);
  std::free(resolved);
  out.fields.text("file", file).number("file_size", static_cast<long long>(st.st_size));
  std::vector<std::string> ids;
  if (target == "all") {
    ids.assign(m_host.registered.begin(), m_host.registered.end());
  } else {
    ids.push_back(target);
  }
  std::string started = "[";
  std::string refused = "[";
  int last = 0;
  for (const std::string& id : ids) {
    Upgrades::Info info;
    info.token = m_host.take_token();
    info.deviceId = id;
    info.file = file;
    info.fileSize = static_cast<long long>(st.st_size);
    // A running upgrade of the device ends first: one per device.
    m_host.stop_upgrade(id, "replaced");
    m_host.upgrades.start(info);
    void* handle = nullptr;
    last = VEK_NetDevice_UpgradeStart(id.c_str(), file.c_str(), version.c_str(), &handle);
    JsonLine l;
    l.text("deviceid", id);
    if (last != 0) {
      m_host.upgrades.forget(id);
      l.number("ret", last).text("error", describe_result(last));
      refused += (refused.size() > 1 ? "," : "") + l.str();
      continue;
    }
    m_host.upgrades.set_handle(id, handle);
    l.text("handle", info.token);
    started += (started.size() > 1 ? "," : "") + l.str();
  }
  out.fields.raw("started", started + "]");
  if (refused.size() > 1) out.fields.raw("refused", refused + "]");
  if (target != "all") set_ret(out, last);
}

}  // namespace gateway
}  // namespace vek
