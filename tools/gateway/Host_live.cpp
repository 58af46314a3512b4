// The Host's side of the viewers' streams (LiveStreams.h): what viewers
// ask for is opened on the input thread, like every library call of the
// gateway's, and closed there when nobody has watched it for the linger.
// A stream held already (a recording, another viewer's) is shared, never
// asked for again: a second open would make the device reopen its link.

#include <cstring>

#include "Host.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

void Host::share_with_viewers(const std::string& token, const LiveStreams::Key& key) {
  const auto it = m_held.find(token);
  if (it == m_held.end()) return;
  it->second.viewKey = key.str();
  it->second.recorded = true;
  live.bind(key, it->second.handle, true);
}

void Host::serve_viewers() {
  for (const LiveStreams::Key& key : live.take_open_requests()) {
    if (!initialised) {
      live.fail(key, "the library is not initialised");
      continue;
    }
    // A stream held already is shared.
    const std::string name = key.str();
    bool shared = false;
    for (const auto& kv : m_held) {
      if (kv.second.viewKey != name) continue;
      live.bind(key, kv.second.handle, kv.second.recorded);
      shared = true;
      break;
    }
    if (!shared) open_for_viewers(key);
  }
}

void Host::open_for_viewers(const LiveStreams::Key& key) {
  if (options.serverType != 0) {
    live.fail(key, "a split server opens streams through its host");
    return;
  }
  StreamTracker::Info info;
  info.deviceId = key.deviceId;
  info.channel = key.channel;
  info.streamType = key.streamType;
  void* handle = nullptr;
  int ret = 0;
  Held held;
  held.deviceId = key.deviceId;
  held.channel = key.channel;
  held.streamType = key.streamType;
  held.viewKey = key.str();
  // Frames of the new handle wait until it is bound (Recorder.h).
  std::unique_lock<std::mutex> gate = recorder.admit();
  switch (key.kind) {
    case LiveStreams::Kind::Live:
      info.kind = StreamTracker::Kind::Live;
      ret = VEK_NetDevice_OpenStream(key.deviceId.c_str(), key.channel, static_cast<unsigned>(key.streamType),
                                     &handle);
      break;
    case LiveStreams::Kind::Replay:
      info.kind = StreamTracker::Kind::Replay;
      info.replayOf = key.file;
      held.replay = true;
      ret = VEK_NetDevice_ReplayStart(key.deviceId.c_str(), key.channel, key.file.c_str(), 0, 0, &handle);
      break;
    case LiveStreams::Kind::Direct:
      info.kind = StreamTracker::Kind::Direct;
      info.deviceId = key.deviceId + ":" + std::to_string(key.port);
      held.deviceId = info.deviceId;
      held.direct = true;
      // Waits up to 5 s for the link, as the direct command does.
      ret = VEK_NetDevice_DirectOpenStream(key.deviceId.c_str(), key.port, key.channel, key.streamType, &handle);
      break;
  }
  if (ret != 0 || handle == nullptr) {
    const std::string cause = key.kind == LiveStreams::Kind::Direct ? StreamTracker::kCauseNotOnline
                                                                    : start_cause(key.deviceId);
    streams.refused(info, cause, ret);
    live.fail(key, ret != 0 ? cause + " (" + describe_result(ret) + ")" : "the library returned no handle");
    return;
  }
  std::string token = token_of(handle);
  if (token.empty()) {
    held.handle = handle;
    token = new_token(held);
  } else {
    m_held[token].viewKey = held.viewKey;
  }
  info.token = token;
  info.sessionId = session_of(handle);
  // Bound before the tracking, which fails a device that is not online at once.
  live.bind(key, handle, false);
  if (key.kind == LiveStreams::Kind::Direct) {
    streams.opened(handle, info, true);
  } else {
    track(handle, token, info, info.sessionId);
  }
  JsonLine line;
  line.text("view", "open").text("handle", token).text("stream", key.str());
  writer.notice(line);
}

void Host::close_unwatched() {
  for (void* handle : live.expired()) {
    const std::string token = token_of(handle);
    if (token.empty()) continue;
    // A recording goes on whatever the viewers do.
    if (m_held[token].recorded) continue;
    JsonLine line;
    line.text("view", "close").text("handle", token).text("stream", m_held[token].viewKey);
    writer.notice(line);
    close_held(token, "no viewers", nullptr);
  }
}

}  // namespace gateway
}  // namespace vek
