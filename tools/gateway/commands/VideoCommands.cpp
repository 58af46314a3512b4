// Live video and capture: open (recorded by the Recorder, followed by the
// StreamTracker), close for every kind of held handle, capture, and the
// lists of what is open.

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

void VideoCommands::add_to(std::vector<Command>& table) {
  Command open{"open", "ID CHANNEL [STREAM [SESSION [ADDR:PORT]]]",
               "record live video of ID's CHANNEL (from 1), stream type 0 (main), 1 or 2; with a media server's "
               "SESSION (signalling only) have ID send it there",
               2, 5, bind_command(this, &VideoCommands::open)};
  open.form = "ID channel [stream]";
  table.push_back(open);
  Command close{"close", "HANDLE", "close the live video, search, replay, talk or download of HANDLE; its file ends",
                1, 1, bind_command(this, &VideoCommands::close)};
  close.form = "handle";
  table.push_back(close);
}

void VideoCommands::add_capture(std::vector<Command>& table) {
  Command capture{"capture", "ID CHANNEL", "ask ID for a picture of CHANNEL (from 1); each picture gets a file", 2, 2,
                  bind_command(this, &VideoCommands::capture)};
  capture.form = "ID channel";
  table.push_back(capture);
  Command closecapture{"closecapture", "HANDLE", "close a capture's HANDLE; a picture in progress ends", 1, 1,
                       bind_command(this, &VideoCommands::closecapture)};
  closecapture.form = "handle";
  table.push_back(closecapture);
}

void VideoCommands::add_lists(std::vector<Command>& table) {
  Command recordings{"recordings", "", "the open recordings, and frames of handles not recorded", 0, 0,
                     bind_command(this, &VideoCommands::recordings)};
  recordings.role = Role::Viewer;
  recordings.form = "";
  table.push_back(recordings);
  Command streams{"streams", "", "the open live video and replay streams with their start-up figures", 0, 0,
                  bind_command(this, &VideoCommands::streams)};
  streams.role = Role::Viewer;
  streams.form = "";
  table.push_back(streams);
}

void VideoCommands::open(const Words& a, Outcome& out) {
  int channel = 0;
  int type = 0;
  if (!device_id(a[0], out) || !parse_channel(a[1], channel, out.error)) return;
  if (a.size() > 2 && !parse_stream_type(a[2], type, out.error)) return;
  if (a.size() > 3 || m_host.options.serverType == 1) {
    open_signalled(a, channel, type, out);
    return;
  }
  if (!m_host.need_recorder(out)) return;
  open_stream(a[0], channel, type, out);
}

void VideoCommands::close(const Words& a, Outcome& out) {
  if (m_host.close_download(a[0], "closed", &out)) return;
  if (m_host.find_held(a[0], false, out, true)) m_host.close_held(a[0], "closed", &out);
}

void VideoCommands::capture(const Words& a, Outcome& out) {
  int channel = 0;
  if (!device_id(a[0], out) || !parse_channel(a[1], channel, out.error)) return;
  if (!m_host.need_recorder(out)) return;
  start_capture(a[0], channel, out);
}

void VideoCommands::closecapture(const Words& a, Outcome& out) {
  if (m_host.find_held(a[0], true, out)) m_host.close_held(a[0], "closed", &out);
}

void VideoCommands::recordings(const Words&, Outcome& out) {
  if (!m_host.need_recorder(out)) return;
  const Recorder::Counts c = m_host.recorder.counts();
  out.fields.text("dir", m_host.recorder.dir()).raw("recordings", m_host.recorder.list_json());
  out.fields.number("stray_frames", static_cast<long long>(c.strayFrames));
  out.fields.number("unexpected_frames", static_cast<long long>(c.unexpectedFrames));
  out.fields.raw("downloads", m_host.downloads.list_json());
}

void VideoCommands::streams(const Words&, Outcome& out) { out.fields.raw("streams", m_host.streams.list_json()); }

void VideoCommands::auto_open(const std::string& id) {
  // Again after every re-registration: the offline before it closed the
  // handles.
  for (const int channel : m_host.options.autoVideo.channels) {
    Outcome out;
    open_stream(id, channel, m_host.options.autoVideo.streamType, out);
    JsonLine line;
    line.text("cmd", "open").boolean("ok", out.error.empty()).boolean("auto", true);
    if (out.called) line.number("ret", out.ret);
    if (!out.error.empty()) line.text("error", out.error);
    line.members(out.fields);
    m_host.writer.result(line);
  }
}

void VideoCommands::open_stream(const std::string& id, int channel, int streamType, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel).number("stream", streamType);
  void* handle = nullptr;
  std::string token;
  std::string file;
  std::string why;
  bool recording = false;
  {
    // Frames of the new handle wait for the recording (Recorder.h).
    std::unique_lock<std::mutex> gate = m_host.recorder.admit();
    set_ret(out, VEK_NetDevice_OpenStream(id.c_str(), channel, static_cast<unsigned>(streamType), &handle));
    if (out.ret != 0) {
      m_host.streams.refused(stream_info(id, channel, streamType, std::string()), m_host.start_cause(id), out.ret);
      return;
    }
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // Opening again returns the handle held already; the device is asked
    // again under a new session id, and the file goes on.
    token = m_host.token_of(handle);
    Recorder::Info info;
    info.token = token.empty() ? m_host.next_token() : token;
    info.deviceId = id;
    info.channel = channel;
    info.streamType = streamType;
    info.sessionId = session_of(handle);
    info.fileAtFirstFrame = true;
    recording = m_host.recorder.start_stream(handle, info, file, why);
    if (recording && token.empty()) token = m_host.new_token(Held{handle, false, id, channel, streamType});
    if (recording) {
      m_host.track(handle, token, stream_info(id, channel, streamType, std::string()), info.sessionId);
      LiveStreams::Key key;
      key.deviceId = id;
      key.channel = channel;
      key.streamType = streamType;
      m_host.share_with_viewers(token, key);
    }
  }
  if (!recording) {
    // Not recorded: the stream is not left open for frames nobody writes.
    if (token.empty()) VEK_NetDevice_CloseStream(handle);
    out.error = why;
    return;
  }
  out.fields.text("handle", token);
  if (!file.empty()) out.fields.text("file", file);
  out.fields.text("session", session_of(handle));
  // A media server's open: what the signalling server tells the device.
  if (m_host.options.serverType == 2) media_fields(out);
}

void VideoCommands::start_capture(const std::string& id, int channel, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel);
  void* handle = nullptr;
  std::string token;
  {
    std::unique_lock<std::mutex> gate = m_host.recorder.admit();
    set_ret(out, VEK_NetDevice_Capture(id.c_str(), channel, &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // One capture per device: a second one comes under the same handle.
    token = m_host.token_of(handle);
    if (token.empty()) token = m_host.new_token(Held{handle, true, id, channel, 0});
    m_host.held(token)->channel = channel;
    Recorder::Info info;
    info.token = token;
    info.deviceId = id;
    info.channel = channel;
    info.sessionId = session_of(handle);
    m_host.recorder.start_capture(handle, info);
  }
  out.fields.text("handle", token);
}

}  // namespace gateway
}  // namespace vek
