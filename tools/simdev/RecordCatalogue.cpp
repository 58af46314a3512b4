/*
 * Holds a list of recordings, filled from a text listing or generated for one day, and looks them
 * up by time window or by name. load() reads the whole file and hands it to parse(), which
 * replaces the caller's catalogue only once the last line has passed. Times are compared as
 * seconds since 1970, through CivilTime::seconds() and the two calendar helpers, with no time zone
 * applied.
 */
#include "RecordCatalogue.h"

#include <fstream>
#include <sstream>

#include "codec/str_format.h"

namespace vek {
namespace sim {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long days_from_civil(int y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end and January and February belong
  // to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted first to round down and keep
  // yoe within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give 145999 / 365 = 399; without the last term it would be year 400.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Reads exactly n digits, with no sign or blank allowed, and leaves out untouched on failure.
bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool valid(const CivilTime& t) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return false;
  // A day the month does not have comes back as another date.
  const CivilTime back = CivilTime::from_seconds(t.seconds());
  // February 30 of 2023 comes back as March 2 and is refused. The year needs no comparison: a
  // two-digit day cannot push the date on by a whole year.
  return back.day == t.day && back.month == t.month;
}

// YYYYMMDD?HHMMSS (`yearDigits` 4) or YYMMDD?HHMMSS (2, in 2000-2099).
bool parse_time(const std::string& s, int yearDigits, CivilTime& out) {
  const std::size_t date = static_cast<std::size_t>(yearDigits) + 4;
  // The length is 13 or 15 depending on yearDigits, so a text can fit only one of the two forms.
  // The character between date and time is skipped unchecked.
  if (s.size() != date + 7) return false;
  CivilTime t;
  if (!digits(s, 0, yearDigits, t.year) || !digits(s, yearDigits, 2, t.month) ||
      !digits(s, yearDigits + 2, 2, t.day) || !digits(s, date + 1, 2, t.hour) ||
      !digits(s, date + 3, 2, t.minute) || !digits(s, date + 5, 2, t.second))
    return false;
  if (yearDigits == 2) t.year += 2000;
  if (!valid(t)) return false;
  out = t;
  return true;
}

bool parse_number(const std::string& word, long long max, long long& out) {
  // Ten digits at most keep v far from overflow before it is compared with max. Leading zeros are
  // accepted.
  if (word.empty() || word.size() > 10) return false;
  long long v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

std::string stamp(const CivilTime& t) {
  return vek::str_format("%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                         t.second);
}

}  // namespace

long long CivilTime::seconds() const {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

CivilTime CivilTime::from_seconds(long long s) {
  long long days = s / 86400;
  long long rest = s % 86400;
  // Before 1970 the remainder is negative. For s = -1 this gives day -1 and rest 86399, which is
  // 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilTime t;
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

bool CivilTime::parse(const std::string& text, CivilTime& out) {
  return parse_time(text, 2, out) || parse_time(text, 4, out);
}

bool RecordCatalogue::load(const std::string& path, RecordCatalogue& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the recordings " + path;
    return false;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, which parse() accepts as a catalogue without recordings.
  text << in.rdbuf();
  if (!parse(text.str(), out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool RecordCatalogue::parse(const std::string& text, RecordCatalogue& out, std::string& error) {
  // Collected in a local catalogue, so a bad line leaves out as it was.
  RecordCatalogue c;
  std::size_t pos = 0;
  // Skipped comments and blank lines are counted too, so the number in an error matches the file.
  // A last line without a newline is still read.
  for (int lineNo = 1; pos < text.size(); ++lineNo) {
    const std::size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    // Five words, each ended by one blank, then the name.
    std::vector<std::string> words;
    std::size_t at = 0;
    // Two blanks in a row yield an empty word, which the number and time checks refuse. Whatever
    // follows the fifth blank is the name, so it may contain blanks itself.
    while (words.size() < 5) {
      const std::size_t blank = line.find(' ', at);
      if (blank == std::string::npos) return fail("expected CHANNEL START SECONDS BYTES TYPE NAME");
      words.push_back(line.substr(at, blank - at));
      at = blank + 1;
    }
    Recording r;
    r.name = line.substr(at);
    long long channel = 0, seconds = 0, bytes = 0, type = 0;
    if (!parse_number(words[0], 63, channel)) return fail("CHANNEL must be from 0 to 63");
    if (!parse_time(words[1], 4, r.start)) return fail("START must be a time YYYYMMDD-HHMMSS");
    if (!parse_number(words[2], 0x7fffffff, seconds)) return fail("SECONDS must be from 0 to 2147483647");
    if (!parse_number(words[3], 0x7fffffff, bytes)) return fail("BYTES must be from 0 to 2147483647");
    if (!parse_number(words[4], 255, type)) return fail("TYPE must be from 0 to 255");
    if (r.name.empty() || r.name.size() > kMaxName) return fail("NAME must have 1 to 247 bytes");
    // The explicit length 4 keeps the NUL in the set; without it the string would end before it.
    if (r.name.find_first_of(std::string(",#\r\0", 4)) != std::string::npos)
      return fail("NAME must not hold ',', '#', CR or NUL");
    r.channel = static_cast<int>(channel);
    r.seconds = static_cast<std::uint32_t>(seconds);
    r.bytes = static_cast<std::uint32_t>(bytes);
    r.type = static_cast<int>(type);
    c.add(std::move(r));
  }
  out = std::move(c);
  return true;
}

// The result depends only on the arguments. Each channel gets six half-hour recordings four hours
// apart, shifted by one minute per channel: ch 2 with i 1 starts at 04:02:00, has type 3 and
// 50002001 bytes, and its name begins with ch3.
RecordCatalogue RecordCatalogue::generate(int channels, const CivilTime& day) {
  RecordCatalogue c;
  CivilTime midnight = day;
  midnight.hour = midnight.minute = midnight.second = 0;
  const long long base = midnight.seconds();
  for (int ch = 0; ch < channels; ++ch) {
    for (int i = 0; i < 6; ++i) {
      Recording r;
      r.channel = ch;
      r.start = CivilTime::from_seconds(base + i * 4 * 3600 + ch * 60);
      r.seconds = 1800;
      r.bytes = 50000000u + static_cast<std::uint32_t>(ch * 1000 + i);
      r.type = (i + ch) % 4;
      r.name = vek::str_format("ch%d_%s_t%d.264", ch + 1, stamp(r.start).c_str(), r.type);
      c.add(std::move(r));
    }
  }
  // Names that test quoting and encoding: quotes and backslashes, then UTF-8 letters followed by a
  // lone 0xE9 byte, which is not valid UTF-8. The literal is split because a hex escape would
  // otherwise swallow the following b or a as another digit.
  const char* const special[] = {"quote\"d \\back\\slash\".264",
                                 "\xc3\x9c" "berfahrt_\xc3\xa7" "a_caf\xe9.264"};
  // These three start at 02:00, 02:10 and 02:20 on channel 0, in the gap between its first two
  // regular recordings. They are added even when channels is 0.
  for (int i = 0; i < 3; ++i) {
    Recording r;
    r.channel = 0;
    r.start = CivilTime::from_seconds(base + 2 * 3600 + i * 600);
    r.seconds = 300;
    r.bytes = 1000000u + static_cast<std::uint32_t>(i);
    r.type = 0;
    if (i < 2) {
      r.name = special[i];
    } else {
      r.name = "long_" + stamp(r.start) + "_";
      // The 4 leaves room for the extension, so the name has exactly kMaxName bytes, the longest
      // parse() accepts.
      r.name += std::string(kMaxName - 4 - r.name.size(), 'x') + ".264";
    }
    c.add(std::move(r));
  }
  return c;
}

// The pointers refer to entries of this catalogue, so they must not outlive it or a change to its
// list. Results keep the catalogue's order.
std::vector<const Recording*> RecordCatalogue::matching(int channel, const CivilTime& begin,
                                                        const CivilTime& end, int fileType) const {
  std::vector<const Recording*> out;
  const long long from = begin.seconds();
  const long long to = end.seconds();
  for (const Recording& r : m_recordings) {
    // A negative channel matches every channel.
    if (channel >= 0 && r.channel != channel) continue;
    // File type 1 selects recordings of type 0, and 2 those of type 1; other values do not filter.
    if ((fileType == 1 && r.type != 0) || (fileType == 2 && r.type != 1)) continue;
    const long long start = r.start.seconds();
    // Overlap is enough, and both ends count: a recording from 04:00:00 lasting 1800 seconds still
    // matches a window that begins at 04:30:00.
    if (start > to || start + r.seconds < from) continue;
    out.push_back(&r);
  }
  return out;
}

const Recording* RecordCatalogue::find(const std::string& name) const {
  // Names are compared byte for byte. parse() does not refuse duplicates, and the first one added
  // wins here.
  for (const Recording& r : m_recordings)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace sim
}  // namespace vek
