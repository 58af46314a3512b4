#pragma once
// The command line of devlink-gateway, and the configuration file that
// --config names, checked into its settings. Kept apart from main() so the
// rules are tested as a table.
//
// The configuration file is INI (svcommon's reader): one "key = value" line
// per option, the key the option's name without "--" ("port = 6688",
// "mqtt-tls-insecure = yes"), no sections. A key with an empty value leaves
// its option at the default. The file is read first and the command line
// overrides it; an unknown key is an error, as an unknown option is.
//
// Thread safety: stateless functions.

#include <string>
#include <vector>

namespace vek {
namespace gateway {

// --auto-video CHANNELS[:STREAM]: the live video opened for every device
// that registers.
struct AutoVideo {
  std::vector<int> channels;  // 1-based, ascending, no repeats; empty: off
  int streamType = 0;
};

struct GatewayOptions {
  std::string config;                // --config FILE; empty: none
  int port = 6688;                   // devices connect here; also the media port announced
  // The address devices are told to open media links to; empty: the
  // library tells each device the local address its connection reached.
  std::string mediaIp;
  std::string output;                 // empty: standard output
  std::string recordDir;              // empty: live video and captures are refused
  AutoVideo autoVideo;
  int upgradeTimeout = 60;            // seconds an upgrade may report nothing before it fails
  std::string metricsAddress;         // --metrics ADDR:PORT; empty: no metrics server
  int metricsPort = 0;
  // --http ADDR:PORT: the HTTP server of the live streams and the viewer
  // page (and the metrics when --metrics names the same address); empty: off.
  std::string httpAddress;
  int httpPort = 0;
  // --rtsp ADDR:PORT: the RTSP server of the live streams; empty: off.
  std::string rtspAddress;
  int rtspPort = 0;
  // The devices' live audio ("00wb"), G.711 of which law, for the RTSP
  // output's audio track; none: no audio track.
  enum class RtspAudio { Pcma, Pcmu, None };
  RtspAudio rtspAudio = RtspAudio::Pcma;
  // Seconds a stream opened for viewers stays open after its last viewer.
  int lingerSeconds = 10;
  // Recordings of video: the device's H.264 as it came (h264), or MP4
  // segments of --segment-seconds cut at key frames (Recorder.h); the
  // oldest finished segments go past --retain-hours or --retain-gb (0: no
  // bound).
  enum class RecordFormat { H264, Mp4 };
  RecordFormat recordFormat = RecordFormat::H264;
  int segmentSeconds = 300;
  double retainHours = 0;
  double retainGb = 0;

  // LAN search and direct PTZ: the broadcast address and the devices' UDP
  // port (--search ADDR:PORT), and the local port they go from.
  std::string searchAddress = "192.168.1.255";
  int searchPort = 6000;
  int searchLocalPort = 7777;
  // The library's server type: 0 signalling and media, 1 signalling only
  // (no frame callback), 2 media only (no event callback).
  int serverType = 0;
  // --mqtt HOST:PORT --node NAME: an access node of a deployment (MqttNode.h).
  std::string mqttHost;  // empty: no broker
  int mqttPort = 0;
  std::string node;
  long mqttQueue = 100000;  // messages held while the broker is away
  // Broker login and TLS (MqttSettings in MqttNode.h).
  std::string mqttUser;          // empty: no login
  std::string mqttPasswordFile;  // its first line is the password
  std::string mqttCafile;        // set: TLS, the broker's certificate checked against it
  std::string mqttCert;          // a client certificate and its key, both or neither
  std::string mqttKey;
  bool mqttTlsInsecure = false;  // the broker's host name is not checked against its certificate
  // --files-dir DIR: where commands read local files (FilesDir.h); empty:
  // standard input's commands read any, remote ones none.
  std::string filesDir;
  // --users FILE: the logins of the HTTP API and console (Users.h); empty:
  // none, every call but the health check is refused.
  std::string usersFile;
  // --http-cert FILE --http-key FILE: HTTPS (PEM) for --http, and for
  // --metrics when it is not on loopback.
  std::string httpCert;
  std::string httpKey;
};

// "127.0.0.1:8080": true with the address and port, or false with `error`.
bool parse_listen_address(const std::string& text, std::string& address, int& port, std::string& error);

// "1", "1,2:1": true with `out`, or false with `error` saying what is wrong.
bool parse_auto_video(const std::string& text, AutoVideo& out, std::string& error);

enum class ParseResult { Run, Help, Error };

// Run: `out` holds the settings (from --config FILE, then the command line).
// Help: `message` is the usage text of the options. Error: `message` says
// what is wrong, in one line (naming the file and key for the file's).
ParseResult parse_gateway_options(int argc, const char* const argv[], GatewayOptions& out, std::string& message);

}  // namespace gateway
}  // namespace vek
