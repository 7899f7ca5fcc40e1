// The overview's colour scale: the cells' own range, a wild cell left outside.

#include "colour_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

/// 240 cells (15 pulses x 16 channels) of `value(k, i)`, then `extra` ones.
std::vector<double> cells(double (*value)(int, int), std::vector<double> extra = {})
{
   std::vector<double> v;
   for (int k = 0; k < 15; ++k)
      for (int i = 0; i < 16; ++i)
         v.push_back(value(k, i));
   v.insert(v.end(), extra.begin(), extra.end());
   return v;
}

TEST(ColourScale, SpansTheCellsButNotAWildOne)
{
   struct Case {
      std::string what;
      std::vector<double> values;
      double typical_error;
      double low, high; // the range expected
   };
   const auto noise = [](int k, int i) { return 2.0 + 0.01 * std::sin(7.0 * k + 3.0 * i); };
   const auto slope = [](int k, int) { return 1.0 + k / 7.0; }; // 1 % to 3 %: far beyond 5 errors
   const auto channels = [](int, int i) { return i < 8 ? 1.0 : 4.0; };
   const std::vector<Case> cases = {
      {"noise about a value", cells(noise), 0.01, 2.0 - 0.01, 2.0 + 0.01},
      {"a slope along the pulses", cells(slope), 0.01, 1.0, 3.0},
      {"two groups of channels", cells(channels), 0.01, 1.0, 4.0},
      {"no errors known", cells(slope), NAN, 1.0, 3.0},
   };
   for (const Case &c : cases) {
      const auto [low, high] = colour_scale::colour_range(c.values, c.typical_error);
      EXPECT_NEAR(low, c.low, 1e-4) << c.what;
      EXPECT_NEAR(high, c.high, 1e-4) << c.what;
   }

   // One cell far out: the others keep the scale; it is beyond it.
   const auto [low, high] = colour_scale::colour_range(cells(noise, {40.0}), 0.01);
   EXPECT_NEAR(low, 2.0 - 0.01, 1e-4);
   EXPECT_GE(high, 2.0 + 0.01 - 1e-4);
   EXPECT_LT(high, 3.0) << "the wild cell is left outside";
}

TEST(ColourScale, AlikeOrNoCellsStillGiveARange)
{
   const auto [low, high] = colour_scale::colour_range(std::vector<double>(240, 2.5), 0.0);
   EXPECT_LT(low, 2.5);
   EXPECT_GT(high, 2.5);
   const auto [none_low, none_high] = colour_scale::colour_range({}, NAN);
   EXPECT_EQ(none_low, none_high);
}

} // namespace
