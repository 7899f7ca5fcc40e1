/// \file
/// Numerical helpers of the report: a measurement printed with the digits its
/// uncertainty supports, quantiles of Student's t, a weighted straight-line
/// fit, and the consistency of several values about their weighted mean.
/// Nothing here depends on ROOT.

#ifndef XTALK_MEASUREMENT_H
#define XTALK_MEASUREMENT_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace xtalk_core {

/// What decimals_for() answers for an error that supports no decimal place
/// (0, negative or not finite): below every real answer, so that the largest
/// over a column of a table ignores it.
constexpr int no_decimals = std::numeric_limits<int>::min();

namespace measurement_detail {

/// A finite number >= 0 in decimal: the digits `d` (the first not 0) times
/// 10^(exponent - d.size() + 1), so that the first digit stands at 10^exponent.
struct Digits {
   std::string d = "0";
   int exponent = 0;
   bool zero = true;
};

/// `x` (finite, >= 0) as it reads: the shortest decimal that reads back as
/// `x` (0.0995, not 0.09950000000000000677, which the double holds exactly),
/// so that a number rounds as it was written.
inline Digits digits_of(double x)
{
   Digits r;
   if (x == 0)
      return r;
   // The fewest significant digits, 1 to 17, that read back, by bisection:
   // if some do, all the more do (the nearest decimal of one more digit is
   // at least as close to x).
   char buf[40], shortest[40];
   int lo = 0, hi = 16; // printf precisions, digits - 1; 17 digits always read back
   std::snprintf(shortest, sizeof shortest, "%.16e", x);
   while (lo < hi) {
      const int mid = (lo + hi) / 2;
      std::snprintf(buf, sizeof buf, "%.*e", mid, x);
      if (std::strtod(buf, nullptr) == x) {
         hi = mid;
         std::memcpy(shortest, buf, sizeof buf);
      } else {
         lo = mid + 1;
      }
   }
   // "d.ddde+XX", whatever the locale's decimal point.
   r.d.clear();
   const char *c = shortest;
   for (; *c != 'e'; ++c)
      if (*c >= '0' && *c <= '9')
         r.d += *c;
   r.d.erase(r.d.find_last_not_of('0') + 1);
   r.exponent = std::atoi(c + 1);
   r.zero = false;
   return r;
}

/// The exact product of two decimals: a value times its scale as they read
/// (0.000995 times 100 is 0.0995, where the doubles' product is
/// 0.09949999999999999).
inline Digits product(const Digits &a, const Digits &b)
{
   if (a.zero || b.zero)
      return Digits{};
   std::string p(a.d.size() + b.d.size(), 0);
   for (std::size_t i = a.d.size(); i-- > 0;) {
      int carry = 0;
      for (std::size_t j = b.d.size(); j-- > 0;) {
         const int v = p[i + j + 1] + (a.d[i] - '0') * (b.d[j] - '0') + carry;
         p[i + j + 1] = static_cast<char>(v % 10);
         carry = v / 10;
      }
      p[i] = static_cast<char>(p[i] + carry);
   }
   Digits r;
   r.zero = false;
   // The digits stand a.exponent + b.exponent + 1 down from the first of p.
   r.exponent = a.exponent + b.exponent + (p[0] != 0 ? 1 : 0);
   r.d.clear();
   for (std::size_t i = p[0] != 0 ? 0 : 1; i < p.size(); ++i)
      r.d += static_cast<char>('0' + p[i]);
   r.d.erase(r.d.find_last_not_of('0') + 1);
   return r;
}

/// A rounded number: the integer `digits` (no leading zeros, "0" for zero)
/// times 10^-decimals.
struct Rounded {
   std::string digits;
   int decimals = 0;
   bool zero() const { return digits == "0"; }
   /// The power of ten of its first digit (of a number that is not zero).
   int exponent() const { return static_cast<int>(digits.size()) - 1 - decimals; }
};

/// `x` rounded to `decimals` decimal places (negative: to tens, hundreds, ...),
/// halves away from zero.
inline Rounded round_at(const Digits &x, int decimals)
{
   Rounded r;
   r.decimals = decimals;
   // Digits kept: from x's first, at 10^exponent, down to 10^-decimals.
   const long long kept = static_cast<long long>(x.exponent) + decimals + 1;
   if (x.zero || kept < 0) {
      r.digits = "0";
      return r;
   }
   if (kept == 0) { // x lies below one unit of the last place: 0 or 1 of them
      r.digits = x.d[0] >= '5' ? "1" : "0";
      return r;
   }
   const long long size = static_cast<long long>(x.d.size());
   if (kept >= size) {
      r.digits = x.d;
      r.digits.append(static_cast<std::size_t>(kept - size), '0');
      return r;
   }
   r.digits.assign(x.d, 0, static_cast<std::size_t>(kept));
   if (x.d[kept] >= '5') {
      int i = static_cast<int>(kept) - 1;
      for (; i >= 0 && r.digits[i] == '9'; --i)
         r.digits[i] = '0';
      if (i >= 0)
         ++r.digits[i];
      else
         r.digits.insert(r.digits.begin(), '1');
   }
   return r;
}

/// The decimal place at which `x` (> 0) keeps `significant` digits after its
/// rounding (9.96 to two digits is 10, one place fewer than 9.94's 9.9), and
/// at least `min_decimals`.
inline int significant_decimals(const Digits &x, int significant, int min_decimals)
{
   int decimals = std::max(min_decimals, significant - 1 - x.exponent);
   if (round_at(x, decimals).exponent() > x.exponent) // rounded up to the next power of ten
      decimals = std::max(min_decimals, decimals - 1);
   return decimals;
}

/// `r` in fixed notation, with a minus sign if `negative` and not zero.
inline std::string fixed(const Rounded &r, bool negative)
{
   std::string s = r.digits;
   if (r.decimals <= 0) {
      if (!r.zero())
         s.append(static_cast<std::size_t>(-static_cast<long long>(r.decimals)), '0');
   } else {
      const std::size_t decimals = static_cast<std::size_t>(r.decimals);
      if (s.size() <= decimals)
         s.insert(0, decimals + 1 - s.size(), '0');
      s.insert(s.size() - decimals, 1, '.');
   }
   return negative && !r.zero() ? "-" + s : s;
}

/// `r` in units of 10^exponent, in fixed notation.
inline std::string mantissa(Rounded r, int exponent, bool negative)
{
   r.decimals += exponent;
   return fixed(r, negative);
}

inline std::string exponent_suffix(int exponent)
{
   char buf[16];
   std::snprintf(buf, sizeof buf, "e%+03d", exponent);
   return buf;
}

/// Fixed notation gives way to exponent notation beyond these: more decimals
/// than this, or a rounded number of 10^max_fixed_exponent or more (more than
/// 9 integer digits).
constexpr int max_fixed_decimals = 8;
constexpr int max_fixed_exponent = 9;
/// Significant digits of a value printed without an uncertainty.
constexpr int value_only_digits = 4;

/// ln B(a, b) for the shapes of Student's t, one of them 1/2 and the other
/// large or not: without the cancellation of ln Gamma(a) against
/// ln Gamma(a + b) that costs digits at large a (some 1e-6 of the result at
/// a = 1e9).
inline double log_beta(double a, double b)
{
   if (a < b)
      std::swap(a, b);
   if (a < 20)
      return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
   // Stirling's series ln Gamma(x) = (x - 1/2) ln x - x + ln(2 pi)/2 + c(x);
   // the large terms of the difference combine into a log1p. The first
   // term left out, 1/(1188 x^9), is below 2e-15 here.
   const auto c = [](double x) {
      const double r = 1 / (x * x);
      return (1.0 / 12 - r * (1.0 / 360 - r * (1.0 / 1260 - r / 1680))) / x;
   };
   return std::lgamma(b) - (a - 0.5) * std::log1p(b / a) - b * std::log(a + b) + b + c(a) - c(a + b);
}

/// The continued fraction of the regularised incomplete beta function
/// I_x(a, b) = x^a (1-x)^b / (a B(a, b)) * fraction, by the modified Lentz
/// method, with y = 1 - x; it converges for x < (a + 1) / (a + b + 2),
/// within some sqrt(max(a, b)) terms at worst.
inline double beta_fraction(double a, double b, double x, double y)
{
   constexpr double tiny = 1e-300, eps = 1e-15;
   const int max_terms = 1000 + static_cast<int>(50 * std::sqrt(std::max(a, b)));
   double c = 1, d = y + (1 - b) * x / (a + 1); // 1 - (a + b) x / (a + 1), without its cancellation near x = 1
   if (std::fabs(d) < tiny)
      d = tiny;
   d = 1 / d;
   double h = d;
   for (int m = 1; m <= max_terms; ++m) {
      const double m2 = 2.0 * m;
      for (int half = 0; half < 2; ++half) {
         const double aa = half == 0 ? m * (b - m) * x / ((a + m2 - 1) * (a + m2))
                                     : -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
         d = 1 + aa * d;
         if (std::fabs(d) < tiny)
            d = tiny;
         c = 1 + aa / c;
         if (std::fabs(c) < tiny)
            c = tiny;
         d = 1 / d;
         h *= d * c;
         if (half == 1 && std::fabs(d * c - 1) < eps)
            return h;
      }
   }
   return h;
}

/// ln I_x(a, b), with x, y = 1 - x and their logarithms given apart, each
/// without the rounding of the other (x close to 1, or below the smallest
/// double, is then no loss).
inline double log_incomplete_beta(double a, double b, double x, double y, double ln_x, double ln_y)
{
   const double ln_front = a * ln_x + b * ln_y - log_beta(a, b);
   if (x < (a + 1) / (a + b + 2))
      return ln_front + std::log(beta_fraction(a, b, x, y) / a);
   return std::log1p(-std::exp(ln_front) * beta_fraction(b, a, y, x) / b);
}

/// ln(1 + r^2), also where r^2 overflows.
inline double log1p_square(double r)
{
   return r < 1e150 ? std::log1p(r * r) : 2 * std::log(r) + std::log1p(1 / r / r);
}

/// ln P(T > t) for t > 0, T of Student's t with n degrees of freedom:
/// P = I_x(n/2, 1/2) / 2 with x = n / (n + t^2).
inline double log_upper_tail(double t, double n)
{
   const double r = t / std::sqrt(n);
   const double l = log1p_square(r); // ln(1 + r^2)
   const double ln_x = -l;
   const double ln_y = r < 1e150 ? 2 * std::log(r) - l : -std::log1p(1 / r / r);
   return std::log(0.5) + log_incomplete_beta(n / 2, 0.5, std::exp(ln_x), std::exp(ln_y), ln_x, ln_y);
}

/// ln of the density of Student's t with n degrees of freedom at t.
inline double log_density(double t, double n)
{
   return -log_beta(n / 2, 0.5) - 0.5 * std::log(n) - (n + 1) / 2 * log1p_square(std::fabs(t) / std::sqrt(n));
}

/// The t > 0 with ln P(X > t) = ln_q, ln_q < ln(1/2), for a distribution
/// symmetric about 0 given by the logarithms of its upper tail and of its
/// density. g(u) = ln P(X > e^u) - ln_q falls with u; the tails here are
/// close to a power of t or to a Gaussian, so that g is close to a straight
/// line or a parabola in u, which Newton's method follows in a few steps.
/// Bisection takes over whenever a step would leave the bracket.
template <class LogTail, class LogDensity>
double solve_upper_tail(double ln_q, LogTail log_tail, LogDensity log_density)
{
   const auto g = [&](double u) { return log_tail(std::exp(u)) - ln_q; };
   // A bracket [lo, hi] with g(lo) > 0 >= g(hi), in steps that double.
   double lo = 0, hi = 0, g_lo = g(0), g_hi = g_lo;
   if (g_lo > 0) {
      for (double step = 1; g_hi > 0; step *= 2) {
         lo = hi;
         g_lo = g_hi;
         hi += step;
         g_hi = g(hi);
      }
   } else {
      for (double step = 1; g_lo <= 0; step *= 2) {
         hi = lo;
         g_hi = g_lo;
         lo -= step;
         g_lo = g(lo);
      }
   }
   if (g_hi == 0)
      return std::exp(hi);
   double u = g_lo < -g_hi ? lo : hi, gu = u == lo ? g_lo : g_hi;
   for (int iteration = 0; iteration < 200; ++iteration) {
      // dg/du = -t f(t) / P(X > t)
      const double t = std::exp(u);
      const double slope = -std::exp(u + log_density(t) - (gu + ln_q));
      double next = u - gu / slope;
      if (!(next > lo && next < hi))
         next = 0.5 * (lo + hi);
      const double step = next - u;
      u = next;
      gu = g(u);
      if (gu == 0)
         break;
      if (gu > 0)
         lo = u;
      else
         hi = u;
      const double scale = std::max(1.0, std::fabs(u));
      if (std::fabs(step) <= 1e-14 * scale || hi - lo <= 1e-15 * scale)
         break;
   }
   return std::exp(u);
}

/// The standard normal's z > 0 with P(Z > z) = q, q < 1/2 (erfc keeps its
/// digits in the tail, down to q of some 1e-308).
inline double normal_upper_quantile(double q)
{
   const double sqrt_half = std::sqrt(0.5), ln_sqrt_2pi = 0.5 * std::log(2 * 3.14159265358979323846);
   return solve_upper_tail(
      std::log(q), [&](double z) { return std::log(0.5 * std::erfc(z * sqrt_half)); },
      [&](double z) { return -0.5 * z * z - ln_sqrt_2pi; });
}

/// From here on the quantile of Student's t is the expansion about the
/// normal quantile z (Abramowitz and Stegun 26.7.5, to 1/dof^4): its first
/// term left out is below 1e-12 of t here even at z = 37 (q = 1e-300),
/// while the continued fraction, near x = 1, loses digits as dof grows
/// (some 1e-12 at 1e5, 1e-8 at 2e9).
constexpr int expansion_dof = 100000;

/// Whether `error` times `scale` is an uncertainty to print: > 0 and finite.
inline bool has_error(double error, double scale)
{
   return error > 0 && std::isfinite(error) && scale != 0 && std::isfinite(error * std::fabs(scale));
}

} // namespace measurement_detail

/// The decimal place of `error` times the magnitude of `scale`, rounded to two
/// significant digits, as format_measurement() prints it: 4 for 0.0071, 0
/// for 23, -1 for 230 (rounded to tens), 2 for 0.0996 (which rounds to
/// 0.10). Numbers are rounded as they read (their shortest decimal that
/// reads back as the same double), halves away from zero, and the scale is
/// applied to those decimals exactly: 0.0995 is 0.10, 0.0994999 is 0.099,
/// 0.000995 with scale 100 is 0.10 as well.
/// An error that is 0, negative or not finite gives no_decimals.
inline int decimals_for(double error, double scale = 1)
{
   using namespace measurement_detail;
   if (!has_error(error, scale))
      return no_decimals;
   return significant_decimals(product(digits_of(error), digits_of(std::fabs(scale))), 2, no_decimals);
}

/// `value` ± `error`, both multiplied by `scale` (the error by its magnitude),
/// then `unit`, with the digits the error supports: the error rounded to two
/// significant digits and the value to the same decimal place,
/// decimals_for(error, scale), halves away from zero. "±" is UTF-8.
///
///   0.019963, 0.000071, 100, " %"   "1.9963 ± 0.0071 %"
///   1234.5, 23                      "1235 ± 23"
///   1234.5, 230                     "1230 ± 230"
///   1.23e-7, 5e-9                   "(1.230 ± 0.050)e-07"
///
/// More than 8 decimals, or a rounded value or error of 1e9 or more (10
/// integer digits), go to exponent notation with one exponent, that of the
/// larger of the two. A value that rounds to zero has no minus sign.
///
/// An error that is 0, negative or not finite (one measurement, say) gives
/// the value alone, without "±": rounded to 4 significant digits but never
/// into its integer digits ("1.996 %", "123457"), in exponent notation
/// ("6.022e+23", "1.500e-09") beyond the same limits; 0 is "0". Saying that
/// there is no uncertainty is the caller's business.
///
/// A value that is not finite, or not once scaled, gives "n/a", without the
/// unit: neither "nan" nor "inf" is ever printed.
inline std::string format_measurement(double value, double error, double scale = 1, const char *unit = "")
{
   using namespace measurement_detail;
   if (!std::isfinite(value) || !std::isfinite(scale) || !std::isfinite(value * scale))
      return "n/a";
   const std::string tail = unit ? unit : "";
   const bool negative = (value < 0) != (scale < 0);
   const Digits magnitude = digits_of(std::fabs(scale));
   const Digits dv = product(digits_of(std::fabs(value)), magnitude);
   if (!has_error(error, scale)) {
      if (dv.zero)
         return "0" + tail;
      const Rounded r = round_at(dv, significant_decimals(dv, value_only_digits, 0));
      if (r.decimals <= max_fixed_decimals && r.exponent() < max_fixed_exponent)
         return fixed(r, negative) + tail;
      const Rounded s = round_at(dv, significant_decimals(dv, value_only_digits, no_decimals));
      return mantissa(s, s.exponent(), negative) + exponent_suffix(s.exponent()) + tail;
   }
   const Digits de = product(digits_of(error), magnitude);
   const int decimals = significant_decimals(de, 2, no_decimals);
   const Rounded re = round_at(de, decimals), rv = round_at(dv, decimals);
   const int exponent = rv.zero() ? re.exponent() : std::max(re.exponent(), rv.exponent());
   if (decimals <= max_fixed_decimals && exponent < max_fixed_exponent)
      return fixed(rv, negative) + " ± " + fixed(re, false) + tail;
   return "(" + mantissa(rv, exponent, negative) + " ± " + mantissa(re, exponent, false) + ")" +
          exponent_suffix(exponent) + tail;
}

/// The p-quantile of Student's t with `dof` degrees of freedom: the t with
/// P(T <= t) = p. student_t_quantile(0.841345, dof) is the half-width, in
/// standard errors, of the two-sided 68.27 % interval of a mean of dof + 1
/// values: 1.8373 for dof 1, 1.3213 for 2, 1.1416 for 4, towards 1 for many.
///
/// Up to 1e5 degrees of freedom the distribution function is the
/// regularised incomplete beta function, by its continued fraction, and the
/// quantile is found by Newton's method on the logarithm of the tail against
/// the logarithm of t, inside a bracket that bisection falls back on. Beyond,
/// it is the expansion about the normal quantile (Abramowitz and Stegun
/// 26.7.5). Either way to some 1e-12 relative, far into the tails (p = 1e-300).
///
/// p = 0 gives -infinity, p = 1 +infinity, p = 0.5 exactly 0; p outside [0, 1]
/// or NaN, or dof < 1, gives NaN. t(p) = -t(1 - p).
inline double student_t_quantile(double p, int dof)
{
   using namespace measurement_detail;
   if (!(p >= 0 && p <= 1) || dof < 1)
      return std::numeric_limits<double>::quiet_NaN();
   if (p == 0)
      return -std::numeric_limits<double>::infinity();
   if (p == 1)
      return std::numeric_limits<double>::infinity();
   if (p == 0.5)
      return 0;
   const double n = dof;
   const double q = p < 0.5 ? p : 1 - p; // the upper tail beyond |t|; exact for p > 0.5
   double t;
   if (dof < expansion_dof) {
      t = solve_upper_tail(
         std::log(q), [n](double x) { return log_upper_tail(x, n); }, [n](double x) { return log_density(x, n); });
   } else {
      const double z = normal_upper_quantile(q), z2 = z * z;
      const double g1 = z * (z2 + 1) / 4;
      const double g2 = z * ((5 * z2 + 16) * z2 + 3) / 96;
      const double g3 = z * (((3 * z2 + 19) * z2 + 17) * z2 - 15) / 384;
      const double g4 = z * ((((79 * z2 + 776) * z2 + 1482) * z2 - 1920) * z2 - 945) / 92160;
      t = z + (g1 + (g2 + (g3 + g4 / n) / n) / n) / n;
   }
   return p < 0.5 ? -t : t;
}

/// A straight line y = intercept + slope * x fitted by least squares, each
/// point weighted with 1/sigma^2. The errors and the covariance of slope and
/// intercept are those of the sigmas as given, not scaled by the chi2 of the
/// fit (multiply by sqrt(chi2_ndf()) for that).
struct LineFit {
   double slope = NAN, slope_error = NAN, intercept = NAN, intercept_error = NAN;
   double covariance = NAN; ///< of slope and intercept
   double chi2 = NAN;       ///< sum of the squared residuals over sigma (infinite if that overflows)
   int ndf = -2;            ///< points used - 2, also when the fit is not valid
   /// chi2 / ndf; NaN for a fit that is not valid or has no degree of freedom (2 points).
   double chi2_ndf() const { return valid && ndf > 0 ? chi2 / ndf : NAN; }
   bool valid = false; ///< at least 2 points used, with distinct x; otherwise all the numbers are NaN
};

/// The weighted line through points (x[i], y[i]) of uncertainty sigma[i], i <
/// n. A point whose sigma is not finite or <= 0, or whose x or y is not
/// finite, is left out. The sums are taken about the weighted mean of x, so
/// that x far from 0 (times, say) costs no digits, and the weights relative
/// to the smallest sigma, so that none overflows.
inline LineFit fit_line(const double *x, const double *y, const double *sigma, int n)
{
   LineFit invalid;
   const auto used = [&](int i) {
      return std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(sigma[i]) && sigma[i] > 0;
   };
   int points = 0;
   double sigma_min = INFINITY, x_min = INFINITY, x_max = -INFINITY;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         ++points;
         sigma_min = std::min(sigma_min, sigma[i]);
         x_min = std::min(x_min, x[i]);
         x_max = std::max(x_max, x[i]);
      }
   invalid.ndf = points - 2;
   if (points < 2 || !(x_min < x_max))
      return invalid;
   const auto weight = [&](int i) {
      const double r = sigma_min / sigma[i];
      return r * r;
   };
   double sw = 0, swx = 0, swy = 0;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         const double w = weight(i);
         sw += w;
         swx += w * x[i];
         swy += w * y[i];
      }
   const double x_mean = swx / sw, y_mean = swy / sw;
   double sxx = 0, sxy = 0;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         const double w = weight(i), dx = x[i] - x_mean;
         sxx += w * dx * dx;
         sxy += w * dx * (y[i] - y_mean);
      }
   if (!(sxx > 0) || !std::isfinite(sxx))
      return invalid;
   const double slope = sxy / sxx;
   double chi2 = 0;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         const double r = ((y[i] - y_mean) - slope * (x[i] - x_mean)) / sigma[i];
         chi2 += r * r;
      }
   LineFit fit;
   fit.slope = slope;
   fit.intercept = y_mean - slope * x_mean;
   fit.slope_error = sigma_min / std::sqrt(sxx);
   fit.intercept_error = sigma_min * std::sqrt(1 / sw + x_mean * x_mean / sxx);
   fit.covariance = -sigma_min * sigma_min * x_mean / sxx;
   fit.chi2 = chi2;
   fit.ndf = invalid.ndf;
   fit.valid = std::isfinite(fit.slope) && std::isfinite(fit.intercept) && std::isfinite(fit.slope_error) &&
               std::isfinite(fit.intercept_error) && std::isfinite(fit.covariance);
   return fit.valid ? fit : invalid;
}

/// Several measurements of one quantity about their mean.
struct Consistency {
   double mean = NAN;       ///< weighted with 1/sigma^2
   double mean_error = NAN; ///< 1 / sqrt(sum of the weights)
   double chi2 = NAN;       ///< sum of ((v - mean) / sigma)^2
   int ndf = -1;            ///< n - 1
   double rms = NAN;        ///< RMS of the values about their plain mean (over n, not n - 1)
   int n = 0;               ///< values used
};

/// The weighted mean of v[i] of uncertainty sigma[i], i < n, its error, the
/// chi2 of the values about it and the RMS spread of the values about their
/// unweighted mean. A value that is not finite, or whose sigma is not finite
/// or <= 0, is left out of all of them. One value: its own mean and sigma,
/// chi2 0, ndf 0, rms 0. None: n 0, ndf -1, the rest NaN.
inline Consistency consistency(const double *v, const double *sigma, int n)
{
   Consistency c;
   const auto used = [&](int i) { return std::isfinite(v[i]) && std::isfinite(sigma[i]) && sigma[i] > 0; };
   double sigma_min = INFINITY, shift = NAN;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         if (c.n == 0)
            shift = v[i]; // sums of differences from a value, without cancellation for values close together
         ++c.n;
         sigma_min = std::min(sigma_min, sigma[i]);
      }
   c.ndf = c.n - 1;
   if (c.n == 0)
      return c;
   double sw = 0, swd = 0, sd = 0;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         const double r = sigma_min / sigma[i], w = r * r;
         sw += w;
         swd += w * (v[i] - shift);
         sd += v[i] - shift;
      }
   c.mean = shift + swd / sw;
   c.mean_error = sigma_min / std::sqrt(sw);
   const double plain_mean = shift + sd / c.n;
   // The deviations in units of the largest, so that their squares neither
   // underflow nor overflow.
   double chi2 = 0, d_max = 0;
   for (int i = 0; i < n; ++i)
      if (used(i)) {
         const double pull = (v[i] - c.mean) / sigma[i];
         chi2 += pull * pull;
         d_max = std::max(d_max, std::fabs(v[i] - plain_mean));
      }
   double ss = 0;
   if (d_max > 0)
      for (int i = 0; i < n; ++i)
         if (used(i)) {
            const double d = (v[i] - plain_mean) / d_max;
            ss += d * d;
         }
   c.chi2 = chi2;
   c.rms = d_max * std::sqrt(ss / c.n);
   return c;
}

} // namespace xtalk_core

#endif
