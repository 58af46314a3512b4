#include "Gateway.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace gateway {

namespace {

// The one Gateway, for the library's callbacks; see the header.
std::atomic<Gateway*> g_gateway{nullptr};
// Queued for the input thread when an upgrade has ended: stop it there.
constexpr int kPostUpgradeEnded = -54;
// Queued when viewers asked for streams (LiveStreams::take_open_requests).
constexpr int kPostViewers = -25;

constexpr std::chrono::milliseconds kTickEvery{250};

}  // namespace

// The event callback, on library threads, concurrently: the text is valid
// only during the call, so the writer copies it into a line at once.
void Gateway::on_event(long long user, const char* json, int eventType) {
  Gateway* g = g_gateway.load(std::memory_order_acquire);
  if (g == nullptr) return;
  // The directory reads the text it keeps; the writer takes its verdict.
  const DeviceDirectory::Text read = g->m_host.devices.on_event(eventType, json);
  const bool object = read == DeviceDirectory::Text::Object;
  g->m_host.writer.event(user, json, eventType, read == DeviceDirectory::Text::NotRead ? nullptr : &object);
  if (eventType == VEK_EVENT_LAN_SEARCH) g->m_lan.on_answer(json);
  if (eventType == VEK_EVENT_REGISTER || eventType == VEK_EVENT_OFFLINE || eventType == VEK_EVENT_MEDIA_OFFLINE)
    g->post(eventType, json);
}

// The frame callback, on library threads: the data is valid only during the
// call, so the recorder writes (or buffers a copy of) it before returning.
void Gateway::on_frame(void* handle, unsigned char* data, int len, long long timestamp, int frameCode,
                       int /*channel*/, long long /*user*/) {
  Gateway* g = g_gateway.load(std::memory_order_acquire);
  if (g == nullptr) return;
  Host& h = g->m_host;
  if (frameCode == VEK_FRAME_CODE('0', 'l', 'o', 'g') || frameCode == VEK_FRAME_CODE('0', 'd', 'a', 't')) {
    h.downloads.on_frame(handle, data, len, timestamp);
    return;
  }
  if (frameCode == VEK_FRAME_CODE('s', 't', 'a', 't')) {
    h.upgrades.on_status(data, len);
    return;
  }
  h.recorder.on_frame(handle, data, len, timestamp, frameCode);
  h.streams.on_frame(handle);
  h.live.on_frame(handle, data, len, timestamp, frameCode);
  // The device's audio on a talk: its link is up, the host's audio may go.
  h.talk.on_frame(handle);
}

Gateway::Gateway(const GatewayOptions& options, EventWriter& writer)
    : m_host(options, writer,
             [this](const std::string& id) {
               JsonLine l;
               l.text("deviceid", id);
               post(kPostUpgradeEnded, l.str().c_str());
             }),
      m_core(m_host, *this, m_commands),
      m_video(m_host),
      m_control(m_host),
      m_lan(m_host),
      m_search(m_host, m_lan),
      m_talk(m_host),
      m_download(m_host),
      m_config(m_host),
      m_upgrade(m_host),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  make_commands();
  m_host.live.set_wake([this] { post(kPostViewers, "{}"); });
  // A viewer of a stream that cannot start gets its cause.
  m_host.streams.set_failure_listener([this](void* handle, const char* cause) { m_host.live.fail(handle, cause); });
  g_gateway.store(this, std::memory_order_release);
}

void Gateway::make_commands() {
  std::vector<Command>& t = m_commands;
  m_core.add_to(t);
  add_status_commands(t);
  add_alarm_commands(t);
  add_setting_commands(t);
  m_video.add_to(t);
  m_control.add_ptz(t);
  m_video.add_capture(t);
  m_search.add_to(t);
  m_talk.add_to(t);
  m_download.add_to(t);
  m_control.add_to(t);
  m_config.add_to(t);
  m_video.add_lists(t);
  m_upgrade.add_to(t);
  m_lan.add_to(t);
  add_quit_command(t);
}

std::string Gateway::command_list() {
  std::FILE* sink = std::fopen("/dev/null", "w");
  std::string text;
  {
    EventWriter writer(sink != nullptr ? sink : stderr);
    Gateway g(GatewayOptions(), writer);
    text = command_help(g.commands());
    writer.close();
  }
  if (sink != nullptr) std::fclose(sink);
  return text;
}

Gateway::~Gateway() {
  m_host.join_calls();
  if (m_host.initialised) do_uninit();
  g_gateway.store(nullptr, std::memory_order_release);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool Gateway::resolve_file(const std::string& word, const Caller& caller, std::string& path,
                           std::string& error) const {
  return m_host.files.resolve(word, caller, path, error);
}

bool Gateway::run_words(const Words& words, const Caller& caller, const JsonLine& tag, const ResultSink& sink) {
  m_host.set_running(tag, sink);
  const LineResult r = run_command_words(
      m_commands, words, caller, [this](const std::string& w, const Caller& c, std::string& p, std::string& e) {
        return resolve_file(w, c, p, e);
      });
  m_host.set_running(JsonLine(), ResultSink());
  if (r.deferred) return r.quit;
  JsonLine line = r.members;
  m_host.writer.result(line.members(tag));
  if (sink) sink(r);
  return r.quit;
}

bool Gateway::run_line(const std::string& line, bool tooLong, const JsonLine& tag) {
  const Words words = split_words(line);
  if (tooLong) {
    LineResult r = run_command_line(m_commands, line, true);
    m_host.writer.result(r.members.members(tag));
    return true;
  }
  if (words.empty() || words[0][0] == '#') return true;
  return !run_words(words, Caller(), tag, ResultSink());
}

void Gateway::run_request(const std::string& line, const JsonLine& tag) {
  const Words words = split_words(line);
  if (words.empty()) return;
  Caller caller;
  caller.origin = Origin::Mqtt;
  caller.role = Role::Operator;
  run_words(words, caller, tag, ResultSink());
}

void Gateway::do_init(Outcome& out) {
  Host& h = m_host;
  if (h.initialised) {
    out.error = "already initialised (uninit first)";
    return;
  }
  if (!h.options.recordDir.empty() && !h.recorder.enabled()) {
    Recorder::Settings settings;
    settings.mp4 = h.options.recordFormat == GatewayOptions::RecordFormat::Mp4;
    settings.segment = std::chrono::seconds(h.options.segmentSeconds);
    settings.retainHours = h.options.retainHours;
    settings.retainBytes = static_cast<std::uint64_t>(h.options.retainGb * 1e9);
    h.recorder.configure(settings);
    std::string why;
    if (!h.recorder.open(h.options.recordDir, why)) {
      out.error = "--record-dir: " + why;
      return;
    }
  }
  if (!h.options.recordDir.empty() && !h.downloads.enabled()) {
    std::string why;
    if (!h.downloads.open(h.options.recordDir, why)) {
      out.error = "--record-dir: " + why;
      return;
    }
  }
  {
    std::string why;
    if (!h.files.open(why)) {
      out.error = why;
      return;
    }
  }
  if (m_wakeFd < 0) {
    out.error = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  st_work_param param;
  std::memset(&param, 0, sizeof param);
  std::snprintf(param.szMediaIp, sizeof param.szMediaIp, "%s", h.options.mediaIp.c_str());
  param.nMediaPort = h.options.port;
  // The library takes its server type from the callbacks it is given.
  param.fnEventCB = h.options.serverType == 2 ? nullptr : &Gateway::on_event;
  param.fnFrameCB = h.options.serverType == 1 ? nullptr : &Gateway::on_frame;
  param.llUserData = 0;
  out.fields.number("port", h.options.port).text("media_ip", h.options.mediaIp);
  if (h.options.serverType != 0) out.fields.number("server_type", h.options.serverType);

  {
    std::unique_lock<std::shared_mutex> lib(m_libLock);
    set_ret(out, VEK_NetDevice_Init(param));
    m_initResult = out.ret;
    if (out.ret != 0) {
      // A failed Init leaves what it made before the failure; Uninit releases it.
      VEK_NetDevice_Uninit();
      return;
    }
    m_statsReady = true;
  }
  h.initialised = true;
  // A null device id subscribes every device, present and future.
  const int gps = VEK_NetDevice_GetGPS(nullptr, true);
  const int alarm = VEK_NetDevice_GetAlarm(nullptr, true);
  if (gps != 0 || alarm != 0) out.error = "subscribing all devices failed: " + describe_result(gps != 0 ? gps : alarm);
}

void Gateway::do_uninit() {
  Host& h = m_host;
  h.join_calls();
  // No talk sends while the library goes down.
  h.talk.remove_all();
  {
    // Returns only when no library thread runs any more, so no callback can
    // follow it.
    std::unique_lock<std::shared_mutex> lib(m_libLock);
    m_statsReady = false;
    VEK_NetDevice_Uninit();
  }
  h.initialised = false;
  h.streams.forget_all();
  h.live.end_all("uninit");
  // The handles are gone with the library.
  h.recorder.stop_all("uninit");
  h.downloads.stop_all("uninit");
  for (const std::string& id : h.upgrades.devices()) h.upgrades.remove(id, "uninit");
  h.registered.clear();
  h.devices.all_offline();
  h.forget_handles();
  std::lock_guard<std::mutex> lk(m_pendingLock);
  m_pending.clear();
}

bool Gateway::library_stats(std::string& json) {
  // A shared lock: several threads may ask at once, while init and uninit have to wait until they
  // are done.
  std::shared_lock<std::shared_mutex> lib(m_libLock);
  if (!m_statsReady) return false;
  char text[8192];
  if (VEK_NetDevice_GetStats(text, sizeof text) != 0) return false;
  json.assign(text, strnlen(text, sizeof text));
  return true;
}

// Can be called from any thread. The text is copied into the queue because the library's pointer
// is valid only during the callback.
void Gateway::post(int eventType, const char* json) {
  if (json == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    m_pending.emplace_back(eventType, json);
  }
  // The eventfd adds up what is written, so several posts may wake the input thread just once;
  // run_pending() therefore empties the whole queue.
  const std::uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
    // EAGAIN: the counter is full, so the input thread wakes anyway.
  }
}

void Gateway::run_pending() {
  std::uint64_t n = 0;
  if (m_wakeFd >= 0 && read(m_wakeFd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was signalled; the queue is looked at anyway.
  }
  std::deque<std::pair<int, std::string>> batch;
  {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    batch.swap(m_pending);
  }
  for (const auto& e : batch) {
    if (!m_host.initialised) break;
    on_pending(e.first, e.second);
  }
}

void Gateway::on_pending(int eventType, const std::string& json) {
  Host& h = m_host;
  if (eventType == kPostViewers) {
    h.serve_viewers();
    return;
  }
  std::string id;
  if (!json_string_member(json, "deviceid", id)) return;
  if (eventType == kPostUpgradeEnded) {
    h.stop_upgrade(id, std::string());
    return;
  }
  if (eventType == VEK_EVENT_OFFLINE) {
    h.registered.erase(id);
    h.stop_upgrade(id, "device offline");
  }
  if (eventType == VEK_EVENT_REGISTER) {
    h.registered.insert(id);
    m_video.auto_open(id);
    return;
  }
  // Downloads: the device's all when it goes offline, the link's when it
  // ends (a device drops it once it has sent the file).
  if (eventType == VEK_EVENT_OFFLINE) {
    for (void* d : h.downloads.handles_of_device(id)) h.close_download(h.token_of_download(d), "device offline", nullptr);
  } else {
    std::string guid;
    if (json_string_member(json, "guid", guid)) {
      if (void* d = h.downloads.handle_of_session(guid)) h.close_download(h.token_of_download(d), "media offline", nullptr);
    }
  }
  std::vector<std::string> ended;
  if (eventType == VEK_EVENT_OFFLINE) {
    ended = h.tokens_of_device(id);
  } else {
    // 48 names the link by the session id it was opened with; a link that
    // was replaced or closed already names none of the held handles.
    std::string guid;
    if (!json_string_member(json, "guid", guid) || guid.empty()) return;
    const std::string token = h.token_of(h.recorder.handle_of_session(guid));
    const Held* held = token.empty() ? nullptr : h.held(token);
    if (held != nullptr && held->deviceId == id) ended.push_back(token);
  }
  // Before the close forgets them: a start that never got its first frame failed.
  for (const std::string& token : ended) {
    void* handle = h.held(token)->handle;
    if (eventType == VEK_EVENT_OFFLINE) {
      h.streams.device_offline(handle);
    } else {
      h.streams.link_closed(handle);
    }
  }
  for (const std::string& token : ended)
    h.close_held(token, eventType == VEK_EVENT_OFFLINE ? "device offline" : "media offline", nullptr);
}

void Gateway::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastTick < kTickEvery) return;
  m_lastTick = now;
  m_host.recorder.tick();
  m_host.streams.tick();
  m_host.close_unwatched();
  for (const std::string& id : m_host.upgrades.expire(now, std::chrono::seconds(m_host.options.upgradeTimeout)))
    m_host.stop_upgrade(id, "no progress");
}

}  // namespace gateway
}  // namespace vek
