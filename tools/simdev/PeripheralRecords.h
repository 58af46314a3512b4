#pragma once
// The binary records that peripheral-data alarms (V231) carry after their
// section 33: on-board diagnostics, people counter, passenger card, taxi
// meter and RFID reader. Integers little-endian, texts zero-padded.
//
// The records travel inside a comma-separated packet, and the receiver reads
// the passenger card only up to the end of its section, so encode() never
// produces a ',' or '#' byte: numbers whose bytes would contain one are
// nudged to the next value that does not (see separator_free), texts must be
// plain letters and digits.
//
// Thread safety: free functions without state.

#include <cstdint>
#include <string>

namespace vek {
namespace sim {

constexpr int kObdRecordSize = 24;
constexpr int kPeopleCounterRecordSize = 72;
constexpr int kPassengerCardRecordSize = 52;
constexpr int kTaxiMeterRecordSize = 38;
constexpr int kRfidRecordSize = 80;

struct ObdRecord {
  std::uint8_t speed, coolantTemp, ambientTemp, intakeTemp, airPressure;
  std::uint16_t rpm, airFlow, fuelPressure, oil;
  std::uint32_t totalFuel, totalMileage;
};

struct PeopleCounterRecord {
  std::int32_t in[4];
  std::int32_t out[4];
};

struct PassengerCardRecord {
  std::uint32_t checkout;
  std::uint32_t people;
  std::string card;  // at most 32 characters
};

struct TaxiMeterRecord {
  std::string driver;  // at most 12 characters
  std::string taxi;    // at most 8 characters
  std::uint16_t idleMileage, year;
  std::uint8_t month, day, onHour, onMinute, offHour, offMinute;
  std::uint16_t unitPrice, mileage, waitTime, fare;
};

struct RfidRecord {
  std::string card;  // at most 32 characters
};

// The smallest value >= v (wrapping within `bytes` bytes) none of whose
// `bytes` little-endian bytes is ',' or '#'.
std::uint32_t separator_free(std::uint32_t v, int bytes);

// Each returns exactly the record's size in bytes.
std::string encode(const ObdRecord& r);
std::string encode(const PeopleCounterRecord& r);
std::string encode(const PassengerCardRecord& r);
std::string encode(const TaxiMeterRecord& r);
std::string encode(const RfidRecord& r);

}  // namespace sim
}  // namespace vek
