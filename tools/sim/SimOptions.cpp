/*
 * Turns the command line into a checked SimOptions, or into a text for the user. parse_sim_options
 * declares the options in groups with Boost.Program_options, parses the arguments into a
 * variables_map, then reads that map group by group into a local SimOptions, and the first check
 * that fails ends the run with an error text. The helpers above it each handle one kind of value
 * and report through a string reference, some with the whole message and some with a fragment the
 * caller completes. The order of the steps matters in places: the help and the SHA-256 print are
 * answered before the server is demanded, and some checks use values that earlier steps converted.
 * The caller's SimOptions is written once, at the very end, so it stays as it was after an error
 * or a help request.
 */
#include "SimOptions.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include <boost/program_options.hpp>

#include "DownloadFile.h"
#include "Fleet.h"

namespace vek {
namespace sim {

namespace po = boost::program_options;

namespace {

// Applies to --devices and to the number of --ids alike. The error texts spell this limit and the
// three below as plain numbers, so a changed constant needs its messages changed too.
constexpr int kMaxDevices = 60000;
constexpr std::size_t kMaxIdLength = 63;
// Shared by the registration texts (--type, --net-type and so on) and the flag of --talk-signal.
constexpr std::size_t kMaxFieldLength = 31;
// Checked twice in parse_sources: for a single range before it is expanded, and for the whole list
// after each item.
constexpr int kMaxSources = 1024;

// Texts that go into a packet's sections: printable ASCII without the
// section separator ',' and the packet end '#'.
bool section_safe(const std::string& s, std::string& why) {
  // An empty text passes, so callers that need one character or more check that themselves. The
  // reason put in why names no option; the caller puts the option's name in front of it.
  for (unsigned char c : s) {
    if (c == ',' || c == '#') {
      why = "must not contain ',' or '#'";
      return false;
    }
    // As unsigned char, bytes above 0x7F compare as 128 to 255, so the second test catches them
    // together with DEL (0x7F). A space (0x20) is allowed.
    if (c < 0x20 || c >= 0x7f) {
      why = "must be printable ASCII";
      return false;
    }
  }
  return true;
}

// A text inside a JSON string: quotes, backslashes and control bytes escaped.
std::string json_text(const std::string& s) {
  std::string out;
  // The unsigned type matters: as a negative signed char, a byte above 0x7F would count as below
  // 0x20 and be escaped as a control byte. Here such bytes go through unchanged, so UTF-8 input
  // stays UTF-8.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Splits HOST:PORT or [IPV6]:PORT. host and port are written only when both parts pass; otherwise
// error holds the complete message, option name included. The host is checked for being present,
// not for being a valid name or address.
bool parse_server(const std::string& text, std::string& host, unsigned short& port, std::string& error) {
  std::string h;
  std::string p;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // The bracket must be followed by a colon. In "[::1]:6688" the bracket closes at index 4 and
    // the colon is at 5, so the host is the 3 characters from index 1 and the port starts at index
    // 6. "[::1]" alone ends at the bracket and is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--server: expected [IPV6]:PORT, got \"" + text + "\"";
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // Searching from the right takes the last colon as the separator, so the port is what follows
    // it even when the host part contains colons itself.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "--server: expected HOST:PORT, got \"" + text + "\"";
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (h.empty()) {
    error = "--server: the host is missing in \"" + text + "\"";
    return false;
  }
  // The order of the tests protects std::stoi, which throws on text without digits and on values
  // too large for int. At most five digits get that far, so "99999" converts and is then refused
  // by the range, while "123456" is refused by its length.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) < 1 || std::stoi(p) > 65535) {
    error = "--server: the port must be a number from 1 to 65535, got \"" + p + "\"";
    return false;
  }
  host = h;
  port = static_cast<unsigned short>(std::stoi(p));
  return true;
}

// Splits at each comma and keeps empty items: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty item. The result therefore has at least one element, and rejecting empty items
// is left to the callers.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    // The last item has no comma after it, so npos is passed as the length to take the rest of the
    // text.
    out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// "A,B" or "127.0.0.2-127.0.0.9" (IPv4 ranges) or "auto".
bool parse_sources(const std::string& text, std::vector<boost::asio::ip::address>& out, std::string& error) {
  out.clear();
  // An empty list is how "auto" is passed on; any other accepted text leaves at least one address
  // in out.
  if (text == "auto") return true;
  for (const std::string& item : split_list(text)) {
    boost::system::error_code ec;
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      // A single address may be IPv4 or IPv6; the ranges below are IPv4 only, because they are
      // counted through as 32-bit numbers.
      const auto a = boost::asio::ip::make_address(item, ec);
      if (ec) {
        error = "--source: \"" + item + "\" is not an IP address";
        return false;
      }
      out.push_back(a);
    } else {
      const auto first = boost::asio::ip::make_address_v4(item.substr(0, dash), ec);
      // Each end needs an error code of its own: a successful second conversion would clear the
      // first one's error, and a bad first address would go unnoticed.
      boost::system::error_code ec2;
      const auto last = boost::asio::ip::make_address_v4(item.substr(dash + 1), ec2);
      if (ec || ec2 || first.to_uint() > last.to_uint()) {
        error = "--source: \"" + item + "\" is not a range FIRST-LAST of IPv4 addresses";
        return false;
      }
      if (last.to_uint() - first.to_uint() >= static_cast<unsigned>(kMaxSources)) {
        error = "--source: the range \"" + item + "\" holds more than 1024 addresses";
        return false;
      }
      for (unsigned v = first.to_uint(); v <= last.to_uint(); ++v) out.push_back(boost::asio::ip::address_v4(v));
    }
    // Limits the sum over all items, so two ranges of 600 addresses each pass the test above but
    // fail here on the second.
    if (out.size() > static_cast<std::size_t>(kMaxSources)) {
      error = "--source: more than 1024 addresses";
      return false;
    }
  }
  return true;
}

// Converts an option in seconds to whole milliseconds. An option that is neither given nor has a
// default leaves out untouched, so the value already there acts as the default. A minimum above 0
// means "must be positive" and also selects the wording of the error.
bool to_millis(const po::variables_map& vm, const char* name, double minimum, Millis& out, std::string& error) {
  if (!vm.count(name)) return true;
  const double s = vm[name].as<double>();
  // Infinity and NaN parse as doubles, so they are refused explicitly. The upper limit is 365
  // days, far inside what the conversion to long long milliseconds can hold.
  if (!std::isfinite(s) || s < minimum || s > 86400.0 * 365) {
    std::ostringstream m;
    m << "--" << name << ": " << s << " is not a number of seconds " << (minimum > 0 ? "above 0" : "from 0");
    error = m.str();
    return false;
  }
  out = Millis(static_cast<long long>(std::llround(s * 1000.0)));
  // A positive time may round to nothing: 0.0003 s is 0.3 ms, which rounds to 0, and 0 means "off"
  // for several options. It is raised to 1 ms instead. Where 0 is permitted, the rounded 0 stays.
  if (minimum > 0 && out.count() == 0) out = Millis(1);
  return true;
}

// --fault and its settings into one FaultConfig per kind.
bool parse_faults(const po::variables_map& vm, std::vector<FaultConfig>& out, std::string& error) {
  out.clear();
  if (!vm.count("fault")) {
    // These three are declared without a default value, so a count above 0 means the user typed
    // them. Without a fault they would have no effect, and they are refused rather than ignored.
    for (const char* name : {"fault-share", "fault-after", "fault-slow-interval"}) {
      if (vm.count(name)) {
        error = std::string("--") + name + " needs --fault";
        return false;
      }
    }
    return true;
  }
  FaultConfig base;
  // The 0.1 is repeated in the help text of --fault-share; both have to change together.
  base.share = vm.count("fault-share") ? vm["fault-share"].as<double>() : 0.1;
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  if (!(base.share > 0 && base.share <= 1)) {
    error = "--fault-share: must be above 0 and at most 1";
    return false;
  }
  // When --fault-after or --fault-slow-interval is not given, the value FaultConfig starts with
  // remains.
  if (!to_millis(vm, "fault-after", 0, base.after, error)) return false;
  if (!to_millis(vm, "fault-slow-interval", 1e-9, base.slowInterval, error)) return false;
  // Kinds may come from repeated --fault options, from comma lists or from both; the two loops
  // flatten them into one sequence, in the order given.
  for (const std::string& list : vm["fault"].as<std::vector<std::string>>()) {
    for (const std::string& name : split_list(list)) {
      // Every kind starts as a copy of base, so share, period and slow interval are common to all
      // kinds of a run and only the kind differs.
      FaultConfig f = base;
      if (!FaultConfig::parse(name, f.kind)) {
        error = "--fault: unknown kind \"" + name + "\" (kinds: " + FaultConfig::kind_names() + ")";
        return false;
      }
      // Compares with what earlier lists contributed as well, so "--fault idle --fault
      // vanish,idle" is refused.
      for (const FaultConfig& seen : out) {
        if (seen.kind == f.kind) {
          error = "--fault: \"" + name + "\" is given twice";
          return false;
        }
      }
      // A storm repeats at this period, so 0 has no meaning for it, while other kinds may strike
      // at once. The test sees the rounded value: 0.0004 s has become 0 ms and is refused as well.
      if (f.kind == FaultKind::Storm && f.after.count() == 0) {
        error = "--fault-after: storm needs a period above 0";
        return false;
      }
      out.push_back(f);
    }
  }
  // The kinds go to disjoint devices, so their shares must fit into one fleet: five kinds at 0.2
  // make 1 and pass, three at 0.4 make 1.2 and fail. The small margin absorbs floating-point
  // rounding in the product.
  if (static_cast<double>(out.size()) * base.share > 1 + 1e-9) {
    std::ostringstream m;
    m << "--fault-share: " << out.size() << " faults of " << base.share << " each exceed the fleet";
    error = m.str();
    return false;
  }
  return true;
}

// Puts the usage text before the generated option list and the explanations after it. The alarm
// kinds come from AlarmMix, but the alarm groups and the description of each fault are written out
// here, so a change to those has to be repeated in this text.
std::string help_text(const po::options_description& all) {
  std::ostringstream h;
  h << "Usage: devlink-sim --server HOST:PORT [--devices N] [options]\n"
       "\n"
       "Simulates a fleet of mobile video recorders against a devlink server: each\n"
       "device connects, registers (V101), sends heartbeats with a moving GPS\n"
       "position (V114), raises alarms and counts their acknowledgements (C100),\n"
       "answers server heartbeats (C501) and reconnects with back-off when its\n"
       "connection drops or is refused. Asked for live video (C508 / C551) it opens\n"
       "a media link, registers it (V102) and streams --clip; asked for a capture\n"
       "(C510) it opens a capture link (V107) and sends --picture; asked for talk\n"
       "(C550) it opens a talk link (V105), sends --talk-audio and records what the\n"
       "server sends; asked for a download (C702) it opens a download link (V103)\n"
       "and sends the file, made from its name (--file-size bytes), or for a\n"
       "snapshot download --picture. Every option but --server has a default.\n"
       "\n"
       "Output: a progress line on stderr every --report seconds; when the run ends\n"
       "(after --duration, or on SIGINT / SIGTERM) one JSON line with the final\n"
       "counters on stdout, e.g. \"alarms_sent\" and \"alarms_acked\".\n"
       "Exit status: 0 after a run, 1 when the run cannot start, 2 for bad options.\n"
       "\n"
    << all
    << "\nAlarm kinds: " << AlarmMix::kind_names()
    << "\nAlarm groups: all, table, adas, custom, peripheral. Weights: \"over-speed:5,adas:2,obd\".\n"
       "\n"
       "Faults: vanish (stops reading and writing, keeps its sockets: no FIN, no RST),\n"
       "reset-mid-frame (half a unit, then RST; reconnects), stall-read (stops reading,\n"
       "keeps sending), slow (one byte per --fault-slow-interval), idle (connects and\n"
       "sends nothing), garbage (random bytes instead of packets), huge (the head of a\n"
       "24 MB media unit and a few bytes, then nothing), storm (every storm device drops\n"
       "and reconnects at the same instant, every --fault-after seconds). Several kinds\n"
       "go to disjoint devices, each to --fault-share of the fleet. The JSON line then\n"
       "has \"faults\" (per kind: devices, struck, server_closed, close_after_s, ...)\n"
       "and \"good\" (the devices without a fault).\n"
       "\n"
       "Record search and replay: asked to search its recordings (C701) a device opens\n"
       "a search link (V108) and sends the matching ones of --recordings and the end\n"
       "mark; asked to replay one (C703), a replay link (V104) that streams --clip once.\n"
       "\n"
       "Examples:\n"
       "  devlink-sim --server 127.0.0.1:6688 --devices 1000\n"
       "  devlink-sim --server 127.0.0.1:6688 --devices 20 --alarm-interval 2 --alarms peripheral --duration 30\n"
       "  devlink-sim --server gw:6688 --ids BUS01,BUS02 --channels 8 --type MDVR8\n"
       "  devlink-sim --server 127.0.0.1:6688 --clip clip.h264 --picture picture.jpg\n"
       "  devlink-sim --server 127.0.0.1:6688 --talk-audio talk.alaw --talk-record heard\n"
       "  devlink-sim --server 127.0.0.1:6688 --devices 1000 --fault vanish --fault-share 0.1 --fault-after 20\n";
  return h.str();
}

}  // namespace

// On Error, message says what is wrong; on Help, it is the finished text to print, which may be
// the SHA-256 line instead of the help. Only on Run is out filled in.
ParseResult parse_sim_options(int argc, const char* const argv[], SimOptions& out, std::string& message) {
  SimOptions o;
  const DeviceTimings t;
  po::options_description server("Server and fleet");
  // Options with a default_value are present in the map even when the user leaves them out, so
  // they can be read without a check. The others must be tested with count first. --devices has no
  // default for that reason: the code below has to tell a given number from an assumed one.
  server.add_options()
      ("help,h", "show this help and exit")
      ("server,s", po::value<std::string>()->value_name("HOST:PORT"), "server to connect to (required)")
      ("devices,n", po::value<int>()->value_name("N"), "number of devices (default 1, or the number of --ids)")
      ("id-prefix", po::value<std::string>()->default_value("SIM"), "device id prefix")
      ("id-start", po::value<unsigned long long>()->default_value(1), "number of the first device id")
      ("id-width", po::value<int>()->default_value(6), "digits of the id number, zero-padded (SIM000001)")
      ("ids", po::value<std::string>()->value_name("ID,ID,..."), "explicit device ids instead of prefix and numbers")
      ("threads", po::value<int>()->default_value(2), "event-loop threads the devices share")
      ("connect-rate", po::value<double>()->default_value(1000), "new connections per second at start-up (0: all at once)")
      ("source", po::value<std::string>()->default_value("auto"),
       "local addresses to connect from: A,B or 127.0.0.2-127.0.0.9; auto: spread a fleet of 1000 or more "
       "over 127.0.0.2, .3, ... (2000 devices each) when the server is on loopback")
      ("duration", po::value<double>()->default_value(0), "seconds to run, then stop (0: until SIGINT / SIGTERM)")
      ("drain", po::value<double>()->default_value(2), "seconds to wait at stop for acknowledgements of alarms sent")
      ("report", po::value<double>()->default_value(5), "seconds between progress lines on stderr (0: none)")
      ("verbose,v", "print each device's connects, registrations and drops on stderr");
  po::options_description reg("Registration (V101)");
  reg.add_options()
      ("channels", po::value<int>()->default_value(4), "video channels, 1 to 64 (section 43)")
      ("type", po::value<std::string>()->default_value("MDVR"), "device type (section 26)")
      ("net-type", po::value<std::string>()->default_value("1"), "network type (section 32)")
      ("audio-type", po::value<std::string>()->default_value("1"), "audio type (section 34)")
      ("disk-type", po::value<std::string>()->default_value("1"), "disk type (section 35)")
      ("factory-type", po::value<std::string>()->default_value("18"), "factory type (section 36)")
      ("register-cmd", po::value<int>()->default_value(101), "registration command: 101, or 99 / 98 as older firmware");
  po::options_description timing("Timing (seconds, fractions allowed)");
  timing.add_options()
      ("heartbeat", po::value<double>()->default_value(10), "interval of V114 heartbeats with position")
      ("heart-request", po::value<double>()->default_value(30), "send V109 after this much server silence (0: never)")
      ("silence-timeout", po::value<double>()->default_value(60), "reconnect after this much server silence (0: never)")
      ("connect-timeout", po::value<double>()->default_value(10), "give up a connection attempt after")
      ("register-timeout", po::value<double>()->default_value(10), "reconnect when the registration is not answered within")
      ("backoff-min", po::value<double>()->default_value(1), "first reconnect delay; doubles per failed attempt")
      ("backoff-max", po::value<double>()->default_value(30), "longest reconnect delay");
  po::options_description alarms("Alarms and route");
  alarms.add_options()
      ("alarm-interval", po::value<double>()->default_value(60), "mean seconds between one device's alarms (0: none)")
      ("alarms", po::value<std::string>()->default_value("all"), "alarm kinds and groups with optional weights")
      ("route-center", po::value<std::string>()->default_value("52.52,13.405"), "LAT,LNG the routes lie around")
      ("route-radius", po::value<double>()->default_value(3), "kilometres from the centre")
      ("seed", po::value<unsigned>()->default_value(1), "seed of routes, alarm choice and timing jitter");
  po::options_description media("Live video and capture");
  // --clip, --picture and --live-audio have no default, so a missing one leaves its path in
  // SimOptions as it was. --stamp-send-time and --stamp-sei are plain switches without a value,
  // read through count.
  media.add_options()
      ("clip", po::value<std::string>()->value_name("FILE"),
       "H.264 Annex-B file streamed for live video (C508 / C551), one access unit per frame, looping; "
       "without it live video requests are refused")
      ("picture", po::value<std::string>()->value_name("FILE"),
       "picture (JPEG) sent for a capture (C510); without it capture requests are refused")
      ("live-audio", po::value<std::string>()->value_name("FILE"),
       "G.711 audio (8000 bytes a second, raw) sent on live links too, looping: after each frame the audio "
       "of one frame interval (0x6013, the frame's time stamp)")
      ("frame-rate", po::value<std::string>()->default_value("clip"),
       "frames per second of a stream: clip (the clip's own rate, 25 when it has none), max (as fast "
       "as the link takes them) or a number")
      ("clip-passes", po::value<int>()->default_value(0),
       "end each live link after the clip went out this many times (0: loop until the server closes it)")
      ("stamp-send-time",
       "stamp each live frame with the wall-clock time it is written (microseconds) instead of first + n x "
       "interval, for measuring frame latency on the same machine")
      ("stamp-sei",
       "put the write time in each live frame too, as an SEI unit (user data unregistered) in front of its "
       "access unit, for measuring latency past the server (implies --stamp-send-time)")
      ("media-fault", po::value<std::string>()->default_value("none"),
       "fail every live video and replay: no-link (never open the link), no-frames (register it, send "
       "nothing), close-early (register it, close it before the first frame)")
      ("max-links", po::value<int>()->default_value(8), "media and capture links a device keeps open at once")
      ("snap-chunk", po::value<int>()->default_value(10240), "picture bytes per capture data packet (0x6102)")
      ("send-buffer", po::value<int>()->default_value(0),
       "send buffer of each media link in bytes (0: the system's); bounds what a fast stream queues in the kernel");
  po::options_description records("Record search and replay");
  records.add_options()
      ("recordings", po::value<std::string>()->value_name("FILE"),
       "the recordings every device holds, one per line: CHANNEL YYYYMMDD-HHMMSS SECONDS BYTES TYPE NAME; "
       "without it each device has a generated set (six per channel, names with quotes, backslashes, "
       "bytes above 0x7F and one of 247 bytes); replays stream --clip")
      ("recordings-day", po::value<std::string>()->value_name("YYYYMMDD"),
       "the day of the generated recordings (default: the day the run starts)");

  po::options_description talk("Two-way talk");
  // The default named for --talk-signal-after is only text. The option has no default_value, so
  // that its use without --talk-signal can be detected, and the delay really used is the one
  // SimOptions starts with.
  talk.add_options()
      ("talk-audio", po::value<std::string>()->value_name("FILE"),
       "G.711 audio (8000 bytes a second, raw) sent on a talk link (C550) at its real rate, looping; "
       "without it talk requests are refused")
      ("talk-record", po::value<std::string>()->value_name("DIR"),
       "write the audio the server sends on each talk link to a file of its own in DIR (made when missing)")
      ("talk-signal", po::value<std::string>()->value_name("FLAG"),
       "after each registration raise one talk signal (V130) with FLAG in section 25 (1: a talk "
       "request; 0: the end of one)")
      ("talk-signal-after", po::value<double>()->value_name("S"),
       "seconds from registering to the talk signal (default 1)");
  po::options_description control("Device control, configuration and serial data");
  // Neither option has a default_value; when left out, to_millis keeps the values SimOptions
  // starts with, and the defaults in these descriptions have to agree with them.
  control.add_options()
      ("answer-delay", po::value<double>()->value_name("S"),
       "seconds a device takes to answer a control, colour or configuration command (default 0)")
      ("serial-interval", po::value<double>()->value_name("S"),
       "send serial data of the device's own (V600) this often while registered (default: never)");
  po::options_description downloads("File and snapshot download (C702)");
  downloads.add_options()
      ("file-size", po::value<unsigned long long>()->default_value(1 << 20),
       "bytes of every file a device offers; its content is made from its name")
      ("download-chunk", po::value<int>()->default_value(0),
       "file bytes per download data packet (0x6102); 0: as the request says (102400, snapshots 10240)")
      ("download-rate", po::value<double>()->default_value(0),
       "bytes per second of each download link (0: as fast as the link takes them)")
      ("print-sha256", po::value<std::string>()->value_name("NAME"),
       "print the file NAME a device would send (its --file-size bytes and SHA-256) as a JSON line and exit");
  po::options_description lan("LAN search (C720) and direct mode (C508/C551 on the server's link, C1111)");
  lan.add_options()
      ("search-port", po::value<int>()->value_name("PORT"),
       "answer search packets arriving on this UDP port, one answer per device, to their sender")
      ("search-split", po::value<int>()->value_name("BYTES"),
       "lay the answers end to end and send them in datagrams of BYTES (default: one answer per datagram)")
      ("direct-listen", po::value<int>()->value_name("PORT"),
       "take direct-mode links on this TCP port: each streams --clip when asked and answers heartbeats; "
       "PTZ datagrams on this UDP port (and on --search-port) are counted");
  po::options_description upgrades("Firmware upgrade (C152)");
  upgrades.add_options()
      ("upgrade-dir", po::value<std::string>()->value_name("DIR"),
       "write each image a device receives whole to DIR/ID.bin (made when missing); without it only "
       "its size and SHA-256 (in the log) are kept")
      ("upgrade-fail", po::value<double>()->value_name("P"),
       "share of the devices (0 to 1, spread over the fleet) that misbehave mid-image: every other one "
       "sends a failure result, the others stop reading");
  po::options_description faults("Faults (a share of the fleet misbehaves; see below)");
  // The description of --fault is put together at run time to include the kinds FaultConfig knows.
  // The temporary string lives until the end of this whole statement, and the library copies the
  // text into a string of its own, so the pointer does not outlive it.
  faults.add_options()
      ("fault", po::value<std::vector<std::string>>()->composing()->value_name("KIND"),
       ("give a share of the devices this fault: " + FaultConfig::kind_names() +
        "; repeat it or list kinds (vanish,idle) for several, on disjoint devices").c_str())
      ("fault-share", po::value<double>()->value_name("P"),
       "share of the fleet with each fault, above 0 and at most 1 (default 0.1)")
      ("fault-after", po::value<double>()->value_name("S"),
       "seconds from registering (idle, slow, garbage: from connecting) until the fault strikes; "
       "storm: its period (default 10; idle, slow, garbage 0)")
      ("fault-slow-interval", po::value<double>()->value_name("S"),
       "slow: seconds between two bytes (default 3)");
  po::options_description all;
  // The order of the groups here is their order in the help text. A group that is not added is
  // unknown to the parser as well.
  all.add(server).add(reg).add(timing).add(alarms).add(media).add(records).add(talk).add(control).add(downloads).add(lan).add(upgrades).add(faults);

  po::variables_map vm;
  // The library reports unknown options, missing values and values of the wrong type, such as
  // "--devices abc", by exceptions. They become an ordinary error message here; the reads further
  // down are outside this block.
  try {
    // No positional arguments: a stray word is an error, not ignored.
    const po::positional_options_description none;
    po::store(po::command_line_parser(argc, argv).options(all).positional(none).run(), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    message = e.what();
    return ParseResult::Error;
  }
  // Comes before the checks of ranges and of --server, so help is shown even next to values that
  // would be refused later. Arguments that cannot be parsed have already ended in an error above.
  if (vm.count("help")) {
    message = help_text(all);
    return ParseResult::Help;
  }
  // Sets the message and yields Error in one expression, for "return fail(...)". Helpers that
  // write a complete message themselves are followed by a plain return of Error instead.
  auto fail = [&](const std::string& m) {
    message = m;
    return ParseResult::Error;
  };
  // Receives the reason fragments of section_safe and AlarmMix::parse, and is read only after one
  // of them has failed.
  std::string why;

  // Read ahead of the rest because --print-sha256 needs it: the digest covers this many bytes, and
  // the limit has to hold before they are produced.
  o.fileSize = vm["file-size"].as<unsigned long long>();
  if (o.fileSize > 1000000000000ull) return fail("--file-size: must be at most 10^12 bytes");
  // Ends with Help because the outcome for the caller is the same: print message and exit.
  // Standing before the --server check, it works without a server.
  if (vm.count("print-sha256")) {
    // What a test compares a download with, without running a fleet.
    const std::string name = vm["print-sha256"].as<std::string>();
    message = "{\"file\":\"" + json_text(name) + "\",\"bytes\":" + std::to_string(o.fileSize) +
              ",\"sha256\":\"" + DownloadFile::sha256_hex(name, o.fileSize) + "\"}\n";
    return ParseResult::Help;
  }

  // Checked by hand at this point instead of being marked as required for the library, whose check
  // would run in notify and turn a plain --help into an error.
  if (!vm.count("server")) return fail("--server HOST:PORT is required");
  if (!parse_server(vm["server"].as<std::string>(), o.serverHost, o.serverPort, message)) return ParseResult::Error;

  const bool devicesGiven = vm.count("devices") > 0;
  if (devicesGiven) {
    o.devices = vm["devices"].as<int>();
    if (o.devices < 1 || o.devices > kMaxDevices) return fail("--devices: must be from 1 to 60000");
  }
  // Explicit ids replace prefix and numbering; --id-prefix, --id-start and --id-width are not
  // looked at in this branch.
  if (vm.count("ids")) {
    std::set<std::string> seen;
    for (const std::string& id : split_list(vm["ids"].as<std::string>())) {
      // Also catches the empty items split_list produces for "A,,B" or a trailing comma.
      if (id.empty() || id.size() > kMaxIdLength) return fail("--ids: each id must have 1 to 63 characters");
      // Commas are gone after the split, so what can still fail here is a '#' or a byte outside
      // printable ASCII.
      if (!section_safe(id, why)) return fail("--ids: \"" + id + "\" " + why);
      if (!seen.insert(id).second) return fail("--ids: \"" + id + "\" is given twice");
      o.ids.push_back(id);
    }
    if (o.ids.size() > static_cast<std::size_t>(kMaxDevices)) return fail("--ids: more than 60000 ids");
    // Both options may be given if they agree: --devices 2 with two ids passes, --devices 3 with
    // two ids is an error rather than a guess at which one counts.
    if (devicesGiven && static_cast<std::size_t>(o.devices) != o.ids.size())
      return fail("--devices " + std::to_string(o.devices) + " does not match the " + std::to_string(o.ids.size()) +
                  " ids of --ids");
    o.devices = static_cast<int>(o.ids.size());
  } else {
    const std::string prefix = vm["id-prefix"].as<std::string>();
    const int width = vm["id-width"].as<int>();
    if (width < 0 || width > 20) return fail("--id-width: must be from 0 to 20");
    if (!section_safe(prefix, why)) return fail("--id-prefix: " + why);
    const unsigned long long first = vm["id-start"].as<unsigned long long>();
    // Together with the device limit this keeps the numbers at 13 digits or fewer, far from
    // overflow when counting upwards from the first one.
    if (first > 1000000000000ull) return fail("--id-start: must be at most 10^12");
    o.ids = Fleet::make_ids(prefix, first, o.devices, width);
    // Looks at the last id alone, which relies on make_ids numbering upwards so that no earlier id
    // is longer. It also needs at least one id, since back() on an empty vector is undefined.
    if (o.ids.back().size() > kMaxIdLength) return fail("--id-prefix: the ids would exceed 63 characters");
  }

  o.registration.channels = vm["channels"].as<int>();
  if (o.registration.channels < 1 || o.registration.channels > 64) return fail("--channels: must be from 1 to 64");
  o.registration.command = vm["register-cmd"].as<int>();
  if (o.registration.command != 101 && o.registration.command != 99 && o.registration.command != 98)
    return fail("--register-cmd: must be 101, 99 or 98");
  struct Field {
    const char* name;
    std::string* target;
  };
  // The names must match options declared above as std::string with a default. For a name that is
  // not in the map, as() throws, and no handler in this function covers these reads.
  const Field fields[] = {{"type", &o.registration.type},
                          {"net-type", &o.registration.netType},
                          {"audio-type", &o.registration.audioType},
                          {"disk-type", &o.registration.diskType},
                          {"factory-type", &o.registration.factoryType}};
  for (const Field& f : fields) {
    const std::string v = vm[f.name].as<std::string>();
    if (v.size() > kMaxFieldLength) return fail(std::string("--") + f.name + ": at most 31 characters");
    if (!section_safe(v, why)) return fail(std::string("--") + f.name + ": " + why);
    *f.target = v;
  }

  // Starts from the defaults of DeviceTimings; the table below then overwrites the fields that
  // have an option, and fields without one keep their default.
  o.timings = t;
  struct Span {
    const char* name;
    double minimum;
    Millis* target;
  };
  // Stands for "above 0" in to_millis, which only asks whether the minimum is positive. Any value
  // of at least this size is accepted and ends up as 1 ms or more.
  const double kPositive = 1e-9;
  // A minimum of 0 marks the times that may be switched off with 0, such as --silence-timeout, or
  // that may be nothing, such as --drain. All nine options have defaults, so each target is set on
  // every run.
  const Span spans[] = {{"heartbeat", kPositive, &o.timings.heartbeat},
                        {"heart-request", 0, &o.timings.heartRequestAfter},
                        {"silence-timeout", 0, &o.timings.silenceTimeout},
                        {"connect-timeout", kPositive, &o.timings.connectTimeout},
                        {"register-timeout", kPositive, &o.timings.registerTimeout},
                        {"backoff-min", kPositive, &o.timings.backoffMin},
                        {"backoff-max", kPositive, &o.timings.backoffMax},
                        {"alarm-interval", 0, &o.timings.alarmInterval},
                        {"drain", 0, &o.drain}};
  for (const Span& s : spans)
    if (!to_millis(vm, s.name, s.minimum, *s.target, message)) return ParseResult::Error;
  // Compares the rounded milliseconds; equal values are allowed and give a constant delay.
  if (o.timings.backoffMin > o.timings.backoffMax) return fail("--backoff-min must not exceed --backoff-max");

  struct Number {
    const char* name;
    double* target;
    double maximum;
  };
  // These stay doubles in the unit the user gave, with 0 allowed for each as a special setting:
  // run until a signal, no progress lines, connect all at once.
  const Number numbers[] = {{"duration", &o.durationSeconds, 86400.0 * 365},
                            {"report", &o.reportSeconds, 86400.0},
                            {"connect-rate", &o.connectRate, 1e6}};
  for (const Number& n : numbers) {
    const double v = vm[n.name].as<double>();
    if (!std::isfinite(v) || v < 0 || v > n.maximum) {
      std::ostringstream m;
      m << "--" << n.name << ": " << v << " is out of range (0 to " << n.maximum << ")";
      return fail(m.str());
    }
    *n.target = v;
  }

  o.threads = vm["threads"].as<int>();
  if (o.threads < 1 || o.threads > 64) return fail("--threads: must be from 1 to 64");

  if (!AlarmMix::parse(vm["alarms"].as<std::string>(), o.alarms, why)) return fail("--alarms: " + why);
  // AlarmMix::parse may accept a list and still leave the mix empty, when all weights are 0. That
  // is an error only if alarms are to be raised, so this must come after the intervals have been
  // converted.
  if (o.alarms.empty() && o.timings.alarmInterval.count() > 0)
    return fail("--alarms: every weight is 0; use --alarm-interval 0 for no alarms");

  if (!parse_sources(vm["source"].as<std::string>(), o.sources, message)) return ParseResult::Error;

  const std::vector<std::string> center = split_list(vm["route-center"].as<std::string>());
  char* end = nullptr;
  // Exactly two items are needed; the conversions below index both, so they are skipped for any
  // other count and the values stay 0.
  bool centerOk = center.size() == 2;
  double lat = 0;
  double lng = 0;
  if (centerOk) {
    lat = std::strtod(center[0].c_str(), &end);
    // strtod leaves end at the first character it did not use, so a zero byte there means the
    // whole item was a number: "52.5x" stops at the x and fails. An empty item would also have a
    // zero byte there, hence the separate test.
    centerOk = !center[0].empty() && *end == '\0';
    lng = std::strtod(center[1].c_str(), &end);
    centerOk = centerOk && !center[1].empty() && *end == '\0';
  }
  // The negated ranges also refuse NaN, which strtod accepts as text.
  if (!centerOk || !(lat >= -85 && lat <= 85) || !(lng >= -180 && lng <= 180))
    return fail("--route-center: expected LAT,LNG in degrees (latitude -85..85, longitude -180..180)");
  o.route.centerLat = lat;
  o.route.centerLng = lng;
  o.route.radiusKm = vm["route-radius"].as<double>();
  if (!std::isfinite(o.route.radiusKm) || o.route.radiusKm < 0.1 || o.route.radiusKm > 500)
    return fail("--route-radius: must be from 0.1 to 500 km");
  o.seed = vm["seed"].as<unsigned>();
  o.verbose = vm.count("verbose") > 0;

  if (vm.count("clip")) o.clipPath = vm["clip"].as<std::string>();
  if (vm.count("picture")) o.picturePath = vm["picture"].as<std::string>();
  if (vm.count("live-audio")) o.liveAudioPath = vm["live-audio"].as<std::string>();
  if (vm.count("live-audio") && o.liveAudioPath.empty()) return fail("--live-audio: the file name is empty");
  const std::string rate = vm["frame-rate"].as<std::string>();
  if (rate == "clip") {
    // frameRate carries three cases in one number: -1 for the clip's own rate, 0 for as fast as
    // the link takes frames, and a positive value for a fixed rate.
    o.frameRate = -1;
  } else if (rate == "max") {
    o.frameRate = 0;
  } else {
    char* rateEnd = nullptr;
    o.frameRate = std::strtod(rate.c_str(), &rateEnd);
    // A typed 0 must be refused, since 0 already stands for "max"; the same goes for negative
    // numbers and the -1 of "clip".
    if (rate.empty() || *rateEnd != '\0' || !std::isfinite(o.frameRate) || o.frameRate <= 0 ||
        o.frameRate > 1000)
      return fail("--frame-rate: expected clip, max or a number of frames per second up to 1000");
  }
  o.clipPasses = vm["clip-passes"].as<int>();
  o.stampSei = vm.count("stamp-sei") > 0;
  // Uses stampSei, so it has to follow the line above: --stamp-sei alone switches on both stamps.
  o.stampSendTime = vm.count("stamp-send-time") > 0 || o.stampSei;
  if (o.clipPasses < 0 || o.clipPasses > 1000000) return fail("--clip-passes: must be from 0 to 1000000");
  if (!vek::sim::parse_media_fault(vm["media-fault"].as<std::string>(), o.mediaFault))
    return fail("--media-fault: expected none, no-link, no-frames or close-early");
  o.maxLinks = vm["max-links"].as<int>();
  if (o.maxLinks < 0 || o.maxLinks > 256) return fail("--max-links: must be from 0 to 256");
  o.snapChunk = vm["snap-chunk"].as<int>();
  if (o.snapChunk < 1 || o.snapChunk > 1048576) return fail("--snap-chunk: must be from 1 to 1048576");
  o.sendBuffer = vm["send-buffer"].as<int>();
  if (o.sendBuffer < 0 || o.sendBuffer > 64 * 1048576)
    return fail("--send-buffer: must be from 0 to 67108864");
  if (vm.count("recordings")) o.recordingsPath = vm["recordings"].as<std::string>();
  if (vm.count("recordings-day")) {
    // Depends on recordingsPath having been read just before. A day only applies to generated
    // recordings, so it contradicts a file that brings its own dates.
    if (!o.recordingsPath.empty()) return fail("--recordings-day: only for generated recordings (no --recordings)");
    // The day is completed with "-000000", midnight in the YYYYMMDD-HHMMSS form that --recordings
    // uses. The length test holds the user's part to the eight digits of a date, whatever else the
    // parser might let through.
    if (!CivilTime::parse(vm["recordings-day"].as<std::string>() + "-000000", o.recordingsDay) ||
        vm["recordings-day"].as<std::string>().size() != 8)
      return fail("--recordings-day: expected a date YYYYMMDD");
    // Tells a chosen day apart from one left out, for which the help promises the day the run
    // starts.
    o.recordingsDayGiven = true;
  }
  if (vm.count("talk-audio")) o.talkAudioPath = vm["talk-audio"].as<std::string>();
  if (vm.count("talk-record")) o.talkRecordDir = vm["talk-record"].as<std::string>();
  if (vm.count("talk-audio") && o.talkAudioPath.empty()) return fail("--talk-audio: the file name is empty");
  if (vm.count("talk-record") && o.talkRecordDir.empty()) return fail("--talk-record: the directory is empty");
  // An own flag records that a signal is wanted, so the text in talkSignalFlag does not have to
  // double as the on/off switch.
  if (vm.count("talk-signal")) {
    o.talkSignal = true;
    o.talkSignalFlag = vm["talk-signal"].as<std::string>();
    if (o.talkSignalFlag.size() > kMaxFieldLength) return fail("--talk-signal: at most 31 characters");
    if (!section_safe(o.talkSignalFlag, why)) return fail("--talk-signal: " + why);
  } else if (vm.count("talk-signal-after")) {
    return fail("--talk-signal-after needs --talk-signal");
  }
  // Not given, these times keep the values SimOptions starts with. A 0 is valid for the first two
  // and means without delay.
  if (!to_millis(vm, "talk-signal-after", 0, o.talkSignalAfter, message)) return ParseResult::Error;
  if (!to_millis(vm, "answer-delay", 0, o.answerDelay, message)) return ParseResult::Error;
  // Above 0, like the other periods: under a millisecond is one.
  if (!to_millis(vm, "serial-interval", kPositive, o.serialInterval, message)) return ParseResult::Error;
  o.downloadChunk = vm["download-chunk"].as<int>();
  // 0 is kept as it is and means the chunk size named in each download request.
  if (o.downloadChunk < 0 || o.downloadChunk > 1048576) return fail("--download-chunk: must be from 0 to 1048576");
  o.downloadRate = vm["download-rate"].as<double>();
  if (!std::isfinite(o.downloadRate) || o.downloadRate < 0 || o.downloadRate > 1e12)
    return fail("--download-rate: must be from 0 to 10^12 bytes per second");
  if (vm.count("upgrade-dir")) {
    o.upgradeDir = vm["upgrade-dir"].as<std::string>();
    if (o.upgradeDir.empty()) return fail("--upgrade-dir: the directory is empty");
  }
  if (vm.count("upgrade-fail")) {
    o.upgradeFail = vm["upgrade-fail"].as<double>();
    if (!std::isfinite(o.upgradeFail) || o.upgradeFail < 0 || o.upgradeFail > 1)
      return fail("--upgrade-fail: must be from 0 to 1");
  }
  // Pointers into the local options let one loop read and check all three. --search-split is a
  // datagram size, not a port, but shares the same bounds. The message below has 1 to 65535
  // written into it, so a different min in this table needs a different text.
  const struct {
    const char* name;
    int min;
    int* value;
  } lanPorts[] = {{"search-port", 1, &o.searchPort}, {"direct-listen", 1, &o.directPort},
                  {"search-split", 1, &o.searchSplit}};
  for (const auto& p : lanPorts) {
    // None of the three has a default, and an option left out keeps the value SimOptions starts
    // with, outside the range check.
    if (!vm.count(p.name)) continue;
    *p.value = vm[p.name].as<int>();
    if (*p.value < p.min || *p.value > 65535)
      return fail(std::string("--") + p.name + ": must be from 1 to 65535");
  }
  if (!parse_faults(vm, o.faults, message)) return ParseResult::Error;
  // The one place where the caller's options change. The pointer tables above refer to the local
  // object and are not used after this.
  out = std::move(o);
  return ParseResult::Run;
}

}  // namespace sim
}  // namespace vek
