#pragma once
// Handlers of the signalling commands every device answers:
//   C100  the server's answer: to the registration (section 6 = the
//         registration command) or to an alarm (section 6 = "V2xx",
//         section 9 = the alarm's reference from its section 26)
//   C501  server heartbeat: an answer to the device's V114 / V109, or the
//         server checking on a quiet device (answered with V100)
// Each runs on the device's loop thread.

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;

void on_answer_c100(Device& device, const ServerUnit& unit);
void on_heartbeat_c501(Device& device, const ServerUnit& unit);

}  // namespace sim
}  // namespace vek
