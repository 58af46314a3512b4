/*
 * Received text is handled in stages: a head is found, its length digits locate the closing '#',
 * the span is cut at commas into offset records, and each record is converted on demand without
 * changing the source bytes. Building runs the other way: the request head is printed with zeroed
 * length digits, and those digits and the '#' can be set only once the body's end is known.
 * Readers that take a section index go through one lookup, so a missing index reads as an empty
 * field. Apart from a per-thread random engine used as a fallback, the code keeps no state between
 * calls.
 */
#include "codec/dev_msg.h"

#include "codec/media_packet.h"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

namespace {

// A section with bytes to read: non-negative offsets, not empty.
bool has_text(const st_dev_msg_str_section& s) { return s.nBegin >= 0 && s.nEnd >= s.nBegin; }

// Offsets are inclusive, hence the + 1: {4, 6} has 3 bytes, while the empty form {4, 3} fails
// has_text and gives 0.
size_t text_len(const st_dev_msg_str_section& s) {
  return has_text(s) ? static_cast<size_t>(s.nEnd - s.nBegin) + 1 : 0;
}

// The section at index, or an empty one when the vector has no such index.
st_dev_msg_str_section section_at(const dev_msg_sections& sections, int index) {
  if (index < 0 || static_cast<size_t>(index) >= sections.size()) return {0, -1};
  return sections[static_cast<size_t>(index)];
}

// The text of the section at index: the last section of a unit ends on the
// unit's closing '#', which is no part of the field.
st_dev_msg_str_section text_at(const char* data, const dev_msg_sections& sections, int index) {
  st_dev_msg_str_section s = section_at(sections, index);
  // Only the list's last section is trimmed; a '#' ending an earlier one is data. The record is a
  // copy, so the caller's list keeps its offsets. "12#" at {20, 22} becomes {20, 21}, and a lone
  // '#' at {20, 20} becomes {20, 19}, which reads as empty.
  if (data != nullptr && has_text(s) && static_cast<size_t>(index) + 1 == sections.size() &&
      data[s.nEnd] == '#')
    --s.nEnd;
  return s;
}

// Unsigned arithmetic: a long run of digits wraps instead of overflowing.
int string_to_int(const char* text, long long len) {
  if (text == nullptr || len <= 0) return 0;
  uint32_t sum = 0;
  uint32_t weight = 1;
  for (long long i = len - 1; i >= 0; --i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') sum += static_cast<uint32_t>(c - '0') * weight;
    // The weight grows for non-digits too, so a sign or letter holds a decimal place without
    // adding to the sum: "-15" gives 15. After 32 characters the weight has wrapped to 0, so only
    // the last 32 can count.
    weight *= 10;
  }
  return static_cast<int>(sum);
}

int two_digits(const char* text) { return string_to_int(text, 2); }

// Reads four bytes, which the caller must have checked are there. The first two are matched as
// pairs, so a mix such as "8$" is refused.
bool is_head(const char* p) {
  if (p[2] != 'd' || p[3] != 'c') return false;
  const char a = p[0];
  const char b = p[1];
  return (a == '$' && b == '$') || (a == '8' && b == '8') || (a == '9' && b == '0') ||
         (a == '9' && b == '9') || (a == '$' && b == '#');
}

bool parse_command(const char* data, int from, int to, dev_msg_sections& sections,
                   std::string& deviceId, char& letter, int& number, size_t commandIndex,
                   size_t idIndex) {
  // The vector may already hold sections from an earlier call; both the count and the indexes
  // below are relative to the ones appended here.
  const size_t base = sections.size();
  dev_msg_ParseSection(data, from, to, sections);
  // Null data or a reversed range yields a single empty section and so ends here as well. The
  // appended sections stay in the vector even when the result is false.
  if (sections.size() - base < 5) {
    letter = 0;
    number = 0;
    return false;
  }
  const st_dev_msg_str_section cmd = sections[base + commandIndex];
  // "V12" gives 'V' and 12; a bare "V" makes the number range empty, which reads as 0. The raw
  // records serve here: callers pass indexes up to 3 and at least five sections exist, so neither
  // field is the last one, where a closing '#' could sit.
  if (has_text(cmd)) {
    letter = data[cmd.nBegin];
    number = dev_msg_String2IntEx(data, cmd.nBegin + 1, cmd.nEnd);
  } else {
    letter = 0;
    number = 0;
  }
  const st_dev_msg_str_section id = sections[base + idIndex];
  // A present but empty id section clears deviceId; only the false return above leaves it as it
  // was.
  deviceId.assign(has_text(id) ? data + id.nBegin : "", text_len(id));
  return true;
}

void split(const char* text, char separator, std::vector<std::string>& pieces) {
  if (text == nullptr) text = "";
  for (;;) {
    const char* end = std::strchr(text, separator);
    // strchr finds the terminator when asked for '\0', and stepping past it would read beyond the
    // text, so that separator yields the whole text as one piece. With ',' the text "a,,b" gives
    // "a", "" and "b".
    if (end == nullptr || separator == '\0') {
      pieces.emplace_back(text);
      return;
    }
    pieces.emplace_back(text, static_cast<size_t>(end - text));
    text = end + 1;
  }
}

void fill_random(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until the buffer is full.
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == n) return;
  // Only when the kernel refuses getrandom: a per-thread engine, seeded once.
  thread_local std::mt19937_64 engine([] {
    // Clock and thread id are mixed in besides the random device, so that threads seeding in the
    // same second still get different sequences.
    std::seed_seq seq{static_cast<uint64_t>(std::random_device{}()),
                      static_cast<uint64_t>(std::time(nullptr)),
                      static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  // Starts at got, keeping the bytes the kernel did deliver; each further byte takes the low 8
  // bits of one draw.
  for (; got < n; ++got) p[got] = static_cast<unsigned char>(engine());
}

}  // namespace

// ---- Finding packets -------------------------------------------------------

int dev_msg_SearchPackHead(const char* data, int count, int from) {
  if (data == nullptr) return -1;
  if (from < 0) from = 0;
  // Widened because from + 3 could overflow near INT_MAX. Past this test at least four bytes
  // remain, which is_head needs; the length digits may still be absent.
  if (static_cast<long long>(from) + 3 >= count) return -1;
  for (int p = from; p <= count - 4; ++p) {
    if (is_head(data + p)) return p;
  }
  return -1;
}

int dev_msg_GetPackLen(const char* data) {
  // The signed char cast gives the same result where plain char is unsigned. Each term lies
  // between -176 and 79, so the weighted sum cannot overflow, but it can be negative when the
  // bytes are not digits.
  auto digit = [data](int i) { return static_cast<int>(static_cast<signed char>(data[i])) - '0'; };
  return digit(4) * 1000 + digit(5) * 100 + digit(6) * 10 + digit(7);
}

int dev_msg_GetPackLen(const char* data, int count) {
  // 0 also stands for a genuine empty body, so the result alone does not tell a short buffer from
  // a "0000" length.
  if (data == nullptr || count < DEV_MSG_HEAD_SIZE) return 0;
  return dev_msg_GetPackLen(data);
}

int dev_msg_SearchPackTail(const char* data, int count, int head) {
  if (data == nullptr || head < 0) return -1;
  // Eight head bytes and at least the '#' must be present; this also covers the unchecked read of
  // the digits in the next step.
  if (static_cast<long long>(head) + 8 >= count) return -1;
  const long long p = static_cast<long long>(head) + 8 + dev_msg_GetPackLen(data + head);
  // For a head at 10 with "0003", the '#' is expected at 10 + 8 + 3 = 21. The lower bound stops a
  // negative length from pointing back into the head's first bytes. -1 covers both a packet still
  // incomplete and one whose closing byte is wrong.
  if (p < count && p > static_cast<long long>(head) + 4 && data[p] == '#') return static_cast<int>(p);
  return -1;
}

// Only the first head is tried. When just the tail is missing, head still holds its position
// although the result is false.
bool dev_msg_SearchOnePack(const char* data, int count, int from, int& head, int& tail) {
  head = dev_msg_SearchPackHead(data, count, from);
  tail = head < 0 ? -1 : dev_msg_SearchPackTail(data, count, head);
  return head >= 0 && tail >= 0;
}

int dev_msg_SearchSeparator(const char* data, int from, int to) {
  if (data == nullptr) return -1;
  if (from < 0) from = 0;
  // An empty or reversed range has to leave here, since the difference below would turn into a
  // huge size_t. The result is an offset from data, not from the start of the range.
  if (from >= to) return -1;
  const void* comma = std::memchr(data + from, ',', static_cast<size_t>(to - from));
  return comma == nullptr ? -1 : static_cast<int>(static_cast<const char*>(comma) - data);
}

// ---- Splitting -------------------------------------------------------------

void dev_msg_ParseSection(const char* data, int from, int to, dev_msg_sections& sections) {
  if (from < 0) from = 0;
  if (data == nullptr || to < from) {
    // Even an unusable range adds one empty record, so a caller can count on the vector having
    // grown.
    sections.push_back({from, from - 1});
    return;
  }
  int begin = from;
  const char* p = data + from;
  const char* const end = data + to;
  while (p < end) {
    const void* comma = std::memchr(p, ',', static_cast<size_t>(end - p));
    if (comma == nullptr) break;
    const int pos = static_cast<int>(static_cast<const char*>(comma) - data);
    sections.push_back({begin, pos - 1});
    // Neighbouring commas give an empty record: "a,,b" over [0, 4) becomes {0, 0}, {2, 1} and {3,
    // 3}.
    begin = pos + 1;
    p = data + begin;
  }
  // Appended outside the loop, so N commas make N + 1 sections; after a trailing comma begin
  // equals to and the last one is empty.
  sections.push_back({begin, to - 1});
}

// The indexes fit the layout dev_msg_FillVehiReqHead writes: section 0 is the head with its
// digits, 1 the sequence, 2 the command, 3 the device id.
bool dev_msg_ParseCommand(const char* data, int from, int to, dev_msg_sections& sections,
                          std::string& deviceId, char& letter, int& number) {
  return parse_command(data, from, to, sections, deviceId, letter, number, 2, 3);
}

bool dev_msg_ParseCommandRm(const char* data, int from, int to, dev_msg_sections& sections,
                            std::string& deviceId, char& letter, int& number) {
  return parse_command(data, from, to, sections, deviceId, letter, number, 3, 1);
}

void dev_msg_split(const char* text, char separator, std::vector<std::string>& pieces) {
  split(text, separator, pieces);
}

void dev_msg_SperatorString(const char* text, char separator, std::vector<std::string>& pieces) {
  split(text, separator, pieces);
}

void dev_msg_CatSection(const char* data, const dev_msg_sections& sections, int index,
                        char* destination) {
  if (destination == nullptr) return;
  const st_dev_msg_str_section s = text_at(data, sections, index);
  char* out = destination + std::strlen(destination);
  const size_t len = text_len(s);
  if (len > 0) std::memcpy(out, data + s.nBegin, len);
  // The comma is written for an empty or missing section too, which keeps the field positions of
  // the text being assembled. The room needed is the section's length plus two bytes.
  out[len] = ',';
  out[len + 1] = '\0';
}

// ---- Conversions -----------------------------------------------------------

int dev_msg_String2Int(const char* text, int len) { return string_to_int(text, len); }

int dev_msg_String2IntEx(const char* text, int first, int last) {
  if (first < 0 || last < first) return 0;
  // Widened before the subtraction, because the range 0 to INT_MAX holds one more character than
  // an int can count.
  return string_to_int(text + first, static_cast<long long>(last) - first + 1);
}

std::string dev_msg_Section2String(const char* data, const st_dev_msg_str_section& section) {
  if (data == nullptr || !has_text(section)) return std::string();
  return std::string(data + section.nBegin, text_len(section));
}

std::string dev_msg_Section2String(const char* data, const dev_msg_sections& sections, int index) {
  return dev_msg_Section2String(data, text_at(data, sections, index));
}

void dev_msg_Section2String(const char* data, const dev_msg_sections& sections, int index,
                            char* destination, int n) {
  if (destination == nullptr || n <= 0) return;
  const st_dev_msg_str_section s = text_at(data, sections, index);
  size_t copy = data == nullptr ? 0 : text_len(s);
  if (copy > static_cast<size_t>(n)) copy = static_cast<size_t>(n);
  if (copy > 0) {
    const char* src = data + s.nBegin;
    // As in strncpy, a NUL inside the section ends the copy and the rest is padded. With n = 4,
    // "abcdef" leaves "abcd" without a terminator, and "ab" leaves two zero bytes behind it.
    const void* nul = std::memchr(src, '\0', copy);
    if (nul != nullptr) copy = static_cast<size_t>(static_cast<const char*>(nul) - src);
    std::memcpy(destination, src, copy);
  }
  std::memset(destination + copy, 0, static_cast<size_t>(n) - copy);
}

long dev_msg_Section2Int(const char* data, const dev_msg_sections& sections, int index) {
  // strtol stops at the closing '#' by itself: the raw section serves.
  const std::string text = dev_msg_Section2String(data, section_at(sections, index));
  // The copy above supplies the terminator strtol needs, as the packet text runs on after the
  // section. Unlike dev_msg_String2Int this honours a sign and stops at the first non-digit:
  // "-12a" gives -12. An empty section gives 0.
  return std::strtol(text.c_str(), nullptr, 10);
}

int dev_msg_Section2Float2Int(const char* data, const dev_msg_sections& sections, int index,
                              int factor) {
  const std::string text = dev_msg_Section2String(data, sections, index);
  // Truncation acts on the binary product: "3.75" times 100 gives 375, but "1.15" times 100 lands
  // just below 115 and gives 114.
  const double v = std::strtod(text.c_str(), nullptr) * factor;
  // A double outside the int range has no int value; saturate instead.
  if (std::isnan(v)) return 0;
  // The limits are the first values whose truncation no longer fits, so 2147483647.5 still goes
  // through the cast. Infinities end up at these limits as well.
  if (v >= 2147483648.0) return INT_MAX;
  if (v <= -2147483649.0) return INT_MIN;
  return static_cast<int>(v);
}

int dev_msg_String2Float(const char* data, const st_dev_msg_str_section& section,
                         short& integerPart, short& fraction) {
  // Both outputs are cleared before any return, so the caller never sees stale values.
  fraction = 0;
  integerPart = 0;
  if (data == nullptr || !has_text(section)) return 0;
  const int first = section.nBegin;
  const int last = section.nEnd;
  // A single character must be handled first: the search length last - first - 1 below would be
  // -1, which is huge as a size_t.
  if (last == first) {
    integerPart = static_cast<short>(dev_msg_String2IntEx(data, first, last));
    return 0;
  }
  int point = -1;
  if (data[first] == '.') {
    point = first;
  } else {
    const void* found = std::memchr(data + first + 1, '.', static_cast<size_t>(last - first - 1));
    if (found != nullptr) point = static_cast<int>(static_cast<const char*>(found) - data);
  }
  if (point < 0) {
    integerPart = static_cast<short>(dev_msg_String2IntEx(data, first, last));
    return 0;
  }
  if (point == first) {
    integerPart = 0;
  } else if (data[first] == '-') {
    // The digit reader ignores signs, so the '-' is skipped and applied afterwards. Negating in
    // unsigned arithmetic stays defined for any magnitude, including one that has wrapped.
    const uint32_t magnitude = static_cast<uint32_t>(dev_msg_String2IntEx(data, first + 1, point - 1));
    integerPart = static_cast<short>(0u - magnitude);
  } else {
    integerPart = static_cast<short>(dev_msg_String2IntEx(data, first, point - 1));
  }
  fraction = static_cast<short>(dev_msg_String2IntEx(data, point + 1, last));
  return fraction;
}

int dev_msg_Section2Float(const char* data, const dev_msg_sections& sections, int index,
                          short& integerPart, short& fraction) {
  return dev_msg_String2Float(data, text_at(data, sections, index), integerPart, fraction);
}

int dev_msg_Hex2Char(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= '0' && c <= '9') return c - '0';
  return 0;
}

int dev_msg_2Hex2Char(const char* twoChars) {
  if (twoChars == nullptr) return 0;
  // "3F" gives 16 * 3 + 15 = 63; the result lies in 0..255. Both bytes must be readable.
  return 16 * dev_msg_Hex2Char(twoChars[0]) + dev_msg_Hex2Char(twoChars[1]);
}

bool dev_msg_ParseDate(const char* text, int span, tm& out) {
  if (text == nullptr) return false;
  int year;
  const char* rest;
  if (span == 5) {
    // tm_year counts from 1900 and a two-digit year is taken as 20YY, so "24" becomes 124, the
    // same value the four-digit branch gets from "2024".
    year = two_digits(text) + 100;
    rest = text + 2;
  } else if (span == 7) {
    year = string_to_int(text, 4) - 1900;
    rest = text + 4;
  } else {
    return false;
  }
  out.tm_year = year;
  // tm_mon counts from 0. Values are not range-checked, so month "00" gives -1; fields of out
  // other than year, month and day keep their contents.
  out.tm_mon = two_digits(rest) - 1;
  out.tm_mday = two_digits(rest + 2);
  return true;
}

tm dev_msg_Section2TDate(const char* data, const dev_msg_sections& sections, int index) {
  // Zeroed first, so a missing section or one of another length returns a tm with tm_mday 0, which
  // no real date has.
  tm t{};
  const st_dev_msg_str_section s = text_at(data, sections, index);
  if (data != nullptr && has_text(s)) dev_msg_ParseDate(data + s.nBegin, s.nEnd - s.nBegin, t);
  return t;
}

bool dev_msg_ParseTime(const char* text, int span, tm& out) {
  if (text == nullptr) return false;
  const char* clock;
  if (span == 12) {
    clock = text + 7;
  } else if (span == 14) {
    clock = text + 9;
  } else {
    return false;
  }
  // span - 7 turns 12 into 5 and 14 into 7, exactly the two spans the date parser accepts, so its
  // result needs no test. The byte between date and clock is skipped unread.
  dev_msg_ParseDate(text, span - 7, out);
  out.tm_hour = two_digits(clock);
  out.tm_min = two_digits(clock + 2);
  out.tm_sec = two_digits(clock + 4);
  return true;
}

tm dev_msg_Section2Time(const char* data, const dev_msg_sections& sections, int index) {
  tm t{};
  const st_dev_msg_str_section s = text_at(data, sections, index);
  if (data != nullptr && has_text(s)) dev_msg_ParseTime(data + s.nBegin, s.nEnd - s.nBegin, t);
  return t;
}

int dev_msg_Section2Second(const char* data, const dev_msg_sections& sections, int index) {
  const st_dev_msg_str_section s = text_at(data, sections, index);
  if (data == nullptr || text_len(s) != 6) return 0;
  const char* p = data + s.nBegin;
  // "013005" gives 3600 + 1800 + 5 = 5405. Midnight gives 0, the same as a section of the wrong
  // length.
  return two_digits(p) * 3600 + two_digits(p + 2) * 60 + two_digits(p + 4);
}

// ---- Building --------------------------------------------------------------

int dev_msg_VehiReqHeadSize(const char* deviceId, const char* field4) {
  // Head, digits, two ints, the commas and the time text fit in 64 bytes.
  const size_t n = 64 + std::strlen(deviceId ? deviceId : "") + std::strlen(field4 ? field4 : "");
  // The fixed parts need at most 50 bytes: 8 for head and digits, 22 for two ints, 1 for 'V', 5
  // commas, 13 for the time and the terminator.
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int dev_msg_FillVehiReqHead(char* buffer, int sequence, int command, const char* deviceId,
                            const char* field4, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  // Taken once, so the measuring pass and the writing pass below print the same time.
  const std::string now = dev_msg_curtime_string();
  const char* id = deviceId ? deviceId : "";
  const char* f4 = field4 ? field4 : "";
  // "0000" holds the place of the length digits until dev_msg_FillLength overwrites them, after
  // the body is complete.
  const char* const fmt = "%s0000,%d,V%d,%s,%s,%s";
  const int need = std::snprintf(nullptr, 0, fmt, "$$dc", sequence, command, id, f4, now.c_str());
  // need leaves out the terminator, so a value equal to size does not fit either. Measuring first
  // is what keeps the buffer untouched on failure.
  if (need < 0 || need >= size) return -1;
  return std::snprintf(buffer, static_cast<size_t>(size), fmt, "$$dc", sequence, command, id, f4,
                       now.c_str());
}

int dev_msg_FillVehiReqHead(char* buffer, int sequence, int command, const char* deviceId,
                            const char* field4) {
  // The size passed on is computed from the two texts, not from the buffer, so the caller has to
  // have allocated that much.
  return dev_msg_FillVehiReqHead(buffer, sequence, command, deviceId, field4,
                                 dev_msg_VehiReqHeadSize(deviceId, field4));
}

int dev_msg_FillLength(char* packet, int pos) {
  // pos is the offset just past the body. A 20-byte body ends at pos 28, gets the digits "0020",
  // and 29 is returned as the packet's full length. INT_MAX is refused because pos + 1 would
  // overflow. No terminator is written.
  if (packet == nullptr || pos < DEV_MSG_HEAD_SIZE || pos == INT_MAX) return -1;
  packet[pos] = '#';
  dev_msg_FillDataLength(packet + 4, pos - DEV_MSG_HEAD_SIZE);
  return pos + 1;
}

void dev_msg_FillDataLength(char* fourBytes, int value) {
  if (fourBytes == nullptr) return;
  // Without a modulo here, dev_msg_GetPackLen still recovers values up to 79999: 12000 is written
  // as '<' and three zeros, and '<' minus '0' is 12.
  fourBytes[0] = static_cast<char>('0' + value / 1000);
  fourBytes[1] = static_cast<char>('0' + value / 100 % 10);
  fourBytes[2] = static_cast<char>('0' + value / 10 % 10);
  fourBytes[3] = static_cast<char>('0' + value % 10);
}

int dev_msg_FillMediaPack(char* header, unsigned int length, unsigned short type,
                          unsigned short /*unused*/) {
  // write_head takes the type before the length, the reverse of this function's own order. The
  // payload is not handled here, only counted in the result.
  vek::media::write_head(reinterpret_cast<unsigned char*>(header), type, length);
  return static_cast<int>(length + 8u);
}

bool dev_msg_ReadMediaPack(const char* data, int count, unsigned short& type,
                           unsigned int& length) {
  unsigned t = 0;
  std::uint32_t n = 0;
  // A negative count is caught before the cast, which would make it look like a huge buffer. type
  // and length are assigned only on success.
  if (count < 0 || !vek::media::read_head(reinterpret_cast<const unsigned char*>(data),
                                          static_cast<std::size_t>(count), t, n))
    return false;
  type = static_cast<unsigned short>(t);
  length = n;
  return true;
}

// ---- Time and identifiers --------------------------------------------------

tm vek_getlocaltime() {
  tm t{};
  const time_t now = std::time(nullptr);
  // localtime_r fills the local tm, whereas localtime would return storage shared between threads.
  localtime_r(&now, &t);
  return t;
}

std::string vek_convert_time_to_string(const tm& t) {
  // Even with extreme field values the text needs at most 60 bytes: 3 for the year remainder, 11
  // for each of the five other numbers, the space and the terminator.
  char text[96];
  // Wide arithmetic: a tm from a device's fields may hold any int.
  std::snprintf(text, sizeof text, "%02d%02lld%02d %02d%02d%02d", t.tm_year % 100,
                static_cast<long long>(t.tm_mon) + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string dev_msg_curtime_string() { return vek_convert_time_to_string(vek_getlocaltime()); }

std::string GenerateSessionID() {
  uint32_t r[4];
  fill_random(r, sizeof r);
  char text[DEV_SESSION_ID_LEN + 1];
  // The four words supply 128 bits, two of which are fixed: masking with 0x3F and setting 0x80
  // puts the byte in 80..BF, which makes the fourth group start with 8, 9, A or B; 0xFF becomes
  // 0xBF. The 32 digits and 4 hyphens fill the buffer exactly, with its last byte for the
  // terminator.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", r[0],
                r[1] & 0xFFFFu, r[1] >> 16, (r[2] & 0x3Fu) | 0x80u, (r[2] >> 8) & 0xFFu,
                (r[2] >> 16) & 0xFFu, r[2] >> 24, r[3] & 0xFFu, (r[3] >> 8) & 0xFFu,
                (r[3] >> 16) & 0xFFu, r[3] >> 24);
  return text;
}
