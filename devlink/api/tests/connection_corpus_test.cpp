// The connection fuzzer's seeds and reproducers, replayed through its
// harness in every build: the whole library on real connection objects,
// with every check the fuzz target makes (a violation aborts the test).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/fuzz/connection_harness.h"

namespace {

std::vector<std::filesystem::path> inputs_in(const char* dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry.path());
  return files;
}

TEST(ConnectionCorpus, EverySeedAndReproducerRunsCleanAndTheSeedsReachEveryBusiness) {
  std::vector<std::filesystem::path> files = inputs_in(VEK_CONNECTION_CORPUS);
  ASSERT_GE(files.size(), 5u);
  for (const auto& regression : inputs_in(VEK_CONNECTION_REGRESSIONS)) files.push_back(regression);

  vek::fuzzing::connection_harness harness;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    harness.run(bytes.data(), bytes.size());
  }
  using harness_t = vek::fuzzing::connection_harness;
  const auto& t = harness.counts();
  EXPECT_EQ(t.inputs, static_cast<long long>(files.size()));
  // Each business's seed gets its link bound and its data to the host:
  // frames, search results, file pieces, upgrade status texts.
  for (int b = 0; b < harness_t::kBusinesses; ++b)
    EXPECT_GT(t.frames_of[b], 0) << harness_t::business_name(static_cast<harness_t::business>(b));
  EXPECT_GT(t.units_out, 0);  // and the library answers the devices
}

}  // namespace
