#pragma once
// The live-video pages of the HTTP server, one URL scheme for every output:
//   /live/ID/CHANNEL[/STREAM].mp4         fMP4, chunked; a WebSocket upgrade
//                                         of the same URL gets the fragments
//                                         as binary messages (for MSE)
//   /live/ID/CHANNEL[/STREAM]/index.m3u8  HLS (fMP4 segments: init.mp4, N.m4s)
//   /live/ID/CHANNEL[/STREAM]             the viewer page (MSE over WebSocket)
// and the same under /replay/ID/FILE and /direct/ADDR/PORT/CHANNEL[/STREAM].
// ID and FILE are percent-encoded; what does not parse is a 400 with the
// reason, a shape that is no page a 404.
//
// Thread safety: the routes' handlers run on the server's threads.

#include <string>

#include "HttpServer.h"
#include "LiveStreams.h"

namespace vek {
namespace gateway {

// Adds the routes; false with `error` when one does not parse.
bool add_live_routes(HttpServer& server, LiveStreams& live, std::string& error);

// What a path under /live/, /replay/ or /direct/ asks for.
struct LiveRequest {
  enum class Output { Fmp4, Hls, Page };
  Output output = Output::Page;
  LiveStreams::Key key;
  std::string hlsItem;  // "index.m3u8", "init.mp4", "N.m4s"
};
// `segments`: the raw (percent-encoded) segments after the kind's word.
// False with `error` and `notFound` (a shape that is no page) or not (a
// part that does not parse).
bool parse_live_request(LiveStreams::Kind kind, const std::vector<std::string>& segments, LiveRequest& out,
                        std::string& error, bool& notFound);

// The viewer page (HTML, its script inline, nothing fetched from elsewhere).
std::string viewer_page(const std::string& title);

}  // namespace gateway
}  // namespace vek
