// The viewers' streams in-process: the test clip's frames fed as the frame
// callback would, served by a real HTTP server on loopback to real
// clients. The fMP4 a viewer gets holds the clip's H.264 exactly (ffmpeg
// takes it back out), a viewer who comes later starts at the last key
// frame, a viewer who stops reading is dropped without another missing a
// fragment, the linger runs on the clock seam, and a failed start reaches
// a waiting viewer with its cause. Audio reaches the viewers that carry it
// in step with the pictures. The URL scheme as a table.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "LiveHttp.h"
#include "LiveStreams.h"
#include "MediaClip.h"
#include "annexb.h"
#include "ffprobe.h"
#include "http_get.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using vek::gateway::HttpServer;
using vek::gateway::LiveRequest;
using vek::gateway::LiveStreams;
namespace beasthttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kDc = 0x63643030;  // "00dc"
constexpr int kWb = 0x62773030;  // "00wb"

TEST(LiveHttp, UrlSchemeAsATable) {
  using K = LiveStreams::Kind;
  using O = LiveRequest::Output;
  struct Case {
    K kind;
    std::vector<std::string> segs;
    bool ok;
    O output;
    std::string id;
    int channel;
    int stream;
    std::string extra;  // the file, or the HLS item, or the error
  };
  const Case cases[] = {
      {K::Live, {"SIM000001", "1.mp4"}, true, O::Fmp4, "SIM000001", 1, 0, ""},
      {K::Live, {"SIM000001", "2", "1.mp4"}, true, O::Fmp4, "SIM000001", 2, 1, ""},
      {K::Live, {"BUS%2F7", "1"}, true, O::Page, "BUS/7", 1, 0, ""},
      {K::Live, {"SIM000001", "1", "2"}, true, O::Page, "SIM000001", 1, 2, ""},
      {K::Live, {"SIM000001", "1", "index.m3u8"}, true, O::Hls, "SIM000001", 1, 0, "index.m3u8"},
      {K::Live, {"SIM000001", "1", "1", "17.m4s"}, true, O::Hls, "SIM000001", 1, 1, "17.m4s"},
      {K::Live, {"SIM000001", "0.mp4"}, false, O::Page, "", 0, 0, "\"0\" is not a channel from 1 to 64"},
      {K::Live, {"SIM000001", "1", "3"}, false, O::Page, "", 0, 0, "\"3\" is not a stream type (0 main, 1 sub, 2)"},
      {K::Live, {"SIM000001", "1", "0", "x"}, false, O::Page, "", 0, 0, "no such page"},
      {K::Live, {"SIM000001"}, false, O::Page, "", 0, 0, "a live stream is /live/ID/CHANNEL"},
      {K::Live, {"%01", "1"}, false, O::Page, "", 0, 0, "holds a character that is not printable ASCII"},
      {K::Replay, {"SIM000001", "ch1_20261221_000000_t0.264.mp4"}, true, O::Fmp4, "SIM000001", 1, 0,
       "ch1_20261221_000000_t0.264"},
      {K::Replay, {"SIM000001", "alarm%20%22front%22.264"}, true, O::Page, "SIM000001", 1, 0, "alarm \"front\".264"},
      {K::Replay, {"SIM000001", "a%2Cb"}, false, O::Page, "", 0, 0, "holds a control character, ',' or '#'"},
      {K::Direct, {"127.0.0.1", "7002", "1.mp4"}, true, O::Fmp4, "127.0.0.1", 1, 0, ""},
      {K::Direct, {"127.0.0.1", "7002", "1", "1", "index.m3u8"}, true, O::Hls, "127.0.0.1", 1, 1, "index.m3u8"},
      {K::Direct, {"lan", "7002", "1"}, false, O::Page, "", 0, 0, "\"lan\" is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    LiveRequest r;
    std::string error;
    bool notFound = false;
    const bool ok = vek::gateway::parse_live_request(c.kind, c.segs, r, error, notFound);
    const std::string what = c.segs.front() + "/" + c.segs.back();
    ASSERT_EQ(ok, c.ok) << what << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.extra), std::string::npos) << what << ": " << error << " / " << c.extra;
      continue;
    }
    EXPECT_EQ(r.output, c.output) << what;
    EXPECT_EQ(r.key.deviceId, c.id) << what;
    if (c.kind == K::Replay) {
      EXPECT_EQ(r.key.file, c.extra) << what;
    } else {
      EXPECT_EQ(r.key.channel, c.channel) << what;
      EXPECT_EQ(r.key.streamType, c.stream) << what;
      if (c.output == O::Hls) {
        EXPECT_EQ(r.hlsItem, c.extra) << what;
      }
    }
  }
  // The page names the stream, escaped, and fetches nothing from elsewhere.
  const std::string page = vek::gateway::viewer_page("<b>&");
  EXPECT_NE(page.find("&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
}

using vek::testsupport::nal_units;

// Reads a chunked body until `bytes` came or the stream ended.
std::string read_body(tcp::socket& socket, boost::beast::flat_buffer& buffer, std::size_t bytes) {
  beasthttp::response_parser<beasthttp::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beasthttp::read_header(socket, buffer, parser);
  if (parser.get().result_int() != 200) return std::string();
  std::string body;
  char buf[65536];
  while (!parser.is_done() && body.size() < bytes) {
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    boost::beast::error_code ec;
    beasthttp::read_some(socket, buffer, parser, ec);
    if (ec && ec != beasthttp::error::need_buffer) break;
    body.append(buf, sizeof buf - parser.get().body().size);
  }
  return body;
}

class LiveStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VEK_TEST_MEDIA
    GTEST_SKIP() << "no test media (ffmpeg missing)";
#endif
    std::string error;
    ASSERT_TRUE(vek::sim::MediaClip::load(VEK_TEST_CLIP_10S, clip, error)) << error;
    ASSERT_TRUE(vek::gateway::add_live_routes(server, live, error)) << error;
    ASSERT_TRUE(server.start("127.0.0.1", 0, error)) << error;
    port = server.port();
    key.deviceId = "SIM000001";
    live.set_wake([this] { ++wakes; });
  }
  // Frame n of the looping clip, stamped first + n x 40 ms.
  void feed(std::size_t n) {
    const std::size_t i = n % clip.size();
    live.on_frame(handle, reinterpret_cast<const unsigned char*>(clip.frame_data(i)),
                  static_cast<int>(clip.frame_size(i)), 1000000 + static_cast<long long>(n) * 40000, kDc);
  }
  // Sends a request and waits until the source has it as a viewer.
  void request(tcp::socket& s, const std::string& target, std::size_t viewers) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    beasthttp::request<beasthttp::empty_body> req{beasthttp::verb::get, target, 11};
    req.set(beasthttp::field::host, "x");
    beasthttp::write(s, req);
    ASSERT_TRUE(vek::testsupport::wait_until([&] { return live.counts().viewers >= viewers; }));
  }

  vek::sim::MediaClip clip;
  LiveStreams live{std::chrono::seconds(10)};
  HttpServer server;
  int port = 0;
  LiveStreams::Key key;
  int dummy = 0;
  void* handle = &dummy;
  std::atomic<int> wakes{0};
};

TEST_F(LiveStreamsTest, ViewersGetTheDevicesH264ExactlyAndALateOneStartsAtTheLastKeyFrame) {
  asio::io_context io;
  tcp::socket first(io);
  request(first, "/live/SIM000001/1.mp4", 1);
  // The first viewer asked for the stream: the gateway opens and binds it.
  EXPECT_EQ(wakes.load(), 1);
  const std::vector<LiveStreams::Key> asked = live.take_open_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].str(), "live/SIM000001/1");
  live.bind(asked[0], handle, false);
  // 120 frames: the clip's groups are 50 long, so the late viewer comes
  // at frame 120, 20 frames into the group that began at 100.
  for (std::size_t n = 0; n < 120; ++n) feed(n);
  tcp::socket late(io);
  request(late, "/live/SIM000001/1.mp4", 2);
  EXPECT_EQ(wakes.load(), 1) << "shared: asked for once";
  for (std::size_t n = 120; n < 150; ++n) feed(n);
  live.ended(handle, "closed");

  boost::beast::flat_buffer b1;
  boost::beast::flat_buffer b2;
  const std::string one = read_body(first, b1, 1u << 30);
  const std::string two = read_body(late, b2, 1u << 30);
  vek::testsupport::TempDir dir("live_fmp4_");
  struct Viewer {
    const std::string& body;
    std::size_t from;  // the clip frame it starts at
    std::size_t frames;
  };
  for (const Viewer& v : {Viewer{one, 0, 150}, Viewer{two, 100, 50}}) {
    const std::string mp4 = dir.path + "/v.mp4";
    std::ofstream(mp4, std::ios::binary) << v.body;
    const vek::testsupport::Probe p = vek::testsupport::probe(mp4);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.frames, static_cast<long>(v.frames));
    const std::string annexb = vek::testsupport::run_command("ffmpeg -v error -i '" + mp4 +
                                                             "' -c copy -bsf:v h264_mp4toannexb -f h264 -");
    std::string expected;
    for (std::size_t n = v.from; n < v.from + v.frames; ++n) expected += clip.frame(n % clip.size());
    // The same NAL units in the same order (a start code may be 3 or 4 bytes).
    EXPECT_TRUE(nal_units(annexb) == nal_units(expected)) << "from frame " << v.from;
  }
}

// A viewer that stops reading is skipped to key frames and then dropped;
// the one that reads gets every fragment; memory stays bounded.
TEST_F(LiveStreamsTest, AViewerThatStopsReadingIsDroppedWithoutTheOthersMissingAFrame) {
  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> good(io);
  good.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  good.handshake("127.0.0.1", "/live/SIM000001/1.mp4");
  tcp::socket stalled(io);
  // A small receive buffer, so the stalled viewer's backlog is ours.
  stalled.open(tcp::v4());
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  request(stalled, "/live/SIM000001/1.mp4", 2);
  live.bind(key, handle, false);
  std::atomic<std::size_t> messages{0};
  std::atomic<std::size_t> receivedBytes{0};
  std::string received;
  std::thread reader([&] {
    boost::beast::flat_buffer in;
    boost::beast::error_code ec;
    while (!ec) {
      good.read(in, ec);
      if (!ec) {
        received += boost::beast::buffers_to_string(in.data());
        receivedBytes = received.size();
        ++messages;
      }
      in.consume(in.size());
    }
  });
  // Frames padded with 100 KB of filler data each: 3 s of them fill the
  // stalled viewer's backlog; the clock moves with them. The next frame
  // comes once the reading viewer has its bytes, as a device's frames come
  // 40 ms apart: the clock seam runs far faster than the frames could be
  // written (30 MB in well under a second), and a reader that fell behind
  // that pace would be a slow viewer too, rightly skipped.
  const std::string filler = std::string("\0\0\0\1\x0c", 5) + std::string(100000, '\xff') + '\x80';
  const std::size_t frames = 300;
  std::size_t fed = 0;
  for (std::size_t n = 0; n < frames; ++n) {
    const std::size_t i = n % clip.size();
    const std::string au = clip.frame(i) + filler;
    live.on_frame(handle, reinterpret_cast<const unsigned char*>(au.data()), static_cast<int>(au.size()),
                  1000000 + static_cast<long long>(n) * 40000, kDc);
    fed += au.size();
    // Each fragment is its unit and more, so this many bytes hold every
    // fragment before this one.
    ASSERT_TRUE(vek::testsupport::wait_until([&] { return receivedBytes.load() >= fed; })) << n;
    live.advance(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(vek::testsupport::wait_until([&] { return live.counts().dropped == 1; }))
      << live.counts().dropped << " dropped, " << live.counts().skipped << " skipped";
  EXPECT_TRUE(vek::testsupport::wait_until([&] { return messages.load() > 0; }));
  live.ended(handle, "closed");
  reader.join();
  // The good viewer got every frame.
  vek::testsupport::TempDir dir("live_slow_");
  std::ofstream(dir.path + "/good.mp4", std::ios::binary) << received;
  EXPECT_EQ(vek::testsupport::probe(dir.path + "/good.mp4").frames, static_cast<long>(frames));
  EXPECT_GT(live.counts().skipped, 0u);
  EXPECT_EQ(live.counts().viewers, 0u);
}

TEST_F(LiveStreamsTest, LingerOnTheClockSeamAndAFailedStartReachesTheViewer) {
  // A viewer comes and goes: the stream closes 10 s later, not before.
  {
    asio::io_context io;
    tcp::socket s(io);
    request(s, "/live/SIM000001/1.mp4", 1);
    live.bind(key, handle, false);
    for (std::size_t n = 0; n < 5; ++n) feed(n);
    EXPECT_TRUE(live.expired().empty());
  }
  ASSERT_TRUE(vek::testsupport::wait_until([&] { return live.counts().viewers == 0; }));
  live.advance(std::chrono::milliseconds(9900));
  EXPECT_TRUE(live.expired().empty());
  live.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(live.expired(), std::vector<void*>{handle});
  EXPECT_EQ(live.counts().sources, 0u);
  // A recorded stream stays, viewers or not.
  live.bind(key, handle, true);
  live.advance(std::chrono::hours(1));
  EXPECT_TRUE(live.expired().empty());
  live.ended(handle, "closed");

  // A viewer of a device that is not there gets the start-up cause.
  LiveStreams::Key other;
  other.deviceId = "NOBODY";
  std::thread gateway([&] {
    ASSERT_TRUE(vek::testsupport::wait_until([&] { return live.counts().sources == 1; }));
    for (const LiveStreams::Key& k : live.take_open_requests()) live.fail(k, "device not online");
  });
  const std::string answer = vek::testsupport::http_get(port, "/live/NOBODY/1.mp4");
  gateway.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  EXPECT_NE(answer.find("device not online"), std::string::npos) << answer;
}

// What a viewer that carries audio (RTSP's) is given.
class RecordingViewer : public LiveStreams::Viewer {
 public:
  void start(const std::vector<vek::gateway::VideoFrame>& gop) override {
    started = true;
    for (const auto& f : gop) frames.push_back(f);
  }
  void frame(const vek::gateway::VideoFrame& f) override { frames.push_back(f); }
  void audio(const LiveStreams::AudioFrame& a) override { sounds.push_back(a); }
  void end(const std::string&, bool) override {}
  bool started = false;
  std::vector<vek::gateway::VideoFrame> frames;
  std::vector<LiveStreams::AudioFrame> sounds;
};

TEST_F(LiveStreamsTest, AudioComesAfterThePictureInStepWithIt) {
  // 20 ms of G.711 after each frame, with the frame's time stamp.
  const std::string g711(160, '\x55');
  auto feed_with_audio = [&](std::size_t n) {
    feed(n);
    live.on_frame(handle, reinterpret_cast<const unsigned char*>(g711.data()), static_cast<int>(g711.size()),
                  1000000 + static_cast<long long>(n) * 40000, kWb);
  };
  auto viewer = std::make_shared<RecordingViewer>();
  const std::string name = live.attach(key, viewer);
  live.bind(key, handle, false);
  EXPECT_EQ(live.audio_of(key), LiveStreams::Audio::Unknown) << "no picture yet";
  // Audio before the first picture has no time line: nobody gets it.
  live.on_frame(handle, reinterpret_cast<const unsigned char*>(g711.data()), static_cast<int>(g711.size()), 999000,
                kWb);
  feed(0);
  EXPECT_EQ(live.audio_of(key), LiveStreams::Audio::Unknown) << "a picture, but only just";
  live.advance(LiveStreams::kAudioWithin);
  EXPECT_EQ(live.audio_of(key), LiveStreams::Audio::No);
  for (std::size_t n = 1; n < 60; ++n) feed_with_audio(n);
  EXPECT_EQ(live.audio_of(key), LiveStreams::Audio::Yes);
  ASSERT_TRUE(viewer->started);
  ASSERT_EQ(viewer->sounds.size(), 59u);
  // The audio stamped like a key frame is shown with it (frame 50 starts the
  // clip's second group).
  ASSERT_TRUE(viewer->frames[50].key);
  EXPECT_EQ(viewer->sounds[49].ptsUs, viewer->frames[50].ptsUs);
  EXPECT_EQ(viewer->sounds[49].durationUs, 20000);
  EXPECT_EQ(*viewer->sounds[49].bytes, g711);
  live.advance(LiveStreams::kAudioGone);
  EXPECT_EQ(live.audio_of(key), LiveStreams::Audio::No) << "silent for long: no audio track";
  live.detach(name, viewer);
  live.ended(handle, "closed");
}

}  // namespace
