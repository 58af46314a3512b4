// Two-way talk: a G.711 file sent at its rate by the TalkSender, and what
// the device says back recorded.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

// A talk file is held in memory while it goes out: an hour of G.711 is 28.8 MB.
constexpr std::size_t kMaxTalkFile = 64u << 20;

// The whole file, or false with `error`.
bool read_talk_file(const std::string& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + quote_word(path) + ": " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<unsigned long long>(size) > kMaxTalkFile) {
    error = quote_word(path) + (size <= 0 ? " is empty or not a file" : " is larger than 64 MiB");
    return false;
  }
  in.seekg(0);
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  if (bytes.size() != static_cast<std::size_t>(size)) {
    error = "cannot read " + quote_word(path);
    return false;
  }
  return true;
}

}  // namespace

void TalkCommands::add_to(std::vector<Command>& table) {
  Command talk{"talk", "ID FILE", "talk with ID: send FILE (G.711, 8000 bytes/s) at its rate, record what comes back",
               2, 2, bind_command(this, &TalkCommands::talk)};
  talk.fileArg = 1;
  talk.form = "ID file";
  table.push_back(talk);
  Command talkstop{"talkstop", "HANDLE", "end the talk of a talk's HANDLE; its file ends", 1, 1,
                   bind_command(this, &TalkCommands::talkstop)};
  talkstop.form = "handle";
  table.push_back(talkstop);
}

void TalkCommands::talk(const Words& a, Outcome& out) {
  if (!device_id(a[0], out)) return;
  if (!m_host.need_recorder(out)) return;
  start_talk(a[0], a[1], out);
}

void TalkCommands::talkstop(const Words& a, Outcome& out) {
  if (m_host.find_talk(a[0], out)) m_host.close_held(a[0], "closed", &out);
}

void TalkCommands::start_talk(const std::string& id, const std::string& path, Outcome& out) {
  out.fields.text("deviceid", id);
  std::string audio;
  if (!read_talk_file(path, audio, out.error)) return;
  void* handle = nullptr;
  std::string token;
  std::string file;
  std::string why;
  bool recording = false;
  {
    // Frames of the new handle wait for the recording (Recorder.h).
    std::unique_lock<std::mutex> gate = m_host.recorder.admit();
    set_ret(out, VEK_NetDevice_TalkStart(id.c_str(), 1, &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // One talk per device: talking again gives the handle held already;
    // the device is asked again and the new file goes out from its start.
    token = m_host.token_of(handle);
    Recorder::Info info;
    info.token = token.empty() ? m_host.next_token() : token;
    info.deviceId = id;
    info.sessionId = session_of(handle);
    recording = m_host.recorder.start_talk(handle, info, file, why);
    if (recording && token.empty()) {
      Held held;
      held.handle = handle;
      held.deviceId = id;
      held.talk = true;
      token = m_host.new_token(held);
    }
  }
  if (!recording) {
    if (token.empty()) VEK_NetDevice_TalkStop(handle);
    out.error = why;
    return;
  }
  const std::size_t bytes = audio.size();
  m_host.talk.add(handle, token, id, std::move(audio));
  out.fields.text("handle", token).text("file", file).number("bytes", static_cast<long long>(bytes));
}

}  // namespace gateway
}  // namespace vek
