#include "geo/within_km.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "geo/measures.h"

namespace velkora::geo {
namespace {

// Positions at the haversine distance of `km` and a hair either side of it,
// around centres of every latitude and across the antimeridian, decide as
// haversine_km does; so do far, odd and non-finite positions.
TEST(WithinKmTest, DecidesAsTheHaversineDistance) {
  std::mt19937_64 rng(52);
  std::uniform_real_distribution<double> unit(0, 1);
  const double kms[] = {0.0, 1e-4, 0.002, 0.5, 5, 20, 50, 299, 300, 301, 2000};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  size_t tried = 0, within = 0;
  for (int i = 0; i < 4000; ++i) {
    const double clat = i % 10 == 0 ? (unit(rng) < 0.5 ? -1 : 1) * (78 + 12 * unit(rng)) : -80 + 160 * unit(rng);
    const double clon = i % 7 == 0 ? (unit(rng) < 0.5 ? -180 : 180) + (unit(rng) - 0.5) : -180 + 360 * unit(rng);
    const Point centre{clat, clon};
    const double km = kms[i % std::size(kms)];
    const WithinKm test(centre, km);
    for (int j = 0; j < 60; ++j) {
      // A bearing and a distance near km (in degrees of arc, roughly).
      const double bearing = 2 * M_PI * unit(rng);
      const double scale = j < 40 ? 1 + (unit(rng) - 0.5) * (j < 20 ? 1e-8 : 1e-3) : 3 * unit(rng);
      const double arc = km / kEarthRadiusKm * scale / kDegToRad;
      double lat = clat + arc * std::cos(bearing);
      double lon = clon + arc * std::sin(bearing) / std::max(std::cos(clat * kDegToRad), 1e-3);
      if (j == 57) lon += 360;
      if (j == 58) lat = nan;
      if (j == 59) lon = (j % 2 ? inf : -inf);
      const bool want = haversine_km(centre, Point{lat, lon}) <= km;
      ASSERT_EQ(test(lat, lon), want) << clat << " " << clon << " " << km << " " << lat << " " << lon;
      ++tried;
      within += want;
    }
    // The centre itself, and positions on the bounds of reach found by
    // bisection on the haversine distance.
    ASSERT_EQ(test(clat, clon), haversine_km(centre, centre) <= km);
    const double bearing = 2 * M_PI * unit(rng);
    double lo = 0, hi = 2 * km / kEarthRadiusKm / kDegToRad / std::max(std::cos(clat * kDegToRad), 1e-3);
    auto at = [&](double t) { return Point{clat + t * std::cos(bearing), clon + t * std::sin(bearing)}; };
    for (int k = 0; k < 80; ++k) {
      const double mid = (lo + hi) / 2;
      (haversine_km(centre, at(mid)) <= km ? lo : hi) = mid;
    }
    for (double t : {lo, hi, std::nextafter(lo, 0.0), std::nextafter(hi, 1e9)}) {
      const Point p = at(t);
      ASSERT_EQ(test(p.lat, p.lon), haversine_km(centre, p) <= km) << clat << " " << clon << " " << km << " " << t;
    }
  }
  EXPECT_GT(within, tried / 5);
  EXPECT_LT(within, tried * 4 / 5);
}

// Boxes around the edge of reach (cells of several sizes), beyond the poles,
// far in longitude and with NaN bounds answer as box_within_km.
TEST(WithinKmTest, BoxTestAnswersAsBoxWithinKm) {
  std::mt19937_64 rng(53);
  std::uniform_real_distribution<double> unit(0, 1);
  const double kms[] = {0.0005, 0.5, 5, 20, 50, 300, 500, 2000};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  size_t whole = 0, tried = 0;
  for (int i = 0; i < 3000; ++i) {
    const Point centre{i % 9 == 0 ? 85 + 5 * unit(rng) : -80 + 160 * unit(rng), -180 + 360 * unit(rng)};
    const double km = kms[i % std::size(kms)];
    const BoxWithinKm test(centre, km);
    const double arc = km / kEarthRadiusKm / kDegToRad;
    for (int j = 0; j < 40; ++j) {
      const double size = arc * (j % 4 == 0 ? 0.5 : 0.1) * unit(rng);
      const double lat = centre.lat + arc * 1.5 * (unit(rng) - 0.5) * 2;
      const double lon = centre.lon + arc * 1.5 * (unit(rng) - 0.5) * 2 / std::max(std::cos(centre.lat * kDegToRad), 0.05);
      BBox box{lat, lon, lat + size, lon + size};
      if (j == 37) box.max_lat = 90.5;
      if (j == 38) box.min_lon = centre.lon - 100;
      if (j == 39) box.min_lat = nan;
      const bool want = box_within_km(centre, km, box);
      ASSERT_EQ(test(box), want) << centre.lat << " " << centre.lon << " " << km << " " << box.min_lat << " "
                                 << box.min_lon << " " << box.max_lat << " " << box.max_lon;
      whole += want;
      ++tried;
    }
  }
  EXPECT_GT(whole, tried / 10);
  EXPECT_LT(whole, tried * 9 / 10);
  EXPECT_FALSE(BoxWithinKm({0, 0}, nan)(BBox{0, 0, 0.1, 0.1}));
}

}  // namespace
}  // namespace velkora::geo
