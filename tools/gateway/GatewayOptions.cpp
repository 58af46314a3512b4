/*
 * Turns the command line, and the INI file it may name, into one checked GatewayOptions, or into
 * the help text or a single error message. parse_gateway_options() makes two passes over argv: the
 * first looks for help and the file name, the second sets options over what the file gave. Both
 * sources go through is_option() and apply_option(), so a value means the same wherever it is
 * written. Rules that tie options together are checked last, on the merged result, so the halves
 * of a pair may come from different sources. Everything is collected in a local copy, and the
 * caller's struct is written only on success.
 */
#include "GatewayOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "CommandTable.h"
#include "MqttNode.h"
#include "svcommon/CConfig.h"

namespace vek {
namespace gateway {

namespace {

// Defaults and ranges are spelled out here by hand, so a change to a default, to a range in
// apply_option() or to the names in is_option() has to be repeated in this text. The adduser form
// is only described: parse_gateway_options() would answer it with "unknown option", so it has to
// be recognised before that call.
const char kUsage[] =
    // One line: help2man makes the man page's synopsis of it.
    "Usage: devlink-gateway [--config FILE] [OPTION]...\n"
    "  or:  devlink-gateway adduser FILE NAME viewer|operator\n"
    "\n"
    "A reference host of devlink: it initialises the library on a port, subscribes\n"
    "positions and alarms of every device, writes every event as one JSON line and\n"
    "runs commands read from standard input, one per line, and, as an MQTT node,\n"
    "from the broker.\n"
    "\n"
    "Options:\n"
    "  --config FILE    read the options from FILE first: INI, one \"key = value\" line\n"
    "                   per option, the key the option's name without \"--\"\n"
    "                   (\"port = 6688\", \"mqtt-tls-insecure = yes\"), no sections; an\n"
    "                   empty value keeps the default; the command line overrides it\n"
    "  --port N         port devices connect to, announced as media port too (default 6688)\n"
    "  --media-ip ADDR  IPv4 address devices are told to open media links to (default:\n"
    "                   the local address each device's connection reached; a media\n"
    "                   server, --server-type 2, needs it)\n"
    "  --output FILE    write the lines to FILE instead of standard output; command\n"
    "                   results are then echoed to standard error\n"
    "  --record-dir DIR record live video and captures into DIR (made if missing):\n"
    "                   one file per device, channel and stream type, one per picture\n"
    "  --record-format h264|mp4\n"
    "                   video as the device's H.264 stream as it came (.h264, the\n"
    "                   default), or as MP4 files of --segment-seconds each, cut at\n"
    "                   key frames and named by their start (UTC)\n"
    "  --segment-seconds N\n"
    "                   the length of an MP4 recording's files (default 300)\n"
    "  --retain-hours H, --retain-gb G\n"
    "                   remove the oldest finished MP4 files of the record directory\n"
    "                   once they are older than H hours, or while all of them hold\n"
    "                   more than G GB (default: keep every file)\n"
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
    "                   http://ADDR:PORT/live/ID/CHANNEL (see tools/gateway/README.md),\n"
    "                   the HTTP API and the web console\n"
    "  --rtsp ADDR:PORT serve live video over RTSP at rtsp://ADDR:PORT/live/ID/CHANNEL\n"
    "                   (a loopback address without --users only: RTSP checks no login)\n"
    "  --rtsp-audio pcma|pcmu|none\n"
    "                   the devices' live audio is G.711 A-law (pcma, the default) or\n"
    "                   mu-law (pcmu): RTSP carries it as a track of its own; none: no\n"
    "                   audio track\n"
    "  --linger SECONDS keep a stream opened for viewers this long after the last\n"
    "                   viewer left (default 10; 0 closes it at once)\n"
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
    "  --mqtt-user NAME log in to the broker as NAME\n"
    "  --mqtt-password-file FILE\n"
    "                   the login's password: the first line of FILE, read at start\n"
    "  --mqtt-cafile FILE\n"
    "                   connect with TLS and check the broker's certificate against\n"
    "                   the CA certificates in FILE (PEM)\n"
    "  --mqtt-cert FILE, --mqtt-key FILE\n"
    "                   a client certificate and its private key (PEM), for a broker\n"
    "                   that asks for one\n"
    "  --mqtt-tls-insecure\n"
    "                   do not check that the broker's certificate names HOST (for\n"
    "                   tests only: anyone between may pose as the broker)\n"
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
    "\n"
    "Environment: VEK_LOG_DIR, the directory of the library's log (default: logs/\n"
    "beside the executable); VEK_CONFIG_DIR, the directory of the library's settings\n"
    "file global.ini (default: ../config/ beside the executable).\n"
    "\n"
    "Exit status: 0 after a stop, 1 when the library cannot start (the reason on\n"
    "standard error), a file the options name cannot be read or the output cannot\n"
    "be written, 2 for bad options.\n";

// A number within [min, max] ("1.5" too when `real`); false with `error`.
bool parse_number(const std::string& value, double min, double max, bool real, double& out, std::string& error) {
  char* end = nullptr;
  // Both forms end up as a double so that one range check serves them. With real false, strtol
  // stops at the dot of "1.5" and the leftover text refuses it; a whole number too large for long
  // is clamped to the limit and then fails the range.
  const double v = real ? std::strtod(value.c_str(), &end) : static_cast<double>(std::strtol(value.c_str(), &end, 10));
  // The empty test is needed: for "" the parse returns 0 with end already at the terminator, which
  // a range starting at 0 would accept. The range is written as a negated "inside" so that "nan",
  // which strtod reads, is refused too: its comparisons are false.
  if (value.empty() || *end != '\0' || !(v >= min && v <= max)) {
    char range[96];
    // %g drops needless decimals: the bounds 0 and 86400 print as "0 to 86400", while the bound
    // 1e6 prints as "1e+06".
    std::snprintf(range, sizeof range, "%g to %g", min, max);
    error = quote_word(value) + " is not a number from " + range;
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

// Reads CHANNELS[:STREAM] into a local value and assigns it whole at the end, so a bad list leaves
// the previous setting intact. "2,1:1" is cut at the colon into the list "2,1" and stream type 1,
// and ends as channels 1 and 2 in that order. Giving the option again replaces the earlier list
// instead of adding to it.
bool parse_auto_video(const std::string& text, AutoVideo& out, std::string& error) {
  AutoVideo a;
  const std::size_t colon = text.find(':');
  // Without a colon the position is npos, and substr then takes the whole text as the list.
  const std::string list = text.substr(0, colon);
  if (colon != std::string::npos) {
    if (!parse_stream_type(text.substr(colon + 1), a.streamType, error)) return false;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = list.find(',', pos);
    // The start may equal the list's length, as after the comma of "1,": substr allows that and
    // yields an empty item, which goes to parse_channel() like any other.
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int channel = 0;
    if (!parse_channel(item, channel, error)) return false;
    // Compares the parsed numbers and not the text. Refusing duplicates here means a stored list
    // names each channel once.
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

namespace {

// Options that take no value: alone they mean yes, "--NAME=no" no.
bool is_flag(const std::string& name) { return name == "--mqtt-tls-insecure"; }

// Decides which names are accepted on the command line and, without the dashes, as keys of the
// file. A new option needs an entry here and a branch in apply_option(); with the entry alone it
// would fall through to the file names at the end of that function and be stored as the HTTP key.
// --config is left out because it is handled apart.
bool is_option(const std::string& name) {
  static const char* const kNames[] = {
      "--port",      "--media-ip",   "--output",         "--record-dir",         "--auto-video",
      "--upgrade-timeout", "--search", "--search-local-port", "--server-type", "--mqtt",
      "--node",      "--mqtt-queue", "--metrics",        "--mqtt-user",          "--mqtt-password-file",
      "--mqtt-cafile", "--mqtt-cert", "--mqtt-key",      "--mqtt-tls-insecure",  "--http",
      "--rtsp",      "--linger",     "--files-dir",      "--users",              "--http-cert",
      "--http-key",  "--rtsp-audio", "--record-format", "--segment-seconds", "--retain-hours", "--retain-gb",
  };
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// The words are matched in lower case only, and an empty word is an error. So
// "--mqtt-tls-insecure=" is refused on the command line, while the same key left empty in the file
// is skipped before it gets here.
bool parse_yes_no(const std::string& word, bool& value, std::string& error) {
  if (word == "yes" || word == "true" || word == "1" || word == "on") {
    value = true;
  } else if (word == "no" || word == "false" || word == "0" || word == "off") {
    value = false;
  } else {
    error = quote_word(word) + " is not yes or no";
    return false;
  }
  return true;
}

// Sets option `name` (a known one) from `value`; false with `error`, which
// does not name the option (the caller does, as the command line or the
// file spells it).
bool apply_option(const std::string& name, const std::string& value, GatewayOptions& o, std::string& error) {
  if (name == "--port") return parse_port(value, o.port, error);
  if (name == "--media-ip") {
    if (!parse_ipv4(value, error)) return false;
    o.mediaIp = value;
    return true;
  }
  if (name == "--upgrade-timeout") {
    // Zero is refused as well as negative values. strtol clamps a number too large for long, which
    // then exceeds 86400, so the conversion to int below cannot lose anything.
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || v < 1 || v > 86400) {
      error = quote_word(value) + " is not a number of seconds from 1 to 86400";
      return false;
    }
    o.upgradeTimeout = static_cast<int>(v);
    return true;
  }
  if (name == "--metrics") {
    const std::size_t colon = value.rfind(':');
    const std::string address = colon == std::string::npos ? value : value.substr(0, colon);
    // The order of the tests matters: without a colon the first one ends the condition, no parser
    // runs and error is still empty, which selects the general message below. This relies on
    // callers passing an empty error string. The port may be stored although the option fails,
    // which is harmless because a failed parse discards the whole struct.
    if (colon == std::string::npos || !parse_ipv4(address, error) ||
        !parse_port(value.substr(colon + 1), o.metricsPort, error)) {
      if (error.empty()) error = "expected ADDR:PORT, such as 127.0.0.1:9100";
      return false;
    }
    o.metricsAddress = address;
    return true;
  }
  if (name == "--http") return parse_listen_address(value, o.httpAddress, o.httpPort, error);
  if (name == "--rtsp") return parse_listen_address(value, o.rtspAddress, o.rtspPort, error);
  if (name == "--linger") {
    double v = 0;
    if (!parse_number(value, 0, 86400, false, v, error)) return false;
    // The value was read as a whole number of at most 86400, so the conversion from double is
    // exact. 0 is a valid setting here, unlike for --segment-seconds, which starts at 1.
    o.lingerSeconds = static_cast<int>(v);
    return true;
  }
  if (name == "--rtsp-audio") {
    if (value != "pcma" && value != "pcmu" && value != "none") {
      error = quote_word(value) + " is not pcma, pcmu or none";
      return false;
    }
    // The words were checked above, so the last case can only be "none".
    o.rtspAudio = value == "pcma"   ? GatewayOptions::RtspAudio::Pcma
                  : value == "pcmu" ? GatewayOptions::RtspAudio::Pcmu
                                    : GatewayOptions::RtspAudio::None;
    return true;
  }
  if (name == "--record-format") {
    if (value != "h264" && value != "mp4") {
      error = quote_word(value) + " is not h264 or mp4";
      return false;
    }
    o.recordFormat = value == "mp4" ? GatewayOptions::RecordFormat::Mp4 : GatewayOptions::RecordFormat::H264;
    return true;
  }
  if (name == "--segment-seconds") {
    double v = 0;
    if (!parse_number(value, 1, 86400, false, v, error)) return false;
    o.segmentSeconds = static_cast<int>(v);
    return true;
  }
  if (name == "--retain-hours" || name == "--retain-gb") {
    // Both limits accept fractions, so "1.5" hours is kept as 1.5. 0 is accepted and counts as not
    // set in the checks that follow parsing.
    double v = 0;
    if (!parse_number(value, 0, 1e6, true, v, error)) return false;
    (name == "--retain-hours" ? o.retainHours : o.retainGb) = v;
    return true;
  }
  if (name == "--search") {
    const std::size_t colon = value.rfind(':');
    // As for --metrics, a missing colon stops before either parser, and the fallback message is
    // used only when no parser has given a reason of its own.
    if (colon == std::string::npos || !parse_ipv4(value.substr(0, colon), error) ||
        !parse_port(value.substr(colon + 1), o.searchPort, error)) {
      if (error.empty()) error = quote_word(value) + " is not ADDR:PORT";
      return false;
    }
    o.searchAddress = value.substr(0, colon);
    return true;
  }
  if (name == "--search-local-port") return parse_int_in(value, 0, 65535, o.searchLocalPort, error);
  if (name == "--server-type") {
    if (value != "0" && value != "1" && value != "2") {
      error = quote_word(value) + " is not 0, 1 or 2";
      return false;
    }
    // The value is known to be exactly one of three single digits, so subtracting '0' gives its
    // number: "2" becomes 2.
    o.serverType = value[0] - '0';
    return true;
  }
  if (name == "--mqtt") return parse_mqtt_address(value, o.mqttHost, o.mqttPort, error);
  if (name == "--node") {
    if (!parse_node_name(value, error)) return false;
    o.node = value;
    return true;
  }
  if (name == "--mqtt-queue") {
    int v = 0;
    if (!parse_int_in(value, 1, 10000000, v, error)) return false;
    o.mqttQueue = v;
    return true;
  }
  if (name == "--auto-video") return parse_auto_video(value, o.autoVideo, error);
  if (name == "--mqtt-tls-insecure") return parse_yes_no(value, o.mqttTlsInsecure, error);
  if (name == "--mqtt-user") {
    if (value.empty() || value.size() > 256) {
      error = "a user name has 1 to 256 characters";
      return false;
    }
    o.mqttUser = value;
    return true;
  }
  // The rest name a file or a directory.
  if (value.empty()) {
    // The leading "needs " is a convention with option_error() and apply_config_file(): they join
    // such a text to the option with a space and all others with a colon. Rewording the start
    // would change how the message reads.
    error = std::string("needs a ") + (name == "--record-dir" || name == "--files-dir" ? "directory" : "file") + " name";
    return false;
  }
  // Picks the field by name, with the HTTP key as the final else, so a name that no earlier branch
  // took ends there. Only the path is stored; whether it can be opened is not looked at here.
  std::string* target = name == "--output"               ? &o.output
                        : name == "--record-dir"         ? &o.recordDir
                        : name == "--mqtt-password-file" ? &o.mqttPasswordFile
                        : name == "--mqtt-cafile"        ? &o.mqttCafile
                        : name == "--mqtt-cert"          ? &o.mqttCert
                        : name == "--mqtt-key"           ? &o.mqttKey
                        : name == "--files-dir"          ? &o.filesDir
                        : name == "--users"              ? &o.usersFile
                        : name == "--http-cert"          ? &o.httpCert
                                                         : &o.httpKey;
  *target = value;
  return true;
}

// A failed apply_option as the command line shows it: "--port: ..." for a
// value, "--output needs a file name" for a missing one.
std::string option_error(const std::string& name, const std::string& why) {
  // Compares the first six characters, the length of "needs " with its space. A bad port reads
  // "--port: ...", an empty output name "--output needs a file name".
  return why.compare(0, 6, "needs ") == 0 ? name + " " + why : name + ": " + why;
}

// The options of the configuration file at `path`, applied to `o`.
bool apply_config_file(const std::string& path, GatewayOptions& o, std::string& message) {
  // The reader says only that it failed (its reasons go to a log that is
  // not up yet): a file that cannot be opened is told apart here.
  std::FILE* f = std::fopen(path.c_str(), "r");
  // errno is read at once, before another library call can change it.
  if (f == nullptr) {
    message = "--config: cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  vek::ini::CConfig file;
  if (!file.SetPath(path)) {
    message = path + ": not an INI file (a line without '=', a key or section given twice, or an unclosed '[')";
    return false;
  }
  // Values are applied straight to o, so an error in a later key leaves the earlier ones set; the
  // caller then returns an error without handing o on.
  for (const std::string& key : file.GetKeys()) {
    // A dot in the key is taken as the border between section and key, and the part before it is
    // reported as the section.
    const std::size_t dot = key.find('.');
    if (dot != std::string::npos) {
      message = path + ": [" + key.substr(0, dot) + "]: the keys stand outside any section";
      return false;
    }
    const std::string name = "--" + key;
    // "config" is refused by name, so a file cannot lead to another file even if that option were
    // added to the table.
    if (key == "config" || !is_option(name)) {
      message = path + ": unknown key " + quote_word(key);
      return false;
    }
    std::string value;
    file.ReadString(key, value);
    // Skipping leaves the default in place because the file is applied to a fresh struct, before
    // the command line. An empty value therefore cannot undo anything.
    if (value.empty()) continue;  // the default
    std::string why;
    if (!apply_option(name, value, o, why)) {
      message = path + ": " + key + (why.compare(0, 6, "needs ") == 0 ? " " : ": ") + why;
      return false;
    }
  }
  return true;
}

}  // namespace

// message carries the usage text for Help and the reason for Error; for Run it is left untouched.
// out changes only with Run, so a caller may keep its previous options after a failure.
ParseResult parse_gateway_options(int argc, const char* const argv[], GatewayOptions& out, std::string& message) {
  GatewayOptions o;
  // Help wins wherever it stands; the file goes first, whatever its place.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      message = kUsage;
      return ParseResult::Help;
    }
    // The value is stepped over so that it is not examined as an option itself. A --config at the
    // very end has no value and is ignored here; the second pass reports it. When the option is
    // repeated, the last file named is the one read.
    if (arg == "--config" && i + 1 < argc) {
      o.config = argv[++i];
    } else if (arg.compare(0, 9, "--config=") == 0) {
      o.config = arg.substr(9);
    }
  }
  // This has to come before the second pass, since later assignments win: with "port = 7000" in
  // the file and --port 7001 on the command line, the result is 7001. It also means a bad file is
  // reported before a bad option.
  if (!o.config.empty() && !apply_config_file(o.config, o, message)) return ParseResult::Error;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--name=value" or "--name value".
    std::string value;
    bool hasValue = false;
    const std::size_t eq = arg.find('=');
    // Only the first '=' separates, so a value may contain more of them: "--mqtt-user=a=b" sets
    // the name "a=b". Words without two leading dashes are left whole.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
      hasValue = true;
    }
    if (arg == "--config") {
      if (!hasValue) {
        if (i + 1 >= argc) {
          message = "--config needs a value";
          return ParseResult::Error;
        }
        ++i;
      }
      // The file has been applied already, so this branch only steps over the value and refuses an
      // empty one, which the first pass treats like no file at all.
      if ((hasValue ? value : std::string(argv[i])).empty()) {
        message = "--config needs a file name";
        return ParseResult::Error;
      }
      continue;
    }
    if (!is_option(arg)) {
      // Quotes the word as it was typed, because arg has lost its "=value" part by now.
      message = "unknown option " + quote_word(argv[i]);
      return ParseResult::Error;
    }
    // A flag never takes the following word, so switching it off needs the joined form
    // "--mqtt-tls-insecure=no"; with a space, "no" would be read as the next option and refused.
    if (!hasValue && is_flag(arg)) {
      value = "yes";
    } else if (!hasValue) {
      if (i + 1 >= argc) {
        message = arg + " needs a value";
        return ParseResult::Error;
      }
      value = argv[++i];
    }
    std::string why;
    if (!apply_option(arg, value, o, why)) {
      message = option_error(arg, why);
      return ParseResult::Error;
    }
  }
  // The two tests differ exactly when one of the pair is given without the other, and the message
  // then names the missing half. The same comparison serves --mqtt with --node and the MQTT
  // certificate with its key.
  if (o.httpCert.empty() != o.httpKey.empty()) {
    message = o.httpCert.empty() ? "--http-key needs --http-cert FILE" : "--http-cert needs --http-key FILE";
    return ParseResult::Error;
  }
  if (!o.usersFile.empty() && o.httpAddress.empty() && o.metricsAddress.empty()) {
    message = "--users is for the HTTP API and the metrics: give --http ADDR:PORT";
    return ParseResult::Error;
  }
  // RTSP checks no logins: it is served only where the live view over HTTP
  // is open too (loopback, and no --users).
  if (!o.rtspAddress.empty() && (o.rtspAddress.compare(0, 4, "127.") != 0 || !o.usersFile.empty())) {
    // The prefix test on "127." is enough because the address was accepted as IPv4 when the option
    // was parsed.
    message = "--rtsp: RTSP checks no logins, so it is served on a loopback address (127.x.x.x) without --users only";
    return ParseResult::Error;
  }
  if (o.mqttHost.empty() != o.node.empty()) {
    message = o.node.empty() ? "--mqtt needs --node NAME" : "--node needs --mqtt HOST:PORT";
    return ParseResult::Error;
  }
  // Looks at values and not at which options were written, so an explicit "no" for
  // --mqtt-tls-insecure does not demand a broker.
  const bool anyMqttLogin = !o.mqttUser.empty() || !o.mqttPasswordFile.empty() || !o.mqttCafile.empty() ||
                            !o.mqttCert.empty() || !o.mqttKey.empty() || o.mqttTlsInsecure;
  if (anyMqttLogin && o.mqttHost.empty()) {
    message = "the --mqtt-... login and TLS options need --mqtt HOST:PORT";
    return ParseResult::Error;
  }
  if (!o.mqttPasswordFile.empty() && o.mqttUser.empty()) {
    message = "--mqtt-password-file needs --mqtt-user NAME";
    return ParseResult::Error;
  }
  if (o.mqttCert.empty() != o.mqttKey.empty()) {
    message = o.mqttKey.empty() ? "--mqtt-cert needs --mqtt-key FILE" : "--mqtt-key needs --mqtt-cert FILE";
    return ParseResult::Error;
  }
  // The certificate and its key were checked as a pair just above, so testing the certificate
  // covers both. If both it and the insecure flag are set, the message names the certificate.
  if ((!o.mqttCert.empty() || o.mqttTlsInsecure) && o.mqttCafile.empty()) {
    message = std::string(o.mqttCert.empty() ? "--mqtt-tls-insecure" : "--mqtt-cert") +
              " needs --mqtt-cafile FILE: TLS checks the broker's certificate against it";
    return ParseResult::Error;
  }
  // A device reaches a media-only server by the address its signalling
  // server gives it, never by a connection of its own to this one.
  if (o.serverType == 2 && o.mediaIp.empty()) {
    message = "--server-type 2 needs --media-ip ADDR: the address devices are sent to for media links";
    return ParseResult::Error;
  }
  if (!o.autoVideo.channels.empty() && o.serverType != 0) {
    message = "--auto-video needs --server-type 0: a split server opens through its host";
    return ParseResult::Error;
  }
  // Options equal to their defaults count as not given, so 300 seconds or a retention of 0 passes
  // with any format. The 300 must stay equal to the default in GatewayOptions: if they differed, a
  // plain start without MP4 would be refused here.
  const bool segmentOptions = o.segmentSeconds != 300 || o.retainHours > 0 || o.retainGb > 0;
  if (segmentOptions && o.recordFormat != GatewayOptions::RecordFormat::Mp4) {
    message = "--segment-seconds, --retain-hours and --retain-gb are for --record-format mp4";
    return ParseResult::Error;
  }
  if (o.recordFormat == GatewayOptions::RecordFormat::Mp4 && o.recordDir.empty()) {
    message = "--record-format mp4 needs --record-dir DIR";
    return ParseResult::Error;
  }
  if (!o.autoVideo.channels.empty() && o.recordDir.empty()) {
    message = "--auto-video needs --record-dir DIR for the recordings";
    return ParseResult::Error;
  }
  // Reached only when every check has passed.
  out = o;
  return ParseResult::Run;
}

}  // namespace gateway
}  // namespace vek
