// Feeds arbitrary bytes in arbitrary pieces to a reassembler, and runs every
// section conversion on every unit it cuts, on indexes it has and on ones it
// has not. A bad stream starts a fresh reassembler, as the dispatcher does
// when it drops a connection.

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/DeviceMsgAnaly.h"
#include "codec/dev_msg.h"
#include "devlink/vek_errors.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every conversion on one section index; the results only need to exist.
void convert(const char* unit, int length, const std::vector<st_dev_msg_str_section>& sections, int index) {
  unsigned long sink = 0;  // unsigned: the sum may wrap
  auto keep = [&sink](long long v) { sink += static_cast<unsigned long>(v); };
  keep(static_cast<long long>(dev_msg_Section2String(unit, sections, index).size()));
  char out[16];
  dev_msg_Section2String(unit, sections, index, out, static_cast<int>(sizeof out));
  keep(dev_msg_Section2Int(unit, sections, index));
  keep(dev_msg_Section2Float2Int(unit, sections, index, 1000000));
  short integer = 0;
  short fraction = 0;
  keep(dev_msg_Section2Float(unit, sections, index, integer, fraction));
  keep(integer);
  keep(fraction);
  const tm date = dev_msg_Section2TDate(unit, sections, index);
  const tm time = dev_msg_Section2Time(unit, sections, index);
  keep(date.tm_year);
  keep(time.tm_sec);
  keep(dev_msg_Section2Second(unit, sections, index));
  keep(static_cast<long long>(vek_convert_time_to_string(time).size()));
  char cat[64] = {0};
  if (index >= 0 && static_cast<size_t>(index) < sections.size()) {
    const st_dev_msg_str_section& s = sections[static_cast<size_t>(index)];
    // Sections with bytes lie inside the unit; empty ones read nothing.
    check(s.nEnd == s.nBegin - 1 || (s.nBegin >= 0 && s.nEnd >= s.nBegin && s.nEnd < length));
    if (s.nEnd - s.nBegin + 1 < static_cast<int>(sizeof cat) - 2) dev_msg_CatSection(unit, sections, index, cat);
    if (s.nEnd >= s.nBegin) {
      keep(dev_msg_String2IntEx(unit, s.nBegin, s.nEnd));
      keep(dev_msg_2Hex2Char(s.nEnd > s.nBegin ? unit + s.nBegin : "00"));
      tm t{};
      keep(dev_msg_ParseDate(unit + s.nBegin, s.nEnd - s.nBegin, t));
      keep(dev_msg_ParseTime(unit + s.nBegin, s.nEnd - s.nBegin, t));
      keep(static_cast<long long>(vek_convert_time_to_string(t).size()));
    }
  } else {
    dev_msg_CatSection(unit, sections, index, cat);
    check(std::strcmp(cat, ",") == 0);
  }
  volatile unsigned long result = sink;
  (void)result;
}

void examine(const char* unit, int length, int command, const std::vector<st_dev_msg_str_section>& sections) {
  check(unit != nullptr && length > 0);
  // Text units always come with at least one section, media frames with none.
  // (A length field reading just below zero gives a text unit shorter than
  // its own head; it is still a text unit.)
  if (sections.empty()) {
    check(length >= 8 && length <= VEK_Device::DeviceMsgAnaly::kMaxMediaUnit);
    unsigned short type = 0;
    unsigned int payload = 0;
    check(dev_msg_ReadMediaPack(unit, length, type, payload));
    check(payload + 8u == static_cast<unsigned>(length) && static_cast<short>(type) == command);
    return;
  }
  check(!sections.empty());
  const int n = static_cast<int>(sections.size());
  for (int i = 0; i < n; ++i) convert(unit, length, sections, i);
  for (int bad : {-1, n, n + 1, n + 100, INT_MAX, INT_MIN}) convert(unit, length, sections, bad);

  // The finding and splitting functions on the whole unit as well.
  int head = 0;
  int tail = 0;
  dev_msg_SearchOnePack(unit, length, 0, head, tail);
  dev_msg_SearchSeparator(unit, 0, length);
  dev_msg_GetPackLen(unit, length);
  std::vector<st_dev_msg_str_section> again;
  std::string id;
  char letter = 0;
  int number = 0;
  dev_msg_ParseCommandRm(unit, 0, length, again, id, letter, number);
  const std::string text(unit, static_cast<size_t>(length));  // NUL-terminated copy
  std::vector<std::string> pieces;
  dev_msg_split(text.c_str(), ',', pieces);
  dev_msg_SperatorString(text.c_str(), '|', pieces);
}

// Feeds one piece and cuts every unit it completes. A bad stream starts a
// fresh reassembler.
void feed_and_cut(std::unique_ptr<VEK_Device::DeviceMsgAnaly>& analy, std::vector<char>& piece) {
  check(analy->push_msg(piece.data(), static_cast<int>(piece.size())) == 0);
  for (;;) {
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    std::vector<st_dev_msg_str_section> sections;
    const int rc = analy->pop_msgex(unit, length, command, sections);
    if (rc == 0) {
      examine(unit, length, command, sections);
      continue;
    }
    check(rc == ERR_NEED_MORE || rc == ERR_BAD_STREAM);
    if (rc == ERR_BAD_STREAM) analy = std::make_unique<VEK_Device::DeviceMsgAnaly>(4096);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto analy = std::make_unique<VEK_Device::DeviceMsgAnaly>(4096);
  while (in.remaining_bytes() > 0) {
    // Piece sizes from 1 byte to a whole read of the transport; a piece may
    // repeat, so short inputs also reach the streams that make buffers grow.
    const size_t want = in.ConsumeIntegralInRange<size_t>(1, 40960);
    const int repeat = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(2, 64) : 1;
    std::vector<char> piece = in.ConsumeBytes<char>(want);
    if (piece.empty()) break;
    for (int r = 0; r < repeat; ++r) feed_and_cut(analy, piece);
  }
  return 0;
}
