// Feeds device reports made from the input to a session, through the
// registry's dispatch and to the report handlers directly, with every
// subscription combination; every event must be valid JSON, and nothing may
// read past a packet (AddressSanitizer).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/log/core.hpp>

#include "registry/fuzz/report_messages.h"

namespace {

class input_source : public vek::fuzzing::choice_source {
 public:
  explicit input_source(FuzzedDataProvider& in) : m_in(in) {}
  int pick(int lo, int hi) override {
    return m_in.remaining_bytes() == 0 ? lo : m_in.ConsumeIntegralInRange<int>(lo, hi);
  }
  std::string bytes(std::size_t max) override { return m_in.ConsumeRandomLengthString(max); }

 private:
  FuzzedDataProvider& m_in;
};

void on_event(long long, const char* text, int type) { vek::fuzzing::check_event(text, type); }

vek::fuzzing::report_harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new vek::fuzzing::report_harness(&on_event);  // lives for the whole run
  // Log lines are still formatted (device text goes through them), but not
  // written: the run would fill the disk.
  boost::log::core::get()->set_logging_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  input_source src(in);
  const int flags = src.pick(0, 15);
  harness->subscribe(flags & 1, flags & 2, flags & 4, flags & 8);
  const int messages = src.pick(1, 4);
  for (int i = 0; i < messages; ++i)
    harness->run(vek::fuzzing::make_report_message(src, vek::fuzzing::report_harness::kId));
  return 0;
}
