#pragma once
// vek::sim::RecordCatalogue: the recordings a simulated device holds, as a
// record search finds them and a replay plays them (RecordLinks.h). Loaded
// from a file or generated.
//
// File: one recording per line; blank lines and lines starting with '#' are
// skipped:
//
//   CHANNEL START SECONDS BYTES TYPE NAME
//
// CHANNEL counted from 0 (0 to 63); START the local start time
// "YYYYMMDD-HHMMSS"; SECONDS the length and BYTES the file size (each 0 to
// 2^31 - 1); TYPE the record type (0 to 255); NAME the rest of the line
// after one blank: 1 to 247 bytes, any but NUL, CR, ',' and '#' (the text
// packets' separators, so the name can go back in a replay request).
//
// Generated (generate()): per channel six recordings of half an hour on the
// given day, record types 0 to 3 in turn, named
// "ch<N>_<YYYYMMDD>_<HHMMSS>_t<TYPE>.264"; channel 0 has three more whose
// names hold quotes and backslashes, bytes above 0x7F (UTF-8 and one
// Latin-1 byte), and 247 bytes, the longest a result packet carries with
// its terminator.
//
// Search (matching()): the recordings of the channel (every channel for a
// channel below 0) whose span [start, start + length] meets the asked
// [begin, end], of the file type: 1 asks for normal recordings (record type
// 0), 2 for alarm recordings (record type 1), any other for all; in
// catalogue order.
//
// Ownership: a plain value, shared read-only by a fleet
// (shared_ptr<const RecordCatalogue>). Thread safety: const methods from
// any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace vek {
namespace sim {

// A local date and time, as a recorder's clock shows it (no time zone).
struct CivilTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;

  // Seconds since 1970-01-01 00:00:00 of the same clock.
  long long seconds() const;
  static CivilTime from_seconds(long long s);
  // "YYMMDD HHMMSS" or "YYYYMMDD HHMMSS" (any one character between), as
  // the search request carries it; false for anything else.
  static bool parse(const std::string& text, CivilTime& out);
};

struct Recording {
  int channel = 0;
  CivilTime start;
  std::uint32_t seconds = 0;
  std::uint32_t bytes = 0;
  int type = 0;
  std::string name;
};

class RecordCatalogue {
 public:
  static constexpr std::size_t kMaxName = 247;

  static bool load(const std::string& path, RecordCatalogue& out, std::string& error);
  // Parses the file's text; `error` names the line that is wrong.
  static bool parse(const std::string& text, RecordCatalogue& out, std::string& error);
  static RecordCatalogue generate(int channels, const CivilTime& day);

  void add(Recording r) { m_recordings.push_back(std::move(r)); }
  const std::vector<Recording>& recordings() const { return m_recordings; }
  std::vector<const Recording*> matching(int channel, const CivilTime& begin, const CivilTime& end,
                                         int fileType) const;
  // The recording of that name; null when there is none.
  const Recording* find(const std::string& name) const;

 private:
  std::vector<Recording> m_recordings;
};

}  // namespace sim
}  // namespace vek
