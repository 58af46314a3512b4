#include "RtspServer.h"

#include <cstdio>
#include <mutex>
#include <set>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "LiveHttp.h"

namespace vek {
namespace gateway {

namespace {

// Paths mounted at most; each is a small factory.
constexpr std::size_t kMaxMounts = 10000;
// Clients' threads of the server's pool.
constexpr int kClientThreads = 8;

// One client's pipeline: what appsrc gets. Its calls come under the
// source's lock (LiveStreams::Viewer).
class RtspViewer : public LiveStreams::Viewer {
 public:
  explicit RtspViewer(GstAppSrc* src) : m_src(GST_APP_SRC(gst_object_ref(src))) {}
  ~RtspViewer() override { gst_object_unref(m_src); }

  void start(const std::vector<VideoFrame>& gop) override {
    for (const VideoFrame& f : gop) push(f);
  }
  void frame(const VideoFrame& f) override {
    if (m_ended) return;
    const bool behind = gst_app_src_get_current_level_bytes(m_src) > LiveStreams::kMaxBacklogBytes;
    if (m_skipping || behind) {
      if (!f.key || behind) {
        if (!m_skipping) m_skips = 0;
        m_skipping = true;
        if (f.key && ++m_skips >= LiveStreams::kMaxSkips) end("the client stayed behind", true);
        return;
      }
      m_skipping = false;
    }
    push(f);
  }
  void end(const std::string& reason, bool failed) override {
    if (m_ended) return;
    m_ended = true;
    if (!failed) {
      gst_app_src_end_of_stream(m_src);
      return;
    }
    // The media fails with the reason: a DESCRIBE waiting for it gets 503.
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, reason.c_str());
    gst_element_post_message(GST_ELEMENT(m_src),
                             gst_message_new_error(GST_OBJECT(m_src), error, reason.c_str()));
    g_error_free(error);
  }

 private:
  static void release(gpointer holder) { delete static_cast<std::shared_ptr<const std::string>*>(holder); }

  void push(const VideoFrame& f) {
    if (m_ended || !f.bytes) return;
    if (m_base < 0) m_base = f.dtsUs;
    // The buffer shares the frame's bytes: no copy per client.
    auto* holder = new std::shared_ptr<const std::string>(f.bytes);
    GstBuffer* b = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<char*>(f.bytes->data()),
                                               f.bytes->size(), 0, f.bytes->size(), holder, &release);
    GST_BUFFER_DTS(b) = static_cast<GstClockTime>(f.dtsUs - m_base) * 1000;
    GST_BUFFER_PTS(b) = static_cast<GstClockTime>(f.ptsUs - m_base) * 1000;
    GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(f.durationUs) * 1000;
    if (!f.key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(m_src, b);
  }

  GstAppSrc* m_src;
  std::int64_t m_base = -1;
  bool m_skipping = false;
  int m_skips = 0;
  bool m_ended = false;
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

}  // namespace

struct RtspServer::Impl {
  LiveStreams* live = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GstRTSPMountPoints* mounts = nullptr;
  guint source = 0;
  std::mutex lock;  // the set below, from the clients' threads
  std::set<std::string> mounted;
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
  gst_object_unref(bin);
  if (src == nullptr) return;
  GstCaps* caps = gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  gst_caps_unref(caps);
  auto viewer = std::make_shared<RtspViewer>(GST_APP_SRC(src));
  gst_object_unref(src);
  auto* a = new Attached{m->impl->live, std::string(), viewer};
  g_signal_connect_data(media, "unprepared", G_CALLBACK(on_unprepared), a, &free_attached, GConnectFlags(0));
  a->name = m->impl->live->attach(m->key, viewer);
}

void free_mount(gpointer data, GClosure*) { delete static_cast<Mount*>(data); }

// Mounts a factory for a path of the URL scheme at its first DESCRIBE.
GstRTSPStatusCode on_pre_describe(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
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
  std::lock_guard<std::mutex> lk(impl->lock);
  if (impl->mounted.count(path) != 0) return GST_RTSP_STS_OK;
  if (impl->mounted.size() >= kMaxMounts) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  // The device's key frames carry their parameter sets, the SDP too: none
  // are added, so a client gets the device's access units as they came.
  gst_rtsp_media_factory_set_launch(factory,
                                    "( appsrc name=video is-live=true format=time do-timestamp=false "
                                    "! rtph264pay name=pay0 pt=96 config-interval=0 aggregate-mode=zero-latency )");
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  g_signal_connect_data(factory, "media-configure", G_CALLBACK(on_media_configure), new Mount{impl, r.key},
                        &free_mount, GConnectFlags(0));
  gst_rtsp_mount_points_add_factory(impl->mounts, path.c_str(), factory);
  impl->mounted.insert(path);
  return GST_RTSP_STS_OK;
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_describe), data);
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

}  // namespace

RtspServer::RtspServer(LiveStreams& live) : m_live(live) {}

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
