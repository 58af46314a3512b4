// Split signalling and media servers. A media-only gateway (--server-type 2)
// opens a stream without telling the device (the library makes the task and
// its session id, and waits for the media link); its open result carries the
// session id and the media address. A signalling-only gateway (type 1) is
// given both by the host: "open ID CHANNEL STREAM SESSION [ADDR:PORT]" makes
// the task with that address, then hands it the session id
// (VEK_NetDevice_SetHandleParam), which sends the device the open command;
// "close" sends the close command. The media server binds the link by
// channel and stream type, so one media server takes one stream of a
// channel and stream type per device.

#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kMaxSessionId = 64;  // VEK_NetDevice_SetHandleParam's limit

// Printable ASCII without ',' and '#', which would end a field of the
// command the device gets.
bool parse_session_id(const std::string& word, std::string& error) {
  if (word.empty() || word.size() > kMaxSessionId) {
    error = "a session id has 1 to 64 characters";
    return false;
  }
  for (const char c : word) {
    if (c <= 0x20 || c >= 0x7f || c == ',' || c == '#') {
      error = quote_word(word) + ": a session id takes printable characters but ',' and '#'";
      return false;
    }
  }
  return true;
}

bool parse_media_address(const std::string& word, std::string& ip, int& port, std::string& error) {
  const std::size_t colon = word.rfind(':');
  if (colon == std::string::npos) {
    error = "expected the media server as ADDR:PORT, got " + quote_word(word);
    return false;
  }
  ip = word.substr(0, colon);
  return parse_ipv4(ip, error) && parse_port(word.substr(colon + 1), port, error);
}

}  // namespace

void VideoCommands::media_fields(Outcome& out) {
  char address[20] = {};
  int port = 0;
  if (VEK_NetDevice_GetMediaParam(address, &port) != 0) return;
  out.fields.text("media_ip", std::string(address, strnlen(address, sizeof address))).number("media_port", port);
}

void VideoCommands::open_signalled(const Words& a, int channel, int streamType, Outcome& out) {
  if (m_host.options.serverType != 1) {
    out.error = "SESSION is for a signalling-only gateway (--server-type 1)";
    return;
  }
  if (a.size() < 4) {
    out.error = "a signalling-only gateway opens under a media server's session id: open ID CHANNEL STREAM SESSION "
                "[ADDR:PORT]";
    return;
  }
  const std::string& id = a[0];
  const std::string& sessionId = a[3];
  if (!parse_session_id(sessionId, out.error)) return;
  char ownIp[20] = {};
  int ownPort = 0;
  if (VEK_NetDevice_GetMediaParam(ownIp, &ownPort) != 0) {
    out.error = "the library is not initialised (init starts it)";
    return;
  }
  std::string mediaIp(ownIp, strnlen(ownIp, sizeof ownIp));
  int mediaPort = ownPort;
  if (a.size() > 4 && !parse_media_address(a[4], mediaIp, mediaPort, out.error)) return;
  out.fields.text("deviceid", id).number("channel", channel).number("stream", streamType);

  // A task takes the media address the library holds when it is made; every
  // open runs on this thread, so the address given holds for this one alone.
  const bool other = mediaIp != std::string(ownIp, strnlen(ownIp, sizeof ownIp)) || mediaPort != ownPort;
  if (other) VEK_NetDevice_SetMediaParam(mediaIp.c_str(), mediaPort);
  void* handle = nullptr;
  const int opened = VEK_NetDevice_OpenStream(id.c_str(), channel, static_cast<unsigned>(streamType), &handle);
  if (other) VEK_NetDevice_SetMediaParam(ownIp, ownPort);
  out.called = true;
  out.ret = opened;
  if (opened != 0 || handle == nullptr) {
    out.error = opened != 0 ? describe_result(opened) : "the library returned no handle";
    return;
  }
  // Opened again: the same handle, asked anew under the new session id.
  std::string token = m_host.token_of(handle);
  if (token.empty()) token = m_host.new_token(Held{handle, false, id, channel, streamType});
  const int sent = VEK_NetDevice_SetHandleParam(handle, sessionId.c_str());
  if (sent != 0) {
    out.ret = sent;
    out.error = describe_result(sent);
  }
  out.fields.text("handle", token).text("session", sessionId).text("media_ip", mediaIp).number("media_port", mediaPort);
}

}  // namespace gateway
}  // namespace vek
