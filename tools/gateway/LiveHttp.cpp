#include "LiveHttp.h"

#include "CommandTable.h"
#include "JsonLine.h"

namespace vek {
namespace gateway {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_hls_item(const std::string& s) {
  if (s == "index.m3u8" || s == "init.mp4") return true;
  if (!ends_with(s, ".m4s")) return false;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return s.size() > 4 && s.size() <= 24;
}

// The page's text: HTML-escaped.
std::string html_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

const char kPage[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@ - devlink-gateway</title>
<style>
  html, body { margin: 0; height: 100%; background: #111; color: #ddd; font: 14px system-ui, sans-serif; }
  main { display: flex; flex-direction: column; height: 100%; }
  video { flex: 1; width: 100%; min-height: 0; background: #000; }
  #bar { padding: 6px 12px; display: flex; gap: 16px; align-items: baseline; }
  #title { font-weight: 600; }
  #state { color: #8c8; }
  #state.bad { color: #e77; }
  #figures { color: #999; margin-left: auto; font-variant-numeric: tabular-nums; }
</style>
</head>
<body>
<main>
<video id="video" muted autoplay playsinline controls></video>
<div id="bar"><span id="title">@TITLE@</span><span id="state">connecting</span><span id="figures"></span></div>
</main>
<script>
(function () {
  "use strict";
  var video = document.getElementById("video");
  var state = document.getElementById("state");
  var figures = document.getElementById("figures");
  var path = location.pathname.replace(/\/+$/, "");
  var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + path + ".mp4" + location.search;
  var socket = new WebSocket(url);
  socket.binaryType = "arraybuffer";
  var source = null, buffer = null, queue = [], bytes = 0;

  function show(text, bad) { state.textContent = text; state.className = bad ? "bad" : ""; }
  // The codec string from the init segment's avcC: profile, flags, level.
  function codecOf(data) {
    var b = new Uint8Array(data);
    for (var i = 4; i + 8 < b.length; i++) {
      if (b[i] === 0x61 && b[i + 1] === 0x76 && b[i + 2] === 0x63 && b[i + 3] === 0x43) {
        var hex = function (x) { return (x < 16 ? "0" : "") + x.toString(16); };
        return "avc1." + hex(b[i + 5]) + hex(b[i + 6]) + hex(b[i + 7]);
      }
    }
    return "avc1.42e01e";
  }
  function pump() {
    if (!buffer || buffer.updating || !queue.length) return;
    try { buffer.appendBuffer(queue.shift()); } catch (e) { trim(true); }
  }
  // Stays near the live edge, also across a skip a slow link made.
  function chase() {
    var r = video.buffered;
    if (!r.length) return;
    var start = r.start(r.length - 1), end = r.end(r.length - 1);
    if (end - video.currentTime > 1.5 || video.currentTime < start) video.currentTime = Math.max(start, end - 0.2);
  }
  // Keeps about 20 s behind the picture.
  function trim(force) {
    var r = video.buffered;
    if (!buffer || buffer.updating || !r.length) return;
    var start = r.start(0), end = r.end(r.length - 1);
    if (force || end - start > 30) buffer.remove(start, Math.max(start + 0.1, end - 20));
  }
  socket.onmessage = function (e) {
    if (typeof e.data === "string") return;
    bytes += e.data.byteLength;
    if (!source) {
      var codec = codecOf(e.data);
      source = new MediaSource();
      video.src = URL.createObjectURL(source);
      source.addEventListener("sourceopen", function () {
        buffer = source.addSourceBuffer('video/mp4; codecs="' + codec + '"');
        buffer.mode = "segments";
        buffer.addEventListener("updateend", function () { pump(); chase(); });
        pump();
      });
      show("live");
    }
    queue.push(e.data);
    pump();
  };
  socket.onclose = function (e) { show(e.reason ? "ended: " + e.reason : "ended", !!e.reason); };
  socket.onerror = function () { show("connection failed", true); };
  setInterval(function () {
    trim(false);
    chase();
    if (video.paused && buffer) video.play().catch(function () {});
    var q = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
    figures.textContent = (q ? q.totalVideoFrames + " frames, " : "") + Math.round(bytes / 1024) + " KiB" +
      (video.videoWidth ? ", " + video.videoWidth + "x" + video.videoHeight : "");
  }, 1000);
})();
</script>
</body>
</html>
)html";

void serve(LiveStreams& live, LiveStreams::Kind kind, const std::shared_ptr<HttpExchange>& x) {
  LiveRequest r;
  std::string error;
  bool notFound = false;
  if (!parse_live_request(kind, x->request().params, r, error, notFound)) {
    x->fail(notFound ? beasthttp::status::not_found : beasthttp::status::bad_request, error);
    return;
  }
  switch (r.output) {
    case LiveRequest::Output::Fmp4: live.serve_fmp4(r.key, x); return;
    case LiveRequest::Output::Hls: live.serve_hls(r.key, r.hlsItem, x); return;
    case LiveRequest::Output::Page: {
      HttpResponse res{beasthttp::status::ok, x->request().message.version()};
      res.set(beasthttp::field::content_type, "text/html; charset=utf-8");
      res.set(beasthttp::field::cache_control, "no-cache");
      // The page runs its own script and talks to its own host only.
      res.set("Content-Security-Policy",
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; media-src blob:; "
              "connect-src 'self' ws: wss:");
      res.keep_alive(x->request().message.keep_alive());
      std::string title = r.key.kind == LiveStreams::Kind::Replay ? r.key.deviceId + " " + r.key.file
                                                                  : r.key.deviceId + " channel " +
                                                                        std::to_string(r.key.channel);
      res.body() = viewer_page(title);
      res.prepare_payload();
      x->respond(std::move(res));
      return;
    }
  }
}

}  // namespace

std::string viewer_page(const std::string& title) {
  std::string page = kPage;
  const std::string t = html_escape(title);
  for (std::size_t at = page.find("@TITLE@"); at != std::string::npos; at = page.find("@TITLE@", at + t.size()))
    page.replace(at, 7, t);
  return page;
}

bool parse_live_request(LiveStreams::Kind kind, const std::vector<std::string>& segs, LiveRequest& out,
                        std::string& error, bool& notFound) {
  notFound = false;
  LiveRequest r;
  r.key.kind = kind;
  // The device part: an id (a replay's too), or a direct stream's address and port.
  std::size_t at = 0;
  std::string first;
  if (segs.empty() || !percent_decode(segs[0], first)) {
    error = "bad percent-encoding in the path";
    return false;
  }
  if (kind == LiveStreams::Kind::Direct) {
    if (segs.size() < 3) {
      notFound = true;
      error = "a direct stream is /direct/ADDR/PORT/CHANNEL";
      return false;
    }
    if (!parse_ipv4(first, error) || !parse_port(segs[1], r.key.port, error)) return false;
    r.key.deviceId = first;
    at = 2;
  } else {
    if (segs.size() < 2) {
      notFound = true;
      error = kind == LiveStreams::Kind::Live ? "a live stream is /live/ID/CHANNEL" : "a replay is /replay/ID/FILE";
      return false;
    }
    if (!parse_device_id(first, error)) return false;
    r.key.deviceId = first;
    at = 1;
  }
  // What is left: the stream's part, then what of it is asked for.
  std::vector<std::string> rest(segs.begin() + static_cast<long>(at), segs.end());
  if (!rest.empty() && is_hls_item(rest.back())) {
    r.output = LiveRequest::Output::Hls;
    r.hlsItem = rest.back();
    rest.pop_back();
  } else if (!rest.empty() && ends_with(rest.back(), ".mp4")) {
    r.output = LiveRequest::Output::Fmp4;
    rest.back().erase(rest.back().size() - 4);
  }
  std::vector<std::string> parts;
  for (const std::string& raw : rest) {
    std::string d;
    if (!percent_decode(raw, d)) {
      error = "bad percent-encoding in the path";
      return false;
    }
    parts.push_back(d);
  }
  if (kind == LiveStreams::Kind::Replay) {
    if (parts.size() != 1) {
      notFound = true;
      error = "a replay is /replay/ID/FILE";
      return false;
    }
    if (!parse_replay_file(parts[0], error)) return false;
    r.key.file = parts[0];
  } else {
    if (parts.empty() || parts.size() > 2) {
      notFound = true;
      error = "no such page";
      return false;
    }
    if (!parse_channel(parts[0], r.key.channel, error)) return false;
    if (parts.size() == 2 && !parse_stream_type(parts[1], r.key.streamType, error)) return false;
  }
  out = r;
  return true;
}

bool add_live_routes(HttpServer& server, LiveStreams& live, std::string& error) {
  struct Prefix {
    const char* pattern;
    LiveStreams::Kind kind;
  };
  const Prefix prefixes[] = {{"/live/{rest*}", LiveStreams::Kind::Live},
                             {"/replay/{rest*}", LiveStreams::Kind::Replay},
                             {"/direct/{rest*}", LiveStreams::Kind::Direct}};
  for (const Prefix& p : prefixes) {
    HttpRoute route;
    route.methods = {beasthttp::verb::get};
    route.pattern = p.pattern;
    const LiveStreams::Kind kind = p.kind;
    LiveStreams* l = &live;
    route.handler = [l, kind](const std::shared_ptr<HttpExchange>& x) { serve(*l, kind, x); };
    if (!server.add(std::move(route), error)) return false;
  }
  return true;
}

}  // namespace gateway
}  // namespace vek
