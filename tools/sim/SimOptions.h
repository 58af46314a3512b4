#pragma once
// The command line of devlink-sim, parsed and checked into the settings of a
// fleet. Kept apart from main() so the rules can be tested as a table.
//
// Thread safety: stateless functions.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "AlarmMix.h"
#include "DeviceConfig.h"
#include "DevicePacketBuilder.h"
#include "FaultConfig.h"
#include "RecordCatalogue.h"
#include "Route.h"

namespace vek {
namespace sim {

struct SimOptions {
  std::string serverHost;
  unsigned short serverPort = 0;
  int devices = 1;
  std::vector<std::string> ids;  // filled from --ids or from prefix / start / width
  RegistrationFields registration;
  DeviceTimings timings;
  RouteConfig route;
  AlarmMix alarms;
  std::vector<boost::asio::ip::address> sources;  // empty: automatic
  double connectRate = 1000;
  int threads = 2;
  double durationSeconds = 0;  // 0: until SIGINT / SIGTERM
  Millis drain{2000};
  double reportSeconds = 5;  // 0: no progress lines
  unsigned seed = 1;
  bool verbose = false;
  // Media (live video and capture); the files are read by main.
  std::string clipPath;     // empty: live video requests are refused
  std::string picturePath;  // empty: capture requests are refused
  std::string liveAudioPath;  // empty: live links send video only
  double frameRate = -1;    // below 0: the clip's own; 0: as fast as possible
  int clipPasses = 0;       // 0: live links loop until closed
  bool stampSendTime = false;  // live frames stamped with their write time
  bool stampSei = false;       // ... and carrying it in an SEI unit in front
  vek::sim::MediaFault mediaFault = vek::sim::MediaFault::None;
  int maxLinks = 8;
  int snapChunk = 10240;
  int sendBuffer = 0;  // SO_SNDBUF of media links; 0: the system's
  // Record search and replay: the catalogue's file (read by main), or
  // generated for recordingsDay (when not given: the day the run starts).
  std::string recordingsPath;
  bool recordingsDayGiven = false;
  CivilTime recordingsDay;

  // Two-way talk; the audio is read and the directory made by main.
  std::string talkAudioPath;  // empty: talk requests are refused
  std::string talkRecordDir;  // empty: the server's audio is counted, not kept
  bool talkSignal = false;    // --talk-signal given
  std::string talkSignalFlag;
  Millis talkSignalAfter{1000};
  // Device control, configuration and serial data.
  Millis answerDelay{0};
  Millis serialInterval{0};  // 0: no serial data of the devices' own
  // File and snapshot download.
  unsigned long long fileSize = 1 << 20;
  int downloadChunk = 0;    // 0: as the request says
  double downloadRate = 0;  // bytes per second per link; 0: as fast as possible
  // LAN search answers and direct-mode devices (LanServices.h); 0: none.
  int searchPort = 0;
  int searchSplit = 0;  // bytes per answer datagram; 0: one answer per datagram
  int directPort = 0;
  // Firmware upgrade.
  std::string upgradeDir;   // empty: images are checked, not kept
  double upgradeFail = 0;   // share of devices that fail or stall mid-image
  // --fault, one per kind given, each with --fault-share of the fleet.
  std::vector<FaultConfig> faults;
};

enum class ParseResult { Run, Help, Error };

// Run: `out` holds the settings. Help: `message` is the help text. Error:
// `message` says what is wrong, in one line.
ParseResult parse_sim_options(int argc, const char* const argv[], SimOptions& out, std::string& message);

}  // namespace sim
}  // namespace vek
