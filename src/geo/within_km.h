// Whether positions lie within a distance of a centre, deciding exactly as
// `haversine_km(centre, p) <= km` does, mostly without a call to the math
// library: for a position near the centre (both offsets within 0.1 radian,
// the centre within 80 degrees of the equator, 1 m <= km <= 300) the
// haversine term is taken from short series of the offsets and compared
// with the term at `km`; it decides when it lies off that term by more than
// a billionth (the series and rounding err by under 1e-12 of it). The rest,
// and every position near the boundary, goes to haversine_km.
#ifndef VELKORA_GEO_WITHIN_KM_H_
#define VELKORA_GEO_WITHIN_KM_H_

#include <cmath>

#include "geo/measures.h"
#include "geo/point.h"

namespace velkora::geo {

class WithinKm {
 public:
  WithinKm(const Point& centre, double km) : centre_(centre), km_(km) {
    phi_ = centre.lat * kDegToRad;
    lambda_ = centre.lon * kDegToRad;
    cos_ = std::cos(phi_);
    sin_ = std::sin(phi_);
    const double s = std::sin(km / (2.0 * kEarthRadiusKm));
    near_ = km >= 1e-3 && km <= 300.0 && std::abs(centre.lat) <= 80.0 && std::isfinite(centre.lon);
    below_ = s * s * (1.0 - 1e-9);
    above_ = s * s * (1.0 + 1e-9);
  }

  [[gnu::always_inline]] bool operator()(double lat, double lon) const {
    if (near_) {
      // As haversine_km forms them.
      const double dphi = lat * kDegToRad - phi_;
      const double dlambda = lon * kDegToRad - lambda_;
      if (std::abs(dphi) <= kSmall && std::abs(dlambda) <= kSmall) {
        const double a = sin_small(dphi * 0.5);
        const double b = sin_small(dlambda * 0.5);
        const double cos_lat = cos_ * cos_small(dphi) - sin_ * sin_small(dphi);
        const double h = a * a + cos_ * cos_lat * (b * b);
        if (h < below_) return true;
        if (h > above_) return false;
      }
    }
    return haversine_km(centre_, Point{lat, lon}) <= km_;
  }

 private:
  static constexpr double kSmall = 0.1;
  // Taylor series to within 3e-14 of the value for |x| <= 0.1.
  static double sin_small(double x) {
    const double x2 = x * x;
    return x * (1.0 - x2 * (1.0 / 6.0) * (1.0 - x2 * (1.0 / 20.0) * (1.0 - x2 * (1.0 / 42.0))));
  }
  static double cos_small(double x) {
    const double x2 = x * x;
    return 1.0 - x2 * 0.5 * (1.0 - x2 * (1.0 / 12.0) * (1.0 - x2 * (1.0 / 30.0) * (1.0 - x2 * (1.0 / 56.0))));
  }

  Point centre_;
  double km_;
  double phi_, lambda_, cos_, sin_;
  bool near_;
  double below_, above_;
};

// box_within_km(centre, km, box) for one centre and distance, its corners
// decided by a WithinKm.
class BoxWithinKm {
 public:
  BoxWithinKm(const Point& centre, double km) : lon_(centre.lon), corner_(centre, box_reach_km(km)) {}

  bool operator()(const BBox& box) const {
    if (!(box.min_lat >= -90.0 && box.max_lat <= 90.0)) return false;
    if (!(box.min_lon >= lon_ - 90.0 && box.max_lon <= lon_ + 90.0)) return false;
    return corner_(box.min_lat, box.min_lon) && corner_(box.min_lat, box.max_lon) &&
           corner_(box.max_lat, box.min_lon) && corner_(box.max_lat, box.max_lon);
  }

 private:
  double lon_;
  WithinKm corner_;
};

}  // namespace velkora::geo

#endif  // VELKORA_GEO_WITHIN_KM_H_
