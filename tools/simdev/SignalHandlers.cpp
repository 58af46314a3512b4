/*
 * Handles the server's answers and heartbeats and builds the table that dispatches them. An answer
 * is sorted by the command it names: registration first, then the alarm range, then the talk
 * signal; anything else is noted as malformed. signalling() joins these handlers with the control
 * handlers in a new table.
 */
#include "SignalHandlers.h"

#include <string>

#include "CommandTable.h"
#include "ControlAnswers.h"
#include "Device.h"
#include "TalkLinks.h"

namespace vek {
namespace sim {

namespace {

// "V231" -> 231; 0 for anything that is not 'V' and three digits.
int alarm_number(const std::string& command) {
  if (command.size() != 4 || command[0] != 'V') return 0;
  int n = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (command[i] < '0' || command[i] > '9') return 0;
    n = n * 10 + (command[i] - '0');
  }
  return n;
}

}  // namespace

void on_answer_c100(Device& device, const ServerUnit& unit) {
  // ",<seq>,C100,<id>,,<time>,<answered command>,<its time>,0,<1 or reference>"
  if (unit.media || unit.count() < 7) {
    device.note_malformed();
    return;
  }
  const std::string answered = unit.text(6);
  if (answered == "V" + std::to_string(device.config().registration.command)) {
    device.on_registration_answer();
    return;
  }
  const int number = alarm_number(answered);
  // Text that is not an alarm command gives 0 from alarm_number() and is meant to fall through to
  // the checks below.
  if (number >= kFirstAlarm && number <= kLastAlarm) {
    // Only 7 sections are required above; if section 9 is absent, text() gives an empty string.
    device.on_alarm_answer(number, unit.text(9));
    return;
  }
  if (answered == "V130") {  // a talk signal's answer
    device.talk().on_signal_answer();
    return;
  }
  device.note_malformed();
}

void on_heartbeat_c501(Device& device, const ServerUnit& unit) {
  if (unit.media) {
    device.note_malformed();
    return;
  }
  device.on_server_heartbeat();
}

std::shared_ptr<CommandTable> CommandTable::signalling() {
  auto table = std::make_shared<CommandTable>();
  table->add(100, &on_answer_c100);
  table->add(501, &on_heartbeat_c501);
  add_control_handlers(*table);
  return table;
}

}  // namespace sim
}  // namespace vek
