#include "RtspServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "LiveHttp.h"

namespace vek {
namespace gateway {

namespace {

// Paths mounted at most; each is a small factory.
constexpr std::size_t kMaxMounts = 10000;
// Clients' threads of the server's pool. A DESCRIBE holds its thread until
// the stream's first picture (an on-demand open, then the media's own
// preparation), and the clients sharing that thread wait: with 8, 200
// viewers opening 100 streams at once waited 3.8 s for their first frame
// (p50), with 64 0.4 s (bench/live).
constexpr int kClientThreads = 64;

// One client's pipeline: what its appsrcs get. Its calls come under the
// source's lock (LiveStreams::Viewer); the appsrc's need-data comes on the
// pipeline's streaming thread: `m_lock` guards what both touch.
//
// Times: a live source lets each buffer go at its time on the pipeline's
// clock, so a buffer stamped on the device's time line would wait: a new
// client's group of pictures, and every frame after it, would leave as
// late as the group is old. Each buffer is stamped instead with the
// pipeline's running time when it is pushed (a frame's presentation time
// keeps its distance from its decode time, audio its distance from the
// last picture), and goes at once; what comes before the pipeline plays
// (the group of pictures) waits here until it does, then goes in a burst:
// the client has the current picture as soon as it can decode it.
class RtspViewer : public LiveStreams::Viewer {
 public:
  RtspViewer(GstAppSrc* video, GstAppSrc* audio)
      : m_src(GST_APP_SRC(gst_object_ref(video))),
        m_audio(audio != nullptr ? GST_APP_SRC(gst_object_ref(audio)) : nullptr) {}
  ~RtspViewer() override {
    gst_object_unref(m_src);
    if (m_audio != nullptr) gst_object_unref(m_audio);
  }

  // The appsrc asks for data: it plays, so what waited can go.
  void need_data() {
    std::lock_guard<std::mutex> lk(m_lock);
    flush_if_playing();
  }

  void start(const std::vector<VideoFrame>& gop) override {
    std::lock_guard<std::mutex> lk(m_lock);
    for (const VideoFrame& f : gop) push(f);
  }
  void frame(const VideoFrame& f) override {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_ended) return;
    const bool behind = gst_app_src_get_current_level_bytes(m_src) > LiveStreams::kMaxBacklogBytes;
    if (m_skipping || behind) {
      if (!f.key || behind) {
        if (!m_skipping) m_skips = 0;
        m_skipping = true;
        if (f.key && ++m_skips >= LiveStreams::kMaxSkips) end_locked("the client stayed behind", true);
        return;
      }
      m_skipping = false;
    }
    push(f);
  }
  void audio(const LiveStreams::AudioFrame& a) override {
    // From the first picture sent on; a client that does not take it loses
    // audio, not the picture.
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_ended || m_audio == nullptr || !a.bytes || !flush_if_playing() || m_lastVideoDtsUs < 0 ||
        gst_app_src_get_current_level_bytes(m_audio) > kMaxAudioBacklog)
      return;
    const GstClockTime now = running_time();
    if (!GST_CLOCK_TIME_IS_VALID(now)) return;
    const std::int64_t after = std::max<std::int64_t>(0, a.ptsUs - m_lastVideoDtsUs);
    GstClockTime pts = now + static_cast<GstClockTime>(after) * 1000;
    if (GST_CLOCK_TIME_IS_VALID(m_lastAudioPts) && pts <= m_lastAudioPts) pts = m_lastAudioPts + 1000;
    m_lastAudioPts = pts;
    GstBuffer* b = wrap(a.bytes);
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(a.durationUs) * 1000;
    gst_app_src_push_buffer(m_audio, b);
  }
  void end(const std::string& reason, bool failed) override {
    std::lock_guard<std::mutex> lk(m_lock);
    end_locked(reason, failed);
  }

 private:
  static constexpr guint64 kMaxAudioBacklog = 64 * 1024;  // 8 s of G.711

  static void release(gpointer holder) { delete static_cast<std::shared_ptr<const std::string>*>(holder); }

  // The buffer shares the bytes: no copy per client.
  static GstBuffer* wrap(const std::shared_ptr<const std::string>& bytes) {
    auto* holder = new std::shared_ptr<const std::string>(bytes);
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<char*>(bytes->data()), bytes->size(),
                                       0, bytes->size(), holder, &release);
  }

  // The pipeline's running time now; none before it has a clock.
  GstClockTime running_time() const {
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(m_src));
    if (clock == nullptr) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(m_src));
    return now > base ? now - base : 0;
  }

  // True once the pipeline plays, after sending what waited for that. The
  // appsrc's own state says so: its clock comes a moment before its base
  // time, and a buffer stamped in between (the clock's whole time, hours)
  // would wait that long.
  bool flush_if_playing() {
    if (m_playing) return true;
    GST_OBJECT_LOCK(m_src);
    const bool playing = GST_STATE(m_src) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(m_src);
    if (!playing || !GST_CLOCK_TIME_IS_VALID(running_time())) return false;
    m_playing = true;
    for (const VideoFrame& f : m_waiting) send(f);
    m_waiting.clear();
    return true;
  }

  void push(const VideoFrame& f) {
    if (m_ended || !f.bytes) return;
    if (!flush_if_playing()) {
      if (f.key) m_waiting.clear();  // a group at most
      if (!m_waiting.empty() || f.key) m_waiting.push_back(f);
      return;
    }
    send(f);
  }

  void send(const VideoFrame& f) {
    const GstClockTime now = running_time();
    GstClockTime dts = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
    if (GST_CLOCK_TIME_IS_VALID(m_lastDts) && dts <= m_lastDts) dts = m_lastDts + 1000;
    m_lastDts = dts;
    m_lastVideoDtsUs = f.dtsUs;
    GstBuffer* b = wrap(f.bytes);
    GST_BUFFER_DTS(b) = dts;
    GST_BUFFER_PTS(b) = dts + static_cast<GstClockTime>(std::max<std::int64_t>(0, f.ptsUs - f.dtsUs)) * 1000;
    GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(f.durationUs) * 1000;
    if (!f.key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(m_src, b);
  }

  void end_locked(const std::string& reason, bool failed) {
    if (m_ended) return;
    m_ended = true;
    m_waiting.clear();
    if (!failed) {
      gst_app_src_end_of_stream(m_src);
      if (m_audio != nullptr) gst_app_src_end_of_stream(m_audio);
      return;
    }
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, reason.c_str());
    gst_element_post_message(GST_ELEMENT(m_src),
                             gst_message_new_error(GST_OBJECT(m_src), error, reason.c_str()));
    g_error_free(error);
  }

  GstAppSrc* m_src;
  GstAppSrc* m_audio;  // null: a stream without audio
  std::mutex m_lock;
  bool m_playing = false;
  std::vector<VideoFrame> m_waiting;  // until the pipeline plays
  GstClockTime m_lastDts = GST_CLOCK_TIME_NONE;
  GstClockTime m_lastAudioPts = GST_CLOCK_TIME_NONE;
  std::int64_t m_lastVideoDtsUs = -1;  // the device's time line
  bool m_skipping = false;
  int m_skips = 0;
  bool m_ended = false;
};

// A DESCRIBE's wait for the stream's first picture (or its failure).
class StartProbe : public LiveStreams::Viewer {
 public:
  void start(const std::vector<VideoFrame>&) override {
    std::lock_guard<std::mutex> lk(m_lock);
    m_started = true;
    m_cv.notify_all();
  }
  void frame(const VideoFrame&) override {}
  void audio(const LiveStreams::AudioFrame&) override {
    std::lock_guard<std::mutex> lk(m_lock);
    m_audio = true;
    m_cv.notify_all();
  }
  void end(const std::string& reason, bool) override {
    std::lock_guard<std::mutex> lk(m_lock);
    m_ended = true;
    m_reason = reason.empty() ? "the stream has ended" : reason;
    m_cv.notify_all();
  }
  // True once started; false with `cause` when it ended or did not start in time.
  bool wait(std::chrono::milliseconds limit, std::string& cause) {
    std::unique_lock<std::mutex> lk(m_lock);
    if (!m_cv.wait_for(lk, limit, [this] { return m_started || m_ended; })) {
      cause = "no picture within " + std::to_string(limit.count() / 1000) + " s";
      return false;
    }
    if (m_ended) cause = m_reason;
    return !m_ended;
  }
  // True once an audio frame came after the first picture, within `limit`.
  bool wait_audio(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [this] { return m_audio || m_ended; }) && m_audio;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_started = false;
  bool m_ended = false;
  bool m_audio = false;
  std::string m_reason;
};

// What a factory's media-configure needs.
struct Mount {
  RtspServer::Impl* impl;
  LiveStreams::Key key;
};

// What a media's unprepared needs to detach its viewer.
struct Attached {
  LiveStreams* live;
  std::string name;
  std::shared_ptr<RtspViewer> viewer;
};

// The status of a stream that could not start, as HTTP answers it.
GstRTSPStatusCode status_of(const std::string& cause) {
  if (cause == "device not online") return GST_RTSP_STS_NOT_FOUND;
  if (cause.find("within") != std::string::npos) return GST_RTSP_STS_GATEWAY_TIMEOUT;
  return GST_RTSP_STS_BAD_GATEWAY;
}

}  // namespace

struct RtspServer::Impl {
  LiveStreams* live = nullptr;
  RtspServer::Audio audio = RtspServer::Audio::Pcma;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GstRTSPMountPoints* mounts = nullptr;
  guint source = 0;
  std::mutex lock;  // the maps below, from the clients' threads
  std::map<std::string, bool> mounted;  // path -> with an audio track
  // What a client's DESCRIBE found: the cause of a refusal for its answer,
  // and the probe that holds the stream until the client's pipeline does.
  struct Client {
    std::string cause;
    std::string name;
    std::shared_ptr<StartProbe> probe;
  };
  std::map<GstRTSPClient*, Client> clients;

  void release_probe(GstRTSPClient* client) {
    std::shared_ptr<StartProbe> probe;
    std::string name;
    {
      std::lock_guard<std::mutex> lk(lock);
      const auto it = clients.find(client);
      if (it == clients.end()) return;
      probe = std::move(it->second.probe);
      name = it->second.name;
    }
    if (probe) live->detach(name, probe);
  }
};

namespace {

void on_unprepared(GstRTSPMedia*, gpointer data) {
  auto* a = static_cast<Attached*>(data);
  if (a->viewer) {
    a->live->detach(a->name, a->viewer);
    a->viewer.reset();
  }
}

void free_attached(gpointer data, GClosure*) { delete static_cast<Attached*>(data); }

void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  const Mount* m = static_cast<const Mount*>(data);
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "video");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(bin), "audio");
  gst_object_unref(bin);
  if (src == nullptr) {
    if (audio != nullptr) gst_object_unref(audio);
    return;
  }
  GstCaps* caps = gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  gst_caps_unref(caps);
  if (audio != nullptr) {
    caps = gst_caps_from_string(m->impl->audio == RtspServer::Audio::Pcmu
                                    ? "audio/x-mulaw, rate=(int)8000, channels=(int)1"
                                    : "audio/x-alaw, rate=(int)8000, channels=(int)1");
    gst_app_src_set_caps(GST_APP_SRC(audio), caps);
    gst_caps_unref(caps);
  }
  auto viewer = std::make_shared<RtspViewer>(GST_APP_SRC(src), audio != nullptr ? GST_APP_SRC(audio) : nullptr);
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = [](GstAppSrc*, guint, gpointer data) {
    if (auto v = static_cast<std::weak_ptr<RtspViewer>*>(data)->lock()) v->need_data();
  };
  gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, new std::weak_ptr<RtspViewer>(viewer),
                            [](gpointer data) { delete static_cast<std::weak_ptr<RtspViewer>*>(data); });
  gst_object_unref(src);
  if (audio != nullptr) gst_object_unref(audio);
  auto* a = new Attached{m->impl->live, std::string(), viewer};
  g_signal_connect_data(media, "unprepared", G_CALLBACK(on_unprepared), a, &free_attached, GConnectFlags(0));
  a->name = m->impl->live->attach(m->key, viewer);
  // The client's own viewer holds the stream now.
  if (GstRTSPContext* ctx = gst_rtsp_context_get_current())
    if (ctx->client != nullptr) m->impl->release_probe(ctx->client);
}

void free_mount(gpointer data, GClosure*) { delete static_cast<Mount*>(data); }

// Mounts a factory for a path of the URL scheme at its first DESCRIBE.
GstRTSPStatusCode on_pre_describe(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  if (ctx->uri == nullptr || ctx->uri->abspath == nullptr) return GST_RTSP_STS_BAD_REQUEST;
  gchar* made = gst_rtsp_mount_points_make_path(impl->mounts, ctx->uri);
  if (made == nullptr) return GST_RTSP_STS_BAD_REQUEST;
  std::string path = made;
  g_free(made);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<std::string> segs;
  for (std::size_t pos = 1; pos <= path.size();) {
    const std::size_t slash = path.find('/', pos);
    segs.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (segs.size() < 2) return GST_RTSP_STS_NOT_FOUND;
  LiveStreams::Kind kind;
  if (segs[0] == "live") {
    kind = LiveStreams::Kind::Live;
  } else if (segs[0] == "replay") {
    kind = LiveStreams::Kind::Replay;
  } else if (segs[0] == "direct") {
    kind = LiveStreams::Kind::Direct;
  } else {
    return GST_RTSP_STS_NOT_FOUND;
  }
  segs.erase(segs.begin());
  LiveRequest r;
  std::string error;
  bool notFound = false;
  if (!parse_live_request(kind, segs, r, error, notFound))
    return notFound ? GST_RTSP_STS_NOT_FOUND : GST_RTSP_STS_BAD_REQUEST;
  if (r.output != LiveRequest::Output::Page) return GST_RTSP_STS_NOT_FOUND;  // .mp4, .m3u8: HTTP's
  {
    std::lock_guard<std::mutex> lk(impl->lock);
    if (impl->mounted.count(path) == 0 && impl->mounted.size() >= kMaxMounts) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  // The stream's first picture (opening it when nobody watches), on this
  // client's thread; the probe holds it until the client's pipeline does.
  impl->release_probe(client);
  auto probe = std::make_shared<StartProbe>();
  const std::string name = impl->live->attach(r.key, probe);
  {
    std::lock_guard<std::mutex> lk(impl->lock);
    RtspServer::Impl::Client& c = impl->clients[client];
    c.cause.clear();
    c.name = name;
    c.probe = probe;
  }
  std::string cause;
  if (!probe->wait(std::chrono::duration_cast<std::chrono::milliseconds>(LiveStreams::kStartWithin), cause)) {
    impl->release_probe(client);
    std::lock_guard<std::mutex> lk(impl->lock);
    impl->clients[client].cause = cause;
    return status_of(cause);
  }
  // Whether it has audio shows within moments of its first picture: an
  // audio track the stream never feeds would hold the client's PLAY.
  bool audio = false;
  if (impl->audio != RtspServer::Audio::None) {
    const LiveStreams::Audio a = impl->live->audio_of(r.key);
    audio = a == LiveStreams::Audio::Yes ||
            (a == LiveStreams::Audio::Unknown &&
             probe->wait_audio(std::chrono::duration_cast<std::chrono::milliseconds>(LiveStreams::kAudioWithin)));
  }
  std::lock_guard<std::mutex> lk(impl->lock);
  const auto it = impl->mounted.find(path);
  if (it != impl->mounted.end() && it->second == audio) return GST_RTSP_STS_OK;
  // A factory per path (replaced when the stream gains or loses audio).
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  // The device's key frames carry their parameter sets, the SDP too: none
  // are added, so a client gets the device's access units as they came.
  std::string launch =
      "( appsrc name=video is-live=true format=time do-timestamp=false "
      "! rtph264pay name=pay0 pt=96 config-interval=0 aggregate-mode=zero-latency";
  if (audio) {
    launch += impl->audio == RtspServer::Audio::Pcmu
                  ? " appsrc name=audio is-live=true format=time do-timestamp=false ! rtppcmupay name=pay1 pt=0"
                  : " appsrc name=audio is-live=true format=time do-timestamp=false ! rtppcmapay name=pay1 pt=8";
  }
  launch += " )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(on_media_configure), new Mount{impl, r.key},
                        &free_mount, GConnectFlags(0));
  gst_rtsp_mount_points_add_factory(impl->mounts, path.c_str(), factory);
  impl->mounted[path] = audio;
  return GST_RTSP_STS_OK;
}

// A refused request's answer gets its cause: as the reason phrase and as
// the body.
void on_send_message(GstRTSPClient* client, GstRTSPContext*, GstRTSPMessage* message, gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  if (gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE ||
      message->type_data.response.code < GST_RTSP_STS_BAD_REQUEST)
    return;
  std::string cause;
  {
    std::lock_guard<std::mutex> lk(impl->lock);
    const auto it = impl->clients.find(client);
    if (it == impl->clients.end() || it->second.cause.empty()) return;
    cause.swap(it->second.cause);
  }
  // One line of printable text: it stands in the status line.
  for (char& ch : cause)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  if (cause.size() > 200) cause.resize(200);
  g_free(message->type_data.response.reason);
  message->type_data.response.reason = g_strdup(cause.c_str());
  const std::string body = cause + "\r\n";
  gst_rtsp_message_add_header(message, GST_RTSP_HDR_CONTENT_TYPE, "text/plain");
  gst_rtsp_message_set_body(message, reinterpret_cast<const guint8*>(body.data()), static_cast<guint>(body.size()));
}

void on_client_closed(GstRTSPClient* client, gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  impl->release_probe(client);
  std::lock_guard<std::mutex> lk(impl->lock);
  impl->clients.erase(client);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_describe), data);
  g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), data);
  g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), data);
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

}  // namespace

RtspServer::RtspServer(LiveStreams& live, Audio audio) : m_live(live), m_audio(audio) {}

RtspServer::~RtspServer() { stop(); }

bool RtspServer::start(const std::string& address, int port, std::string& error) {
  if (m_impl) {
    error = "already serving";
    return false;
  }
  GError* initError = nullptr;
  if (!gst_init_check(nullptr, nullptr, &initError)) {
    error = std::string("GStreamer: ") + (initError != nullptr ? initError->message : "cannot start");
    if (initError != nullptr) g_error_free(initError);
    return false;
  }
  auto impl = std::make_unique<Impl>();
  impl->live = &m_live;
  impl->audio = m_audio;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(impl->server, address.c_str());
  const std::string service = std::to_string(port);
  gst_rtsp_server_set_service(impl->server, service.c_str());
  impl->mounts = gst_rtsp_server_get_mount_points(impl->server);
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(impl->server);
  gst_rtsp_thread_pool_set_max_threads(pool, kClientThreads);
  g_object_unref(pool);
  g_signal_connect(impl->server, "client-connected", G_CALLBACK(on_client_connected), impl.get());
  impl->source = gst_rtsp_server_attach(impl->server, impl->context);
  if (impl->source == 0) {
    error = "cannot serve RTSP on " + address + ":" + service;
    g_object_unref(impl->mounts);
    g_object_unref(impl->server);
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->context);
    return false;
  }
  m_port = gst_rtsp_server_get_bound_port(impl->server);
  GMainLoop* loop = impl->loop;
  m_thread = std::thread([loop] { g_main_loop_run(loop); });
  m_impl = std::move(impl);
  return true;
}

void RtspServer::stop() {
  if (!m_impl) return;
  gst_rtsp_server_client_filter(m_impl->server, &remove_client, nullptr);
  g_main_loop_quit(m_impl->loop);
  if (m_thread.joinable()) m_thread.join();
  GSource* source = g_main_context_find_source_by_id(m_impl->context, m_impl->source);
  if (source != nullptr) g_source_destroy(source);
  g_object_unref(m_impl->mounts);
  g_object_unref(m_impl->server);
  g_main_loop_unref(m_impl->loop);
  g_main_context_unref(m_impl->context);
  m_impl.reset();
}

}  // namespace gateway
}  // namespace vek
