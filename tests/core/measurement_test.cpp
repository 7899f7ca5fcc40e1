// The numerical helpers of the report: measurements printed with the digits
// their uncertainty supports, Student's t quantiles against published tables
// and closed forms, the weighted line fit and the consistency of values about
// their mean, against hand-computed cases and by pulls over random draws.

#include "trains/measurement.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {
using namespace xtalk_core;

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const double pi = std::acos(-1.0);

/// Mean and standard deviation of a sample.
struct Sample {
   std::vector<double> x;
   void add(double v) { x.push_back(v); }
   double mean() const
   {
      double s = 0;
      for (double v : x)
         s += v;
      return s / static_cast<double>(x.size());
   }
   double sd() const
   {
      const double m = mean();
      double s = 0;
      for (double v : x)
         s += (v - m) * (v - m);
      return std::sqrt(s / static_cast<double>(x.size() - 1));
   }
};

TEST(MeasurementFormat, Cases)
{
   struct Case {
      double value, error, scale;
      const char *unit, *want;
   };
   const Case cases[] = {
      {0.019963, 0.000071, 100, " %", "1.9963 ± 0.0071 %"},
      {1234.5, 23, 1, "", "1235 ± 23"},   // a half rounds away from zero
      {-1234.5, 23, 1, "", "-1235 ± 23"}, // on both sides
      {1234.5, 230, 1, "", "1230 ± 230"}, // to tens
      {1234.5, 0.5, 1, "", "1234.50 ± 0.50"},
      {0.02, 0.0000004, 100, " %", "2.000000 ± 0.000040 %"},
      {0.02, 0.000995, 100, " %", "2.00 ± 0.10 %"},       // 0.0995 %, although the doubles' product lies below it
      {1e-200, 1e-201, 1e-200, "", "(1.00 ± 0.10)e-400"}, // scaled below the doubles
      // The error's two digits after its rounding: 0.0996 and 0.0995 become 0.10, 0.0994 stays 0.099.
      {1.9963, 0.0996, 1, "", "2.00 ± 0.10"},
      {1.9963, 0.0995, 1, "", "2.00 ± 0.10"},
      {1.9963, 0.0994, 1, "", "1.996 ± 0.099"},
      {9.96, 0.996, 1, "", "10.0 ± 1.0"},
      {2.675, 0.12, 1, "", "2.68 ± 0.12"}, // as written, although the double lies below 2.675
      {0, 0.0023, 1, "", "0.0000 ± 0.0023"},
      {-0.00001, 0.0023, 1, "", "0.0000 ± 0.0023"}, // no "-0.0000"
      {-0.5, 0.01, 1, "", "-0.500 ± 0.010"},
      {0.5, 0.01, -1, "", "-0.500 ± 0.010"}, // a negative scale keeps the error positive
      {0.5, 0.01, 1, nullptr, "0.500 ± 0.010"},
      // Up to 8 decimals in fixed notation, then a common exponent.
      {1.23e-7, 5e-9, 100, " %", "0.00001230 ± 0.00000050 %"},
      {0.5, 0.00000012, 1, "", "0.50000000 ± 0.00000012"},
      {0.5, 0.000000012, 1, "", "(5.00000000 ± 0.00000012)e-01"},
      {1.23e-7, 5e-9, 1, "", "(1.230 ± 0.050)e-07"},
      {1.5e-123, 2.5e-125, 1, "", "(1.500 ± 0.025)e-123"},
      {-1.5e-123, 2.5e-125, 1, " V", "(-1.500 ± 0.025)e-123 V"},
      {1e-12, 3e-10, 1, "", "(0.0 ± 3.0)e-10"}, // the exponent of the larger, the error
      // Up to 9 integer digits.
      {999999999, 1, 1, "", "999999999.0 ± 1.0"},
      {999999999.96, 1, 1, "", "(1.0000000000 ± 0.0000000010)e+09"}, // rounds up to 10 digits
      {1.23456e12, 2.1e10, 1, "", "(1.235 ± 0.021)e+12"},
      {5, 2e10, 1, "", "(0.0 ± 2.0)e+10"},
      // No uncertainty: 4 significant digits, never rounding integer digits away.
      {1.9963, 0, 1, "", "1.996"},
      {0.019963, 0, 100, " %", "1.996 %"},
      {1.9963, nan_value, 1, "", "1.996"},
      {1.9963, inf, 1, "", "1.996"},
      {1.9963, -0.01, 1, "", "1.996"},
      {9.9996, 0, 1, "", "10.00"},
      {2.0005, 0, 1, "", "2.001"},
      {-2.0005, 0, 1, "", "-2.001"},
      {123456.7, 0, 1, "", "123457"},
      {-0.0123456, 0, 1, "", "-0.01235"},
      {0.00001, 0, 1, "", "0.00001000"},
      {0.000001, 0, 1, "", "1.000e-06"},
      {6.02214076e23, 0, 1, " /mol", "6.022e+23 /mol"},
      {999999999.7, 0, 1, "", "1.000e+09"},
      {1e-320, 0, 1, "", "1.000e-320"}, // a subnormal
      {0, 0, 1, " %", "0 %"},
      {-0.0, 0, 1, "", "0"},
      {1, 1e200, 1e200, "", "1.000e+200"}, // the scaled error overflows: none
      // No value.
      {nan_value, 0.1, 1, " %", "n/a"},
      {inf, 0.1, 1, "", "n/a"},
      {-inf, 0, 1, "", "n/a"},
      {1, 0.1, nan_value, "", "n/a"},
      {1e200, 1, 1e200, "", "n/a"}, // the scaled value overflows
   };
   for (const Case &c : cases)
      EXPECT_EQ(format_measurement(c.value, c.error, c.scale, c.unit), c.want)
         << c.value << " ± " << c.error << " scale " << c.scale;
}

TEST(MeasurementFormat, DecimalsForCases)
{
   struct Case {
      double error, scale;
      int want;
   };
   const Case cases[] = {
      {0.0071, 1, 4},
      {0.000071, 1, 6},
      {0.000071, 100, 4},
      {23, 1, 0},
      {230, 1, -1},
      {4.5e9, 1, -8},
      {1, 1, 1},
      {0.95, 1, 2},
      {9.94, 1, 1},
      {9.95, 1, 0},
      {99.5, 1, -1},
      {0.0996, 1, 2},
      {0.0995, 1, 2},
      {0.0994, 1, 3},
      {0.0994999, 1, 3},
      {0.995, 1, 1},      // 0.995 as written, although the double lies below it
      {0.000995, 100, 2}, // 0.0995 as written, although the doubles' product lies below it
      {0.0995, -1, 2},    // the scale's magnitude
      {1e-300, 1, 301},
      {5e-324, 1, 325},      // the smallest subnormal
      {1e-200, 1e-200, 401}, // a product below the doubles
      {0, 1, no_decimals},
      {-1, 1, no_decimals},
      {nan_value, 1, no_decimals},
      {inf, 1, no_decimals},
      {1, 0, no_decimals},
      {1, nan_value, no_decimals},
      {1e200, 1e200, no_decimals},
   };
   for (const Case &c : cases)
      EXPECT_EQ(decimals_for(c.error, c.scale), c.want) << c.error << " scale " << c.scale;
}

/// Digits after the decimal point of a number printed in fixed notation.
int decimals_printed(const std::string &s)
{
   const std::size_t dot = s.find('.');
   return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

/// Random values and errors in fixed notation, read back: both at the decimal
/// place of decimals_for(), the error with two significant digits, each
/// within half a unit of that place of the number given.
TEST(MeasurementFormat, PrintedNumbersLieWithinHalfTheirLastDigit)
{
   std::mt19937_64 random(17);
   std::uniform_real_distribution<double> unit(0, 1);
   for (int draw = 0; draw < 10000; ++draw) {
      const int error_exponent = static_cast<int>(unit(random) * 15) - 7; // errors from 1e-7 to 1e8
      const double error = (1 + 9 * unit(random)) * std::pow(10.0, error_exponent);
      const double value = (2 * unit(random) - 1) * std::pow(10.0, static_cast<int>(unit(random) * 11) - 3);
      if (std::fabs(value) >= 9e7)
         continue; // would reach 9 integer digits
      const std::string s = format_measurement(value, error);
      const std::size_t pm = s.find(" ± ");
      ASSERT_NE(pm, std::string::npos) << s;
      const std::string v = s.substr(0, pm), e = s.substr(pm + 4); // "±" takes 2 bytes
      const int decimals = decimals_for(error);
      ASSERT_EQ(decimals_printed(v), std::max(0, decimals)) << s;
      ASSERT_EQ(decimals_printed(e), std::max(0, decimals)) << s;
      const double place = std::pow(10.0, -decimals), printed_error = std::strtod(e.c_str(), nullptr);
      const double units = printed_error / place;
      ASSERT_NEAR(units, std::round(units), 1e-6) << s;
      ASSERT_GE(std::round(units), 10) << s;
      ASSERT_LE(std::round(units), 99) << s;
      ASSERT_LE(std::fabs(printed_error - error), 0.5 * place * (1 + 1e-9)) << s << " for " << error;
      ASSERT_LE(std::fabs(std::strtod(v.c_str(), nullptr) - value), 0.5 * place * (1 + 1e-9) + 1e-15 * std::fabs(value))
         << s << " for " << value;
   }
}

TEST(MeasurementFormat, NeverPrintsNanOrInfinity)
{
   const double unusual[] = {nan_value, inf, -inf, 0, -0.0, 1e-320, 1e-300, 1, -3.7, 1e300, DBL_MAX};
   for (double value : unusual)
      for (double error : unusual)
         for (double scale : unusual) {
            const std::string s = format_measurement(value, error, scale, " %");
            for (const char *bad : {"nan", "NaN", "NAN", "inf", "INF"})
               EXPECT_EQ(s.find(bad), std::string::npos) << s;
            // An error below the doubles once scaled (1e-320 * 1e-300) is still printed: the scale is applied
            // to the decimals.
            const bool with_error = error > 0 && std::isfinite(error * std::fabs(scale)) && scale != 0;
            if (!std::isfinite(value * scale)) {
               EXPECT_EQ(s, "n/a");
            } else {
               EXPECT_NE(s.find(" %"), std::string::npos) << s;
               EXPECT_EQ(s.find("±") != std::string::npos, with_error) << s;
            }
         }
}

/// Student's t: upper quantiles of the usual tables (the NIST/SEMATECH
/// e-Handbook of Statistical Methods, 1.3.6.7.2, gives them to 3 decimals),
/// here to 4, lower ones by symmetry, and the half-widths of the 68.27 %
/// interval.
TEST(StudentTQuantile, PublishedTableValues)
{
   struct Case {
      double p;
      int dof;
      double t;
   };
   const Case cases[] = {
      {0.975, 1, 12.7062},   {0.975, 2, 4.3027},     {0.975, 3, 3.1824},          {0.975, 4, 2.7764},
      {0.975, 5, 2.5706},    {0.975, 10, 2.2281},    {0.975, 20, 2.0860},         {0.975, 30, 2.0423},
      {0.975, 100, 1.9840},  {0.975, 1000, 1.9623},  {0.975, 1000000, 1.9600},    {0.995, 1, 63.6567},
      {0.995, 2, 9.9248},    {0.995, 10, 3.1693},    {0.995, 30, 2.7500},         {0.999, 1, 318.3088},
      {0.999, 2, 22.3271},   {0.999, 5, 5.8934},     {0.999, 10, 4.1437},         {0.9, 1, 3.0777},
      {0.9, 5, 1.4759},      {0.9, 30, 1.3104},      {0.95, 1, 6.3138},           {0.95, 2, 2.9200},
      {0.95, 10, 1.8125},    {0.841345, 1, 1.8373},  {0.841345, 2, 1.3213},       {0.841345, 3, 1.1969},
      {0.841345, 4, 1.1416}, {0.841345, 10, 1.0526}, {0.841345, 1000000, 1.0000}, {0.025, 10, -2.2281},
      {0.005, 1, -63.6567},  {0.158655, 2, -1.3213},
   };
   for (const Case &c : cases)
      EXPECT_NEAR(student_t_quantile(c.p, c.dof), c.t, 1e-4) << "p " << c.p << ", dof " << c.dof;
}

/// Closed forms: dof 1 (Cauchy) tan(pi (p - 1/2)) = -1 / tan(pi p), dof 2
/// (2p - 1) / sqrt(2p(1 - p)), dof 4 2 sqrt(q - 1) with q = cos(arccos(sqrt(a))
/// / 3) / sqrt(a), a = 4p(1 - p); far into both tails.
TEST(StudentTQuantile, ClosedFormsForOneTwoAndFourDegrees)
{
   const double ps[] = {1e-300, 1e-100, 1e-12, 1e-6,     0.001, 0.025, 0.1,     0.3,
                        0.45,   0.4999, 0.6,   0.841345, 0.975, 0.999, 0.999999};
   for (double p : ps) {
      const double t1 = p < 0.5 ? -1 / std::tan(pi * p) : 1 / std::tan(pi * (1 - p));
      const double t2 = (2 * p - 1) / std::sqrt(2 * p * (1 - p));
      const double a = 4 * p * (1 - p), q = std::cos(std::acos(std::sqrt(a)) / 3) / std::sqrt(a);
      const double t4 = (p < 0.5 ? -2 : 2) * std::sqrt(q - 1);
      EXPECT_NEAR(student_t_quantile(p, 1), t1, 1e-12 * std::fabs(t1)) << p;
      EXPECT_NEAR(student_t_quantile(p, 2), t2, 1e-12 * std::fabs(t2)) << p;
      // The closed form itself loses digits near p = 1/2 (arccos near 1).
      EXPECT_NEAR(student_t_quantile(p, 4), t4, (std::fabs(p - 0.5) < 0.1 ? 1e-8 : 1e-11) * std::fabs(t4)) << p;
   }
}

/// The distribution function as the finite sums of Abramowitz and Stegun
/// 26.7.3 (integer dof), with theta = arctan(t / sqrt(dof)).
double cdf_by_sums(double t, int dof)
{
   const double theta = std::atan(std::fabs(t) / std::sqrt(static_cast<double>(dof)));
   const double c2 = std::cos(theta) * std::cos(theta);
   double a; // P(|T| < |t|)
   if (dof % 2 == 1) {
      double term = std::cos(theta), sum = dof > 1 ? term : 0;
      for (int k = 3; k <= dof - 2; k += 2) {
         term *= c2 * (k - 1) / k;
         sum += term;
      }
      a = 2 / pi * (theta + std::sin(theta) * sum);
   } else {
      double term = 1, sum = 1;
      for (int k = 2; k <= dof - 2; k += 2) {
         term *= c2 * (k - 1) / k;
         sum += term;
      }
      a = std::sin(theta) * sum;
   }
   return t < 0 ? (1 - a) / 2 : (1 + a) / 2;
}

TEST(StudentTQuantile, DistributionAtTheQuantileGivesBackP)
{
   const double ps[] = {1e-9, 1e-4, 0.01, 0.2, 0.49, 0.51, 0.7, 0.95, 0.999};
   for (int dof = 1; dof <= 101; dof += dof < 40 ? 1 : 15)
      for (double p : ps)
         EXPECT_NEAR(cdf_by_sums(student_t_quantile(p, dof), dof), p, 1e-13) << "p " << p << ", dof " << dof;
}

/// Many degrees of freedom: the expansion about the normal quantile z of
/// Abramowitz and Stegun 26.7.5, with p from z by erfc, in the lower tail
/// where p keeps its digits. Up to 1e5 degrees this checks the continued
/// fraction (to 1e-11: the first term of the expansion left out reaches
/// 1e-12 at dof 1000, z = 5), beyond it the normal quantile under the
/// expansion, down to p = 1e-300 (z = 37).
TEST(StudentTQuantile, ManyDegreesFollowTheExpansionAboutTheNormal)
{
   struct Case {
      double z;
      int dof;
   };
   const Case cases[] = {{1, 1000},       {2, 1000},       {3, 1000},       {5, 1000},       {1, 20000},
                         {3, 20000},      {8, 20000},      {1, 99999},      {3, 99999},      {5, 99999},
                         {1, 100000},     {5, 100000},     {37, 100000},    {1, 1000000},    {5, 1000000},
                         {1, 1000000000}, {3, 2147483647}, {5, 2147483647}, {20, 2147483647}};
   for (const Case &c : cases) {
      const double z = c.z, n = c.dof;
      const double g1 = (z * z * z + z) / 4;
      const double g2 = (5 * std::pow(z, 5) + 16 * std::pow(z, 3) + 3 * z) / 96;
      const double g3 = (3 * std::pow(z, 7) + 19 * std::pow(z, 5) + 17 * std::pow(z, 3) - 15 * z) / 384;
      const double g4 =
         (79 * std::pow(z, 9) + 776 * std::pow(z, 7) + 1482 * std::pow(z, 5) - 1920 * std::pow(z, 3) - 945 * z) / 92160;
      const double t = z + g1 / n + g2 / (n * n) + g3 / (n * n * n) + g4 / (n * n * n * n);
      const double p = 0.5 * std::erfc(z / std::sqrt(2.0));
      EXPECT_NEAR(student_t_quantile(p, c.dof), -t, 1e-11 * t) << "z " << z << ", dof " << c.dof;
   }
   // The published normal quantiles of 0.975, 0.995 and 0.999 with the first correction, (z^3 + z) / 4 dof.
   for (const double z : {1.959963984540054, 2.575829303548901, 3.090232306167814}) {
      const double p = 0.5 * std::erfc(-z / std::sqrt(2.0));
      for (const int dof : {100000000, 2147483647}) // the next term, below 2e-15 here
         EXPECT_NEAR(student_t_quantile(p, dof), z + (z * z * z + z) / (4.0 * dof), 1e-12 * z) << z << ", " << dof;
   }
}

/// Across 1e5 degrees of freedom, where the continued fraction gives way to
/// the expansion: t(dof) falls, and its second differences, some
/// (z^3 + z) / (2 dof^3) = 1e-15 of t, stay below 2e-12 of t, with no step
/// between the two methods.
TEST(StudentTQuantile, SmoothAcrossTheChangeOfMethod)
{
   for (const double p : {0.841345, 0.975, 0.999, 1e-6, 1e-30, 1e-300}) {
      double t[5];
      for (int i = 0; i < 5; ++i)
         t[i] = student_t_quantile(p, 99998 + i);
      for (int i = 1; i < 5; ++i)
         EXPECT_LT(std::fabs(t[i]), std::fabs(t[i - 1])) << p << ", dof " << 99998 + i;
      for (int i = 1; i < 4; ++i)
         EXPECT_NEAR(t[i + 1] - t[i], t[i] - t[i - 1], 2e-12 * std::fabs(t[i])) << p << ", dof " << 99998 + i;
   }
}

TEST(StudentTQuantile, EdgesSymmetryAndOrder)
{
   struct Case {
      double p;
      int dof;
      double want; // NaN: NaN wanted
   };
   const Case cases[] = {{0.5, 1, 0},
                         {0.5, 1000, 0},
                         {0, 3, -inf},
                         {1, 3, inf},
                         {-0.1, 3, nan_value},
                         {1.1, 3, nan_value},
                         {nan_value, 3, nan_value},
                         {0.7, 0, nan_value},
                         {0.7, -2, nan_value}};
   for (const Case &c : cases) {
      const double t = student_t_quantile(c.p, c.dof);
      if (std::isnan(c.want)) {
         EXPECT_TRUE(std::isnan(t)) << "p " << c.p << ", dof " << c.dof << ": " << t;
      } else {
         EXPECT_EQ(t, c.want) << "p " << c.p << ", dof " << c.dof;
      }
   }
   // p and 1 - p both exact: the same magnitude, opposite signs.
   for (int dof : {1, 2, 3, 7, 50})
      for (double p : {0.25, 0.125, 0.0078125, 0.375})
         EXPECT_EQ(student_t_quantile(p, dof), -student_t_quantile(1 - p, dof)) << p << ", " << dof;
   // Rising with p; for p > 1/2 falling with the degrees of freedom, towards the normal quantile.
   const double ps[] = {1e-12, 0.001, 0.1, 0.4, 0.5, 0.6, 0.9, 0.999, 1 - 1e-12};
   const int dofs[] = {1, 2, 3, 5, 10, 30, 100, 10000};
   for (int dof : dofs)
      for (int i = 1; i < 9; ++i)
         EXPECT_LT(student_t_quantile(ps[i - 1], dof), student_t_quantile(ps[i], dof)) << ps[i] << ", " << dof;
   for (int i = 1; i < 8; ++i)
      EXPECT_GT(student_t_quantile(0.975, dofs[i - 1]), student_t_quantile(0.975, dofs[i])) << dofs[i];
   EXPECT_GT(student_t_quantile(0.975, 10000), 1.959963984540054); // z of 0.975
}

struct LineCase {
   const char *name;
   std::vector<double> x, y, sigma;
   struct {
      bool valid;
      int ndf;
      double slope, intercept, chi2;
   } want;
   struct {
      bool known; // whether the three are given
      double slope, intercept, covariance;
   } errors;
   double abs_tolerance; // beside 1e-12 relative
};

/// A hand-computed fit with y = 0, 1, 4 at x = 0, 1, 2 and sigma 1, 1, 1/2
/// (weights 1, 1, 4): the normal equations [[6, 9], [9, 17]] (a, b) = (17, 33)
/// of determinant 21 give b = 15/7, a = -8/21; their inverse gives the
/// variances 17/21 and 6/21 and the covariance -9/21; the residuals 8/21,
/// -16/21, 2/21 over sigma give chi2 16/21.
LineCase weighted_case(const char *name)
{
   return {name,
           {0, 1, 2},
           {0, 1, 4},
           {1, 1, 0.5},
           {true, 1, 15.0 / 7, -8.0 / 21, 16.0 / 21},
           {true, std::sqrt(6.0 / 21), std::sqrt(17.0 / 21), -9.0 / 21},
           1e-14};
}

TEST(LineFit, Cases)
{
   const double tiny = 1e-160;
   std::vector<LineCase> cases = {
      // Unit weights, y = 1, 3, 4 at x = 0, 1, 2: the normal equations [[3, 3], [3, 5]] (a, b) = (8, 11)
      // give b = 3/2, a = 7/6, their inverse (1/6) [[5, -3], [-3, 3]] the variances 5/6 and 1/2 and the
      // covariance -1/2; the residuals -1/6, 1/3, -1/6 give chi2 1/6.
      {"hand-computed, unit weights",
       {0, 1, 2},
       {1, 3, 4},
       {1, 1, 1},
       {true, 1, 1.5, 7.0 / 6, 1.0 / 6},
       {true, std::sqrt(0.5), std::sqrt(5.0 / 6), -0.5},
       1e-14},
      weighted_case("hand-computed, weights 1, 1, 4"),
      // An exact line y = 2.5 - 0.75 x, sigma 0.1: x about its mean 0.5 has sum of squares 17.5.
      {"exact line",
       {-2, -1, 0, 1, 2, 3},
       {4, 3.25, 2.5, 1.75, 1, 0.25},
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       {true, 4, -0.75, 2.5, 0},
       {true, 0.1 / std::sqrt(17.5), 0.1 * std::sqrt(1.0 / 6 + 0.25 / 17.5), -0.01 * 0.5 / 17.5},
       1e-12},
      {"exact line, unequal sigmas",
       {-2, -1, 0, 1, 2, 3},
       {4, 3.25, 2.5, 1.75, 1, 0.25},
       {0.1, 0.2, 0.05, 0.3, 0.1, 1},
       {true, 4, -0.75, 2.5, 0},
       {false, 0, 0, 0},
       1e-12},
      // The unit case at x = 1e8 + 0, 1, 2: at x = 0 the intercept is 7/6 - 1.5e8, its variance
      // 1/3 + mean(x)^2 / 2, the covariance -mean(x) / 2.
      {"x far from 0",
       {1e8, 1e8 + 1, 1e8 + 2},
       {1, 3, 4},
       {1, 1, 1},
       {true, 1, 1.5, 7.0 / 6 - 1.5e8, 1.0 / 6},
       {true, std::sqrt(0.5), std::sqrt(1.0 / 3 + (1e8 + 1) * (1e8 + 1) / 2), -(1e8 + 1) / 2},
       1e-14},
      // The unit case with y and sigma times 1e-160: 1/sigma^2 would overflow. The covariance -0.5e-320 is
      // subnormal.
      {"tiny sigmas",
       {0, 1, 2},
       {1 * tiny, 3 * tiny, 4 * tiny},
       {tiny, tiny, tiny},
       {true, 1, 1.5 * tiny, 7.0 / 6 * tiny, 1.0 / 6},
       {true, std::sqrt(0.5) * tiny, std::sqrt(5.0 / 6) * tiny, -0.5e-320},
       1e-322},
      // The unit case with sigma alone times 1e-160: chi2, 1/6 * 1e320, overflows; the line is as before.
      {"chi2 beyond the doubles",
       {0, 1, 2},
       {1, 3, 4},
       {tiny, tiny, tiny},
       {true, 1, 1.5, 7.0 / 6, inf},
       {true, std::sqrt(0.5) * tiny, std::sqrt(5.0 / 6) * tiny, -0.5e-320},
       1e-322},
      // Two points: the line through them, no degree of freedom. Normal equations [[2, 4], [4, 10]].
      {"two points", {1, 3}, {2, 6}, {1, 1}, {true, 0, 2, 0, 0}, {true, std::sqrt(0.5), std::sqrt(2.5), -1}, 1e-14},
      {"one point", {1}, {2}, {1}, {false, -1, 0, 0, 0}, {false, 0, 0, 0}, 0},
      {"no point", {}, {}, {}, {false, -2, 0, 0, 0}, {false, 0, 0, 0}, 0},
      {"identical x", {2, 2, 2}, {1, 2, 3}, {1, 1, 1}, {false, 1, 0, 0, 0}, {false, 0, 0, 0}, 0},
      {"identical x once a point is left out",
       {2, 2, 5},
       {1, 2, 3},
       {1, 1, nan_value},
       {false, 0, 0, 0, 0},
       {false, 0, 0, 0},
       0},
   };
   // The weighted case among points that are left out: sigma NaN, 0, negative or infinite, x or y not finite.
   LineCase mixed = weighted_case("points left out");
   const double bad[][3] = {{5, 100, nan_value}, {6, -3, 0},  {7, 2, -1},   {8, 1, inf},
                            {nan_value, 1, 1},   {9, inf, 1}, {-inf, 0, 1}, {3, nan_value, 0.5}};
   for (const auto &b : bad) {
      mixed.x.insert(mixed.x.begin() + 1, b[0]);
      mixed.y.insert(mixed.y.begin() + 1, b[1]);
      mixed.sigma.insert(mixed.sigma.begin() + 1, b[2]);
   }
   cases.push_back(mixed);

   for (const LineCase &c : cases) {
      const LineFit f = fit_line(c.x.data(), c.y.data(), c.sigma.data(), static_cast<int>(c.x.size()));
      const auto near = [&](double got, double want, const char *what) {
         if (std::isinf(want))
            EXPECT_EQ(got, want) << c.name << ": " << what;
         else
            EXPECT_NEAR(got, want, 1e-12 * std::fabs(want) + c.abs_tolerance) << c.name << ": " << what;
      };
      EXPECT_EQ(f.valid, c.want.valid) << c.name;
      EXPECT_EQ(f.ndf, c.want.ndf) << c.name;
      if (!c.want.valid) {
         for (double v : {f.slope, f.slope_error, f.intercept, f.intercept_error, f.covariance, f.chi2, f.chi2_ndf()})
            EXPECT_TRUE(std::isnan(v)) << c.name;
         continue;
      }
      near(f.slope, c.want.slope, "slope");
      near(f.intercept, c.want.intercept, "intercept");
      near(f.chi2, c.want.chi2, "chi2");
      if (c.want.ndf > 0)
         near(f.chi2_ndf(), c.want.chi2 / c.want.ndf, "chi2/ndf");
      else
         EXPECT_TRUE(std::isnan(f.chi2_ndf())) << c.name;
      if (c.errors.known) {
         near(f.slope_error, c.errors.slope, "slope error");
         near(f.intercept_error, c.errors.intercept, "intercept error");
         near(f.covariance, c.errors.covariance, "covariance");
      }
   }
}

/// Lines drawn with Gaussian errors of random sizes: the pulls of slope,
/// intercept and of the line at x = 8 (which needs the covariance) have mean
/// 0 and width 1, and chi2 follows its distribution of 4 degrees of freedom
/// (mean 4, 5 % above 9.4877).
TEST(LineFit, PullsOverRandomDraws)
{
   const double x[] = {0, 1, 2, 4, 7, 10}, a = 3, b = -0.4, x0 = 8;
   const int draws = 4000;
   std::mt19937_64 random(2024);
   std::normal_distribution<double> gauss;
   std::uniform_real_distribution<double> size(0.05, 0.5);
   Sample slope, intercept, at_x0, chi2;
   int above = 0;
   for (int d = 0; d < draws; ++d) {
      double y[6], sigma[6];
      for (int i = 0; i < 6; ++i) {
         sigma[i] = size(random);
         y[i] = a + b * x[i] + sigma[i] * gauss(random);
      }
      const LineFit f = fit_line(x, y, sigma, 6);
      ASSERT_TRUE(f.valid);
      ASSERT_EQ(f.ndf, 4);
      slope.add((f.slope - b) / f.slope_error);
      intercept.add((f.intercept - a) / f.intercept_error);
      const double error_x0 = std::sqrt(f.intercept_error * f.intercept_error +
                                        x0 * x0 * f.slope_error * f.slope_error + 2 * x0 * f.covariance);
      at_x0.add((f.intercept + f.slope * x0 - (a + b * x0)) / error_x0);
      chi2.add(f.chi2);
      above += f.chi2 > 9.4877;
   }
   // Standard errors: 0.016 for a mean, 0.011 for a width, 0.045 for the mean chi2, 0.0034 for the fraction.
   for (const Sample *s : {&slope, &intercept, &at_x0}) {
      EXPECT_NEAR(s->mean(), 0, 0.07);
      EXPECT_NEAR(s->sd(), 1, 0.05);
   }
   EXPECT_NEAR(chi2.mean(), 4, 0.2);
   EXPECT_NEAR(above / static_cast<double>(draws), 0.05, 0.015);
}

TEST(Consistency, Cases)
{
   struct Case {
      const char *name;
      std::vector<double> v, sigma;
      int n;
      double mean, mean_error, chi2, rms;
      double abs_tolerance;
   };
   const double g = 1e9;
   std::vector<Case> cases = {
      {"two, equal sigmas", {1, 3}, {1, 1}, 2, 2, std::sqrt(0.5), 2, 1, 1e-14},
      // Weights 1 and 1/4: mean 1.75 / 1.25, chi2 0.4^2 + (1.6 / 2)^2.
      {"two, weighted", {1, 3}, {1, 2}, 2, 1.4, 1 / std::sqrt(1.25), 0.8, 1, 1e-14},
      // Weights 1, 1, 1/4: mean -8.25 / 2.25 = -11/3; pulls 5/3, -1/3, -8/3; plain mean -5.
      {"negative values", {-2, -4, -9}, {1, 1, 2}, 3, -11.0 / 3, 2.0 / 3, 10, std::sqrt(26.0 / 3), 1e-14},
      {"one value", {2.5}, {0.3}, 1, 2.5, 0.3, 0, 0, 0},
      {"none", {}, {}, 0, nan_value, nan_value, nan_value, nan_value, 0},
      // Weights 1, 1/4, 1/9 sum to 49/36.
      {"identical values", {7, 7, 7}, {1, 2, 3}, 3, 7, 6.0 / 7, 0, 0, 0},
      {"near 1e9", {g + 1, g + 2, g + 3}, {1, 1, 1}, 3, g + 2, 1 / std::sqrt(3.0), 2, std::sqrt(2.0 / 3), 1e-14},
      // 1/sigma^2 would overflow.
      {"tiny sigmas", {1e-160, 3e-160}, {1e-160, 1e-160}, 2, 2e-160, std::sqrt(0.5) * 1e-160, 2, 1e-160, 0},
      {"nothing usable", {nan_value, 1, inf}, {1, 0, 1}, 0, nan_value, nan_value, nan_value, nan_value, 0},
   };
   Case mixed = cases[1];
   mixed.name = "left out: a value not finite, a sigma not finite or <= 0";
   const double bad[][2] = {{nan_value, 1}, {5, nan_value}, {5, 0}, {5, -1}, {inf, 1}, {5, inf}, {-inf, 1}};
   for (const auto &b : bad) {
      mixed.v.insert(mixed.v.begin() + 1, b[0]);
      mixed.sigma.insert(mixed.sigma.begin() + 1, b[1]);
   }
   cases.push_back(mixed);

   for (const Case &c : cases) {
      const Consistency r = consistency(c.v.data(), c.sigma.data(), static_cast<int>(c.v.size()));
      EXPECT_EQ(r.n, c.n) << c.name;
      EXPECT_EQ(r.ndf, c.n - 1) << c.name;
      const auto near = [&](double got, double want, const char *what) {
         if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << c.name << ": " << what << " " << got;
         else
            EXPECT_NEAR(got, want, 1e-12 * std::fabs(want) + c.abs_tolerance) << c.name << ": " << what;
      };
      near(r.mean, c.mean, "mean");
      near(r.mean_error, c.mean_error, "mean error");
      near(r.chi2, c.chi2, "chi2");
      near(r.rms, c.rms, "rms");
   }
}

/// Sets of 5 values with Gaussian errors of random sizes about one truth:
/// the pull of the weighted mean has mean 0 and width 1, chi2 has mean
/// ndf = 4, and the squared RMS about the plain mean has the expectation
/// (1 - 1/n) / n * sum of sigma^2.
TEST(Consistency, PullsOverRandomDraws)
{
   const int n = 5, draws = 4000;
   const double truth = 10;
   std::mt19937_64 random(99);
   std::normal_distribution<double> gauss;
   std::uniform_real_distribution<double> size(0.5, 2);
   Sample pull, chi2, rms2_ratio;
   for (int d = 0; d < draws; ++d) {
      double v[n], sigma[n], s2 = 0;
      for (int i = 0; i < n; ++i) {
         sigma[i] = size(random);
         v[i] = truth + sigma[i] * gauss(random);
         s2 += sigma[i] * sigma[i];
      }
      const Consistency c = consistency(v, sigma, n);
      ASSERT_EQ(c.n, n);
      pull.add((c.mean - truth) / c.mean_error);
      chi2.add(c.chi2);
      rms2_ratio.add(c.rms * c.rms / ((1 - 1.0 / n) / n * s2));
   }
   EXPECT_NEAR(pull.mean(), 0, 0.07);
   EXPECT_NEAR(pull.sd(), 1, 0.05);
   EXPECT_NEAR(chi2.mean(), 4, 0.2);
   EXPECT_NEAR(rms2_ratio.mean(), 1, 0.07);
}

} // namespace
