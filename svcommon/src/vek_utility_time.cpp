// Time texts of the suite and the numeric token generator.

#include <sys/random.h>

#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "svcommon/vek_log.h"
#include "svcommon/vek_utility.h"

namespace vek {
namespace utility {

namespace {

// The token chain: each returned token seeds the next call. 0 means "not
// seeded yet".
std::mutex& token_mutex() {
  static std::mutex m;
  return m;
}
uint32_t s_tokenSeed = 0;

// A first seed from the clock would let anyone who knows the start time
// predict every token; take it from the system's random source.
uint32_t random_seed() {
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    VEK_LOG(2, "vek::utility::GenerateToken() - no system randomness, seeding from the clock");
    seed = static_cast<uint32_t>(std::time(nullptr));
  }
  return seed;
}

}  // namespace

int64_t GetTimeStampNow() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  const boost::posix_time::time_duration since =
      boost::posix_time::microsec_clock::universal_time() - kEpoch;
  return since.total_microseconds() / 1000;
}

std::string GetSimpleTimeNow() {
  // "yyyymmddThhmmss" -> "yymmdd hhmmss"
  std::string text = boost::posix_time::to_iso_string(boost::posix_time::second_clock::local_time());
  text = text.substr(2);
  const std::string::size_type t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  return text;
}

std::string GetCurrentIsoExtTime() {
  // "yyyy-mm-ddThh:mm:ss" -> "yyyy-mm-dd hh:mm:ss"
  std::string text =
      boost::posix_time::to_iso_extended_string(boost::posix_time::second_clock::local_time());
  if (text.size() > 10) text[10] = ' ';
  return text;
}

std::string ConvertZIVFormat2DateTime(std::string text) {
  if (text.size() != 13) return std::string();
  text.insert(0, "20");
  text.insert(4, "-");
  text.insert(7, "-");
  text.insert(13, ":");
  text.insert(16, ":");
  return text;
}

std::string ConvertDateTime2ZIVFormat(std::string text) {
  if (text.empty()) return text;
  // std::string::erase throws std::out_of_range when a separator is missing.
  text = text.substr(2);
  text.erase(text.find('-'), 1);
  text.erase(text.find('-'), 1);
  text.erase(text.find(':'), 1);
  text.erase(text.find(':'), 1);
  return text;
}

int GenerateToken(int& second) {
  std::lock_guard<std::mutex> lock(token_mutex());
  if (s_tokenSeed == 0) s_tokenSeed = random_seed();
  std::mt19937 gen(s_tokenSeed);
  std::uniform_int_distribution<int> dist(0, 0x7fffffff);
  second = dist(gen);
  gen.seed(static_cast<uint32_t>(second));
  const int token = dist(gen);
  s_tokenSeed = static_cast<uint32_t>(token);
  return token;
}

}  // namespace utility
}  // namespace vek
