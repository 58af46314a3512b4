// Record search and replay: a device's recordings as lines (Recorder.h),
// and a replay recorded like live video.

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

void SearchCommands::add_to(std::vector<Command>& table) {
  Command search{"search", "ID CHANNEL BEGIN END [TYPE] | [SECONDS]",
                 "ID's recordings of CHANNEL (0: all) from BEGIN to END (YYMMDD-HHMMSS), file TYPE (default 0), as "
                 "lines; with no ID, the devices on the LAN answering within SECONDS (default 3)",
                 0, 5, bind_command(this, &SearchCommands::search)};
  search.form = "ID channel begin end [type]";
  table.push_back(search);
  Command replay{"replay", "ID FILE [CHANNEL]",
                 "record a replay of ID's recorded FILE (a search result's name) of CHANNEL (default 1)", 2, 3,
                 bind_command(this, &SearchCommands::replay)};
  replay.form = "ID file [channel]";
  table.push_back(replay);
  Command replaystop{"replaystop", "HANDLE", "stop a replay's HANDLE; its file ends", 1, 1,
                     bind_command(this, &SearchCommands::replaystop)};
  replaystop.form = "handle";
  table.push_back(replaystop);
}

void SearchCommands::search(const Words& a, Outcome& out) {
  if (a.size() <= 1) {
    m_lan.search(a, out);
    return;
  }
  if (a.size() < 4) {
    out.error = "search needs ID CHANNEL BEGIN END [TYPE], or [SECONDS] for the LAN";
    return;
  }
  int channel = 0;
  int type = 0;
  std::string begin;
  std::string end;
  if (!device_id(a[0], out) || !parse_int_in(a[1], 0, kMaxChannel, channel, out.error) ||
      !parse_device_time(a[2], begin, out.error) || !parse_device_time(a[3], end, out.error))
    return;
  if (a.size() > 4 && !parse_int_in(a[4], -999999999, 999999999, type, out.error)) return;
  start_search(a[0], channel, begin, end, type, out);
}

void SearchCommands::replay(const Words& a, Outcome& out) {
  int channel = 1;
  if (!device_id(a[0], out) || !parse_replay_file(a[1], out.error)) return;
  if (a.size() > 2 && !parse_channel(a[2], channel, out.error)) return;
  if (!m_host.need_recorder(out)) return;
  start_replay(a[0], a[1], channel, out);
}

void SearchCommands::replaystop(const Words& a, Outcome& out) {
  if (!m_host.find_held(a[0], false, out)) return;
  if (!m_host.held(a[0])->replay) {
    out.error = quote_word(a[0]) + " is no replay: close it";
    return;
  }
  m_host.close_held(a[0], "closed", &out);
}

void SearchCommands::start_search(const std::string& id, int channel, const std::string& begin,
                                  const std::string& end, int fileType, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel).text("begin", begin).text("end", end);
  out.fields.number("type", fileType);
  void* handle = nullptr;
  std::string token;
  {
    // Results of the new handle wait for it to be entered (Recorder.h).
    std::unique_lock<std::mutex> gate = m_host.recorder.admit();
    // Channel 0 reaches the device as -1: every channel.
    set_ret(out, VEK_NetDevice_Query(id.c_str(), fileType, begin.c_str(), end.c_str(), channel, &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // One search per device: a second one comes under the same handle.
    token = m_host.token_of(handle);
    if (token.empty()) {
      Held held{handle, false, id, channel, 0};
      held.search = true;
      token = m_host.new_token(held);
    }
    m_host.held(token)->channel = channel;
    Recorder::Info info;
    info.token = token;
    info.deviceId = id;
    info.channel = channel;
    info.sessionId = session_of(handle);
    m_host.recorder.start_search(handle, info);
  }
  out.fields.text("handle", token);
}

void SearchCommands::start_replay(const std::string& id, const std::string& file, int channel, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel).text("replay", file);
  void* handle = nullptr;
  std::string token;
  std::string name;
  std::string why;
  bool recording = false;
  {
    std::unique_lock<std::mutex> gate = m_host.recorder.admit();
    set_ret(out, VEK_NetDevice_ReplayStart(id.c_str(), channel, file.c_str(), 0, 0, &handle));
    if (out.ret != 0) {
      m_host.streams.refused(stream_info(id, channel, 0, file), m_host.start_cause(id), out.ret);
      return;
    }
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // Every replay start is a handle of its own.
    Recorder::Info info;
    info.token = m_host.next_token();
    info.deviceId = id;
    info.channel = channel;
    info.sessionId = session_of(handle);
    info.replayOf = file;
    info.fileAtFirstFrame = true;
    recording = m_host.recorder.start_stream(handle, info, name, why);
    if (recording) {
      Held held{handle, false, id, channel, 0};
      held.replay = true;
      token = m_host.new_token(held);
      m_host.track(handle, token, stream_info(id, channel, 0, file), info.sessionId);
      LiveStreams::Key key;
      key.kind = LiveStreams::Kind::Replay;
      key.deviceId = id;
      key.channel = channel;
      key.file = file;
      m_host.share_with_viewers(token, key);
    }
  }
  if (!recording) {
    VEK_NetDevice_ReplayStop(handle);
    out.error = why;
    return;
  }
  out.fields.text("handle", token);
  if (!name.empty()) out.fields.text("file", name);
}

}  // namespace gateway
}  // namespace vek
