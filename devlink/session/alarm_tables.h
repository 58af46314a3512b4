#pragma once
// The alarm vocabulary: device alarm numbers to the alarm types and
// descriptions the host sees, and the driver-assistance sub-alarms. The
// tables themselves are data in alarm_tables.cpp.
//
// Thread safety: pure functions over constant tables; any thread.

#include <string>

namespace vek {
namespace device {

// Alarm number (201 ... 275) to alarm type and description; numbers not in
// the table are "system exception" (type 10), "system exception end" above
// 250. Always 0.
int get_alarm_type(int alarmNumber, int& alarmType, std::string& desc);

// Driver-assistance sub-number (custom alarm 233: 101 to 145, 158 to 249)
// to its alarm type; 0 for sub-numbers the tables do not name.
int get_adas_alarm_type(int subNumber);
// 1 when the sub-number ends its alarm, else 0.
int get_adas_alarm_endflag(int subNumber);
// Description of a driver-assistance alarm type; empty for other types.
std::string get_adas_alarm_type_desc(int alarmType);

// Alarm type of a driver-assistance bit mask (alarms 203 and 253): the first
// listed bit that is set decides; 10 when none is.
int get_adas_mask_alarm_type(long long mask);

}  // namespace device
}  // namespace vek
