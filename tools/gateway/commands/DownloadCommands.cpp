// File and snapshot download: each download's pieces go to a file of its
// own (Downloads.h).

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

void DownloadCommands::add_to(std::vector<Command>& table) {
  Command download{"download", "ID FILE", "download the file FILE of ID into a file of its own; a line when complete",
                   2, 2, bind_command(this, &DownloadCommands::download)};
  download.form = "ID file";
  download.job = true;
  table.push_back(download);
  Command snap{"snapdownload", "ID FILE", "download the stored picture FILE of ID, likewise", 2, 2,
               bind_command(this, &DownloadCommands::snapdownload)};
  snap.form = "ID file";
  snap.job = true;
  table.push_back(snap);
}

void DownloadCommands::download(const Words& a, Outcome& out) {
  if (!device_id(a[0], out) || !Downloads::parse_name(a[1], out.error)) return;
  if (!m_host.need_recorder(out)) return;
  start_download(a[0], a[1], false, out);
}

void DownloadCommands::snapdownload(const Words& a, Outcome& out) {
  if (!device_id(a[0], out) || !Downloads::parse_name(a[1], out.error)) return;
  if (!m_host.need_recorder(out)) return;
  start_download(a[0], a[1], true, out);
}

void DownloadCommands::start_download(const std::string& id, const std::string& name, bool snapshot, Outcome& out) {
  out.fields.text("deviceid", id).text("name", name);
  void* handle = nullptr;
  std::string file;
  std::string why;
  Downloads::Info info;
  {
    // Pieces of the new handle wait for the download to be entered.
    std::unique_lock<std::mutex> gate = m_host.downloads.admit();
    set_ret(out, snapshot ? VEK_NetDevice_DownloadSnap(id.c_str(), name.c_str(), &handle)
                          : VEK_NetDevice_DownloadFile(id.c_str(), name.c_str(), &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // The same file again (or another snapshot) comes under the held handle.
    std::string token = m_host.token_of_download(handle);
    info.token = token.empty() ? m_host.take_token() : token;
    info.deviceId = id;
    info.name = name;
    info.snapshot = snapshot;
    info.sessionId = session_of(handle);
    if (!m_host.downloads.start(handle, info, file, why)) {
      if (token.empty()) {
        if (snapshot) {
          VEK_NetDevice_CloseDownloadSnap(handle);
        } else {
          VEK_NetDevice_CloseDownloadFile(handle);
        }
      }
      out.error = why;
      return;
    }
  }
  out.fields.text("handle", info.token).text("file", file);
}

}  // namespace gateway
}  // namespace vek
