/*
 * Turns device alarm numbers, driver-assistance sub-numbers and bit masks into alarm types,
 * descriptions and end flags. Every lookup is a linear scan of one constant table, and input that
 * no row covers gets the fallback after the loop. For driver assistance the type is the link
 * between steps: a sub-number or a mask yields a type, and that type selects the text. The end
 * flag is worked out separately, from the sub-number alone.
 */
#include "session/alarm_tables.h"

namespace vek {
namespace device {

namespace {

struct alarm_row {
  int number;
  // Not unique: 210 and 224 both have type 9, and an end has the type of its start, so a type
  // cannot be turned back into a number.
  int type;
  const char* desc;
};

// Device alarm numbers: a start below 251, its end 50 above.
const alarm_row kAlarms[] = {
    {201, 1, "input io alert"},
    {202, 20, "urgency button alert"},
    {204, 3, "video lost"},
    {205, 4, "video block"},
    {209, 101, "high temperature "},  // the blank is the device's
    {210, 9, "storage device exception"},
    {211, 5, "over speed alert"},
    {214, 17, "acc on alert"},
    {215, 18, "acc off alert"},
    {217, 2, "motion detect"},
    {218, 6, "gps module exception"},
    {221, 12, "temperature of hard disk too high"},
    {222, 13, "front panel opened"},
    {224, 9, "storage device exception"},
    {225, 8, "SIM card lost"},
    {251, 1, "input io alert end"},
    {252, 20, "input alert end"},
    {254, 3, "video lost end"},
    {255, 4, "video block end"},
    {259, 101, "high temperature end"},
    {260, 9, "storage device exception end"},
    {261, 5, "over speed alert end"},
    {267, 2, "motion detect end"},
    {268, 6, "gps module exception end"},
    {271, 12, "temperature of hard disk too high end"},
    {272, 13, "front panel opened end"},
    {274, 9, "storage device exception end"},
    {275, 8, "SIM card lost end"},
};

struct desc_row {
  int type;
  const char* desc;
};

// Has a row for each type from 29 to 52, which takes in every non-zero type of kAdasSubs and
// kAdasMask. A type added there needs a row here too, or its description comes back empty.
const desc_row kAdasDescs[] = {
    {29, "Driver Abnormal"},      {30, "Leave Driving Sight"}, {31, "Yawn"},
    {32, "Call"},                 {33, "Not Wear Seat Belt"},  {34, "Smoking"},
    {35, "Block Camera"},         {36, "Device Failure"},      {37, "Lane Offset"},
    {38, "Close Car"},            {39, "Danger Collision Car"}, {40, "Vehicle Roll"},
    {41, "Braking"},              {42, "Out Work"},            {43, "Rapid Turn Left"},
    {44, "Rapid Turn Right"},     {45, "Head Down"},           {46, "Over Speed Warning"},
    {47, "Face Warning"},         {48, "Fatigue One Level"},   {49, "Fatigue Two Level"},
    {50, "Rapid Acceleration"},   {51, "Rapid Deceleration"},  {52, "Face Recognition"},
};

// Sub-numbers first to last (inclusive) share a type.
struct sub_row {
  int first;
  int last;
  int type;
};

// The ranges do not overlap, so the order of rows has no effect on the result; an overlapping row
// would make the earlier one win.
const sub_row kAdasSubs[] = {
    // First range: odd starts, even ends.
    {101, 102, 48}, {103, 104, 49}, {105, 106, 30}, {107, 108, 31}, {109, 110, 32},
    {111, 112, 33}, {113, 114, 34}, {115, 116, 35}, {117, 118, 36}, {119, 120, 37},
    {121, 122, 38}, {123, 124, 39}, {125, 126, 40}, {127, 128, 41}, {129, 130, 42},
    {131, 132, 50}, {133, 134, 51}, {135, 136, 43}, {137, 138, 44}, {139, 140, 45},
    {141, 142, 46}, {143, 144, 47}, {145, 145, 52},
    // Second range; every sub-number not listed here has type 0.
    {158, 158, 39}, {165, 165, 39}, {166, 166, 30}, {169, 169, 30}, {170, 171, 37},
    {174, 175, 45}, {176, 176, 42}, {177, 178, 50}, {180, 181, 47}, {182, 182, 37},
    {185, 185, 37}, {186, 186, 38}, {189, 189, 38}, {190, 190, 37}, {193, 193, 37},
    {198, 198, 39}, {201, 201, 39}, {210, 213, 29}, {214, 215, 48}, {216, 217, 49},
    {218, 221, 32}, {222, 222, 34}, {225, 225, 34}, {230, 230, 42}, {232, 232, 42},
    {194, 194, 0},  {197, 197, 0},
};

// Sub-numbers first to last end their alarm on this parity (0 even, 1 odd);
// every other sub-number has end flag 0.
struct end_row {
  int first;
  int last;
  int endParity;
};

// 145 to 157 lie in neither row and so never carry an end flag.
const end_row kAdasEnds[] = {
    {101, 144, 0},
    {158, 241, 1},
};

struct mask_row {
  long long bit;
  int type;
};

// Tested in this order; the first set bit wins.
const mask_row kAdasMask[] = {
    {0x8, 41},   {0x10, 40},  {0x20, 40},  {0x40, 41},   {0x80, 41},   {0x100, 40},
    {0x200, 40}, {0x400, 50}, {0x800, 51}, {0x1000, 43}, {0x2000, 44},
};

}  // namespace

int get_alarm_type(int alarmNumber, int& alarmType, std::string& desc) {
  for (const alarm_row& row : kAlarms) {
    if (row.number == alarmNumber) {
      alarmType = row.type;
      desc = row.desc;
      return 0;
    }
  }
  // Reached only for unlisted numbers, so both outputs are set on every path: 250 gives "system
  // exception", 264 gives "system exception end".
  alarmType = 10;
  desc = alarmNumber > 250 ? "system exception end" : "system exception";
  return 0;
}

int get_adas_alarm_type(int subNumber) {
  for (const sub_row& row : kAdasSubs)
    if (subNumber >= row.first && subNumber <= row.last) return row.type;
  return 0;
}

// Compares the lowest bit with the parity of the range: 102 is even in the first range and gives
// 1, 158 is even in the second and gives 0, 159 gives 1. The type plays no part, so 159 is flagged
// although kAdasSubs does not list it.
int get_adas_alarm_endflag(int subNumber) {
  for (const end_row& row : kAdasEnds) {
    if (subNumber >= row.first && subNumber <= row.last)
      return (subNumber & 1) == row.endParity ? 1 : 0;
  }
  return 0;
}

std::string get_adas_alarm_type_desc(int alarmType) {
  for (const desc_row& row : kAdasDescs)
    if (row.type == alarmType) return row.desc;
  return std::string();
}

// Reports a single type even when several bits are set: 0x410 matches 0x10 before 0x400 and gives
// 40, not 50. Bits without a row are ignored, so 0x7 gives 10.
int get_adas_mask_alarm_type(long long mask) {
  for (const mask_row& row : kAdasMask)
    if ((mask & row.bit) != 0) return row.type;
  return 10;
}

}  // namespace device
}  // namespace vek
