#pragma once
// vek::sim::DevicePacketBuilder: every text packet a simulated device sends,
// built in one place over the codec's head and length functions. A packet is
// "$$dc" + body length (4 digits) + body + "#"; the body's sections are
//   1 sequence, 2 "V<command>", 3 device id, 4 empty, 5 device time,
// then the command's own sections:
//
//   V101 registration  26 type, 32 net type, 34 audio type, 35 disk type,
//                      36 factory type, 43 channel count, 44 empty (last)
//   V114 heartbeat     6-23 position (below), 24 empty (last)
//   V109 heart request nothing more
//   V100 answer        25 the answered command ("C501"), 26 empty (last)
//   V2xx alarm         6-23 position, 26 alarm reference, 31 on: the
//                      report's fields, then its binary record if any
//   V102 / V107 link   29 the session id of the server's request, 30-32
//                      the link's fields, 33 empty (last): V102 (live
//                      video) 31 channel, 32 stream type; V107 (capture)
//                      30 channel, 31 capture value, 32 picture count
//   V105 talk link     29 the session id of the server's C550, 30 "C550",
//                      37 channel (empty), 38 empty (last)
//   V130 talk signal   6-23 position, 25 the flag, 26 empty (last)
//
// Position (sections 6-23): 6 GPS state "A00nn"/"V00nn" (nn satellites),
// 7-9 longitude degrees / minutes / seconds, 10-12 latitude likewise (the
// sign on the degrees), 13 speed km/h, 14 direction, 15 status word
// (16 hex digits), 16 second status word (16 hex digits), 17-19 weights
// ("0"), 20 odometer km, 21 fuel ("0"), 22 park seconds, 23 ten "|" fields
// with the altitude in field 8.
//
// Empty sections in between are left empty. Text fields must hold no ',' or
// '#'; the builders assume it (the options that set them check it).
//
// Thread safety: stateless; any thread.

#include <string>
#include <vector>

#include "AlarmSource.h"
#include "Route.h"
#include "StatusWord.h"

namespace vek {
namespace sim {

struct RegistrationFields {
  int command = 101;  // 101, or 99 / 98 as older firmware registers
  std::string type = "MDVR";
  std::string netType = "1";
  std::string audioType = "1";
  std::string diskType = "1";
  std::string factoryType = "18";
  int channels = 4;
};

struct PositionReport {
  GpsFix fix;
  bool gpsValid = true;
  StatusWord status;
};

// Alarm references (section 26) are positive decimal numbers.
class DevicePacketBuilder {
 public:
  static constexpr int kRegistrationSections = 45;
  static constexpr int kHeartbeatSections = 25;
  static constexpr int kAnswerSections = 27;
  static constexpr int kMaxBody = 9999;

  static std::string registration(int seq, const std::string& id, const RegistrationFields& f);
  static std::string heartbeat(int seq, const std::string& id, const PositionReport& p);
  static std::string heart_request(int seq, const std::string& id);
  static std::string answer(int seq, const std::string& id, const std::string& answered);
  static std::string alarm(int seq, const std::string& id, const PositionReport& p, unsigned ref,
                           const AlarmReport& report);
  // A business link's registration, sent first on that link.
  static constexpr int kLinkRegistrationSections = 34;
  static std::string link_registration(int seq, const std::string& id, int command,
                                       const std::string& sessionId, const std::string& s30,
                                       const std::string& s31, const std::string& s32);

  // The talk link's registration, and the talk signal.
  static constexpr int kTalkLinkSections = 39;
  static constexpr int kTalkSignalSections = 27;
  static std::string talk_link_registration(int seq, const std::string& id,
                                            const std::string& sessionId);
  static std::string talk_signal(int seq, const std::string& id, const PositionReport& p,
                                 const std::string& flag);

  // Any command, with `sections` as sections 6, 7, ... as they stand: for
  // commands the builders above do not cover, and for tests that set every
  // section themselves.
  static std::string packet(int seq, const std::string& id, int command,
                            const std::vector<std::string>& sections);
  // "$$dc" + the body's length + body + "#" around a body made elsewhere
  // (",<seq>,V<command>,..."); empty when the body is longer than kMaxBody.
  static std::string frame(const std::string& body);

  // Sections 6-23 without a leading comma: "A0009,13,24,...".
  static std::string position_sections(const PositionReport& p);

 private:
  // "$$dc0000,<seq>,V<command>,<id>,,<time>"
  static std::string head(int seq, int command, const std::string& id);
  // Appends '#', writes the body length; an empty result when the body is
  // longer than four digits can say.
  static std::string finish(std::string packet);
};

}  // namespace sim
}  // namespace vek
