#include "GatewayOptions.h"

#include "CommandTable.h"

namespace vek {
namespace gateway {

namespace {

const char kUsage[] =
    "Usage: devlink-gateway [--port N] [--media-ip ADDR] [--output FILE]\n"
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
    "  -h, --help       show this help and exit\n"
    "\n"
    "Output lines: {\"time\":...,\"event\":N,\"user\":U,\"data\":{the library's JSON}} per\n"
    "event, {\"time\":...,\"cmd\":NAME,\"ok\":true|false,...} per command.\n"
    "SIGINT or SIGTERM stop it through VEK_NetDevice_Uninit with status 0.\n"
    "Exit status: 0 after a stop, 1 when the library cannot start or the output\n"
    "cannot be written, 2 for bad options.\n";

}  // namespace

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
    if (arg != "--port" && arg != "--media-ip" && arg != "--output") {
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
    } else {
      if (value.empty()) {
        message = "--output needs a file name";
        return ParseResult::Error;
      }
      o.output = value;
    }
  }
  out = o;
  return ParseResult::Run;
}

}  // namespace gateway
}  // namespace vek
