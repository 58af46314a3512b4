// LAN search and direct mode: "search [SECONDS]"
// (the answers arrive as event 23 lines; the result line sums them up),
// "direct" (recorded like live video), "directstop" and "directptz".

#include <chrono>
#include <cstdio>
#include <thread>

#include "Commands.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

constexpr int kDefaultSearchSeconds = 3;
constexpr int kMaxSearchSeconds = 60;

// "ADDR" or "ADDR:PORT"; the port defaults to `port`.
bool parse_address_port(const std::string& word, std::string& address, int& port, std::string& error) {
  const std::size_t colon = word.find(':');
  address = word.substr(0, colon);
  if (!parse_ipv4(address, error)) return false;
  return colon == std::string::npos || parse_port(word.substr(colon + 1), port, error);
}

}  // namespace

void LanCommands::add_to(std::vector<Command>& table) {
  table.push_back({"direct", "ADDR PORT CHANNEL [STREAM]",
                   "connect to the device at ADDR:PORT and record live video of CHANNEL (from 1) and STREAM "
                   "(default 0) like an open's",
                   3, 4, bind_command(this, &LanCommands::direct)});
  Command stop{"directstop", "HANDLE", "stop the direct stream of HANDLE; its file ends", 1, 1,
               bind_command(this, &LanCommands::directstop)};
  stop.form = "handle";
  table.push_back(stop);
  table.push_back({"directptz", "ADDR[:PORT] CHANNEL CMD SPEED PARAM",
                   "send a PTZ command for CHANNEL (from 1) to the device at ADDR in one datagram (PORT: "
                   "--search's by default)",
                   5, 5, bind_command(this, &LanCommands::directptz)});
}

void LanCommands::direct(const Words& a, Outcome& out) {
  int port = 0;
  int channel = 0;
  int stream = 0;
  if (!parse_ipv4(a[0], out.error) || !parse_port(a[1], port, out.error) || !parse_channel(a[2], channel, out.error))
    return;
  if (a.size() > 3 && !parse_stream_type(a[3], stream, out.error)) return;
  if (!m_host.need_recorder(out)) return;
  open_direct(a[0], port, channel, stream, out);
}

void LanCommands::directstop(const Words& a, Outcome& out) {
  const Held* h = m_host.held(a[0]);
  if (h == nullptr || !h->direct) {
    out.error = quote_word(a[0]) + " is no direct stream (see recordings)";
    out.refusal = kRefusedNotFound;
    return;
  }
  m_host.close_held(a[0], "stopped", &out);
}

void LanCommands::directptz(const Words& a, Outcome& out) {
  std::string address;
  int port = m_host.options.searchPort;
  int channel = 0;
  int cmd = 0;
  int speed = 0;
  int param = 0;
  if (!parse_address_port(a[0], address, port, out.error) || !parse_channel(a[1], channel, out.error) ||
      !parse_int_in(a[2], -999999999, 999999999, cmd, out.error) ||
      !parse_int_in(a[3], -999999999, 999999999, speed, out.error) ||
      !parse_int_in(a[4], -999999999, 999999999, param, out.error))
    return;
  const int set = VEK_NetDevice_SetSearchParam(m_host.options.searchAddress.c_str(), m_host.options.searchLocalPort);
  set_ret(out, set != 0 ? set : VEK_NetDevice_DirectPtzCtrl(address.c_str(), port, channel, cmd, speed, param));
  out.fields.text("address", address).number("port", port).number("channel", channel);
  out.fields.number("ptz", cmd).number("speed", speed).number("param", param);
}

void LanCommands::on_answer(const char* json) {
  std::string id;
  std::string ip;
  const std::string text = json != nullptr ? json : "";
  json_string_member(text, "deviceid", id);
  json_string_member(text, "deviceip", ip);
  std::lock_guard<std::mutex> lk(m_lock);
  if (!m_searching) return;
  ++m_answers;
  m_found.emplace(id, ip);
}

void LanCommands::search(const Words& a, Outcome& out) {
  int seconds = kDefaultSearchSeconds;
  if (!a.empty() && !parse_int_in(a[0], 1, kMaxSearchSeconds, seconds, out.error)) return;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_searching) {
      out.error = "a LAN search is running";
      return;
    }
    m_searching = true;
    m_answers = 0;
    m_found.clear();
  }
  // Waits out the seconds on a thread of its own; the answers' lines come
  // meanwhile, the summary at the end.
  m_host.defer("search", out, [this, seconds](Outcome& o) {
    o.fields.boolean("lan", true).text("address", m_host.options.searchAddress);
    o.fields.number("port", m_host.options.searchPort).number("seconds", seconds);
    int ret = VEK_NetDevice_SetSearchParam(m_host.options.searchAddress.c_str(), m_host.options.searchLocalPort);
    if (ret == 0) ret = VEK_NetDevice_Search(m_host.options.searchPort);
    if (ret == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      ret = VEK_NetDevice_StopSearch();
    }
    set_ret(o, ret);
    std::lock_guard<std::mutex> lk(m_lock);
    m_searching = false;
    std::string found = "[";
    for (const auto& d : m_found) {
      JsonLine device;
      device.text("deviceid", d.first).text("deviceip", d.second);
      found += (found.size() > 1 ? "," : "") + device.str();
    }
    o.fields.number("answers", static_cast<long long>(m_answers));
    o.fields.number("devices", static_cast<long long>(m_found.size()));
    o.fields.raw("found", found + "]");
  });
}

void LanCommands::open_direct(const std::string& address, int port, int channel, int streamType, Outcome& out) {
  out.fields.text("address", address).number("port", port).number("channel", channel).number("stream", streamType);
  const std::string deviceId = address + ":" + std::to_string(port);
  void* handle = nullptr;
  std::string token;
  std::string file;
  std::string why;
  bool recording = false;
  {
    // Frames of the new handle wait for the recording (Recorder.h).
    std::unique_lock<std::mutex> gate = m_host.recorder.admit();
    set_ret(out, VEK_NetDevice_DirectOpenStream(address.c_str(), port, channel, streamType, &handle));
    StreamTracker::Info stream;
    stream.deviceId = deviceId;
    stream.kind = StreamTracker::Kind::Direct;
    stream.channel = channel;
    stream.streamType = streamType;
    if (out.ret != 0) {
      // No link in time: the device is not there to be asked.
      m_host.streams.refused(stream, out.ret == ERR_NO_ANSWER ? StreamTracker::kCauseNotOnline
                                                         : StreamTracker::kCauseNotSent,
                        out.ret);
      return;
    }
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // The same stream again: the library returns the handle held already.
    token = m_host.token_of(handle);
    if (!token.empty()) {
      out.fields.text("handle", token).boolean("again", true);
      return;
    }
    Recorder::Info info;
    info.token = m_host.next_token();
    info.deviceId = deviceId;
    info.channel = channel;
    info.streamType = streamType;
    info.fileAtFirstFrame = true;
    recording = m_host.recorder.start_stream(handle, info, file, why);
    if (recording) {
      Held held{handle, false, deviceId, channel, streamType};
      held.direct = true;
      token = m_host.new_token(held);
      // The call returns once the link is up: the stream is asked for on it.
      stream.token = token;
      m_host.streams.opened(handle, stream, true);
      LiveStreams::Key key;
      key.kind = LiveStreams::Kind::Direct;
      key.deviceId = address;
      key.port = port;
      key.channel = channel;
      key.streamType = streamType;
      m_host.share_with_viewers(token, key);
    }
  }
  if (!recording) {
    VEK_NetDevice_DirectStopStream(handle);
    out.error = why;
    return;
  }
  out.fields.text("handle", token);
  if (!file.empty()) out.fields.text("file", file);
}

}  // namespace gateway
}  // namespace vek
