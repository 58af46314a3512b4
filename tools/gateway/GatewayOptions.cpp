#include "GatewayOptions.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>

#include "CommandTable.h"
#include "MqttNode.h"

namespace vek {
namespace gateway {

namespace {

const char kUsage[] =
    "Usage: devlink-gateway [--port N] [--media-ip ADDR] [--output FILE]\n"
    "                       [--record-dir DIR [--auto-video CHANNELS[:STREAM]]]\n"
    "                       [--upgrade-timeout SECONDS] [--server-type 0|1|2]\n"
    "                       [--metrics ADDR:PORT] [--http ADDR:PORT] [--rtsp ADDR:PORT]\n"
    "                       [--linger SECONDS] [--record-format h264|mp4]\n"
    "                       [--segment-seconds N] [--retain-hours H] [--retain-gb G]\n"
    "                       [--search ADDR:PORT] [--search-local-port N]\n"
    "                       [--mqtt HOST:PORT --node NAME [--mqtt-queue N]]\n"
    "                       [--files-dir DIR] [--users FILE] [--http-cert FILE --http-key FILE]\n"
    "       devlink-gateway adduser FILE NAME viewer|operator\n"
    "\n"
    "A reference host of devlink: it initialises the library on a port, subscribes\n"
    "positions and alarms of every device, writes every event as one JSON line and\n"
    "runs commands read from standard input, one per line.\n"
    "\n"
    "Options:\n"
    "  --port N         port devices connect to, announced as media port too (default 6688)\n"
    "  --media-ip ADDR  IPv4 address devices are told to open media links to\n"
    "                   (default 127.0.0.1; give the address devices reach this host at)\n"
    "  --output FILE    write the lines to FILE instead of standard output; command\n"
    "                   results are then echoed to standard error\n"
    "  --record-dir DIR record live video and captures into DIR (made if missing):\n"
    "                   one file per device, channel and stream type, one per picture\n"
    "  --auto-video CHANNELS[:STREAM]\n"
    "                   open live video of these channels (1-based, e.g. 1 or 1,2) and\n"
    "                   stream type (0 main, 1 sub, 2; default 0) for every device\n"
    "                   that registers, again after each re-registration; needs\n"
    "                   --record-dir\n"
    "  --upgrade-timeout SECONDS\n"
    "                   an upgrade that reports nothing for this long fails (default 60)\n"
    "  --metrics ADDR:PORT\n"
    "                   serve Prometheus metrics over HTTP at http://ADDR:PORT/metrics\n"
    "                   (the --http server serves them when it is the same ADDR:PORT)\n"
    "  --http ADDR:PORT serve live video to browsers and players over HTTP: fMP4 over\n"
    "                   chunked HTTP and WebSocket, HLS, and a viewer page at\n"
    "                   http://ADDR:PORT/live/ID/CHANNEL (see tools/gateway/README.md)\n"
    "  --rtsp ADDR:PORT serve live video over RTSP at rtsp://ADDR:PORT/live/ID/CHANNEL\n"
    "  --linger SECONDS keep a stream opened for viewers this long after the last\n"
    "                   viewer left (default 10; 0 closes it at once)\n"
    "  --record-format h264|mp4\n"
    "                   recordings as raw H.264 or as MP4 files (default mp4)\n"
    "  --segment-seconds N\n"
    "                   an MP4 recording starts a new file every N seconds, at a key\n"
    "                   frame (default 300)\n"
    "  --retain-hours H, --retain-gb G\n"
    "                   delete the oldest finished MP4 segments older than H hours,\n"
    "                   or while the record directory's segments hold more than G GB\n"
    "                   (default: keep all)\n"
    "  --search ADDR:PORT\n"
    "                   where \"search [SECONDS]\" broadcasts to and \"directptz\" sends\n"
    "                   to by default: the broadcast address and the devices' UDP port\n"
    "                   (default 192.168.1.255:6000)\n"
    "  --search-local-port N\n"
    "                   the UDP port searches and direct PTZ go from and answers come\n"
    "                   back to (default 7777; 0: any free port)\n"
    "  --server-type 0|1|2\n"
    "                   0 signalling and media (default); 1 signalling only: opens\n"
    "                   take a media server's session id and address, nothing is\n"
    "                   recorded; 2 media only: no events, opens only wait for links\n"
    "  --mqtt HOST:PORT an access node: every line also goes to an MQTT broker,\n"
    "                   commands come from it (see tools/gateway/README.md)\n"
    "  --node NAME      the node's name in the topics (with --mqtt)\n"
    "  --mqtt-queue N   messages kept while the broker is away (default 100000)\n"
    "  --files-dir DIR  the directory commands read local files from (config, talk,\n"
    "                   upgrade): names are taken relative to it and may not leave it;\n"
    "                   without it only standard input's commands read files\n"
    "  --users FILE     the logins of the HTTP API and console at --http (a line per\n"
    "                   user, made by devlink-gateway adduser); without it no call\n"
    "                   but /api/health is answered\n"
    "  --http-cert FILE, --http-key FILE\n"
    "                   serve --http (and --metrics off loopback) as HTTPS with this\n"
    "                   PEM certificate chain and key\n"
    "  -h, --help       show this help and exit\n"
    "\n"
    "Output lines: {\"time\":...,\"event\":N,\"user\":U,\"data\":{the library's JSON}} per\n"
    "event, {\"time\":...,\"cmd\":NAME,\"ok\":true|false,...} per command,\n"
    "{\"time\":...,\"record\":\"start\"|\"stop\"|\"picture\",\"file\":...,...} per recording,\n"
    "{\"time\":...,\"upgrade\":\"begin\"|\"progress\"|...,\"deviceid\":...,...} per upgrade step.\n"
    "SIGINT or SIGTERM stop it through VEK_NetDevice_Uninit with status 0.\n"
    "Exit status: 0 after a stop, 1 when the library cannot start or the output\n"
    "cannot be written, 2 for bad options.\n";

// A number within [min, max] ("1.5" too when `real`); false with `error`.
bool parse_number(const std::string& option, const std::string& value, double min, double max, bool real,
                  double& out, std::string& error) {
  char* end = nullptr;
  const double v = real ? std::strtod(value.c_str(), &end) : static_cast<double>(std::strtol(value.c_str(), &end, 10));
  if (value.empty() || *end != '\0' || !(v >= min && v <= max)) {
    char range[96];
    std::snprintf(range, sizeof range, "%g to %g", min, max);
    error = option + ": " + quote_word(value) + " is not a number from " + range;
    return false;
  }
  out = v;
  return true;
}

}  // namespace

bool parse_listen_address(const std::string& text, std::string& address, int& port, std::string& error) {
  const std::size_t colon = text.rfind(':');
  int p = 0;
  if (colon == std::string::npos) {
    error = "expected ADDR:PORT, such as 127.0.0.1:8080";
    return false;
  }
  if (!parse_ipv4(text.substr(0, colon), error) || !parse_port(text.substr(colon + 1), p, error)) return false;
  address = text.substr(0, colon);
  port = p;
  return true;
}

bool parse_auto_video(const std::string& text, AutoVideo& out, std::string& error) {
  AutoVideo a;
  const std::size_t colon = text.find(':');
  const std::string list = text.substr(0, colon);
  if (colon != std::string::npos) {
    if (!parse_stream_type(text.substr(colon + 1), a.streamType, error)) return false;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = list.find(',', pos);
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int channel = 0;
    if (!parse_channel(item, channel, error)) return false;
    if (std::find(a.channels.begin(), a.channels.end(), channel) != a.channels.end()) {
      error = "channel " + item + " is given twice";
      return false;
    }
    a.channels.push_back(channel);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  std::sort(a.channels.begin(), a.channels.end());
  out = a;
  return true;
}

ParseResult parse_gateway_options(int argc, const char* const argv[], GatewayOptions& out, std::string& message) {
  GatewayOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      message = kUsage;
      return ParseResult::Help;
    }
    // "--name=value" or "--name value".
    std::string value;
    bool hasValue = false;
    const std::size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
      hasValue = true;
    }
    if (arg != "--port" && arg != "--media-ip" && arg != "--output" && arg != "--record-dir" &&
        arg != "--auto-video" && arg != "--upgrade-timeout" && arg != "--search" &&
        arg != "--search-local-port" && arg != "--server-type" && arg != "--mqtt" &&
        arg != "--node" && arg != "--mqtt-queue" && arg != "--files-dir" &&
        arg != "--users" && arg != "--http-cert" && arg != "--http-key" &&
        arg != "--metrics" && arg != "--http" && arg != "--rtsp" && arg != "--linger" &&
        arg != "--record-format" && arg != "--segment-seconds" && arg != "--retain-hours" &&
        arg != "--retain-gb") {
      message = "unknown option " + quote_word(argv[i]);
      return ParseResult::Error;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        message = arg + " needs a value";
        return ParseResult::Error;
      }
      value = argv[++i];
    }
    std::string why;
    if (arg == "--port") {
      if (!parse_port(value, o.port, why)) {
        message = "--port: " + why;
        return ParseResult::Error;
      }
    } else if (arg == "--media-ip") {
      if (!parse_ipv4(value, why)) {
        message = "--media-ip: " + why;
        return ParseResult::Error;
      }
      o.mediaIp = value;
    } else if (arg == "--upgrade-timeout") {
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < 1 || v > 86400) {
        message = "--upgrade-timeout: " + quote_word(value) + " is not a number of seconds from 1 to 86400";
        return ParseResult::Error;
      }
      o.upgradeTimeout = static_cast<int>(v);
    } else if (arg == "--metrics") {
      const std::size_t colon = value.rfind(':');
      const std::string address = colon == std::string::npos ? value : value.substr(0, colon);
      if (colon == std::string::npos || !parse_ipv4(address, why) ||
          !parse_port(value.substr(colon + 1), o.metricsPort, why)) {
        message = "--metrics: " + (why.empty() ? "expected ADDR:PORT, such as 127.0.0.1:9100" : why);
        return ParseResult::Error;
      }
      o.metricsAddress = address;
    } else if (arg == "--http" || arg == "--rtsp") {
      std::string& address = arg == "--http" ? o.httpAddress : o.rtspAddress;
      if (!parse_listen_address(value, address, arg == "--http" ? o.httpPort : o.rtspPort, why)) {
        message = arg + ": " + why;
        return ParseResult::Error;
      }
    } else if (arg == "--linger" || arg == "--segment-seconds" || arg == "--retain-hours" || arg == "--retain-gb") {
      double v = 0;
      const bool real = arg == "--retain-hours" || arg == "--retain-gb";
      const double min = arg == "--segment-seconds" ? 1 : 0;
      const double max = arg == "--linger" ? 86400 : arg == "--segment-seconds" ? 86400 : 1e6;
      if (!parse_number(arg, value, min, max, real, v, message)) return ParseResult::Error;
      if (arg == "--linger") o.lingerSeconds = static_cast<int>(v);
      if (arg == "--segment-seconds") o.segmentSeconds = static_cast<int>(v);
      if (arg == "--retain-hours") o.retainHours = v;
      if (arg == "--retain-gb") o.retainGb = v;
    } else if (arg == "--record-format") {
      if (value != "h264" && value != "mp4") {
        message = "--record-format: " + quote_word(value) + " is not h264 or mp4";
        return ParseResult::Error;
      }
      o.recordFormat = value == "mp4" ? GatewayOptions::RecordFormat::Mp4 : GatewayOptions::RecordFormat::H264;
    } else if (arg == "--search") {
      const std::size_t colon = value.rfind(':');
      if (colon == std::string::npos || !parse_ipv4(value.substr(0, colon), why) ||
          !parse_port(value.substr(colon + 1), o.searchPort, why)) {
        message = "--search: " + (why.empty() ? quote_word(value) + " is not ADDR:PORT" : why);
        return ParseResult::Error;
      }
      o.searchAddress = value.substr(0, colon);
    } else if (arg == "--search-local-port") {
      if (!parse_int_in(value, 0, 65535, o.searchLocalPort, why)) {
        message = "--search-local-port: " + why;
        return ParseResult::Error;
      }
    } else if (arg == "--server-type") {
      if (value != "0" && value != "1" && value != "2") {
        message = "--server-type: " + quote_word(value) + " is not 0, 1 or 2";
        return ParseResult::Error;
      }
      o.serverType = value[0] - '0';
    } else if (arg == "--mqtt") {
      if (!parse_mqtt_address(value, o.mqttHost, o.mqttPort, why)) {
        message = "--mqtt: " + why;
        return ParseResult::Error;
      }
    } else if (arg == "--node") {
      if (!parse_node_name(value, why)) {
        message = "--node: " + why;
        return ParseResult::Error;
      }
      o.node = value;
    } else if (arg == "--mqtt-queue") {
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < 1 || v > 10000000) {
        message = "--mqtt-queue: " + quote_word(value) + " is not a number from 1 to 10000000";
        return ParseResult::Error;
      }
      o.mqttQueue = v;
    } else if (arg == "--auto-video") {
      if (!parse_auto_video(value, o.autoVideo, why)) {
        message = "--auto-video: " + why;
        return ParseResult::Error;
      }
    } else {
      if (value.empty()) {
        message = arg + " needs a " + (arg == "--record-dir" || arg == "--files-dir" ? "directory" : "file") + " name";
        return ParseResult::Error;
      }
      (arg == "--output"      ? o.output
       : arg == "--files-dir" ? o.filesDir
       : arg == "--users"     ? o.usersFile
       : arg == "--http-cert" ? o.httpCert
       : arg == "--http-key"  ? o.httpKey
                              : o.recordDir) = value;
    }
  }
  if (o.httpCert.empty() != o.httpKey.empty()) {
    message = o.httpCert.empty() ? "--http-key needs --http-cert FILE" : "--http-cert needs --http-key FILE";
    return ParseResult::Error;
  }
  if (!o.usersFile.empty() && o.httpAddress.empty() && o.metricsAddress.empty()) {
    message = "--users is for the HTTP API and the metrics: give --http ADDR:PORT";
    return ParseResult::Error;
  }
  if (o.mqttHost.empty() != o.node.empty()) {
    message = o.node.empty() ? "--mqtt needs --node NAME" : "--node needs --mqtt HOST:PORT";
    return ParseResult::Error;
  }
  if (!o.autoVideo.channels.empty() && o.serverType != 0) {
    message = "--auto-video needs --server-type 0: a split server opens through its host";
    return ParseResult::Error;
  }
  if (!o.autoVideo.channels.empty() && o.recordDir.empty()) {
    message = "--auto-video needs --record-dir DIR for the recordings";
    return ParseResult::Error;
  }
  out = o;
  return ParseResult::Run;
}

}  // namespace gateway
}  // namespace vek
