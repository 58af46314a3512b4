// Reassembly speed: 64 KiB media frames arriving in transport-sized reads,
// and typical 300-byte text packets of 40 sections cut and split.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/DeviceMsgAnaly.h"
#include "codec/dev_msg.h"
#include "devlink/vek_errors.h"

namespace {

// Less than one 65544-byte media frame, so a media read completes at most one frame, yet room for
// 136 text packets of 300 bytes.
constexpr int kRead = 40960;

// A stream of back-to-back units, long enough that reads fall at every offset.
std::string media_stream() {
  // Room for the 8-byte head, which must exist before it is filled in place.
  std::string frame(8, '\0');
  dev_msg_FillMediaPack(&frame[0], 65536, 0x6011, 0);
  frame.append(65536, 'v');
  std::string stream;
  while (stream.size() < 64u * kRead) stream += frame;
  // Whole frames only: 40 of them, 2621760 bytes, so a reader can wrap to the start without
  // breaking a frame.
  return stream;
}

// 300 bytes in 40 sections: the common fields, then 34 numeric ones.
std::string text_packet() {
  std::string body = ",1234,V104,AB120034,,191103 175749";
  const int fields = 34;
  // 300 less the 8-byte head and the '#' leaves 291 for the body. The common fields take 34 and
  // the new commas 34, so 223 digits remain.
  const int chars = 291 - static_cast<int>(body.size()) - fields;
  for (int i = 0; i < fields; ++i) {
    std::string f = std::to_string(1000003 * (i + 1));
    // 223 over 34 fields is 6 each with 19 left over: the first 19 get 7 digits, the other 15 get
    // 6.
    f.resize(static_cast<size_t>(chars / fields + (i < chars % fields ? 1 : 0)), '0');
    body += "," + f;
  }
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(body.size()));
  return "$$dc" + std::string(digits) + body + "#";
}

void BM_MediaReassembly(benchmark::State& state) {
  std::string stream = media_stream();
  VEK_Device::DeviceMsgAnaly analy(4096);
  std::vector<st_dev_msg_str_section> sections;
  size_t at = 0;
  long long bytes = 0;
  for (auto _ : state) {
    const int len = static_cast<int>(std::min<size_t>(kRead, stream.size() - at));
    analy.push_msg(&stream[at], len);
    // The last read of a pass is only 320 bytes; then the stream starts over on a frame boundary.
    at = at + len == stream.size() ? 0 : at + len;
    bytes += len;
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    while (analy.pop_msgex(unit, length, command, sections) == 0) benchmark::DoNotOptimize(unit);
  }
  // Counts bytes pushed, heads included, not units popped.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MediaReassembly);

void BM_TextPackets(benchmark::State& state) {
  const std::string one = text_packet();
  // Reads of whole packets, as a signalling link delivers them.
  std::string batch;
  const int perRead = kRead / static_cast<int>(one.size());
  for (int i = 0; i < perRead; ++i) batch += one;
  VEK_Device::DeviceMsgAnaly analy(4096);
  std::vector<st_dev_msg_str_section> sections;
  sections.reserve(64);
  {
    std::string copy = one;
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    analy.push_msg(&copy[0], static_cast<int>(copy.size()));
    // Checked once before timing, so a malformed packet fails the run instead of giving a
    // meaningless rate.
    if (one.size() != 300 || analy.pop_msgex(unit, length, command, sections) != 0 ||
        sections.size() != 40 || command != 104) {
      state.SkipWithError("test packet is not 300 bytes in 40 sections");
      return;
    }
  }
  long long packets = 0;
  for (auto _ : state) {
    analy.push_msg(&batch[0], static_cast<int>(batch.size()));
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    for (;;) {
      // Clearing keeps the reserved capacity, so 40 sections fit without reallocating.
      sections.clear();
      if (analy.pop_msgex(unit, length, command, sections) != 0) break;
      benchmark::DoNotOptimize(command);
      ++packets;
    }
  }
  state.SetItemsProcessed(packets);
  state.counters["bytes_per_packet"] = static_cast<double>(one.size());
}
BENCHMARK(BM_TextPackets);

}  // namespace

BENCHMARK_MAIN();
