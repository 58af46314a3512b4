// devlink-gateway's command line: the defaults, both spellings of a value,
// and a table of bad command lines with the error each must give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GatewayOptions.h"

namespace vek {
namespace gateway {
namespace {

ParseResult parse(std::vector<std::string> args, GatewayOptions& o, std::string& message) {
  args.insert(args.begin(), "devlink-gateway");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_gateway_options(static_cast<int>(argv.size()), argv.data(), o, message);
}

TEST(GatewayOptions, DefaultsAndBothSpellings) {
  GatewayOptions o;
  std::string m;
  ASSERT_EQ(parse({}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 6688);
  EXPECT_EQ(o.mediaIp, "127.0.0.1");
  EXPECT_EQ(o.output, "");

  ASSERT_EQ(parse({"--port", "7100", "--media-ip=10.1.2.3", "--output=events.jsonl"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 7100);
  EXPECT_EQ(o.mediaIp, "10.1.2.3");
  EXPECT_EQ(o.output, "events.jsonl");
  ASSERT_EQ(parse({"--port=1", "--port", "2"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 2) << "the last one wins";

  ASSERT_EQ(parse({"--record-dir", "rec", "--auto-video=3,1:1"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.recordDir, "rec");
  EXPECT_EQ(o.autoVideo.channels, std::vector<int>({1, 3}));
  EXPECT_EQ(o.autoVideo.streamType, 1);
  EXPECT_TRUE(o.metricsAddress.empty());
  EXPECT_TRUE(o.httpAddress.empty());
  EXPECT_TRUE(o.rtspAddress.empty());
  EXPECT_EQ(o.lingerSeconds, 10);
  EXPECT_EQ(o.segmentSeconds, 300);
  ASSERT_EQ(parse({"--http", "127.0.0.1:8080", "--rtsp=0.0.0.0:8554", "--linger", "0", "--record-format", "mp4",
                   "--segment-seconds", "60", "--retain-hours", "1.5", "--retain-gb", "2"},
                  o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.httpAddress, "127.0.0.1");
  EXPECT_EQ(o.httpPort, 8080);
  EXPECT_EQ(o.rtspAddress, "0.0.0.0");
  EXPECT_EQ(o.rtspPort, 8554);
  EXPECT_EQ(o.lingerSeconds, 0);
  EXPECT_TRUE(o.recordFormat == GatewayOptions::RecordFormat::Mp4);
  EXPECT_EQ(o.segmentSeconds, 60);
  EXPECT_DOUBLE_EQ(o.retainHours, 1.5);
  EXPECT_DOUBLE_EQ(o.retainGb, 2);
  ASSERT_EQ(parse({"--metrics", "0.0.0.0:9100"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.metricsAddress, "0.0.0.0");
  EXPECT_EQ(o.metricsPort, 9100);

  EXPECT_EQ(o.searchAddress, "192.168.1.255");
  EXPECT_EQ(o.searchLocalPort, 7777);
  ASSERT_EQ(parse({"--search", "127.0.0.1:7001", "--search-local-port=0"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.searchAddress, "127.0.0.1");
  EXPECT_EQ(o.searchPort, 7001);
  EXPECT_EQ(o.searchLocalPort, 0);
  ASSERT_EQ(parse({"--mqtt", "[::1]:1884", "--node=edge-1", "--server-type", "2", "--mqtt-queue", "9"}, o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.mqttHost, "::1");
  EXPECT_EQ(o.mqttPort, 1884);
  EXPECT_EQ(o.node, "edge-1");
  EXPECT_EQ(o.serverType, 2);
  EXPECT_EQ(o.mqttQueue, 9);

  ASSERT_EQ(parse({"--port", "7", "-h"}, o, m), ParseResult::Help);
  for (const char* part : {"--port", "--media-ip", "--output", "--record-dir", "--auto-video", "SIGINT", "Exit status"})
    EXPECT_NE(m.find(part), std::string::npos) << part;
}

TEST(GatewayOptions, BadCommandLinesAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "0"}, "--port: \"0\" is not a port from 1 to 65535"},
      {{"--port=70000"}, "--port: \"70000\" is not a port from 1 to 65535"},
      {{"--port", "66x"}, "--port: \"66x\" is not a port from 1 to 65535"},
      {{"--port="}, "--port: \"\" is not a port from 1 to 65535"},
      {{"--media-ip", "gateway.local"}, "--media-ip: \"gateway.local\" is not an IPv4 address like 192.168.1.10"},
      {{"--media-ip", "1.2.3.4.5"}, "--media-ip: \"1.2.3.4.5\" is not an IPv4 address like 192.168.1.10"},
      {{"--output", ""}, "--output needs a file name"},
      {{"--output"}, "--output needs a value"},
      {{"--prot", "1"}, "unknown option \"--prot\""},
      {{"6688"}, "unknown option \"6688\""},
      {{"--help=yes"}, "unknown option \"--help=yes\""},
      {{"--record-dir", ""}, "--record-dir needs a directory name"},
      {{"--auto-video", "1"}, "--auto-video needs --record-dir DIR for the recordings"},
      {{"--record-dir", "r", "--auto-video", "0"}, "--auto-video: \"0\" is not a channel from 1 to 64"},
      {{"--record-dir", "r", "--auto-video", "1,,2"}, "--auto-video: \"\" is not a channel from 1 to 64"},
      {{"--record-dir", "r", "--auto-video", "1,1"}, "--auto-video: channel 1 is given twice"},
      {{"--record-dir", "r", "--auto-video", "1:3"}, "--auto-video: \"3\" is not a stream type (0 main, 1 sub, 2)"},
      {{"--server-type", "3"}, "--server-type: \"3\" is not 0, 1 or 2"},
      {{"--server-type", "1", "--record-dir", "r", "--auto-video", "1"},
       "--auto-video needs --server-type 0: a split server opens through its host"},
      {{"--mqtt", "127.0.0.1:1883"}, "--mqtt needs --node NAME"},
      {{"--node", "a"}, "--node needs --mqtt HOST:PORT"},
      {{"--mqtt", "broker", "--node", "a"}, "--mqtt: expected HOST:PORT, got \"broker\""},
      {{"--mqtt", ":1883", "--node", "a"}, "--mqtt: the host is missing or malformed in \":1883\""},
      {{"--mqtt", "h:0", "--node", "a"}, "--mqtt: \"0\" is not a port from 1 to 65535"},
      {{"--mqtt", "h:1", "--node", "a/b"},
       "--node: \"a/b\": a node name takes letters, digits, '-', '_' and '.'"},
      {{"--mqtt", "h:1", "--node", "a+"}, "--node: \"a+\": a node name takes letters, digits, '-', '_' and '.'"},
      {{"--mqtt", "h:1", "--node", "a", "--mqtt-queue", "0"},
       "--mqtt-queue: \"0\" is not a number from 1 to 10000000"},
      {{"--record-dir", "r", "--auto-video", "1:"}, "--auto-video: \"\" is not a stream type (0 main, 1 sub, 2)"},
      {{"--record-dir", "r", "--auto-video="}, "--auto-video: \"\" is not a channel from 1 to 64"},
      {{"--metrics", "9100"}, "--metrics: expected ADDR:PORT, such as 127.0.0.1:9100"},
      {{"--metrics", "localhost:9100"}, "--metrics: \"localhost\" is not an IPv4 address like 192.168.1.10"},
      {{"--metrics", "127.0.0.1:"}, "--metrics: \"\" is not a port from 1 to 65535"},
      {{"--metrics=127.0.0.1:0"}, "--metrics: \"0\" is not a port from 1 to 65535"},
      {{"--http", "8080"}, "--http: expected ADDR:PORT, such as 127.0.0.1:8080"},
      {{"--http", "any:8080"}, "--http: \"any\" is not an IPv4 address like 192.168.1.10"},
      {{"--rtsp", "127.0.0.1:70000"}, "--rtsp: \"70000\" is not a port from 1 to 65535"},
      {{"--linger", "-1"}, "--linger: \"-1\" is not a number from 0 to 86400"},
      {{"--linger", "1.5"}, "--linger: \"1.5\" is not a number from 0 to 86400"},
      {{"--segment-seconds", "0"}, "--segment-seconds: \"0\" is not a number from 1 to 86400"},
      {{"--retain-gb", "lots"}, "--retain-gb: \"lots\" is not a number from 0 to 1e+06"},
      {{"--record-format", "avi"}, "--record-format: \"avi\" is not h264 or mp4"},
      {{"--search", "127.0.0.1"}, "--search: \"127.0.0.1\" is not ADDR:PORT"},
      {{"--search", "lan:7001"}, "--search: \"lan\" is not an IPv4 address like 192.168.1.10"},
      {{"--search", "127.0.0.1:0"}, "--search: \"0\" is not a port from 1 to 65535"},
      {{"--search-local-port", "65536"}, "--search-local-port: \"65536\" is not a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    GatewayOptions o;
    o.port = 1234;
    std::string m;
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(parse(c.args, o, m), ParseResult::Error) << line;
    EXPECT_EQ(m, c.error) << line;
    EXPECT_EQ(o.port, 1234) << line << ": the settings are untouched";
  }
}

// The HTTP API's and the files' options: each takes its file, and the ones
// that need another say which.
TEST(GatewayOptions, HttpAccessAndFilesOptions) {
  GatewayOptions o;
  std::string m;
  ASSERT_EQ(parse({"--http", "127.0.0.1:8080", "--users", "u", "--http-cert=c.pem", "--http-key", "k.pem",
                   "--files-dir", "files"},
                  o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.usersFile, "u");
  EXPECT_EQ(o.httpCert, "c.pem");
  EXPECT_EQ(o.httpKey, "k.pem");
  EXPECT_EQ(o.filesDir, "files");
  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"--http", "127.0.0.1:8080", "--http-cert", "c.pem"}, "--http-cert needs --http-key FILE"},
      {{"--http", "127.0.0.1:8080", "--http-key", "k.pem"}, "--http-key needs --http-cert FILE"},
      {{"--users", "u"}, "--users is for the HTTP API and the metrics"},
      {{"--http", "127.0.0.1:8080", "--users="}, "--users needs a file name"},
      {{"--files-dir="}, "--files-dir needs a directory name"},
  };
  for (const auto& b : bad) {
    GatewayOptions x;
    EXPECT_EQ(parse(b.args, x, m), ParseResult::Error) << b.error;
    EXPECT_NE(m.find(b.error), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace gateway
}  // namespace vek
