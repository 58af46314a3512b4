#pragma once
// The device protocol's packet layouts and the stateless helpers every part
// of devlink uses on them: finding text packets, splitting them into
// sections, converting section text, building heads and media frame headers,
// the time text and session ids.
//
// Text packet:  head(4) | body length as 4 decimal digits | body | '#'
//   heads accepted: "$$dc" "88dc" "90dc" "99dc" "$#dc"; devlink sends "$$dc".
// Media frame:  "@@" | type (u16 LE) | payload length N (u32 LE) | N bytes.
//
// Sections are offsets into the text they were split from (first and last
// byte, inclusive; an empty section has nEnd == nBegin - 1). Every function
// here reads only inside the range or section it is given: a section index the
// vector does not have, or a section with offsets below 0, reads as empty/0.
//
// A unit's last section ends on its closing '#' (the offsets say so), but the
// '#' is no part of the field: every function below that reads a section by
// its index in a list leaves a '#' ending the list's last section out. The
// forms that take one section record read exactly its bytes.
//
// Thread safety: all functions may be called from any thread.

#include <ctime>
#include <string>
#include <vector>

struct st_dev_msg_str_section {
  int nBegin;  // offset of the first byte
  int nEnd;    // offset of the last byte (inclusive)
};
static_assert(sizeof(st_dev_msg_str_section) == 8, "section record is two ints");

typedef std::vector<st_dev_msg_str_section> dev_msg_sections;

constexpr int DEV_MSG_HEAD_SIZE = 8;         // head and length digits
constexpr int DEV_MSG_FRAME_OVERHEAD = 9;    // head, length digits and '#'
constexpr int DEV_MEDIA_HEAD_SIZE = 8;       // "@@", type, length
constexpr int DEV_TIME_TEXT_LEN = 13;        // "YYMMDD HHMMSS"
constexpr int DEV_SESSION_ID_LEN = 36;

// ---- Finding packets -------------------------------------------------------

// First p in [from, count - 4] where a head begins; -1 when none.
int dev_msg_SearchPackHead(const char* data, int count, int from);
// Length digits of the head at data (8 bytes must be readable): each of bytes
// 4..7 minus '0', weighted 1000/100/10/1; non-digits give odd values.
int dev_msg_GetPackLen(const char* data);
// Same, reading nothing when fewer than 8 bytes are given (result 0).
int dev_msg_GetPackLen(const char* data, int count);
// Position of the '#' that closes the packet whose head is at `head`; -1 when
// it lies outside [head + 5, count) or is not '#'.
int dev_msg_SearchPackTail(const char* data, int count, int head);
bool dev_msg_SearchOnePack(const char* data, int count, int from, int& head, int& tail);
// First ',' in [from, to); -1 when none.
int dev_msg_SearchSeparator(const char* data, int from, int to);

// ---- Splitting -------------------------------------------------------------

// Appends the comma-separated sections of [from, to) (at least one).
void dev_msg_ParseSection(const char* data, int from, int to, dev_msg_sections& sections);
// Splits [from, to) and reads the command from section 2 (letter, number) and
// the device id from section 3 of the sections it appended. Fewer than 5 of
// them: letter = 0, number = 0, false, device id untouched.
bool dev_msg_ParseCommand(const char* data, int from, int to, dev_msg_sections& sections,
                          std::string& deviceId, char& letter, int& number);
// Same with the command in section 3 and the device id in section 1.
bool dev_msg_ParseCommandRm(const char* data, int from, int to, dev_msg_sections& sections,
                            std::string& deviceId, char& letter, int& number);
// Appends the pieces of a NUL-terminated text between separators; the piece
// after the last separator is always appended.
void dev_msg_split(const char* text, char separator, std::vector<std::string>& pieces);
void dev_msg_SperatorString(const char* text, char separator, std::vector<std::string>& pieces);
// Appends the section's text and then "," to the NUL-terminated destination,
// which must have room for them.
void dev_msg_CatSection(const char* data, const dev_msg_sections& sections, int index,
                        char* destination);

// ---- Conversions -----------------------------------------------------------

// Right to left: each digit adds digit * weight; the weight grows tenfold per
// character, digit or not ("1a2" -> 102). Wraps modulo 2^32 on long input.
int dev_msg_String2Int(const char* text, int len);
// dev_msg_String2Int over [first, last] (inclusive).
int dev_msg_String2IntEx(const char* text, int first, int last);

std::string dev_msg_Section2String(const char* data, const st_dev_msg_str_section& section);
std::string dev_msg_Section2String(const char* data, const dev_msg_sections& sections, int index);
// The text of section `index` (without the unit's closing '#'); empty when
// the list has no such section or there is no text.
inline std::string section_text(const char* data, const dev_msg_sections& sections, std::size_t index) {
  if (index >= sections.size()) return std::string();
  return dev_msg_Section2String(data, sections, static_cast<int>(index));
}
// strncpy semantics: at most n bytes, zero-padded, unterminated when the text
// has n bytes or more.
void dev_msg_Section2String(const char* data, const dev_msg_sections& sections, int index,
                            char* destination, int n);
// strtol, base 10, of the section text.
long dev_msg_Section2Int(const char* data, const dev_msg_sections& sections, int index);
// strtod of the section text times factor, truncated toward zero; saturates
// at the int range, and NaN gives 0.
int dev_msg_Section2Float2Int(const char* data, const dev_msg_sections& sections, int index,
                              int factor);
// Integer part and fraction of a decimal text: "-113.25" -> -113 and 25, and
// returns the fraction. The fraction's leading zeros are lost ("3.05" -> 3, 5).
// The point is looked for from the second to the second-last character, so
// "5." reads as 50 and 0; a text starting with the point has integer part 0.
// Without a point the whole text is read as dev_msg_String2Int does (sign
// ignored). One character or less: its value, fraction 0, result 0.
int dev_msg_String2Float(const char* data, const st_dev_msg_str_section& section,
                         short& integerPart, short& fraction);
int dev_msg_Section2Float(const char* data, const dev_msg_sections& sections, int index,
                          short& integerPart, short& fraction);
// 'A'-'F' -> 10-15, '0'-'9' -> 0-9, anything else -> 0.
int dev_msg_Hex2Char(char c);
int dev_msg_2Hex2Char(const char* twoChars);
// span = last offset - first offset. 5: YYMMDD, 7: YYYYMMDD. Other spans:
// false, tm untouched.
bool dev_msg_ParseDate(const char* text, int span, tm& out);
tm dev_msg_Section2TDate(const char* data, const dev_msg_sections& sections, int index);
// span 12: "YYMMDD HHMMSS", 14: "YYYYMMDD HHMMSS". Other spans: false.
bool dev_msg_ParseTime(const char* text, int span, tm& out);
tm dev_msg_Section2Time(const char* data, const dev_msg_sections& sections, int index);
// "HHMMSS" -> seconds of the day; any other length 0.
int dev_msg_Section2Second(const char* data, const dev_msg_sections& sections, int index);

// ---- Building --------------------------------------------------------------

// Writes "$$dc0000,<sequence>,V<command>,<deviceId>,<field4>,<time text>" and
// returns its length. The buffer must hold
// dev_msg_VehiReqHeadSize(deviceId, field4) bytes.
int dev_msg_FillVehiReqHead(char* buffer, int sequence, int command, const char* deviceId,
                            const char* field4);
// Same, into a buffer of `size` bytes; -1 (buffer untouched) when it does not fit.
int dev_msg_FillVehiReqHead(char* buffer, int sequence, int command, const char* deviceId,
                            const char* field4, int size);
int dev_msg_VehiReqHeadSize(const char* deviceId, const char* field4);
// Writes '#' at pos and pos - 8 into the length digits; returns pos + 1.
int dev_msg_FillLength(char* packet, int pos);
// Writes value as four decimal digits (thousands, hundreds, tens, units).
// 0..9999 only: above, the first byte is '0' + value / 1000, not a digit.
void dev_msg_FillDataLength(char* fourBytes, int value);
// Writes a media frame header; returns length + 8.
int dev_msg_FillMediaPack(char* header, unsigned int length, unsigned short type,
                          unsigned short unused);
// Reads a media frame header: false when fewer than 8 bytes or no "@@".
bool dev_msg_ReadMediaPack(const char* data, int count, unsigned short& type,
                           unsigned int& length);

// ---- Time and identifiers --------------------------------------------------

tm vek_getlocaltime();
// "YYMMDD HHMMSS".
std::string vek_convert_time_to_string(const tm& t);
std::string dev_msg_curtime_string();
// 36 upper-case hex characters 8-4-4-4-12; the fourth group starts with 8-B.
// Drawn from the operating system's random source.
std::string GenerateSessionID();
