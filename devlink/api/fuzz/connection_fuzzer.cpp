// Feeds arbitrary device byte streams through the whole library on real
// connection objects, with host requests in between (connection_harness.h
// has the input format and everything the run checks). A violation aborts,
// so libFuzzer keeps the input: lost records and stale connections are
// findings as much as crashes are.
//
// A run by hand (the asan build), with a working corpus of its own, from
// the top of the tree (one command):
//   mkdir -p /tmp/conn-fuzz/corpus &&
//   build-asan/devlink/api/connection_fuzzer -max_total_time=1800 -rss_limit_mb=2048
//     -timeout=10 -dict=devlink/api/fuzz/connection_fuzzer.dict
//     -artifact_prefix=/tmp/conn-fuzz/ /tmp/conn-fuzz/corpus devlink/api/fuzz/corpus
// (-jobs=4 -workers=4 runs four at once, sharing the working corpus; each
// writes its log to fuzz-N.log in the current directory.)
// Inputs that showed faults, now fixed: fuzz/regressions/.
// The seed corpus comes from fuzz/make_corpus.py.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "api/fuzz/connection_harness.h"

namespace {

vek::fuzzing::connection_harness* harness = nullptr;

void report_totals() {
  using harness_t = vek::fuzzing::connection_harness;
  const auto& t = harness->counts();
  std::fprintf(stderr,
               "connection_fuzzer: %lld inputs, %lld connections, %lld events, %lld frames, "
               "%lld units written to devices\n",
               t.inputs, t.connections, t.events, t.frames, t.units_out);
  std::fprintf(stderr, "connection_fuzzer: frames by business:");
  for (int b = 0; b < harness_t::kBusinesses; ++b)
    std::fprintf(stderr, "%s %s %lld", b > 0 ? "," : "",
                 harness_t::business_name(static_cast<harness_t::business>(b)), t.frames_of[b]);
  std::fprintf(stderr, "\n");
}

void end_of_run() {
  report_totals();
  // The harness lives until the process ends; its files go now (a crash
  // leaves them behind in /tmp/devlink-fuzz-*).
  harness->remove_images();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new vek::fuzzing::connection_harness();  // lives for the whole run
  std::atexit(&end_of_run);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness->run(data, size);
  return 0;
}
