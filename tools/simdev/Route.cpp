/*
 * Lays out a closed loop of legs from seeded random numbers, then finds the vehicle on it for a
 * given time. The constructor stores with each leg the lap time and distance at which it begins;
 * at() uses these sums to locate the leg and to work out the odometer without replaying the drive.
 */
#include "Route.h"

#include <cmath>
#include <random>

namespace vek {
namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKmPerDegLat = 110.57;
constexpr double kKmPerDegLngAtEquator = 111.32;
constexpr int kCorners = 8;

}  // namespace

// The order of the random draws is part of the result: adding or moving one changes everything
// drawn after it for the same seed.
Route::Route(const RouteConfig& config, std::uint32_t seed) {
  std::mt19937 rng(seed * 2654435761u + 17u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The minimum radius keeps the legs, and so the lap time that at() divides by, above zero.
  const double radius = config.radiusKm > 0.1 ? config.radiusKm : 0.1;
  const double cosLat = std::cos(config.centerLat * kPi / 180.0);
  // Degrees of longitude shrink with latitude, to about 67.7 km at 52.52. The lower bound avoids
  // dividing by almost zero near the poles.
  const double kmPerDegLng = kKmPerDegLngAtEquator * (std::fabs(cosLat) > 0.01 ? std::fabs(cosLat) : 0.01);

  // Each vehicle drives its own loop: offset the loop's centre by up to the
  // radius so a fleet spreads over an area instead of one ring.
  const double offAngle = unit(rng) * 2 * kPi;
  const double offKm = unit(rng) * radius;
  const double lat0 = config.centerLat + offKm * std::cos(offAngle) / kKmPerDegLat;
  const double lng0 = config.centerLng + offKm * std::sin(offAngle) / kmPerDegLng;

  double lat[kCorners];
  double lng[kCorners];
  for (int i = 0; i < kCorners; ++i) {
    // The jitter is at most 6.75 degrees either way on a 45-degree spacing, so the corners stay in
    // order.
    const double angle = (i + 0.3 * (unit(rng) - 0.5)) * 2 * kPi / kCorners;
    const double r = radius * (0.6 + 0.4 * unit(rng));
    lat[i] = lat0 + r * std::cos(angle) / kKmPerDegLat;
    lng[i] = lng0 + r * std::sin(angle) / kmPerDegLng;
  }

  double t = 0;
  double km = 0;
  for (int i = 0; i < kCorners; ++i) {
    Leg leg{};
    leg.lat0 = lat[i];
    leg.lng0 = lng[i];
    leg.lat1 = lat[(i + 1) % kCorners];
    leg.lng1 = lng[(i + 1) % kCorners];
    const double dy = (leg.lat1 - leg.lat0) * kKmPerDegLat;
    const double dx = (leg.lng1 - leg.lng0) * kmPerDegLng;
    leg.km = std::sqrt(dx * dx + dy * dy);
    leg.kmh = 20.0 + 70.0 * unit(rng);
    leg.driveSeconds = leg.km / leg.kmh * 3600.0;
    // Traffic lights at some corners, and a longer park once per lap.
    if (i == kCorners - 1) {
      leg.stopSeconds = 180.0;
    } else {
      // A 40 percent chance of a stop of 10 to 60 seconds.
      leg.stopSeconds = unit(rng) < 0.4 ? 10.0 + 50.0 * unit(rng) : 0.0;
    }
    // East comes first in atan2, giving degrees clockwise from north. Due west is -90, which the
    // next line turns into 270.
    int bearing = static_cast<int>(std::lround(std::atan2(dx, dy) * 180.0 / kPi));
    leg.bearing = (bearing % 360 + 360) % 360;
    leg.startSeconds = t;
    leg.startKm = km;
    t += leg.driveSeconds + leg.stopSeconds;
    km += leg.km;
    m_legs.push_back(leg);
  }
  m_lapSeconds = t;
  m_lapKm = km;
  m_baseAltitude = 20.0 + 80.0 * unit(rng);
}

GpsFix Route::at(double seconds) const {
  if (seconds < 0) seconds = 0;
  // With a lap of 1000 s, second 2300 is 2 full laps and 300 s into the third.
  const double laps = std::floor(seconds / m_lapSeconds);
  const double inLap = seconds - laps * m_lapSeconds;
  // The last leg is the fallback if rounding puts inLap at the lap's very end.
  const Leg* leg = &m_legs.back();
  for (const Leg& l : m_legs) {
    if (inLap < l.startSeconds + l.driveSeconds + l.stopSeconds) {
      leg = &l;
      break;
    }
  }
  GpsFix fix;
  const double onLeg = inLap - leg->startSeconds;
  double driven;
  if (onLeg < leg->driveSeconds) {
    const double f = onLeg / leg->driveSeconds;
    fix.lat = leg->lat0 + (leg->lat1 - leg->lat0) * f;
    fix.lng = leg->lng0 + (leg->lng1 - leg->lng0) * f;
    // A little variation around the leg's speed reads more like traffic.
    fix.speedKmh = leg->kmh * (0.92 + 0.08 * std::sin(seconds / 7.0));
    driven = leg->km * f;
  } else {
    fix.lat = leg->lat1;
    fix.lng = leg->lng1;
    fix.speedKmh = 0;
    fix.parkSeconds = static_cast<int>(onLeg - leg->driveSeconds);
    driven = leg->km;
  }
  fix.direction = leg->bearing;
  fix.odometerKm = laps * m_lapKm + leg->startKm + driven;
  fix.altitude = static_cast<int>(m_baseAltitude + 15.0 * std::sin(fix.odometerKm / 2.0));
  fix.satellites = 7 + static_cast<int>(seconds / 45.0) % 6;
  return fix;
}

}  // namespace sim
}  // namespace vek
