#pragma once
// The command line of devlink-gateway, checked into its settings. Kept apart
// from main() so the rules are tested as a table.
//
// Thread safety: stateless functions.

#include <string>

namespace vek {
namespace gateway {

struct GatewayOptions {
  int port = 6688;                   // devices connect here; also the media port announced
  std::string mediaIp = "127.0.0.1";  // the address devices are told to open media links to
  std::string output;                 // empty: standard output
};

enum class ParseResult { Run, Help, Error };

// Run: `out` holds the settings. Help: `message` is the usage text of the
// options. Error: `message` says what is wrong, in one line.
ParseResult parse_gateway_options(int argc, const char* const argv[], GatewayOptions& out, std::string& message);

}  // namespace gateway
}  // namespace vek
