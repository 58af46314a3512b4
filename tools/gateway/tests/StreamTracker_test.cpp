// Stream start-up tracking without the library: every cause of a failed
// start at its deadline (the tracker's clock stepped, never waited out),
// the start line with its figures and the histogram, gaps, late starts, and
// the metrics text those figures become.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Metrics.h"
#include "StreamTracker.h"
#include "free_port.h"
#include "http_get.h"
#include "json_check.h"

namespace vek {
namespace gateway {
namespace {

using namespace std::chrono_literals;

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_out = std::tmpfile();
    m_writer.reset(new EventWriter(m_out));
    m_tracker.reset(new StreamTracker(*m_writer));
  }
  void TearDown() override {
    m_tracker.reset();
    m_writer->close();
    std::fclose(m_out);
  }
  // The stream lines so far (ends the writer).
  std::vector<nlohmann::json> lines() {
    m_writer->close();
    return vek::testsupport::json_lines_of(m_out);
  }
  static StreamTracker::Info info(const std::string& token, StreamTracker::Kind kind = StreamTracker::Kind::Live) {
    StreamTracker::Info i;
    i.token = token;
    i.deviceId = "DEV-" + token;
    i.kind = kind;
    i.channel = 1;
    i.replayOf = kind == StreamTracker::Kind::Replay ? "f.264" : "";
    i.sessionId = "S-" + token;
    return i;
  }
  StreamTracker& t() { return *m_tracker; }

  std::FILE* m_out = nullptr;
  std::unique_ptr<EventWriter> m_writer;
  std::unique_ptr<StreamTracker> m_tracker;
};

// Each cause from the state that leads to it; the deadlines are checked on
// both sides (a tick just before does nothing).
TEST_F(TrackerTest, EveryCauseOfAFailedStart) {
  int h[5];
  t().refused(info("h0"), StreamTracker::kCauseNotSent, -7);
  t().opened(&h[1], info("h1"));                          // no link
  t().opened(&h[2], info("h2", StreamTracker::Kind::Replay));  // link, no frame
  t().opened(&h[3], info("h3"));                          // link closed
  t().opened(&h[4], info("h4", StreamTracker::Kind::Direct));  // device offline
  t().link_registered(&h[2]);
  t().link_closed(&h[3]);
  t().device_offline(&h[4]);
  t().advance(StreamTracker::kFrameWithin - 100ms);
  t().tick();
  EXPECT_EQ(t().failures().count(StreamTracker::kCauseNoFrame), 0u) << "not yet";
  t().advance(200ms);
  t().tick();
  t().advance(StreamTracker::kLinkWithin - StreamTracker::kFrameWithin - 200ms);
  t().tick();
  EXPECT_EQ(t().failures().count(StreamTracker::kCauseNoLink), 0u) << "not yet";
  t().advance(200ms);
  t().tick();
  t().tick();  // once per start
  EXPECT_EQ(t().live_count(), 0u);
  EXPECT_EQ(t().open_count(), 4u);
  const std::vector<nlohmann::json> l = lines();
  ASSERT_EQ(l.size(), 5u);
  struct Expect {
    const char* handle;
    const char* cause;
    const char* kind;
  };
  const Expect expected[] = {{"h0", StreamTracker::kCauseNotSent, "live"},
                             {"h3", StreamTracker::kCauseClosedEarly, "live"},
                             {"h4", StreamTracker::kCauseNotOnline, "direct"},
                             {"h2", StreamTracker::kCauseNoFrame, "replay"},
                             {"h1", StreamTracker::kCauseNoLink, "live"}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i]["stream"], "failed");
    EXPECT_EQ(l[i]["handle"], expected[i].handle);
    EXPECT_EQ(l[i]["cause"], expected[i].cause);
    EXPECT_EQ(l[i]["kind"], expected[i].kind);
    EXPECT_EQ(l[i]["deviceid"], std::string("DEV-") + expected[i].handle);
  }
  EXPECT_EQ(l[0]["ret"], -7);
  EXPECT_EQ(l[3]["replay"], "f.264");
  EXPECT_GE(l[3]["ms"].get<long long>(), 5000);
  EXPECT_GE(l[4]["ms"].get<long long>(), 10000);
  EXPECT_LT(l[4]["ms"].get<long long>(), 11000);
}

// The first frame gives the start line and a histogram sample; a gap over
// 2 s gives its line at the frame that ends it; a start that failed and then
// streams gets its start line too; a host close before any frame says nothing.
TEST_F(TrackerTest, StartsGapsAndLateStarts) {
  int a = 0;
  int late = 0;
  int quiet = 0;
  t().opened(&a, info("h1"));
  t().opened(&late, info("h2"));
  t().opened(&quiet, info("h3"));
  t().advance(300ms);
  t().on_frame(&a);
  t().on_frame(&a);
  t().advance(StreamTracker::kGapOver - 100ms);
  t().on_frame(&a);  // not a gap
  t().advance(StreamTracker::kGapOver + 500ms);
  t().on_frame(&a);  // a gap
  t().advance(StreamTracker::kLinkWithin);
  t().tick();        // h2 and h3 fail
  t().closed(&quiet);
  t().on_frame(&late);
  t().on_frame(&quiet);  // closed: not tracked any more
  int unknown = 0;
  t().on_frame(&unknown);
  EXPECT_EQ(t().live_count(), 2u);
  const std::string list = t().list_json();
  const StreamTracker::Histogram hist = t().histogram();
  EXPECT_EQ(hist.count, 2u);
  EXPECT_EQ(hist.cumulative[0], 0u) << "0.3 s is over the first bound";
  EXPECT_EQ(hist.cumulative[3], 1u) << "within 0.5 s";
  EXPECT_EQ(hist.cumulative.back(), 2u);
  EXPECT_GT(hist.sumSeconds, 14.0);

  const std::vector<nlohmann::json> l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0]["stream"], "start");
  EXPECT_EQ(l[0]["handle"], "h1");
  EXPECT_GE(l[0]["ms_to_first_frame"].get<long long>(), 300);
  EXPECT_LT(l[0]["ms_to_first_frame"].get<long long>(), 1300);
  EXPECT_EQ(l[1]["stream"], "gap");
  EXPECT_GE(l[1]["gap_ms"].get<long long>(), 2500);
  EXPECT_EQ(l[2]["stream"], "failed");
  EXPECT_EQ(l[3]["stream"], "failed");
  EXPECT_EQ(l[4]["stream"], "start");
  EXPECT_EQ(l[4]["handle"], "h2");
  EXPECT_EQ(l[4]["late_after"], StreamTracker::kCauseNoLink);

  const nlohmann::json streams = vek::testsupport::parse_event(list);
  ASSERT_EQ(streams.size(), 2u) << list;
  for (const nlohmann::json& s : streams) {
    EXPECT_EQ(s["state"], "streaming") << s;
    if (s["handle"] == "h1") {
      EXPECT_EQ(s["frames"], 4);
      EXPECT_EQ(s["gaps"], 1);
      EXPECT_GE(s["longest_gap_ms"].get<long long>(), 2500);
    }
  }
}

// Asked again before the first frame: the clock starts over with the new
// command, and the session id of a stream is found.
TEST_F(TrackerTest, OpenAgainBeforeTheFirstFrameStartsTheClockOver) {
  int h = 0;
  t().opened(&h, info("h1"));
  t().advance(StreamTracker::kLinkWithin - 1s);
  StreamTracker::Info again = info("h1");
  again.sessionId = "S-new";
  t().opened(&h, again);
  t().advance(2s);
  t().tick();
  EXPECT_TRUE(t().failures().empty());
  EXPECT_EQ(t().handle_of_session("S-new"), &h);
  EXPECT_EQ(t().handle_of_session("S-h1"), nullptr);
  EXPECT_EQ(t().handle_of_session(""), nullptr);
}

// The text a scrape gets: the families with their samples, the histogram
// cumulative up to +Inf, unknown command names folded into "other", label
// values escaped.
TEST(Metrics, RenderedTextHasTheFamiliesAndSamples) {
  MetricsSnapshot s;
  s.libraryStats = R"({"connections_open":3,"connections_accepted":5,"sessions_online":2,"tasks":{"live":4}})";
  s.events = {{26, 2}, {22, 7}};
  s.results = {{{"open", true}, 3}, {{"open", false}, 1}, {{"bogus\"x", false}, 2}};
  s.commands = {"open"};
  s.recordings.bytes = 1234;
  s.startup.count = 2;
  s.startup.cumulative.fill(2);
  s.startup.cumulative[0] = 1;
  s.startup.sumSeconds = 0.5;
  s.failures[StreamTracker::kCauseNoLink] = 4;
  s.live.sources = 2;
  s.live.viewers = 5;
  s.live.dropped = 1;
  const std::string text = render_metrics(s);
  for (const char* want : {"# TYPE devlink_connections_open gauge\ndevlink_connections_open 3\n",
                           "devlink_connections_accepted_total 5\n", "devlink_devices_online 2\n",
                           "devlink_tasks_total{business=\"live\"} 4\n",
                           "devlink_gateway_events_total{type=\"22\"} 7\n",
                           "devlink_gateway_written_bytes_total 1234\n",
                           "devlink_stream_startup_seconds_bucket{le=\"0.05\"} 1\n",
                           "devlink_stream_startup_seconds_bucket{le=\"+Inf\"} 2\n",
                           "devlink_stream_startup_seconds_sum 0.5\n", "devlink_stream_startup_seconds_count 2\n",
                           "devlink_stream_start_failures_total{cause=\"no media link within 10 s\"} 4\n",
                           "devlink_gateway_command_results_total{command=\"open\",result=\"ok\"} 3\n",
                           "devlink_gateway_command_results_total{command=\"other\",result=\"failed\"} 2\n",
                           "devlink_gateway_view_streams 2\n", "devlink_gateway_viewers 5\n",
                           "devlink_gateway_viewers_dropped_total 1\n", "devlink_library_initialised 1\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  EXPECT_EQ(text.find("bogus"), std::string::npos);
  // Not initialised, or a text that is no object: zeros, still valid.
  for (const char* stats : {"", "not json", "[1]"}) {
    s.libraryStats = stats;
    const std::string t = render_metrics(s);
    EXPECT_NE(t.find("devlink_devices_online 0\n"), std::string::npos) << stats;
  }
}

// The server over loopback: /metrics answers with the render function's
// text, anything else is refused with its status, a client that sends
// nothing or garbage holds up no other scrape, and a taken port is an error.
TEST(Metrics, ServerAnswersScrapesAndRefusesTheRest) {
  int renders = 0;
  MetricsServer server([&renders] { return "# HELP x_total X.\n# TYPE x_total counter\nx_total " + std::to_string(++renders) + "\n"; });
  std::string error;
  const int port = vek::testsupport::free_tcp_port();
  ASSERT_TRUE(server.start("127.0.0.1", port, error)) << error;
  EXPECT_EQ(server.port(), port);
  // Silent and garbage clients first: the scrapes after them are answered.
  const int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(vek::testsupport::http_exchange(port, std::string("\x16\x03\x01 not http\r\n\r\n")).rfind("HTTP/1.1 400", 0),
            0u);
  const std::string ok = vek::testsupport::http_get(port, "/metrics");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("text/plain; version=0.0.4"), std::string::npos) << ok;
  EXPECT_NE(ok.find("\r\n\r\n# HELP x_total X.\n# TYPE x_total counter\nx_total 1\n"), std::string::npos) << ok;
  EXPECT_NE(vek::testsupport::http_get(port, "/metrics?x=1").find("x_total 2"), std::string::npos);
  EXPECT_EQ(vek::testsupport::http_get(port, "/").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(vek::testsupport::http_exchange(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 405", 0),
            0u);
  EXPECT_EQ(vek::testsupport::http_exchange(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")
                .rfind("HTTP/1.1 431", 0),
            0u)
      << "a head over the limit is refused";
  MetricsServer second([] { return std::string(); });
  EXPECT_FALSE(second.start("127.0.0.1", port, error));
  EXPECT_NE(error.find("cannot serve metrics"), std::string::npos) << error;
  close(idle);
  server.stop();
  EXPECT_EQ(vek::testsupport::http_get(port, "/metrics"), "") << "stopped";
}

}  // namespace
}  // namespace gateway
}  // namespace vek
