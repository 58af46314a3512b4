#pragma once
// vek::sim::Route: where a simulated vehicle is at a given time. A closed
// loop of eight legs around a centre, driven at a speed of its own per leg,
// with short stops at some corners and one longer park per lap. The position
// is a pure function of the time since the device started, so reports are
// reproducible from the seed and cost nothing to keep.
//
// Ownership: a plain value; each device owns its own.
// Thread safety: const methods may be called from any thread.

#include <cstdint>
#include <vector>

namespace vek {
namespace sim {

struct RouteConfig {
  double centerLat = 52.52;   // degrees, north positive
  double centerLng = 13.405;  // degrees, east positive
  double radiusKm = 3.0;      // typical distance of the loop from its centre
};

struct GpsFix {
  double lat = 0;
  double lng = 0;
  double speedKmh = 0;
  int direction = 0;     // degrees from north, 0..359
  int altitude = 0;      // metres
  int satellites = 0;
  int parkSeconds = 0;   // time stopped so far, 0 while moving
  double odometerKm = 0;
};

class Route {
 public:
  // The seed picks the loop's offset from the centre, its corners, speeds
  // and stops.
  Route(const RouteConfig& config, std::uint32_t seed);

  GpsFix at(double seconds) const;
  double lap_seconds() const { return m_lapSeconds; }

 private:
  struct Leg {
    double lat0, lng0, lat1, lng1;
    double km;
    double kmh;
    double driveSeconds;
    double stopSeconds;  // standing at the leg's end
    int bearing;
    double startSeconds;  // lap time at which the leg begins
    double startKm;       // lap distance at which the leg begins
  };
  std::vector<Leg> m_legs;
  double m_lapSeconds = 0;
  double m_lapKm = 0;
  double m_baseAltitude = 0;
};

}  // namespace sim
}  // namespace vek
