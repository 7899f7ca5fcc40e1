/// \file
/// The range of a colour scale drawn from the data. Nothing here depends on ROOT.

#ifndef XTALK_COLOUR_SCALE_H
#define XTALK_COLOUR_SCALE_H

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace colour_scale {

/// The range of an overview's colour scale: the cells' own range, where no
/// cell lies far out; a cell more than 6 robust deviations (1.4826 MAD, or
/// the typical uncertainty if larger) from their median is left outside, so
/// that one wild channel does not flatten the structure of the others.
inline std::pair<double, double> colour_range(std::vector<double> values, double typical_error)
{
   if (values.empty())
      return {0, 0};
   auto median = [](std::vector<double> v) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
   };
   const double centre = median(values);
   std::vector<double> deviations;
   for (double v : values)
      deviations.push_back(std::fabs(v - centre));
   const double spread = std::max(1.4826 * median(deviations), std::isfinite(typical_error) ? typical_error : 0.0);
   const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
   double low = std::max(*lo, centre - 6 * spread), high = std::min(*hi, centre + 6 * spread);
   if (!(high > low)) { // all cells alike: a band around them
      const double margin = std::max(std::fabs(centre) * 1e-3, 1e-6);
      low = centre - margin;
      high = centre + margin;
   }
   return {low, high};
}

} // namespace colour_scale

#endif
