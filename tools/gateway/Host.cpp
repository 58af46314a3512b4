#include "Host.h"

#include <cstdio>
#include <cstring>

#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kSessionIdBytes = 65;  // VEK_NetDevice_GetHandleParam's text

// VEK_NetDevice_TalkSend for the sender, which hands over const bytes.
int talk_send(void* handle, const unsigned char* data, int len) {
  return VEK_NetDevice_TalkSend(handle, 0, const_cast<unsigned char*>(data), len);
}

}  // namespace

std::string describe_result(int ret) {
  struct Name {
    int code;
    const char* text;
  };
  static const Name kNames[] = {
      {ERR_INIT_FAILED, "ERR_INIT_FAILED: the library could not start (is the port in use?)"},
      {ERR_LOG_FAILED, "ERR_LOG_FAILED: the library cannot open its log (VEK_LOG_DIR names its directory)"},
      {ERR_NOT_FOUND, "ERR_NOT_FOUND: no such device, session or connection"},
      {ERR_SEND_QUEUE_FULL, "ERR_SEND_QUEUE_FULL: the device's send queue is full"},
      {ERR_UNKNOWN_EVENT, "ERR_UNKNOWN_EVENT"},
      {ERR_SEND_FAILED, "ERR_SEND_FAILED: the command could not be queued"},
      {ERR_BAD_STREAM, "ERR_BAD_STREAM"},
      {ERR_NEED_MORE, "ERR_NEED_MORE"},
      {ERR_NOT_INITED, "ERR_NOT_INITED: the library is not initialised (init starts it)"},
      {ERR_INVALID_PARAM, "ERR_INVALID_PARAM: an argument is out of range"},
      {ERR_NO_ANSWER, "ERR_NO_ANSWER: the device did not answer"},
      {ERR_PARAM_TOO_LONG, "ERR_PARAM_TOO_LONG: a text argument is too long"},
      {ERR_CTRL_FAILED, "ERR_CTRL_FAILED: the device refused the control command"},
      {ERR_DEVICE_REFUSED, "ERR_DEVICE_REFUSED: the device refused"},
      {ERR_INTERNAL, "ERR_INTERNAL: the call failed inside the library"},
  };
  for (const Name& n : kNames)
    if (n.code == ret) return n.text;
  char hex[32];
  std::snprintf(hex, sizeof hex, "result 0x%08X", static_cast<unsigned>(ret));
  return hex;
}

void set_ret(Outcome& out, int ret) {
  out.called = true;
  out.ret = ret;
  if (ret != 0) out.error = describe_result(ret);
}

std::string session_of(void* handle) {
  char text[kSessionIdBytes] = {};
  if (VEK_NetDevice_GetHandleParam(handle, text) != 0) return std::string();
  return std::string(text, strnlen(text, sizeof text));
}

StreamTracker::Info stream_info(const std::string& id, int channel, int streamType, const std::string& replayOf) {
  StreamTracker::Info info;
  info.deviceId = id;
  info.kind = replayOf.empty() ? StreamTracker::Kind::Live : StreamTracker::Kind::Replay;
  info.channel = channel;
  info.streamType = streamType;
  info.replayOf = replayOf;
  return info;
}

Host::Host(const GatewayOptions& opts, EventWriter& w, std::function<void(const std::string&)> onUpgradeEnded)
    : options(opts),
      writer(w),
      recorder(w),
      streams(w),
      live(std::chrono::seconds(opts.lingerSeconds)),
      talk(w, &talk_send),
      downloads(w),
      upgrades(w, std::move(onUpgradeEnded)),
      files(opts.filesDir) {}

Host::~Host() { join_calls(); }

std::string Host::token_of(void* handle) const {
  const auto it = handle != nullptr ? m_tokens.find(handle) : m_tokens.end();
  return it == m_tokens.end() ? std::string() : it->second;
}

std::string Host::new_token(const Held& h) {
  const std::string token = take_token();
  m_held[token] = h;
  m_tokens[h.handle] = token;
  return token;
}

Held* Host::held(const std::string& token) {
  const auto it = m_held.find(token);
  return it == m_held.end() ? nullptr : &it->second;
}

bool Host::find_held(const std::string& word, bool capture, Outcome& out, bool talkToo) const {
  const auto it = m_held.find(word);
  if (it == m_held.end()) {
    out.error = quote_word(word) + " is no open handle (see recordings)";
    out.refusal = kRefusedNotFound;
    return false;
  }
  if (it->second.talk) {
    if (!talkToo) out.error = quote_word(word) + " is a talk: talkstop it";
    return talkToo;
  }
  if (it->second.capture != capture) {
    out.error = quote_word(word) + (capture ? " is live video: close it" : " is a capture: closecapture it");
    return false;
  }
  return true;
}

bool Host::find_talk(const std::string& word, Outcome& out) const {
  const auto it = m_held.find(word);
  if (it == m_held.end() || !it->second.talk) {
    out.error = quote_word(word) + (it == m_held.end() ? " is no open handle (see recordings)" : " is no talk");
    if (it == m_held.end()) out.refusal = kRefusedNotFound;
    return false;
  }
  return true;
}

std::vector<std::string> Host::tokens_of_device(const std::string& deviceId) const {
  std::vector<std::string> out;
  for (const auto& kv : m_held)
    if (kv.second.deviceId == deviceId) out.push_back(kv.first);
  return out;
}

std::map<std::string, int> Host::streams_by_device() const {
  std::map<std::string, int> out;
  for (const auto& kv : m_held)
    if (!kv.second.capture && !kv.second.search && !kv.second.talk) ++out[kv.second.deviceId];
  return out;
}

void Host::forget_handles() {
  m_held.clear();
  m_tokens.clear();
}

void Host::close_held(const std::string& token, const std::string& reason, Outcome* out) {
  const auto it = m_held.find(token);
  if (it == m_held.end()) return;
  const Held h = it->second;
  m_held.erase(it);
  m_tokens.erase(h.handle);
  // The sending ends before the talk does.
  const TalkSender::Progress sent = h.talk ? talk.remove(h.handle) : TalkSender::Progress();
  // The library first: frames up to the close are still written.
  int ret = 0;
  if (h.talk) {
    ret = VEK_NetDevice_TalkStop(h.handle);
  } else if (h.capture) {
    ret = VEK_NetDevice_CloseCapture(h.handle);
  } else if (h.search) {
    ret = VEK_NetDevice_CloseQuery(h.handle);
  } else if (h.replay) {
    ret = VEK_NetDevice_ReplayStop(h.handle);
  } else if (h.direct) {
    ret = VEK_NetDevice_DirectStopStream(h.handle);
  } else {
    ret = VEK_NetDevice_CloseStream(h.handle);
  }
  streams.closed(h.handle);
  live.ended(h.handle, reason);
  JsonLine summary;
  recorder.stop(h.handle, reason, &summary);
  if (out != nullptr) {
    set_ret(*out, ret);
    out->fields.text("handle", token).text("deviceid", h.deviceId);
    if (h.talk) {
      out->fields.boolean("talk", true).number("sent_bytes", static_cast<long long>(sent.bytes));
    } else {
      out->fields.number("channel", h.channel);
      if (!h.capture && !h.search && !h.replay) out->fields.number("stream", h.streamType);
    }
    out->fields.members(summary);
  }
}

std::string Host::token_of_download(void* handle) const {
  return handle == nullptr ? std::string() : downloads.token_of(handle);
}

bool Host::close_download(const std::string& token, const std::string& reason, Outcome* out) {
  void* handle = downloads.handle_of_token(token);
  if (handle == nullptr) return false;
  const bool snapshot = downloads.is_snapshot(handle);
  // The library first: pieces up to the close are still written.
  const int ret = snapshot ? VEK_NetDevice_CloseDownloadSnap(handle) : VEK_NetDevice_CloseDownloadFile(handle);
  JsonLine summary;
  downloads.stop(handle, reason, &summary);
  if (out != nullptr) {
    set_ret(*out, ret);
    out->fields.text("handle", token).members(summary);
  }
  return true;
}

void Host::stop_upgrade(const std::string& id, const std::string& reason) {
  if (void* handle = upgrades.remove(id, reason.empty() ? "stopped" : reason)) VEK_NetDevice_UpgradeStop(handle);
}

const char* Host::start_cause(const std::string& id) const {
  return registered.count(id) != 0 ? StreamTracker::kCauseNotSent : StreamTracker::kCauseNotOnline;
}

void Host::track(void* handle, const std::string& token, StreamTracker::Info info, const std::string& sessionId) {
  info.token = token;
  info.sessionId = sessionId;
  streams.opened(handle, info);
  // The library keeps the request for a device that is not there and sends
  // it when the device registers: a start after that is a late one.
  if (registered.count(info.deviceId) == 0) streams.device_offline(handle);
}

bool Host::need_recorder(Outcome& out) const {
  if (recorder.enabled()) return true;
  out.error = "nothing records: start the gateway with --record-dir DIR";
  out.refusal = kRefusedConflict;
  return false;
}

void Host::defer(const std::string& name, Outcome& out, std::function<void(Outcome&)> call) {
  out.deferred = true;
  // Threads of calls that ended are joined as new ones start.
  for (auto it = m_calls.begin(); it != m_calls.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_calls.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  EventWriter* w = &writer;
  const JsonLine tag = m_tag;
  const ResultSink sink = m_sink;
  m_calls.push_back({std::thread([name, call, done, w, tag, sink] {
                       Outcome o;
                       call(o);
                       LineResult r;
                       r.answered = true;
                       r.ok = o.error.empty();
                       r.status = result_status(o);
                       r.members.text("cmd", name).boolean("ok", o.error.empty());
                       if (o.called) r.members.number("ret", o.ret);
                       if (!o.error.empty()) r.members.text("error", o.error);
                       r.members.members(o.fields);
                       JsonLine line = r.members;
                       w->result(line.members(tag));
                       if (sink) sink(r);
                       done->store(true);
                     }),
                     done});
}

void Host::join_calls() {
  for (Call& c : m_calls) c.thread.join();
  m_calls.clear();
}

}  // namespace gateway
}  // namespace vek
