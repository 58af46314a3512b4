// devlink-gateway's command line: the defaults, both spellings of a value,
// and a table of bad command lines with the error each must give.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GatewayOptions.h"

namespace vek {
namespace gateway {
namespace {

// Runs the parser as main() would, with the program name in front. The array has no closing null
// pointer, so the parser must go by the count. The message receives the error text or, for Help,
// the help text.
ParseResult parse(std::vector<std::string> args, GatewayOptions& o, std::string& message) {
  args.insert(args.begin(), "devlink-gateway");
  std::vector<const char*> argv;
  // The pointers are taken after the insert, which moves the strings, and they stay valid only
  // until this function returns.
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_gateway_options(static_cast<int>(argv.size()), argv.data(), o, message);
}

TEST(GatewayOptions, DefaultsAndBothSpellings) {
  GatewayOptions o;
  std::string m;
  ASSERT_EQ(parse({}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 6688);
  EXPECT_EQ(o.mediaIp, "") << "the library tells each device the address its connection reached";
  EXPECT_EQ(o.output, "");

  // One call mixes "--name value" and "--name=value", so both spellings must work side by side.
  ASSERT_EQ(parse({"--port", "7100", "--media-ip=10.1.2.3", "--output=events.jsonl"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 7100);
  EXPECT_EQ(o.mediaIp, "10.1.2.3");
  EXPECT_EQ(o.output, "events.jsonl");
  ASSERT_EQ(parse({"--port=1", "--port", "2"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 2) << "the last one wins";

  // The part before the colon lists the channels and the part after it is the stream type: "3,1:1"
  // gives channels 3 and 1 with type 1. The channels come back sorted, whatever order they were
  // given in.
  ASSERT_EQ(parse({"--record-dir", "rec", "--auto-video=3,1:1"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.recordDir, "rec");
  EXPECT_EQ(o.autoVideo.channels, std::vector<int>({1, 3}));
  EXPECT_EQ(o.autoVideo.streamType, 1);
  EXPECT_TRUE(o.metricsAddress.empty());
  EXPECT_TRUE(o.httpAddress.empty());
  EXPECT_TRUE(o.rtspAddress.empty());
  EXPECT_EQ(o.lingerSeconds, 10);
  // A linger of 0 is a real setting and must replace the default of 10, not be taken for "not
  // given".
  ASSERT_EQ(parse({"--http", "127.0.0.1:8080", "--rtsp=127.0.0.2:8554", "--linger", "0"}, o, m), ParseResult::Run)
      << m;
  EXPECT_EQ(o.httpAddress, "127.0.0.1");
  EXPECT_EQ(o.httpPort, 8080);
  EXPECT_EQ(o.rtspAddress, "127.0.0.2");
  EXPECT_EQ(o.rtspPort, 8554);
  EXPECT_EQ(o.lingerSeconds, 0);
  EXPECT_EQ(o.recordFormat, GatewayOptions::RecordFormat::H264) << "today's files unless asked";
  EXPECT_EQ(o.rtspAudio, GatewayOptions::RtspAudio::Pcma);
  ASSERT_EQ(parse({"--rtsp-audio", "pcmu"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.rtspAudio, GatewayOptions::RtspAudio::Pcmu);
  // The recording limits are accepted only together with the mp4 format, and that format only with
  // a record directory, so the options have to appear together here.
  ASSERT_EQ(parse({"--record-dir", "r", "--record-format", "mp4", "--segment-seconds=60", "--retain-hours", "36",
                   "--retain-gb", "0.5"},
                  o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.recordFormat, GatewayOptions::RecordFormat::Mp4);
  EXPECT_EQ(o.segmentSeconds, 60);
  EXPECT_DOUBLE_EQ(o.retainHours, 36);
  // Retention takes fractions, unlike --linger, which refuses 1.5 in the table of bad command
  // lines.
  EXPECT_DOUBLE_EQ(o.retainGb, 0.5);
  // The metrics may listen on all interfaces; the same address is refused for --rtsp in the last
  // test.
  ASSERT_EQ(parse({"--metrics", "0.0.0.0:9100"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.metricsAddress, "0.0.0.0");
  EXPECT_EQ(o.metricsPort, 9100);

  EXPECT_EQ(o.searchAddress, "192.168.1.255");
  EXPECT_EQ(o.searchLocalPort, 7777);
  // Port 0 is allowed for the local search port but not as the port in --search, which the table
  // of bad command lines refuses.
  ASSERT_EQ(parse({"--search", "127.0.0.1:7001", "--search-local-port=0"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.searchAddress, "127.0.0.1");
  EXPECT_EQ(o.searchPort, 7001);
  EXPECT_EQ(o.searchLocalPort, 0);
  // The brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[::1]:1884" gives the host "::1" and the port 1884. Server type 2 is valid only because
  // --media-ip comes with it.
  ASSERT_EQ(parse({"--mqtt", "[::1]:1884", "--node=edge-1", "--server-type", "2", "--media-ip", "10.0.0.2",
                   "--mqtt-queue", "9"},
                  o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.mqttHost, "::1");
  EXPECT_EQ(o.mqttPort, 1884);
  EXPECT_EQ(o.node, "edge-1");
  EXPECT_EQ(o.serverType, 2);
  EXPECT_EQ(o.mqttQueue, 9);

  // Help wins although a valid option stands before it, and the text arrives in the same string
  // that otherwise carries an error.
  ASSERT_EQ(parse({"--port", "7", "-h"}, o, m), ParseResult::Help);
  for (const char* part : {"--port", "--media-ip", "--output", "--record-dir", "--auto-video", "SIGINT", "Exit status"})
    EXPECT_NE(m.find(part), std::string::npos) << part;
}

TEST(GatewayOptions, BadCommandLinesAreRefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // A missing value and an empty one are different errors: "--port" needs a value, "--port=" has a
  // bad one. A malformed value is reported before a missing partner option, so
  // "--mqtt-tls-insecure=maybe" complains about "maybe" and not about the absent --mqtt. The "nan"
  // row matters because NaN compares false with both limits, so a check for "too small or too
  // large" alone would let it through.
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
      {{"--server-type", "2"}, "--server-type 2 needs --media-ip ADDR: the address devices are sent to for media links"},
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
      {{"--record-dir", "r", "--record-format", "mkv"}, "--record-format: \"mkv\" is not h264 or mp4"},
      {{"--rtsp-audio", "aac"}, "--rtsp-audio: \"aac\" is not pcma, pcmu or none"},
      {{"--record-format", "mp4"}, "--record-format mp4 needs --record-dir DIR"},
      {{"--record-dir", "r", "--segment-seconds", "60"},
       "--segment-seconds, --retain-hours and --retain-gb are for --record-format mp4"},
      {{"--record-dir", "r", "--record-format", "mp4", "--segment-seconds", "0"},
       "--segment-seconds: \"0\" is not a number from 1 to 86400"},
      {{"--record-dir", "r", "--record-format", "mp4", "--retain-gb", "-1"},
       "--retain-gb: \"-1\" is not a number from 0 to 1e+06"},
      {{"--record-dir", "r", "--record-format", "mp4", "--retain-hours", "nan"},
       "--retain-hours: \"nan\" is not a number from 0 to 1e+06"},
      {{"--search", "127.0.0.1"}, "--search: \"127.0.0.1\" is not ADDR:PORT"},
      {{"--search", "lan:7001"}, "--search: \"lan\" is not an IPv4 address like 192.168.1.10"},
      {{"--search", "127.0.0.1:0"}, "--search: \"0\" is not a port from 1 to 65535"},
      {{"--search-local-port", "65536"}, "--search-local-port: \"65536\" is not a number from 0 to 65535"},
      {{"--mqtt-user", "u"}, "the --mqtt-... login and TLS options need --mqtt HOST:PORT"},
      {{"--mqtt-tls-insecure"}, "the --mqtt-... login and TLS options need --mqtt HOST:PORT"},
      {{"--mqtt", "h:1", "--node", "a", "--mqtt-password-file", "p"}, "--mqtt-password-file needs --mqtt-user NAME"},
      {{"--mqtt", "h:1", "--node", "a", "--mqtt-cafile", "ca", "--mqtt-cert", "c"}, "--mqtt-cert needs --mqtt-key FILE"},
      {{"--mqtt", "h:1", "--node", "a", "--mqtt-cafile", "ca", "--mqtt-key", "k"}, "--mqtt-key needs --mqtt-cert FILE"},
      {{"--mqtt", "h:1", "--node", "a", "--mqtt-cert", "c", "--mqtt-key", "k"},
       "--mqtt-cert needs --mqtt-cafile FILE: TLS checks the broker's certificate against it"},
      {{"--mqtt", "h:1", "--node", "a", "--mqtt-tls-insecure"},
       "--mqtt-tls-insecure needs --mqtt-cafile FILE: TLS checks the broker's certificate against it"},
      {{"--mqtt-tls-insecure=maybe"}, "--mqtt-tls-insecure: \"maybe\" is not yes or no"},
      {{"--mqtt-user="}, "--mqtt-user: a user name has 1 to 256 characters"},
      {{"--mqtt-cafile="}, "--mqtt-cafile needs a file name"},
      {{"--config"}, "--config needs a value"},
      {{"--config="}, "--config needs a file name"},
      {{"--config", "/nonexistent/gateway.conf"}, "--config: cannot read /nonexistent/gateway.conf: No such file or directory"},
  };
  for (const Case& c : cases) {
    GatewayOptions o;
    // A mark that is neither the default 6688 nor a port from the table. It survives only if the
    // parser leaves the caller's options alone until all checks have passed.
    o.port = 1234;
    std::string m;
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(parse(c.args, o, m), ParseResult::Error) << line;
    // The whole message is compared, so a change of wording in the parser has to be made in this
    // table too.
    EXPECT_EQ(m, c.error) << line;
    EXPECT_EQ(o.port, 1234) << line << ": the settings are untouched";
  }
}

// Gives each test a directory of its own for its configuration file and removes it with its
// contents afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gateway-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  // The name is the same on each call, so a second write() replaces the file of the first, and a
  // path returned earlier then leads to the new text.
  std::string write(const std::string& text) {
    const std::string path = m_dir + "/gateway.conf";
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the parser opens the file.
    std::ofstream(path) << text;
    return path;
  }
  std::string m_dir;
};

TEST_F(ConfigFile, EveryOptionIsAKeyAndTheCommandLineOverridesIt) {
  // The keys also have to satisfy the checks between options: auto-video needs server-type 0 and a
  // record-dir, the segment and retain keys need the mp4 format, the password file needs a user,
  // and the certificate needs its key and the CA file. Taking a single line out can therefore turn
  // the whole file into an error.
  const std::string path = write(
      "; the service's settings\n"
      "port = 7000\nmedia-ip = \noutput = events.jsonl\nrecord-dir = /var/lib/devlink/video\n"
      "auto-video = 1,2:1\nupgrade-timeout = 90\nmetrics = 127.0.0.1:9100\nsearch = 10.0.0.255:6000\n"
      "search-local-port = 0\nserver-type = 0\nmqtt = broker:8883\nnode = edge-1\nmqtt-queue = 500\n"
      "mqtt-user = edge-1\nmqtt-password-file = /etc/devlink/mqtt.password\nmqtt-cafile = /etc/ssl/ca.pem\n"
      "mqtt-cert = c.pem\nmqtt-key = k.pem\nmqtt-tls-insecure = no\n"
      "http = 127.0.0.1:8080\nrtsp = 127.0.0.1:8554\nlinger = 30\nfiles-dir = /srv/files\n"
      "http-cert = /etc/devlink/https.pem\nhttp-key = /etc/devlink/https.key\n"
      "record-format = mp4\nsegment-seconds = 120\nretain-hours = 48\nretain-gb = 100\n");
  GatewayOptions o;
  std::string m;
  // --port stands before --config and still beats the file's 7000, so the file cannot simply be
  // applied at the place where its option appears. The bare --mqtt-tls-insecure means yes and
  // overrides the file's "no".
  ASSERT_EQ(parse({"--port", "7100", "--config", path, "--mqtt-tls-insecure"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.config, path);
  EXPECT_EQ(o.port, 7100) << "the command line wins, before or after --config";
  EXPECT_EQ(o.mediaIp, "") << "an empty value keeps the default";
  EXPECT_EQ(o.output, "events.jsonl");
  EXPECT_EQ(o.recordDir, "/var/lib/devlink/video");
  EXPECT_EQ(o.autoVideo.channels, std::vector<int>({1, 2}));
  EXPECT_EQ(o.upgradeTimeout, 90);
  EXPECT_EQ(o.metricsPort, 9100);
  EXPECT_EQ(o.searchAddress, "10.0.0.255");
  EXPECT_EQ(o.searchLocalPort, 0);
  EXPECT_EQ(o.mqttHost, "broker");
  EXPECT_EQ(o.mqttPort, 8883);
  EXPECT_EQ(o.node, "edge-1");
  EXPECT_EQ(o.mqttQueue, 500);
  EXPECT_EQ(o.mqttUser, "edge-1");
  EXPECT_EQ(o.mqttPasswordFile, "/etc/devlink/mqtt.password");
  EXPECT_EQ(o.mqttCafile, "/etc/ssl/ca.pem");
  EXPECT_EQ(o.mqttCert, "c.pem");
  EXPECT_EQ(o.mqttKey, "k.pem");
  EXPECT_TRUE(o.mqttTlsInsecure);
  EXPECT_EQ(o.httpAddress, "127.0.0.1");
  EXPECT_EQ(o.httpPort, 8080);
  EXPECT_EQ(o.rtspAddress, "127.0.0.1");
  EXPECT_EQ(o.rtspPort, 8554);
  EXPECT_EQ(o.lingerSeconds, 30);
  EXPECT_EQ(o.filesDir, "/srv/files");
  EXPECT_EQ(o.recordFormat, GatewayOptions::RecordFormat::Mp4);
  EXPECT_EQ(o.segmentSeconds, 120);
  EXPECT_DOUBLE_EQ(o.retainHours, 48);
  EXPECT_DOUBLE_EQ(o.retainGb, 100);
  EXPECT_EQ(o.httpCert, "/etc/devlink/https.pem");
  EXPECT_EQ(o.httpKey, "/etc/devlink/https.key");
  // The same file without overrides: the port and the TLS flag now show the file's own values,
  // which proves that the earlier ones came from the command line.
  ASSERT_EQ(parse({"--config=" + path}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.port, 7000);
  EXPECT_FALSE(o.mqttTlsInsecure);
  // The options still hold the RTSP address of the previous call, and users together with RTSP is
  // an error. This call can succeed only because a parse starts from the defaults and not from
  // what the object held before.
  ASSERT_EQ(parse({"--config", write("http = 127.0.0.1:8080\nusers = /etc/devlink/users\n")}, o, m), ParseResult::Run)
      << m;
  EXPECT_EQ(o.usersFile, "/etc/devlink/users");
}

// Whatever option the help offers is a key of the file too (an empty value
// keeps the default, so each key alone is a valid file).
TEST_F(ConfigFile, EveryOptionTheHelpNamesIsAKey) {
  GatewayOptions o;
  std::string help;
  ASSERT_EQ(parse({"--help"}, o, help), ParseResult::Help);
  // Every "--name" on the lines that start with an option.
  std::set<std::string> names;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // Only lines indented by two spaces and opening with an option count; the wrapped lines of a
    // description are skipped.
    if (line.compare(0, 4, "  --") != 0) continue;
    // One line may name several options, so the search goes on behind each "--" it finds.
    for (std::size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      // For "  --port N" the dashes are at 2 and the name ends at 8, so substr(4, 8 - 2 - 2) gives
      // "port". A name that runs to the end of the line has no such end and takes the rest.
      const std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
      names.insert(line.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
    }
  }
  // A lower bound, so that a new layout of the help cannot leave the set nearly empty and let the
  // loop below pass without testing much.
  ASSERT_GE(names.size(), 27u) << help;
  // These two belong to the command line alone; "config" as a key is refused as unknown in the
  // test of bad files.
  names.erase("config");
  names.erase("help");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string m;
    // An empty value is fine here, though "--port=" on the command line is an error: in the file
    // it means that the default stays.
    EXPECT_EQ(parse({"--config", write(name + " =\n")}, o, m), ParseResult::Run) << m;
  }
}

// The file the package installs is one the gateway takes as it is.
TEST(GatewayOptions, ThePackagedConfigurationFileIsValid) {
  GatewayOptions o;
  std::string m;
  // The path is a macro that the build has to define as a string; without it this test does not
  // compile.
  ASSERT_EQ(parse({"--config", DEVLINK_GATEWAY_CONF}, o, m), ParseResult::Run) << m;
  // The built-in default is H264, so this value can only have come from the packaged file.
  EXPECT_EQ(o.recordFormat, GatewayOptions::RecordFormat::Mp4) << "new installs record MP4";
  EXPECT_EQ(o.recordDir, "/var/lib/devlink/video");
}

TEST_F(ConfigFile, BadFilesNameTheFileAndTheKey) {
  struct Case {
    const char* text;
    std::string error;  // after "PATH: "
  };
  // Errors from the file name the bare key, without the dashes of the command line. A key given
  // twice is an error here, whereas a repeated option on the command line lets the last one win.
  // The row with "sometimes" also sets mqtt and node, so that the bad value is the only thing
  // wrong with it.
  const Case cases[] = {
      {"prot = 6688\n", "unknown key \"prot\""},
      {"config = other.conf\n", "unknown key \"config\""},
      {"[gateway]\nport = 6688\n", "[gateway]: the keys stand outside any section"},
      {"port = 0\n", "port: \"0\" is not a port from 1 to 65535"},
      {"mqtt-tls-insecure = sometimes\nmqtt = h:1\nnode = a\n", "mqtt-tls-insecure: \"sometimes\" is not yes or no"},
      {"port = 6688\nport = 6689\n",
       "not an INI file (a line without '=', a key or section given twice, or an unclosed '[')"},
      {"port 6688\n", "not an INI file (a line without '=', a key or section given twice, or an unclosed '[')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write(c.text);
    GatewayOptions o;
    std::string m;
    EXPECT_EQ(parse({"--config", path}, o, m), ParseResult::Error);
    // The path in front tells the user which file to mend.
    EXPECT_EQ(m, path + ": " + c.error);
  }
  // The checks between options see the file and the command line together.
  GatewayOptions o;
  std::string m;
  // A missing partner is reported in the words of the command line, with dashes and without the
  // path, since either source could have supplied it.
  EXPECT_EQ(parse({"--config", write("mqtt = h:1\n")}, o, m), ParseResult::Error);
  EXPECT_EQ(m, "--mqtt needs --node NAME");
  // The same file passes once the command line adds the node, so the pair may be split between the
  // two sources.
  EXPECT_EQ(parse({"--config", write("mqtt = h:1\n"), "--node", "a"}, o, m), ParseResult::Run) << m;
}

// The HTTP API's and the files' options: each takes its file, and the ones
// that need another say which.
TEST(GatewayOptions, HttpAccessAndFilesOptions) {
  GatewayOptions o;
  std::string m;
  // --users is accepted here because --http gives it something to protect; alone it is among the
  // errors below.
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
      {{"--rtsp", "0.0.0.0:8554"}, "--rtsp: RTSP checks no logins"},
      {{"--http", "127.0.0.1:8080", "--users", "u", "--rtsp", "127.0.0.1:8554"}, "--rtsp: RTSP checks no logins"},
  };
  for (const auto& b : bad) {
    GatewayOptions x;
    EXPECT_EQ(parse(b.args, x, m), ParseResult::Error) << b.error;
    // Unlike the big table, this one holds only a part of each message, so the text around it may
    // change.
    EXPECT_NE(m.find(b.error), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace gateway
}  // namespace vek
