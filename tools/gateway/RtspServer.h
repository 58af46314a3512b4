#pragma once
// vek::gateway::RtspServer: the live streams over RTSP (--rtsp ADDR:PORT),
// from GStreamer's RTSP server: rtsp://HOST:PORT/live/ID/CHANNEL[/STREAM],
// /replay/ID/FILE and /direct/ADDR/PORT/CHANNEL[/STREAM], the URL scheme of
// the HTTP outputs (LiveHttp.h).
//
// A DESCRIBE of such a path mounts a media factory for it; every client
// gets a pipeline of its own (appsrc ! rtph264pay, RTP over UDP or
// interleaved in the RTSP connection), fed by a viewer of the stream's
// source (LiveStreams): the group of pictures first, so the picture starts
// at once, then each frame. A viewer whose appsrc holds more than
// LiveStreams::kMaxBacklogBytes skips to the next key frame, and is ended
// after LiveStreams::kMaxSkips such skips; the server itself drops what a
// client's connection does not take (its backlog is bounded), so no client
// holds up another or the stream.
//
// A DESCRIBE first waits (on the client's thread) for the stream's first
// picture, which opens it on demand: a stream that cannot start is refused
// as HTTP refuses it (404 for a device not online, 504 for a link or frame
// that did not come in time, 502 otherwise), the cause as the reason phrase
// and as a text/plain body. A stream with audio ("00wb" frames within the
// last seconds) gets a second track: G.711 as PCMA (payload type 8) or PCMU
// (0), as --rtsp-audio says the devices send it; none with "none".
//
// Threads: GStreamer's: the server's main loop thread (started here), the
// client threads of its pool, each pipeline's streaming thread. Frames come
// from the library's threads through LiveStreams; appsrc takes them from
// any thread.
//
// Ownership: main() owns the server and stops it before the Gateway whose
// LiveStreams it reads goes away.

#include <memory>
#include <string>
#include <thread>

#include "LiveStreams.h"

namespace vek {
namespace gateway {

class RtspServer {
 public:
  enum class Audio { Pcma, Pcmu, None };
  explicit RtspServer(LiveStreams& live, Audio audio = Audio::Pcma);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Binds and starts serving; false with `error`.
  bool start(const std::string& address, int port, std::string& error);
  void stop();
  int port() const { return m_port; }

  struct Impl;

 private:
  LiveStreams& m_live;
  const Audio m_audio;
  std::unique_ptr<Impl> m_impl;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace gateway
}  // namespace vek
