/// \file
/// Statistics of a recording beyond the tables, from the same single pass:
/// each train on its own (its pedestal, its 15 pulse amplitudes), and across
/// trains the mean, spread and standard error of every amplitude, the pedestal
/// noise, and the cross-talk with its statistical uncertainty.
///
/// Each train is measured against its own pedestal: the mean of its 17
/// pedestal samples after the pulses, or, where the pedestal drifts, that
/// level interpolated across the train towards the baseline before its first
/// pulse. Only complete trains that pass every check of pulse_train.h go into
/// the statistics, without the channels found clipped; every complete train is
/// streamed to the caller with its check flags, and nothing is kept per
/// train, so memory does not grow with the recording.
///
/// The cross-talk of a channel is the ratio of its mean amplitude over the
/// trains to the mean over the trains of the mean amplitude of the 16
/// channels of the other parity. Its uncertainty is propagated from the
/// spread of both across the trains and their covariance: trains are
/// independent, so this holds whatever noise the channels share, and unlike
/// a mean of ratios the estimate has no bias from noise in the reference.
/// Nothing here depends on ROOT.

#ifndef XTALK_TRAIN_STATISTICS_H
#define XTALK_TRAIN_STATISTICS_H

#include "../text/text_scan.h"
#include "pulse_train.h"
#include "train_batches.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace xtalk_core {

/// Runs `body` with its loops compiled for AVX2 where this processor has it
/// (all of it inlined into a function built for AVX2), as it is otherwise:
/// the statistics' loops over the 32 channels then take four doubles at a
/// time instead of the baseline's two. Without FMA, so that every processor
/// rounds each sum the same way.
#if XTALK_HAVE_WINDOWS
template <class Body>
__attribute__((target("avx2"), flatten)) void run_for_avx2(const Body &body)
{
   body();
}
#endif
/// Whether the statistics take AVX2 (on a processor that has it); the tests
/// turn it off to compare both builds of the loops, which give the same bits.
inline bool &statistics_take_avx2()
{
   static bool take = path_available(ReadPath::avx2);
   return take;
}
template <class Body>
void with_widest_vectors(const Body &body)
{
#if XTALK_HAVE_WINDOWS
   if (statistics_take_avx2())
      return run_for_avx2(body);
#endif
   body();
}

/// Four doubles in one AVX register (two SSE2 ones), for sums that stay in
/// registers over many trains: a small array of sums GCC keeps in memory,
/// where each train's additions wait for the stores of the last one. The
/// arithmetic is element-wise IEEE, as the scalar loops': the same bits.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
/// Eight ints in one AVX register, for the same.
typedef int Ints __attribute__((vector_size(8 * sizeof(int))));
template <class Vector, class T>
inline void load(Vector &v, const T *p)
{
   std::memcpy(&v, p, sizeof v);
}
template <class T, class Vector>
inline void store(T *p, const Vector &v)
{
   std::memcpy(p, &v, sizeof v);
}

/// The sample covariance of two quantities (their variance when they are one)
/// from n values' sums of products s_ab and sums s_a, s_b of differences to
/// fixed shifts; NaN below 2 values.
inline double sample_covariance(std::int64_t n, double s_ab, double s_a, double s_b)
{
   if (n < 2)
      return NAN;
   const double nn = static_cast<double>(n);
   return (s_ab - s_a * s_b / nn) / (nn - 1);
}

/// Mean and spread of N quantities that each train gives one value of, from
/// sums of their differences to the first train's values: no cancellation
/// (the values lie close together), no division per value, and loops over
/// the N that the compiler vectorises, so that the statistics keep up with
/// the reading.
template <int N>
struct BlockStats {
   std::int64_t n = 0;
   double shift[N] = {}; ///< the first values
   double s1[N] = {};    ///< sums of (x - shift)
   double s2[N] = {};    ///< sums of (x - shift)^2

   void add(const double *x)
   {
      add_trains(n, 1, [x](std::size_t) { return x; }, 0, N);
      ++n;
   }
   void add(double x) { add(&x); } // N = 1
   /// Adds trains [0, count), in order, as add() adds each, at slots [begin,
   /// end), leaving n as it is: `values(t)` gives train t's values, or null
   /// for a train left out. A few slots at a time stay in registers over all
   /// the trains, instead of going through memory at every train.
   template <class Values>
   void add_trains(std::int64_t n_before, std::size_t count, Values values, int begin, int end)
   {
      constexpr int width = 8;
      int i0 = begin;
      if constexpr (N >= width)
         for (; i0 + width <= end; i0 += width)
            add_trains_at<width>(n_before, count, values, i0);
      for (; i0 < end; ++i0)
         add_trains_at<1>(n_before, count, values, i0);
   }
   double value(int i = 0) const { return n > 0 ? shift[i] + s1[i] / static_cast<double>(n) : NAN; }
   /// Standard deviation of the values (n - 1 in the denominator); NaN below 2 values.
   double sd(int i = 0) const { return std::sqrt(std::max(0.0, sample_covariance(n, s2[i], s1[i], s1[i]))); }
   /// Standard error of the mean.
   double se(int i = 0) const { return n > 1 ? sd(i) / std::sqrt(static_cast<double>(n)) : NAN; }

private:
   template <int W, class Values>
   void add_trains_at(std::int64_t n_before, std::size_t count, Values &values, int i0)
   {
      double sh[W], a[W], b[W];
      for (int i = 0; i < W; ++i) {
         sh[i] = shift[i0 + i];
         a[i] = s1[i0 + i];
         b[i] = s2[i0 + i];
      }
      bool first = n_before == 0;
      for (std::size_t t = 0; t < count; ++t) {
         const double *x = values(t);
         if (!x)
            continue;
         x += i0;
         if (first) {
            for (int i = 0; i < W; ++i)
               sh[i] = x[i];
            first = false;
         }
         for (int i = 0; i < W; ++i) {
            const double d = x[i] - sh[i];
            a[i] += d;
            b[i] += d * d;
         }
      }
      for (int i = 0; i < W; ++i) {
         shift[i0 + i] = sh[i];
         s1[i0 + i] = a[i];
         s2[i0 + i] = b[i];
      }
   }
};

/// One quantity's mean and spread.
using RunningStats = BlockStats<1>;


/// The standard error of the ratio r = x̄ / ȳ of the means of n pairs,
/// propagated to first order from the variances of x and y and their
/// covariance across the same trains; NaN below 2 pairs.
inline double ratio_of_means_error(std::int64_t n, double r, double mean_y, double var_x, double cov_xy, double var_y)
{
   if (n < 2)
      return NAN;
   const double v = (var_x - 2 * r * cov_xy + r * r * var_y) / (static_cast<double>(n) * mean_y * mean_y);
   return std::sqrt(std::max(0.0, v));
}

/// Means, spreads and covariance of N pairs of quantities (x, y) that each
/// train gives one value of, from sums of their differences to the first
/// value, as BlockStats keeps them: enough for the ratio of the means x̄ / ȳ
/// and its uncertainty. A pair that is NaN in a train (a channel left out of
/// it) is passed over, so each slot counts its own trains.
template <int N>
struct PairStats {
   std::int64_t count[N] = {}; ///< trains that gave slot i
   double shift_x[N] = {}, shift_y[N] = {};
   double sx[N] = {}, sy[N] = {}, sxx[N] = {}, syy[N] = {}, sxy[N] = {};

   /// Adds trains [0, count), in order, at slots [begin, end): `values(t)`
   /// gives train t's x values, with its y values y_offset doubles after
   /// them, or null for a train left out. A few slots at a time stay in
   /// registers over all the trains.
   template <class Values>
   void add_trains(std::size_t trains, Values values, std::ptrdiff_t y_offset, int begin, int end)
   {
      constexpr int width = 4;
      int i0 = begin;
      if constexpr (N >= width)
         for (; i0 + width <= end; i0 += width)
            add_trains_at<width>(trains, values, y_offset, i0);
      for (; i0 < end; ++i0)
         add_trains_at<1>(trains, values, y_offset, i0);
   }

   std::int64_t n(int i) const { return count[i]; }
   double mean_x(int i) const { return count[i] > 0 ? shift_x[i] + sx[i] / static_cast<double>(count[i]) : NAN; }
   double mean_y(int i) const { return count[i] > 0 ? shift_y[i] + sy[i] / static_cast<double>(count[i]) : NAN; }
   /// Sample variances and covariance (n - 1 in the denominator); NaN below 2 trains.
   double var_x(int i) const { return sample_covariance(count[i], sxx[i], sx[i], sx[i]); }
   double var_y(int i) const { return sample_covariance(count[i], syy[i], sy[i], sy[i]); }
   double cov(int i) const { return sample_covariance(count[i], sxy[i], sx[i], sy[i]); }
   double sd_x(int i) const { return std::sqrt(std::max(0.0, var_x(i))); }
   double se_x(int i) const { return count[i] > 1 ? sd_x(i) / std::sqrt(static_cast<double>(count[i])) : NAN; }
   /// x̄ / ȳ, the ratio of the means, and its standard error.
   double ratio(int i) const { return mean_x(i) / mean_y(i); }
   double ratio_error(int i) const
   {
      return ratio_of_means_error(count[i], ratio(i), mean_y(i), var_x(i), cov(i), var_y(i));
   }

private:
   template <int W, class Values>
   void add_trains_at(std::size_t trains, Values &values, std::ptrdiff_t y_offset, int i0)
   {
      double hx[W], hy[W], ax[W], ay[W], axx[W], ayy[W], axy[W];
      std::int64_t c[W];
      for (int i = 0; i < W; ++i) {
         hx[i] = shift_x[i0 + i], hy[i] = shift_y[i0 + i];
         ax[i] = sx[i0 + i], ay[i] = sy[i0 + i];
         axx[i] = sxx[i0 + i], ayy[i] = syy[i0 + i], axy[i] = sxy[i0 + i];
         c[i] = count[i0 + i];
      }
      // The shifts of slots that have no train yet: their first given values.
      for (std::size_t t = 0; t < trains; ++t) {
         bool all_shifted = true;
         for (int i = 0; i < W; ++i)
            all_shifted = all_shifted && c[i] > 0;
         if (all_shifted)
            break;
         const double *x = values(t);
         if (!x)
            continue;
         for (int i = 0; i < W; ++i)
            if (c[i] == 0 && x[i0 + i] == x[i0 + i] && x[i0 + i + y_offset] == x[i0 + i + y_offset]) {
               hx[i] = x[i0 + i], hy[i] = x[i0 + i + y_offset];
               c[i] = -1; // shifted; counted from 0 below
            }
      }
      for (int i = 0; i < W; ++i)
         c[i] = c[i] < 0 ? 0 : c[i];
      if constexpr (W == 4) {
         add_lanes(trains, values, y_offset, i0, hx, hy, ax, ay, axx, ayy, axy, c);
      } else {
         for (std::size_t t = 0; t < trains; ++t) {
            const double *x = values(t);
            if (!x)
               continue;
            x += i0;
            const double *y = x + y_offset;
            for (int i = 0; i < W; ++i) {
               double dx = x[i] - hx[i], dy = y[i] - hy[i];
               const bool given = dx == dx && dy == dy; // a pair left out is NaN
               dx = given ? dx : 0;
               dy = given ? dy : 0;
               ax[i] += dx;
               ay[i] += dy;
               axx[i] += dx * dx;
               ayy[i] += dy * dy;
               axy[i] += dx * dy;
               c[i] += given;
            }
         }
      }
      for (int i = 0; i < W; ++i) {
         shift_x[i0 + i] = hx[i], shift_y[i0 + i] = hy[i];
         sx[i0 + i] = ax[i], sy[i0 + i] = ay[i];
         sxx[i0 + i] = axx[i], syy[i0 + i] = ayy[i], sxy[i0 + i] = axy[i];
         count[i0 + i] = c[i];
      }
   }

   /// The loop over the trains of add_trains_at() for four slots, their sums
   /// in Lanes (registers): the same operations, in the same order.
   template <class Values>
   static void add_lanes(std::size_t trains, Values &values, std::ptrdiff_t y_offset, int i0, const double *hx_of,
                         const double *hy_of, double *ax_of, double *ay_of, double *axx_of, double *ayy_of,
                         double *axy_of, std::int64_t *c_of)
   {
      typedef long long Counts __attribute__((vector_size(4 * sizeof(long long))));
      Lanes hx, hy, ax, ay, axx, ayy, axy;
      Counts c;
      load(hx, hx_of), load(hy, hy_of), load(ax, ax_of), load(ay, ay_of);
      load(axx, axx_of), load(ayy, ayy_of), load(axy, axy_of), load(c, c_of);
      const Lanes zero = {};
      for (std::size_t t = 0; t < trains; ++t) {
         const double *x = values(t);
         if (!x)
            continue;
         Lanes xv, yv;
         load(xv, x + i0), load(yv, x + i0 + y_offset);
         Lanes dx = xv - hx, dy = yv - hy;
         const Counts given = (dx == dx) & (dy == dy); // -1 where given: a pair left out is NaN
         dx = given ? dx : zero;
         dy = given ? dy : zero;
         ax += dx;
         ay += dy;
         axx += dx * dx;
         ayy += dy * dy;
         axy += dx * dy;
         c -= given;
      }
      store(ax_of, ax), store(ay_of, ay), store(axx_of, axx), store(ayy_of, ayy), store(axy_of, axy);
      store(c_of, c);
   }
};

constexpr int half = nchan / 2; ///< channels of one parity

/// The quantities of one train whose ratios are the cross-talk, as pairs
/// (x, y) of a numerator and its reference: for every pulse k and channel c
/// (slot k * nchan + c) the amplitude and the mean amplitude of the 16
/// channels of the other parity; for every channel (slot channel_slot + c)
/// both averaged over the 15 pulses; for each parity (slot overall_slot + p)
/// the mean of its channels' amplitudes over pulses and channels and the
/// other parity's; and for each pulse the same (slot pulse_slot + 2 k + p).
/// The cross-talk is the ratio of their means over the trains.
constexpr int channel_slot = npeaks * nchan;
constexpr int overall_slot = channel_slot + nchan;
constexpr int pulse_slot = overall_slot + 2; ///< + 2 k + p: parity p's mean amplitude at pulse k, and the other's
constexpr int pair_slots = pulse_slot + 2 * npeaks;

/// Two ways of taking each train's pedestal: its 17 pedestal samples after
/// the pulses, and that level interpolated across the train towards the
/// baseline before its pulse 0, which follows a pedestal that drifts.
enum PedestalModel { after_pulses = 0, interpolated = 1 };
constexpr int pedestal_models = 2;

/// The baseline before a train: up to ped_length wait samples that end
/// pre_gap samples before its pulse 0 (the edge of a real pulse may begin
/// before its peak sample), mirroring the pedestal window, which begins two
/// samples after the last pulse.
constexpr int pre_gap = 2;
constexpr int pre_ring = ped_length + pre_gap;

/// The ADC's range edges are 0 (in a recording with no negative value so
/// far) and the largest value of the recording's pulse and pedestal samples
/// so far. An edge is taken as one where the values are clipped once a
/// channel has its pulse samples piled up there: at least clip_samples of
/// its 15, and three times as many as at the value next to it. Noise thins
/// out towards its largest values, where a clipped pulse piles up (a pulse
/// beyond the range puts all 15 at the edge, in every train). One train's
/// pile tells at 0 and at a full scale of 2^n - 1; at any other largest
/// value it takes edge_trains trains, since noise of about an ADC count
/// makes such a pile in some recordings. From then on a channel of
/// a train with a pulse sample at that edge, or whose pulse samples have
/// their mean within clip_margin times its noise of it, is taken as clipped:
/// a pulse close to the edge has some of its samples cut, each of which
/// biases it, in some trains and not in others (2.5 times the noise: a
/// sample in 160 would be cut).
constexpr int clip_samples = 6;
constexpr int edge_trains = 2;
constexpr double clip_margin = 2.5;

/// One complete train, as it is streamed to the caller.
struct TrainRecord {
   std::int64_t number = 0;       ///< counted from 1, in the order the trains were taken up
   std::int64_t first_sample = 0; ///< its pulse 0, counted from 1
   unsigned flags = 0;            ///< the checks it failed (TrainCheck bits, and clipped_values)
   double pedestal[nchan] = {};   ///< mean of its pedestal samples
   double amp[npeaks][nchan] = {}; ///< its pulse samples minus its pedestal
   double cross_talk[2] = {};      ///< each parity over the other's mean, averaged over pulses and channels
};

/// Set by the statistics on a train with clipped values (see clip_samples):
/// its clipped channels are left out of it, the rest of it is used.
constexpr unsigned clipped_values = 1u << 5;
/// Set by the statistics on a train whose louder parity is not that of the
/// first train: the values are out of step with the channels (a value lost or
/// added in the text shifts every later one to the next channel).
constexpr unsigned channels_shifted = 1u << 6;
/// A train's louder parity counts only where the other's amplitudes are
/// below this fraction of its own: cross-talk near 100 % leaves it open.
constexpr double louder_fraction = 0.8;

constexpr int rest_slots = pair_slots - channel_slot; ///< the slots from channel_slot on

/// The pairs of every pulse and channel, whose reference (the mean amplitude
/// of the other parity at that pulse) the 16 channels of a parity share: its
/// sums are kept once per pulse and parity, and the amplitudes are read where
/// they lie. A channel left out from some train on (clipped) keeps the
/// reference's sums as they were then, so that each slot's mean and spread of
/// the reference are over its own trains.
struct PulsePairs {
   static constexpr int n_slots = channel_slot;
   static constexpr int groups = 2 * npeaks; ///< 2 k + q: the mean of parity q's channels at pulse k
   double shift_x[n_slots] = {}, sx[n_slots] = {}, sxx[n_slots] = {}, sxy[n_slots] = {};
   std::int64_t group_count[groups] = {};
   double shift_y[groups] = {}, sy[groups] = {}, syy[groups] = {};
   /// Channel c's reference sums where it was left out: [c][k].
   struct Kept {
      std::int64_t n = -1; ///< -1: never left out
      double sy = 0, syy = 0;
   };
   Kept kept[nchan][npeaks];

   static int group_of(int slot) { return 2 * (slot / nchan) + 1 - slot % nchan % 2; }

   /// Adds the amplitudes of trains [0, trains) at pulses [k_begin, k_end):
   /// `x(t)` gives train t's amplitudes [k][c], or null for a train left out,
   /// `y(t)` its references [k][q] and `keep(t)` 1 or 0 for each channel.
   /// A few slots at a time, over all the trains: their sums stay in
   /// registers instead of going through memory at every train, and the loop
   /// over those slots is vectorised. Each slot still adds its trains in order.
   template <class X, class Y, class Keep>
   void add_pulses(std::size_t trains, X x_of, Y y_of, Keep keep_of, int k_begin, int k_end)
   {
      for (int k = k_begin; k < k_end; ++k)
         for (int c0 = 0; c0 < nchan; c0 += width)
            add_pulse_slots(trains, x_of, y_of, keep_of, k, c0);
   }

   /// Adds the references of trains [0, trains); before train t the channels
   /// that `left_out_at(t)` names keep the sums so far.
   template <class Y, class LeftOut>
   void add_groups(std::size_t trains, Y y_of, LeftOut left_out_at)
   {
      for (std::size_t t = 0; t < trains; ++t) {
         if (const std::uint32_t newly = left_out_at(t))
            for (int c = 0; c < nchan; ++c)
               if (newly >> c & 1)
                  for (int k = 0; k < npeaks; ++k) {
                     const int g = 2 * k + 1 - c % 2;
                     kept[c][k] = Kept{group_count[g], sy[g], syy[g]};
                  }
         const double *y = y_of(t);
         if (!y)
            continue;
         for (int g = 0; g < groups; ++g) {
            if (!(y[g] == y[g]))
               continue;
            const double d = y[g] - shift_y[g];
            sy[g] += d;
            syy[g] += d * d;
            ++group_count[g];
         }
      }
   }

   /// The references' shifts, from the first train's (set before any slot is added).
   bool shifted = false;
   void set_shifts(const double *y)
   {
      for (int g = 0; g < groups; ++g)
         shift_y[g] = y[g] == y[g] ? y[g] : 0;
      shifted = true;
   }

   /// Trains that gave slot i (a count, exact in a double).
   std::int64_t n(int i) const { return static_cast<std::int64_t>(trains_in_[i]); }
   double mean_x(int i) const { return n(i) > 0 ? shift_x[i] + sx[i] / trains_in_[i] : NAN; }
   double sd_x(int i) const { return std::sqrt(std::max(0.0, sample_covariance(n(i), sxx[i], sx[i], sx[i]))); }
   double se_x(int i) const { return n(i) > 1 ? sd_x(i) / std::sqrt(trains_in_[i]) : NAN; }
   double ratio(int i) const { return mean_x(i) / mean_y(i); }
   double ratio_error(int i) const
   {
      const std::int64_t n = this->n(i);
      return ratio_of_means_error(n, ratio(i), mean_y(i), sample_covariance(n, sxx[i], sx[i], sx[i]),
                                  sample_covariance(n, sxy[i], sx[i], ref_sy(i)),
                                  sample_covariance(n, ref_syy(i), ref_sy(i), ref_sy(i)));
   }

private:
   static constexpr int width = 8; ///< channels whose sums stay in registers together: two pairs of Lanes

   /// add_pulses() at pulse k, channels [c0, c0 + width).
   template <class X, class Y, class Keep>
   void add_pulse_slots(std::size_t trains, X &x_of, Y &y_of, Keep &keep_of, int k, int c0)
   {
      const int at = k * nchan + c0;
      // An even channel's reference is the odd channels' mean (group 2k + 1), an odd one's the even's.
      const int g[2] = {2 * k + 1, 2 * k};
      // A reference of no channel (all left out) is NaN: no pair there.
      auto given = [](double y) { return y == y ? 1.0 : 0.0; };
      // A slot's shift is its first amplitude given.
      double first[width];
      std::copy(shift_x + at, shift_x + at + width, first);
      std::uint32_t unshifted = unshifted_[k] >> c0 & (~std::uint32_t(0) >> (32 - width));
      for (std::size_t t = 0; t < trains && unshifted; ++t) {
         const double *x = x_of(t);
         if (!x)
            continue;
         const double *keep = keep_of(t) + c0;
         const double *y = y_of(t);
         for (int i = 0; i < width; ++i)
            if (unshifted >> i & 1 && given(y[g[i % 2]]) * keep[i] != 0) {
               first[i] = x[at + i];
               unshifted &= ~(std::uint32_t(1) << i);
            }
      }
      unshifted_[k] = (unshifted_[k] & ~((~std::uint32_t(0) >> (32 - width)) << c0)) | unshifted << c0;
      // Channels c0 to c0 + 3 in one set of sums, c0 + 4 to c0 + 7 in another,
      // each a variable of its own (in a register) rather than an array.
      struct Sums {
         Lanes hx, ax, axx, axy, n;
      } low, high;
      auto take = [&](Sums &a, int from) {
         load(a.hx, first + from), load(a.ax, sx + at + from), load(a.axx, sxx + at + from);
         load(a.axy, sxy + at + from), load(a.n, trains_in_ + at + from);
      };
      take(low, 0), take(high, 4);
      for (std::size_t t = 0; t < trains; ++t) {
         const double *x = x_of(t);
         if (!x)
            continue;
         const double *keep = keep_of(t) + c0;
         const double *y = y_of(t);
         const double in_even = given(y[g[0]]), in_odd = given(y[g[1]]);
         const double dy_even = in_even != 0 ? y[g[0]] - shift_y[g[0]] : 0;
         const double dy_odd = in_odd != 0 ? y[g[1]] - shift_y[g[1]] : 0;
         const Lanes in_of = {in_even, in_odd, in_even, in_odd}, dy = {dy_even, dy_odd, dy_even, dy_odd};
         auto add = [&](Sums &a, int from) {
            Lanes xk, kept_c;
            load(xk, x + at + from);
            load(kept_c, keep + from);
            const Lanes in = in_of * kept_c;
            const Lanes dx = in * (xk - a.hx);
            a.ax += dx;
            a.axx += dx * dx;
            a.axy += dx * dy;
            a.n += in;
         };
         add(low, 0), add(high, 4);
      }
      auto give = [&](const Sums &a, int from) {
         store(shift_x + at + from, a.hx), store(sx + at + from, a.ax), store(sxx + at + from, a.axx);
         store(sxy + at + from, a.axy), store(trains_in_ + at + from, a.n);
      };
      give(low, 0), give(high, 4);
   }

   const Kept *kept_of(int i) const
   {
      const Kept &k = kept[i % nchan][i / nchan];
      return k.n >= 0 ? &k : nullptr;
   }
   double ref_sy(int i) const { return kept_of(i) ? kept_of(i)->sy : sy[group_of(i)]; }
   double ref_syy(int i) const { return kept_of(i) ? kept_of(i)->syy : syy[group_of(i)]; }
   double mean_y(int i) const { return n(i) > 0 ? shift_y[group_of(i)] + ref_sy(i) / trains_in_[i] : NAN; }

   double trains_in_[n_slots] = {};
   /// Per pulse, bit c: channel c's slot has no shift yet.
   std::uint32_t unshifted_[npeaks] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                       0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
                                       0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
};

/// The statistics of one pedestal model over the trains used, by the slots
/// of the pairs: per pulse and channel, then the rest.
struct ModelStats {
   PulsePairs per_pulse;
   PairStats<rest_slots> rest;

   std::int64_t n(int i) const { return i < channel_slot ? per_pulse.n(i) : rest.n(i - channel_slot); }
   double mean_x(int i) const { return i < channel_slot ? per_pulse.mean_x(i) : rest.mean_x(i - channel_slot); }
   double sd_x(int i) const { return i < channel_slot ? per_pulse.sd_x(i) : rest.sd_x(i - channel_slot); }
   double se_x(int i) const { return i < channel_slot ? per_pulse.se_x(i) : rest.se_x(i - channel_slot); }
   double ratio(int i) const { return i < channel_slot ? per_pulse.ratio(i) : rest.ratio(i - channel_slot); }
   double ratio_error(int i) const
   {
      return i < channel_slot ? per_pulse.ratio_error(i) : rest.ratio_error(i - channel_slot);
   }
};

/// What the statistics give, each over the trains used.
struct Statistics {
   std::int64_t trains_used = 0;   ///< complete trains that passed every check
   ModelStats model[pedestal_models];
   BlockStats<nchan> pedestal;     ///< each train's pedestal mean
   double noise[nchan] = {};       ///< RMS of the pedestal samples about their train's mean
   double common_noise = NAN;      ///< RMS of the channels' mean of those deviations
   /// Drift: the baseline before each train less its pedestal after the
   /// pulses, per channel and averaged over the channels, over the trains used
   /// that have a baseline before them.
   BlockStats<nchan> drift;
   RunningStats drift_mean;
   /// The trains' pedestal (averaged over the channels) against their first
   /// sample: the drift along the recording.
   PairStats<1> pedestal_trend;
   std::int64_t first_train_sample = 0, last_train_sample = 0; ///< of the trains used
   /// Clipping: the trains with clipped values, and for each channel the trains it was clipped in.
   std::int64_t clipped_trains = 0;
   std::int64_t clipped_channel[nchan] = {};
   std::int64_t clipped_first_samples[TrainCheckCounts::kept] = {};
   int clip_high = 0; ///< the largest value of the recording's pulse and pedestal samples
   bool clipped_high = false, clipped_zero = false; ///< channels left out at either edge
   /// Trains with their channels shifted, the first one's pulse 0, and the
   /// pulse 0 of the last train in step before it.
   std::int64_t shifted_trains = 0, shifted_first_sample = 0, in_step_last_sample = 0;
};

/// The observer of accumulate_trains that makes the statistics; `on_train`
/// (if set) receives every complete train.
///
/// A complete train is measured on its own (its pedestals, amplitudes and
/// pairs: a function of its samples alone) and then added to the
/// statistics, in the order the trains came. By default each sample is
/// copied as it comes and both steps happen at the train's end. The analysis
/// on threads measures and adds them in batches instead (train_batches.h):
/// the samples are then only pointed at where they lie, the trains of a
/// round are measured on any thread, and each of the commit_parts parts of
/// a batch (a range of the statistics' slots) is added on any thread while
/// the next trains are followed.
/// Each slot sees the trains in order, so the results are the same bit for bit.
/// The last few wait samples before a train are kept in a ring (wait()),
/// copied as they come, or on threads pointed at where they lie; its baseline
/// before is summed from them at its start, or, on threads, where they lie in
/// order, by its measure on the thread that measures it.
class StatisticsObserver : public TrainBatches {
public:
   explicit StatisticsObserver(Statistics &stats, std::function<void(const TrainRecord &)> on_train = {})
      : stats_(stats), on_train_(std::move(on_train)), taken_(1)
   {
      for (int i = 0; i < pre_ring; ++i)
         waited_[i] = ring_[i];
      make_room(1);
   }
   ~StatisticsObserver() { finish(); }

   void wait(const int (&sample)[nchan])
   {
      // On threads a sample stays where it lies until the end of the round,
      // when copy_open_train() copies those still needed; by default it is
      // valid until the next one comes.
      if (deferred_)
         waited_[nwait_ % pre_ring] = sample;
      else
         std::memcpy(ring_[nwait_ % pre_ring], sample, sizeof ring_[0]);
      ++nwait_;
   }
   void train_start(std::int64_t first_sample)
   {
      if (npending_ == taken_.size())
         taken_.resize(2 * taken_.size());
      Taken &t = taken_[npending_];
      t.number = ++ntaken_;
      t.first_sample = first_sample;
      t.nped = 0;
      t.filled = t.elsewhere = 0;
      t.first = 0;
      // The baseline before it: the wait samples but the last pre_gap.
      const std::int64_t usable = std::min<std::int64_t>(nwait_ - pre_gap, ped_length);
      t.npre = usable > 0 ? static_cast<int>(usable) : 0;
      t.pre_first = nullptr;
      open_ = true;
      const std::int64_t oldest = nwait_ - pre_gap - t.npre;
      nwait_ = 0;
      if (!deferred_) {
         sum_samples(t.npre, [this, oldest](int i) { return ring_[(oldest + i) % pre_ring]; }, t.pre_sum);
         return;
      }
      auto waited = [this, oldest](int i) { return waited_[(oldest + i) % pre_ring]; };
      // On threads, where those samples lie one after the other (in one
      // piece), the train's measure sums them, on the thread that measures
      // it: the thread that follows the trains need not read them.
      if (t.npre > 0) {
         const auto first = reinterpret_cast<std::uintptr_t>(waited(0));
         bool in_order = true;
         for (int i = 1; i < t.npre; ++i)
            in_order = in_order && reinterpret_cast<std::uintptr_t>(waited(i)) == first + i * sizeof ring_[0];
         if (in_order) {
            t.pre_first = waited(0);
            return;
         }
      }
      sum_samples(t.npre, waited, t.pre_sum);
   }
   void pulse(int k, const int (&sample)[nchan]) { keep(taken_[npending_], k, sample); }
   void pedestal(const int (&sample)[nchan])
   {
      Taken &t = taken_[npending_];
      if (t.nped < ped_length) {
         keep(t, npeaks + t.nped, sample);
         ++t.nped;
      } else {
         t.nped = ped_length + 1; // more pedestal samples than a train has: not measured
      }
   }
   /// The whole train lies in order from its pulse 0, `pulse0`, on: its
   /// samples are where its layout puts them, and no more calls come for it.
   void train_in_place(const int (&pulse0)[nchan])
   {
      Taken &t = taken_[npending_];
      t.first = reinterpret_cast<std::uintptr_t>(&pulse0[0]);
      t.filled = ~std::uint32_t(0) >> (32 - slots);
      t.nped = ped_length;
   }
   void train_end(unsigned flags, bool complete)
   {
      nwait_ = 0;
      open_ = false;
      if (!complete || taken_[npending_].nped != ped_length)
         return;
      taken_[npending_++].flags = flags;
      if (!deferred_) {
         // Measured at once, from the copies of its samples, and added a
         // batch at a time: the statistics' sums stay in registers over a
         // batch instead of going through memory at every train.
         if (measured_room_ < serial_batch)
            make_room(serial_batch);
         measure(taken_[0], measured_[nbatch_++]);
         npending_ = 0;
         if (nbatch_ == serial_batch)
            commit_batch();
      }
   }

   void defer_trains() { deferred_ = true; }
   /// Complete trains waiting to be measured and added; makes room for their
   /// measures (the batch that commit_part() adds must be closed).
   int prepare_pending()
   {
      if (measured_room_ < npending_)
         make_room(2 * npending_); // a round or two more of trains than this one
      return static_cast<int>(npending_);
   }
   void measure_pending(int i) { measure(taken_[i], measured_[i]); }
   /// Complete trains waiting so far (while they are followed).
   int pending_trains() const { return static_cast<int>(npending_); }
   /// The train being followed keeps copies of the samples it has so far
   /// (or the wait so far those that the next train's baseline may take),
   /// before the memory they lie in is reused.
   void copy_open_train()
   {
      if (npending_ < taken_.size()) {
         Taken &open = taken_[npending_];
         for (int slot = 0; slot < slots; ++slot)
            if (open.filled >> slot & 1 && !open.copied(slot)) {
               std::memcpy(copies_[slot], sample(open, slot), sizeof copies_[slot]);
               open.at[slot] = nullptr;
               open.elsewhere |= std::uint32_t(1) << slot;
            }
         // Its baseline before, not yet summed: summed now.
         if (open_ && open.pre_first) {
            const int *first = open.pre_first;
            sum_samples(open.npre, [first](int i) { return first + i * nchan; }, open.pre_sum);
            open.pre_first = nullptr;
         }
      }
      // The wait samples so far, the baseline of the next train: copied.
      for (std::int64_t back = 1; back <= std::min<std::int64_t>(nwait_, pre_ring); ++back) {
         const int i = static_cast<int>((nwait_ - back) % pre_ring);
         if (waited_[i] != ring_[i]) {
            std::memcpy(ring_[i], waited_[i], sizeof ring_[i]);
            waited_[i] = ring_[i];
         }
      }
   }
   /// Adds the pending trains, all measured, to the statistics in order.
   void commit_pending()
   {
      nbatch_ = npending_;
      commit_batch();
      reuse_taken();
   }

   /// Four parts of each pedestal model's pairs, one of the rest.
   static constexpr int pair_parts = 4;
   static constexpr int commit_parts = pedestal_models * pair_parts + 1;
   /// Makes the pending trains, all measured, the batch that commit_part()
   /// adds, while the next trains are followed.
   void seal_pending()
   {
      judge_clipping(measured_, npending_);
      nsealed_ = npending_;
      reuse_taken();
   }
   void commit_part(int part) { add_part(measured_, nsealed_, part); }
   /// Once every part of the sealed batch is added: its trains go to on_train
   /// and are counted.
   void end_commit()
   {
      count_in(measured_, nsealed_);
      nsealed_ = 0;
   }

   /// Turns the sums of the noise into the RMS; called once the pass is over.
   void finish()
   {
      if (finished_)
         return;
      finished_ = true;
      for (int part = 0; part < commit_parts; ++part)
         commit_part(part);
      end_commit();
      commit_batch(); // the last trains measured on one thread
      const int n = prepare_pending();
      for (int i = 0; i < n; ++i)
         measure_pending(i);
      commit_pending();
      // Each train's pedestal samples give ped_length - 1 degrees of freedom about its mean.
      const std::int64_t noise_dof = stats_.trains_used * (ped_length - 1);
      for (int j = 0; j < nchan; ++j)
         stats_.noise[j] = noise_dof > 0 ? std::sqrt(noise_ss_[j] / static_cast<double>(noise_dof)) : NAN;
      stats_.common_noise = noise_dof > 0 ? std::sqrt(common_ss_ / static_cast<double>(noise_dof)) : NAN;
      stats_.clip_high = clip_high_;
      stats_.clipped_high = clipped_high_;
      stats_.clipped_zero = clipped_zero_;
   }

private:
   /// A train's samples by slot: pulse k in slot k, pedestal sample i in npeaks + i.
   static constexpr int slots = npeaks + ped_length;
   static_assert(slots <= 32, "a slot is a bit of a 32-bit mask");

   /// Where slot s lies in a train's samples, counted from its pulse 0.
   static constexpr int train_index(int slot) { return slot < npeaks ? slot * spacing : ped_start + slot - npeaks; }

   /// A train as it is followed: where its samples are. Written by the thread
   /// that follows the trains alone, and kept apart from what is measured, so
   /// that following does not wait for memory that other threads wrote. Read
   /// on threads, a train's samples mostly lie one after the other in one
   /// piece, so only where its pulse 0 lies is written, and where a sample is
   /// elsewhere: in another piece, or copied.
   struct Taken {
      std::int64_t number = 0, first_sample = 0;
      unsigned flags = 0;
      std::uint32_t filled = 0;    ///< bit s: slot s holds a sample
      std::uint32_t elsewhere = 0; ///< bit s: slot s lies at at[s], or in copies_ when that is null
      int nped = 0;
      int npre = 0;                ///< wait samples summed into pre_sum
      std::uintptr_t first = 0;  ///< the address of pulse 0 where it lay (0: not pointed at)
      const int *at[slots] = {}; ///< where each sample that is elsewhere lies
      std::int64_t pre_sum[nchan] = {}; ///< the baseline before it, summed
      const int *pre_first = nullptr; ///< or where its npre samples lie in order, not yet summed

      bool copied(int slot) const { return elsewhere >> slot & 1 && !at[slot]; }
      std::uintptr_t place(int slot) const
      {
         return first + std::uintptr_t(train_index(slot)) * nchan * sizeof(int);
      }
   };

   /// The sum of n samples, `row(i)` giving sample i, channel by channel.
   template <class Row>
   static void sum_samples(int n, const Row &row, std::int64_t (&sum)[nchan])
   {
      for (int j = 0; j < nchan; ++j)
         sum[j] = 0;
      for (int i = 0; i < n; ++i) {
         const int *s = row(i);
         for (int j = 0; j < nchan; ++j)
            sum[j] += s[j];
      }
   }

   /// Samples are copied for one train at a time: by default the train being
   /// followed, whose samples come one by one and are measured at its end;
   /// on threads the train still being followed at the end of a round, once
   /// every train before it is measured.
   const int *sample(const Taken &t, int slot) const
   {
      if (t.elsewhere >> slot & 1)
         return t.at[slot] ? t.at[slot] : copies_[slot];
      return reinterpret_cast<const int *>(t.place(slot));
   }

   /// What is measured of one train.
   struct Measured {
      TrainRecord record;
      double ped_sum[nchan], ped_sumsq[nchan];
      double common_ss; ///< squared deviations of the channels' mean pedestal sample from its train mean
      /// Per pedestal model: the rest of the pairs' numerators x, then their
      /// references y (slots from channel_slot on); the references of the
      /// pulses [k][q]; which channels are kept (1) or left out (0).
      double pairs[pedestal_models][2][rest_slots];
      double reference[pedestal_models][npeaks][2];
      double keep[nchan];
      double trend[2]; ///< its first sample, and its pedestal averaged over the channels
      bool has_pre;
      double drift[nchan], drift_mean; ///< baseline before less pedestal after
      // For the clipping: each channel's largest value and how many of its
      // pulse samples have it or 0; whether any sample is negative.
      int high[nchan], at_high[nchan], at_zero[nchan];
      bool piled_high[nchan], piled_zero[nchan]; ///< its pulse samples pile up at its largest value, at 0
      int ped_at_high[nchan], ped_at_zero[nchan]; ///< the same of its pedestal samples
      bool ped_piled_high[nchan], ped_piled_zero[nchan];
      double pulse_mean[nchan];                ///< the mean of its pulse samples
      bool negative;
      int louder; ///< the parity with the larger amplitudes, or -1 when they are close
      double amp_interpolated[npeaks][nchan]; ///< the amplitudes under the interpolated pedestal
   };

   /// Room for `n` trains' measures, uninitialised: measure() writes each of
   /// them whole before it is read, and what the room held is no longer
   /// needed when it grows. Zeroing (as a vector's resize does) and copying
   /// megabytes on the thread that follows the trains cost the first round
   /// of a pass on all cores more than its whole parsing.
   void make_room(std::size_t n)
   {
      measured_bytes_.reset(new std::byte[n * sizeof(Measured)]);
      measured_ = reinterpret_cast<Measured *>(measured_bytes_.get());
      measured_room_ = n;
   }

   /// Points at the sample where it lies, or keeps a copy of it.
   void keep(Taken &t, int slot, const int (&sample)[nchan])
   {
      const std::uint32_t bit = std::uint32_t(1) << slot;
      t.filled |= bit;
      if (deferred_) {
         const auto address = reinterpret_cast<std::uintptr_t>(&sample[0]);
         if (slot == 0 && !t.first) {
            t.first = address;
            return;
         }
         if (t.first && address == t.place(slot))
            return;
         t.at[slot] = sample;
      } else {
         std::memcpy(copies_[slot], sample, sizeof sample);
         t.at[slot] = nullptr;
      }
      t.elsewhere |= bit;
   }

   /// Adds the trains measured one by one, measured_[0, nbatch_), in order.
   void commit_batch()
   {
      judge_clipping(measured_, nbatch_);
      for (int part = 0; part < commit_parts; ++part)
         add_part(measured_, nbatch_, part);
      count_in(measured_, nbatch_);
      nbatch_ = 0;
   }

   /// The pending trains are done with: the train being followed, if any,
   /// moves to the front.
   void reuse_taken()
   {
      if (npending_ > 0 && npending_ < taken_.size())
         std::swap(taken_[0], taken_[npending_]);
      npending_ = 0;
   }

   /// The pairs of one train from its amplitudes amp[k][c] (those of every
   /// pulse and channel are amp itself, with `reference`): the channels of
   /// `left_out` (bit c) give no pair (NaN) and are not in their parity's means.
   static void fill_pairs(const double (&amp)[npeaks][nchan], double (&x_slots)[rest_slots],
                          double (&y_slots)[rest_slots], double (&reference)[npeaks][2], std::uint32_t left_out = 0)
   {
      double *__restrict x = x_slots; // indexed by slot - channel_slot
      double *__restrict y = y_slots;
      constexpr int overall = overall_slot - channel_slot, pulses = pulse_slot - channel_slot;
      double in[nchan]; // 1 for a channel kept, 0 for one left out
      double per_parity[2] = {};
      for (int i = 0; i < half; ++i) {
         in[2 * i] = left_out >> 2 * i & 1 ? 0.0 : 1.0;
         in[2 * i + 1] = left_out >> (2 * i + 1) & 1 ? 0.0 : 1.0;
         per_parity[0] += in[2 * i];
         per_parity[1] += in[2 * i + 1];
      }
      // Each parity's sum at each pulse, over its channels in order, four
      // pulses at a time in Lanes (the last four overlap the ones before).
      double sum_of[2][npeaks];
      static_assert(npeaks >= 4, "four pulses at a time");
      for (int k0 = 0; k0 < npeaks; k0 += 4) {
         const int k = std::min(k0, npeaks - 4);
         Lanes even = {}, odd = {};
         for (int i = 0; i < half; ++i) {
            const int c = 2 * i;
            const Lanes at_even = {amp[k][c], amp[k + 1][c], amp[k + 2][c], amp[k + 3][c]};
            const Lanes at_odd = {amp[k][c + 1], amp[k + 1][c + 1], amp[k + 2][c + 1], amp[k + 3][c + 1]};
            even += in[c] * at_even;
            odd += in[c + 1] * at_odd;
         }
         store(sum_of[0] + k, even), store(sum_of[1] + k, odd);
      }
      // Each channel's sum over the pulses, in order, four channels at a time.
      double channel_sum[nchan];
      for (int j = 0; j < nchan; j += 4) {
         Lanes sum = {}, row;
         for (int k = 0; k < npeaks; ++k) {
            load(row, amp[k] + j);
            sum += row;
         }
         store(channel_sum + j, sum);
      }
      double reference_sum[2] = {}; // over the pulses, of each parity's mean amplitude
      for (int k = 0; k < npeaks; ++k) {
         const double mean[2] = {sum_of[0][k] / per_parity[0], sum_of[1][k] / per_parity[1]};
         reference[k][0] = mean[0];
         reference[k][1] = mean[1];
         reference_sum[0] += mean[0];
         reference_sum[1] += mean[1];
         x[pulses + 2 * k] = mean[0], y[pulses + 2 * k] = mean[1];
         x[pulses + 2 * k + 1] = mean[1], y[pulses + 2 * k + 1] = mean[0];
      }
      double overall_sum[2] = {};
      for (int i = 0; i < half; ++i) {
         x[2 * i] = channel_sum[2 * i] * (1.0 / npeaks);
         x[2 * i + 1] = channel_sum[2 * i + 1] * (1.0 / npeaks);
         y[2 * i] = reference_sum[1] * (1.0 / npeaks);
         y[2 * i + 1] = reference_sum[0] * (1.0 / npeaks);
         overall_sum[0] += in[2 * i] * channel_sum[2 * i];
         overall_sum[1] += in[2 * i + 1] * channel_sum[2 * i + 1];
      }
      for (int p = 0; p < 2; ++p) {
         x[overall + p] = overall_sum[p] / (npeaks * per_parity[p]);
         y[overall + p] = reference_sum[1 - p] * (1.0 / npeaks);
      }
      for (int j = 0; j < nchan; ++j)
         if (left_out >> j & 1)
            x[j] = y[j] = NAN;
   }

   /// Its pedestals (sums of the differences to its first pedestal sample:
   /// exact in doubles for any readout's values), its amplitudes under each
   /// pedestal model, its pairs and its clipping.
   void measure(const Taken &t, Measured &m) const
   {
      with_widest_vectors([&] { measure_train(t, m); });
   }
   void measure_train(const Taken &t, Measured &m) const
   {
      TrainRecord &r = m.record;
      r.number = t.number;
      r.first_sample = t.first_sample;
      r.flags = t.flags;
      // The train's samples as doubles, by slot, in a local array: every
      // loop below then runs over whole rows that nothing else can alias.
      const int *samples[slots];
      double v[slots][nchan];
      for (int slot = 0; slot < slots; ++slot) {
         const int *s = samples[slot] = sample(t, slot);
         for (int j = 0; j < nchan; ++j)
            v[slot][j] = s[j];
      }
      const double *base = v[npeaks];
      // Each channel's largest and smallest value and how many of its pulse
      // and pedestal samples lie at the largest and at 0, from the samples as
      // integers, eight channels at a time in registers.
      int high[nchan], lowest[nchan], at_high[nchan], at_zero[nchan], ped_at_high[nchan], ped_at_zero[nchan];
      for (int j0 = 0; j0 < nchan; j0 += 8) {
         Ints hi, lo, x;
         load(hi, samples[npeaks] + j0);
         lo = hi;
         for (int slot = 0; slot < slots; ++slot) {
            load(x, samples[slot] + j0);
            hi = x > hi ? x : hi;
            lo = x < lo ? x : lo;
         }
         // A comparison gives -1 where it holds.
         const Ints zero = {};
         Ints a = zero, z = zero, pa = zero, pz = zero;
         for (int k = 0; k < npeaks; ++k) {
            load(x, samples[k] + j0);
            a -= x == hi;
            z -= x == zero;
         }
         for (int slot = npeaks; slot < slots; ++slot) {
            load(x, samples[slot] + j0);
            pa -= x == hi;
            pz -= x == zero;
         }
         store(high + j0, hi), store(lowest + j0, lo), store(at_high + j0, a), store(at_zero + j0, z);
         store(ped_at_high + j0, pa), store(ped_at_zero + j0, pz);
      }
      double pulse_sum[nchan] = {};
      for (int k = 0; k < npeaks; ++k)
         for (int j = 0; j < nchan; ++j)
            pulse_sum[j] += v[k][j];
      std::memcpy(m.high, high, sizeof high);
      std::memcpy(m.at_high, at_high, sizeof at_high);
      std::memcpy(m.at_zero, at_zero, sizeof at_zero);
      std::memcpy(m.ped_at_high, ped_at_high, sizeof ped_at_high);
      std::memcpy(m.ped_at_zero, ped_at_zero, sizeof ped_at_zero);
      int least = lowest[0];
      bool high_piles = false, zero_piles = false;
      for (int j = 0; j < nchan; ++j) {
         m.pulse_mean[j] = pulse_sum[j] * (1.0 / npeaks);
         least = std::min(least, lowest[j]);
         high_piles |= (at_high[j] >= clip_samples) | (ped_at_high[j] >= clip_samples);
         zero_piles |= (at_zero[j] >= clip_samples) | (ped_at_zero[j] >= clip_samples);
      }
      // Samples pile up at an edge where clip_samples of them lie there, and
      // three times as many as at the value next to it: counted only then.
      auto count_at = [&v](int from, int to, const int *value, double offset, double(&n)[nchan]) {
         for (int slot = from; slot < to; ++slot)
            for (int j = 0; j < nchan; ++j)
               n[j] += v[slot][j] == value[j] + offset ? 1.0 : 0.0;
      };
      auto piled = [](const int(&at)[nchan], const double(&next)[nchan], bool(&out)[nchan]) {
         for (int j = 0; j < nchan; ++j)
            out[j] = at[j] >= clip_samples && at[j] >= 3 * next[j];
      };
      double next[nchan], ped_next[nchan];
      std::fill(m.piled_high, m.piled_high + nchan, false);
      std::fill(m.ped_piled_high, m.ped_piled_high + nchan, false);
      std::fill(m.piled_zero, m.piled_zero + nchan, false);
      std::fill(m.ped_piled_zero, m.ped_piled_zero + nchan, false);
      if (high_piles) {
         std::fill(next, next + nchan, 0.0), std::fill(ped_next, ped_next + nchan, 0.0);
         count_at(0, npeaks, high, -1, next);
         count_at(npeaks, slots, high, -1, ped_next);
         piled(at_high, next, m.piled_high), piled(ped_at_high, ped_next, m.ped_piled_high);
      }
      if (zero_piles) {
         const int zero[nchan] = {};
         std::fill(next, next + nchan, 0.0), std::fill(ped_next, ped_next + nchan, 0.0);
         count_at(0, npeaks, zero, 1, next);
         count_at(npeaks, slots, zero, 1, ped_next);
         piled(at_zero, next, m.piled_zero), piled(ped_at_zero, ped_next, m.ped_piled_zero);
      }
      m.negative = least < 0;
      double ped_sum[nchan] = {}, ped_sumsq[nchan] = {}, common_sum = 0, common_sumsq = 0;
      for (int i = 0; i < ped_length; ++i) {
         const double *ped = v[npeaks + i];
         // The channels' sum of the deviations in four running sums: sums of
         // integers, exact in any order, without a chain of 32 additions.
         double lanes[4] = {};
         for (int j = 0; j < nchan; j += 4)
            for (int l = 0; l < 4; ++l) {
               const double d = ped[j + l] - base[j + l];
               ped_sum[j + l] += d;
               ped_sumsq[j + l] += d * d;
               lanes[l] += d;
            }
         const double common = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) / nchan;
         common_sum += common;
         common_sumsq += common * common;
      }
      for (int j = 0; j < nchan; ++j) {
         m.ped_sum[j] = ped_sum[j];
         m.ped_sumsq[j] = ped_sumsq[j];
      }
      m.common_ss = common_sumsq - common_sum * common_sum / ped_length;
      m.trend[0] = static_cast<double>(t.first_sample);
      double level = 0; // in a register, not in m: the sum's additions wait for no store
      for (int j = 0; j < nchan; ++j) {
         r.pedestal[j] = base[j] + m.ped_sum[j] / ped_length;
         level += r.pedestal[j] / nchan;
      }
      m.trend[1] = level;
      for (int k = 0; k < npeaks; ++k)
         for (int j = 0; j < nchan; ++j)
            r.amp[k][j] = v[k][j] - r.pedestal[j];
      fill_pairs(r.amp, m.pairs[after_pulses][0], m.pairs[after_pulses][1], m.reference[after_pulses]);
      for (int j = 0; j < nchan; ++j)
         m.keep[j] = 1;
      double size[2] = {}; // of each parity: its channels' |amplitude| over the pulses
      for (int i = 0; i < half; ++i) {
         size[0] += std::fabs(m.pairs[after_pulses][0][2 * i]);
         size[1] += std::fabs(m.pairs[after_pulses][0][2 * i + 1]);
      }
      m.louder = size[1] < louder_fraction * size[0] ? 0 : size[0] < louder_fraction * size[1] ? 1 : -1;
      for (int p = 0; p < 2; ++p)
         r.cross_talk[p] = m.pairs[after_pulses][0][overall_slot - channel_slot + p] /
                           m.pairs[after_pulses][1][overall_slot - channel_slot + p];

      // The pedestal under each pulse, interpolated between the baseline
      // before the train (at the middle of its window) and the pedestal after.
      m.has_pre = t.npre > 0;
      double(&amp)[npeaks][nchan] = m.amp_interpolated;
      const double at_before = -pre_gap - (t.npre + 1) / 2.0, at_after = ped_start + (ped_length - 1) / 2.0;
      double drift_mean = 0;
      std::int64_t pre_sum[nchan]; // the baseline before, summed here or as it was taken up
      if (t.pre_first)
         sum_samples(t.npre, [&t](int i) { return t.pre_first + i * nchan; }, pre_sum);
      else
         std::memcpy(pre_sum, t.pre_sum, sizeof pre_sum);
      double before[nchan]; // converted, then divided four at a time
      for (int j = 0; j < nchan; ++j)
         before[j] = static_cast<double>(pre_sum[j]);
      const double npre = t.npre;
      for (int j = 0; j < nchan; ++j)
         m.drift[j] = m.has_pre ? before[j] / npre - r.pedestal[j] : 0;
      for (int j = 0; j < nchan; ++j)
         drift_mean += m.drift[j] / nchan;
      m.drift_mean = drift_mean;
      // Four channels at a time (GCC cannot tell that the rows do not alias).
      for (int k = 0; k < npeaks; ++k) {
         const double towards_before = (at_after - spacing * k) / (at_after - at_before);
         const Lanes w = {towards_before, towards_before, towards_before, towards_before};
         for (int j = 0; j < nchan; j += 4) {
            Lanes from, drift;
            load(from, r.amp[k] + j), load(drift, m.drift + j);
            store(amp[k] + j, from - w * drift);
         }
      }
      fill_pairs(amp, m.pairs[interpolated][0], m.pairs[interpolated][1], m.reference[interpolated]);
   }

   /// The RMS of channel j's pedestal samples in train m (about their mean).
   static double train_noise(const Measured &m, int j)
   {
      return std::sqrt(
         std::max(0.0, sample_covariance(ped_length, m.ped_sumsq[j], m.ped_sum[j], m.ped_sum[j])));
   }

   /// Flags the trains of [m, m + count) with their channels shifted or their
   /// values clipped, in order: the first train's louder parity, the largest
   /// value so far and whether a negative value came yet depend on the
   /// trains before.
   void judge_clipping(Measured *m, std::size_t count)
   {
      newly_left_out_.clear();
      for (std::size_t t = 0; t < count; ++t) {
         // The references' shifts, from the first train used, before any part adds a train.
         if (!stats_.model[0].per_pulse.shifted && used(m[t]))
            for (int model = 0; model < pedestal_models; ++model)
               stats_.model[model].per_pulse.set_shifts(&m[t].reference[model][0][0]);
         // The channels in step: the louder parity of the first train that tells, in every train that tells.
         if (used(m[t]) && m[t].louder >= 0) {
            if (louder_ < 0)
               louder_ = m[t].louder;
            if (m[t].louder != louder_) {
               if (stats_.shifted_trains++ == 0)
                  stats_.shifted_first_sample = m[t].record.first_sample;
               m[t].record.flags |= channels_shifted;
            } else if (stats_.shifted_trains == 0) {
               stats_.in_step_last_sample = m[t].record.first_sample;
            }
         }
         int train_high = INT_MIN;
         for (int j = 0; j < nchan; ++j)
            train_high = std::max(train_high, m[t].high[j]);
         if (train_high > clip_high_) {
            clip_high_ = train_high;
            high_piles_ = 0; // a new largest value: its piles are counted afresh
         }
         negative_seen_ = negative_seen_ || m[t].negative;
         // A range edge is known once a channel sat there for clip_samples of
         // its pulses, or of its pedestal samples at 0 or at a full scale of
         // 2^n - 1 (anywhere else a quiet channel's pedestal piles up at its
         // one value); from then on one sample there is clipped.
         const bool full_scale = clip_high_ > 0 && (static_cast<unsigned>(clip_high_) & (clip_high_ + 1u)) == 0;
         bool piled_high = false, piled_zero = false;
         for (int j = 0; j < nchan; ++j) {
            piled_high = piled_high || (m[t].high[j] == clip_high_ &&
                                        (m[t].piled_high[j] || (full_scale && m[t].ped_piled_high[j])));
            piled_zero = piled_zero || m[t].piled_zero[j] || m[t].ped_piled_zero[j];
         }
         high_piles_ += piled_high;
         // An ADC's range is 0 to 2^n - 1: there one train's pile tells.
         high_is_edge_ = high_is_edge_ || high_piles_ >= (full_scale ? 1 : edge_trains);
         zero_is_edge_ = zero_is_edge_ || (piled_zero && !negative_seen_);
         zero_is_edge_ = zero_is_edge_ && !negative_seen_;
         std::uint32_t clipped = 0;
         for (int j = 0; j < nchan && (high_is_edge_ || zero_is_edge_); ++j) {
            const double near = clip_margin * std::max(1.0, train_noise(m[t], j));
            // Its pulse samples or its pedestal (which every amplitude subtracts) near the edge or on it.
            const double pedestal = m[t].record.pedestal[j];
            const bool on_high = m[t].high[j] == clip_high_ && (m[t].at_high[j] > 0 || m[t].ped_at_high[j] > 0);
            const bool at_high = high_is_edge_ && (m[t].pulse_mean[j] >= clip_high_ - near ||
                                                   pedestal >= clip_high_ - near || on_high);
            const bool at_zero = zero_is_edge_ && (m[t].pulse_mean[j] <= near || pedestal <= near ||
                                                   m[t].at_zero[j] > 0 || m[t].ped_at_zero[j] > 0);
            const bool at_edge = at_high || at_zero;
            clipped_high_ = clipped_high_ || at_high;
            clipped_zero_ = clipped_zero_ || at_zero;
            stats_.clipped_channel[j] += at_edge;
            clipped |= std::uint32_t(at_edge) << j;
         }
         // A channel once clipped stays left out: leaving it out only of the
         // trains whose noise took it to the edge would keep its other ones,
         // which lie the other way.
         const std::uint32_t left_out_before = left_out_;
         left_out_ |= clipped;
         if (!left_out_)
            continue;
         // The train stays; its clipped channels are left out of it.
         fill_pairs(m[t].record.amp, m[t].pairs[after_pulses][0], m[t].pairs[after_pulses][1],
                    m[t].reference[after_pulses], left_out_);
         fill_pairs(m[t].amp_interpolated, m[t].pairs[interpolated][0], m[t].pairs[interpolated][1],
                    m[t].reference[interpolated], left_out_);
         for (int j = 0; j < nchan; ++j)
            m[t].keep[j] = left_out_ >> j & 1 ? 0.0 : 1.0;
         if (left_out_ != left_out_before)
            newly_left_out_.push_back({t, left_out_ & ~left_out_before});
         if (!clipped)
            continue;
         if (stats_.clipped_trains < TrainCheckCounts::kept)
            stats_.clipped_first_samples[stats_.clipped_trains] = m[t].record.first_sample;
         ++stats_.clipped_trains;
         m[t].record.flags |= clipped_values;
      }
   }

   /// Adds one part of the statistics of the trains [m, m + count) that
   /// passed every check, in order.
   void add_part(const Measured *m, std::size_t count, int part)
   {
      with_widest_vectors([&] { add_part_of(m, count, part); });
   }
   void add_part_of(const Measured *m, std::size_t count, int part)
   {
      const std::int64_t n = stats_.trains_used; // the trains before this batch
      if (part < pedestal_models * pair_parts) {
         const int model = part / pair_parts, piece = part % pair_parts;
         ModelStats &stats = stats_.model[model];
         stats.per_pulse.add_pulses(
            count,
            [m, model](std::size_t t) {
               return used(m[t]) ? &(model ? m[t].amp_interpolated : m[t].record.amp)[0][0] : nullptr;
            },
            [m, model](std::size_t t) { return &m[t].reference[model][0][0]; },
            [m](std::size_t t) { return m[t].keep; }, piece * npeaks / pair_parts, (piece + 1) * npeaks / pair_parts);
         if (piece == 0) {
            stats.rest.add_trains(
               count, [m, model](std::size_t t) { return used(m[t]) ? &m[t].pairs[model][0][0] : nullptr; },
               rest_slots, 0, rest_slots);
            std::size_t next = 0;
            stats.per_pulse.add_groups(
               count, [m, model](std::size_t t) { return used(m[t]) ? &m[t].reference[model][0][0] : nullptr; },
               [this, &next](std::size_t t) {
                  if (next < newly_left_out_.size() && newly_left_out_[next].first == t)
                     return newly_left_out_[next++].second;
                  return std::uint32_t(0);
               });
         }
         return;
      }
      for (std::size_t i = 0; i < count; ++i)
         if (used(m[i])) {
            for (int j = 0; j < nchan; ++j) // squared deviations from the train's mean
               noise_ss_[j] += m[i].ped_sumsq[j] - m[i].ped_sum[j] * m[i].ped_sum[j] / ped_length;
            common_ss_ += m[i].common_ss;
         }
      auto of_used = [m](auto field) {
         return [m, field](std::size_t t) { return used(m[t]) ? field(m[t]) : nullptr; };
      };
      stats_.pedestal.add_trains(n, count, of_used([](const Measured &x) { return x.record.pedestal; }), 0, nchan);
      // The drift, of the trains with a baseline before them.
      auto with_pre = [m](auto field) {
         return [m, field](std::size_t t) { return used(m[t]) && m[t].has_pre ? field(m[t]) : nullptr; };
      };
      stats_.drift.add_trains(stats_.drift.n, count, with_pre([](const Measured &x) { return x.drift; }), 0, nchan);
      stats_.drift_mean.add_trains(stats_.drift_mean.n, count,
                                   with_pre([](const Measured &x) { return &x.drift_mean; }), 0, 1);
      stats_.pedestal_trend.add_trains(count, of_used([](const Measured &x) { return x.trend; }), 1, 0, 1);
   }

   /// A train goes into the statistics when it passed every check; of one
   /// with clipped values, the clipped channels are left out.
   static bool used(const Measured &m) { return (m.record.flags & ~clipped_values) == 0; }

   /// Hands the trains [m, m + count) to on_train and counts those used.
   void count_in(const Measured *m, std::size_t count)
   {
      std::int64_t nused = 0, drift_used = 0;
      for (std::size_t i = 0; i < count; ++i) {
         if (on_train_)
            on_train_(m[i].record);
         if (!used(m[i]))
            continue;
         ++nused;
         drift_used += m[i].has_pre;
         if (stats_.trains_used == 0 && nused == 1)
            stats_.first_train_sample = m[i].record.first_sample;
         stats_.last_train_sample = m[i].record.first_sample;
      }
      stats_.trains_used += nused;
      stats_.pedestal.n += nused;
      stats_.drift.n += drift_used;
      stats_.drift_mean.n += drift_used;
   }

   Statistics &stats_;
   std::function<void(const TrainRecord &)> on_train_;
   std::vector<Taken> taken_;       ///< [0, npending_): complete trains waiting; then the train being followed
   int copies_[slots][nchan];       ///< the samples that are copied
   int ring_[pre_ring][nchan];      ///< the last wait samples, copied
   /// Where each of them lies: in ring_, or on threads where it was read.
   const int *waited_[pre_ring];
   bool open_ = false;              ///< a train is being followed
   std::int64_t nwait_ = 0;         ///< wait samples since the last train
   // [i]: what is measured of taken_[i]; [0, nsealed_): the batch being added.
   std::unique_ptr<std::byte[]> measured_bytes_;
   Measured *measured_ = nullptr;
   std::size_t measured_room_ = 0;
   std::size_t npending_ = 0;
   std::size_t nsealed_ = 0;
   std::size_t nbatch_ = 0; ///< trains measured on one thread, not yet added
   static constexpr std::size_t serial_batch = 32;
   bool deferred_ = false;
   std::int64_t ntaken_ = 0;
   double noise_ss_[nchan] = {};
   double common_ss_ = 0;
   int clip_high_ = INT_MIN;
   bool negative_seen_ = false;
   int louder_ = -1; ///< the louder parity of the first train that tells
   bool high_is_edge_ = false, zero_is_edge_ = false; ///< clipping seen at the largest value, at 0
   bool clipped_high_ = false, clipped_zero_ = false; ///< a channel left out for either
   int high_piles_ = 0; ///< trains with pulses piled up at the largest value so far
   std::uint32_t left_out_ = 0; ///< channels clipped so far
   /// In the batch being added: the trains from which more channels are left out, and those channels.
   std::vector<std::pair<std::size_t, std::uint32_t>> newly_left_out_;
   bool finished_ = false;
};

/// Which parity of channels was pulsed, judged from the data.
enum class PulsedParity { even, odd, both, neither };

/// A channel looks pulsed when its mean amplitude over the pulses is more
/// than `pulsed_significance` times its pedestal noise. When most channels of
/// one parity look so (of those measured: clipped ones are left out), it is the pulsed one if its typical (median) amplitude
/// is larger than the other parity's by more than `parity_separation` times
/// the uncertainty of that difference: cross-talk of any size below 100 %
/// leaves the other parity smaller. When both parities look pulsed and their
/// amplitudes do not differ so, both are called pulsed.
constexpr double pulsed_significance = 20;
constexpr double parity_separation = 5;

/// The median of a parity's values that are not NaN (channels left out are).
inline double median_of_half(const double (&v)[half])
{
   double sorted[half];
   int n = 0;
   for (double x : v)
      if (x == x)
         sorted[n++] = x;
   if (n == 0)
      return NAN;
   std::sort(sorted, sorted + n);
   return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

/// The parity whose channels are shown as cross-talk: the one not pulsed;
/// odd (the even channels pulsed, by convention) when no one parity is
/// found pulsed. 0 even, 1 odd.
inline int measured_parity(PulsedParity pulsed)
{
   return pulsed == PulsedParity::odd ? 0 : 1;
}

inline PulsedParity pulsed_parity(const Statistics &s, int model = after_pulses)
{
   if (s.trains_used == 0)
      return PulsedParity::neither;
   const ModelStats &pairs = s.model[model];
   int pulsed[2] = {}, measured[2] = {};
   double size[2][half], error[2][half];
   for (int c = 0; c < nchan; ++c) {
      const double mean = pairs.mean_x(channel_slot + c);
      size[c % 2][c / 2] = std::fabs(mean);
      // The error of a channel's mean over the pulses and trains, from its noise.
      error[c % 2][c / 2] = s.noise[c] / std::sqrt(static_cast<double>(npeaks * s.trains_used));
      pulsed[c % 2] += std::fabs(mean) > pulsed_significance * s.noise[c];
      measured[c % 2] += mean == mean; // a channel left out (clipped) has none
   }
   const double m_even = median_of_half(size[0]), m_odd = median_of_half(size[1]);
   const double e_even = median_of_half(error[0]), e_odd = median_of_half(error[1]);
   const double separation = parity_separation * std::sqrt(e_even * e_even + e_odd * e_odd);
   const bool even_looks = 2 * pulsed[0] > measured[0], odd_looks = 2 * pulsed[1] > measured[1];
   if (even_looks && m_even - m_odd > separation)
      return PulsedParity::even;
   if (odd_looks && m_odd - m_even > separation)
      return PulsedParity::odd;
   return even_looks && odd_looks ? PulsedParity::both : PulsedParity::neither;
}

inline const char *parity_name(int parity)
{
   return parity ? "odd" : "even";
}

/// The drift is flagged when the mean of the trains' baseline before less
/// pedestal after (averaged over the channels) differs from 0 by more than
/// this many standard errors: a recording without drift is flagged about
/// once in 16000.
constexpr double drift_significance = 4;

/// Everything one read of a recording gives, in plain numbers: the tables
/// exactly as analyse_tree leaves them, the train counts and checks, and the
/// statistics (NaN where there is nothing to average). One copy serves the
/// report, its summary.json and Python. The statistics come from the trains
/// used, under the pedestal model `pedestal_model`: the pedestal after the
/// pulses, or, where a drift is flagged, interpolated across each train.
struct OnePass {
   double pedestals[nchan];
   double peaks[npeaks][nchan];
   TrainCounts counts;
   std::int64_t trains_used = 0; ///< trains behind every amplitude and ratio below
   int pedestal_model = after_pulses;
   /// The tables of the trains used under that model: pedestal-subtracted
   /// mean amplitudes. They are `peaks` itself when every train taken up was
   /// used and the pedestal is the one after the pulses.
   double used_peaks[npeaks][nchan];
   bool used_peaks_are_tables = false;
   double amp_mean[npeaks][nchan], amp_sd[npeaks][nchan], amp_se[npeaks][nchan];
   double pedestal_mean[nchan], noise[nchan];
   double common_noise = NAN;      ///< the noise all channels share (ADC)
   double noise_correlation = NAN; ///< the mean correlation of two channels' pedestal noise
   /// [parity][pulse][i], channel 2 i + parity, as a fraction of the other
   /// parity's mean: the ratio of the mean amplitudes over the trains used.
   double ratio[2][npeaks][half], ratio_error[2][npeaks][half];
   double ratio_channel[2][half], ratio_channel_error[2][half]; ///< over the 15 pulses
   double ratio_pulse[2][npeaks], ratio_pulse_error[2][npeaks]; ///< over the 16 channels
   double ratio_overall[2], ratio_overall_error[2];             ///< over pulses and channels
   /// The trains each channel's value and each overall value rest on: fewer
   /// than trains_used where a channel was clipped in some.
   std::int64_t ratio_channel_trains[2][half], ratio_overall_trains[2];
   /// The overall values under the pedestal after the pulses, and from the tables.
   double ratio_overall_after_pulses[2], ratio_overall_after_pulses_error[2];
   double ratio_overall_tables[2];
   int pulsed = static_cast<int>(PulsedParity::neither); ///< a PulsedParity
   /// Drift: the baseline before the trains less their pedestal after, the
   /// mean over the trains with a baseline before (ADC), per channel and over
   /// the channels; the pedestal's slope along the recording (ADC per sample)
   /// and its change from the first train used to the last.
   std::int64_t drift_trains = 0;
   double drift_channel[nchan], drift_channel_error[nchan];
   double drift = NAN, drift_error = NAN;
   double pedestal_slope = NAN, pedestal_slope_error = NAN;
   double recording_drift = NAN, recording_drift_error = NAN;
   bool drift_flagged = false;
   /// Clipping: trains with clipped values (left out), per channel, the first
   /// samples of the first trains, the largest value of the recording.
   std::int64_t clipped_trains = 0;
   std::int64_t clipped_channel[nchan];
   std::int64_t clipped_first_samples[TrainCheckCounts::kept];
   int clip_high = 0;
   bool clipped_high = false, clipped_zero = false; ///< at the largest value, at 0
   /// Trains whose channels are out of step with the first train's (left
   /// out), the first one's pulse 0 and that of the last train in step.
   std::int64_t shifted_trains = 0, shifted_first_sample = 0, in_step_last_sample = 0;
};

/// Each parity's mean of the tables over pulses and channels, over the other's.
inline void tables_overall(const double (&pk)[npeaks][nchan], double (&out)[2])
{
   double sum[2] = {};
   for (int k = 0; k < npeaks; ++k)
      for (int j = 0; j < nchan; ++j)
         sum[j % 2] += pk[k][j];
   out[0] = sum[0] / sum[1];
   out[1] = sum[1] / sum[0];
}

inline void fill_one_pass(const Statistics &s, OnePass &out)
{
   out.trains_used = s.trains_used;
   const double nd = static_cast<double>(s.drift_mean.n);
   out.drift_trains = s.drift_mean.n;
   out.drift = s.drift_mean.value();
   out.drift_error = s.drift_mean.se();
   out.drift_flagged = nd >= 2 && std::fabs(out.drift) > drift_significance * out.drift_error;
   const int model = out.drift_flagged ? interpolated : after_pulses;
   out.pedestal_model = model;
   const ModelStats &pairs = s.model[model];
   double mean_variance = 0;
   for (int j = 0; j < nchan; ++j) {
      out.pedestal_mean[j] = s.pedestal.value(j);
      out.noise[j] = s.noise[j];
      mean_variance += s.noise[j] * s.noise[j] / nchan;
      out.drift_channel[j] = s.drift.value(j);
      out.drift_channel_error[j] = s.drift.se(j);
      out.clipped_channel[j] = s.clipped_channel[j];
      for (int k = 0; k < npeaks; ++k) {
         const int slot = k * nchan + j;
         out.amp_mean[k][j] = pairs.mean_x(slot);
         out.amp_sd[k][j] = s.trains_used > 1 ? pairs.sd_x(slot) : NAN;
         out.amp_se[k][j] = pairs.se_x(slot);
      }
   }
   // The channels' mean of independent noise has variance mean_variance / nchan;
   // what a shared offset adds is nchan / (nchan - 1) of the rest.
   const double common = s.common_noise * s.common_noise;
   const double shared = (nchan * common - mean_variance) / (nchan - 1);
   out.common_noise = std::isfinite(shared) ? std::sqrt(std::max(0.0, shared)) : NAN;
   out.noise_correlation = shared / mean_variance;
   for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < half; ++i) {
         const int c = 2 * i + p;
         for (int k = 0; k < npeaks; ++k) {
            out.ratio[p][k][i] = pairs.ratio(k * nchan + c);
            out.ratio_error[p][k][i] = pairs.ratio_error(k * nchan + c);
         }
         out.ratio_channel[p][i] = pairs.ratio(channel_slot + c);
         out.ratio_channel_trains[p][i] = pairs.n(channel_slot + c);
         out.ratio_channel_error[p][i] = pairs.ratio_error(channel_slot + c);
      }
      for (int k = 0; k < npeaks; ++k) {
         out.ratio_pulse[p][k] = pairs.ratio(pulse_slot + 2 * k + p);
         out.ratio_pulse_error[p][k] = pairs.ratio_error(pulse_slot + 2 * k + p);
      }
      out.ratio_overall[p] = pairs.ratio(overall_slot + p);
      out.ratio_overall_trains[p] = pairs.n(overall_slot + p);
      out.ratio_overall_error[p] = pairs.ratio_error(overall_slot + p);
      out.ratio_overall_after_pulses[p] = s.model[after_pulses].ratio(overall_slot + p);
      out.ratio_overall_after_pulses_error[p] = s.model[after_pulses].ratio_error(overall_slot + p);
   }
   const auto &trend = s.pedestal_trend;
   out.pedestal_slope = trend.cov(0) / trend.var_x(0);
   // The slope's standard error from the scatter about the line.
   const double n = static_cast<double>(trend.n(0));
   const double residual = (trend.var_y(0) - out.pedestal_slope * trend.cov(0)) * (n - 1) / (n - 2);
   out.pedestal_slope_error = n > 2 ? std::sqrt(std::max(0.0, residual) / (trend.var_x(0) * (n - 1))) : NAN;
   const double span = static_cast<double>(s.last_train_sample - s.first_train_sample);
   out.recording_drift = out.pedestal_slope * span;
   out.recording_drift_error = out.pedestal_slope_error * span;
   out.clipped_trains = s.clipped_trains;
   std::copy(std::begin(s.clipped_first_samples), std::end(s.clipped_first_samples), out.clipped_first_samples);
   out.clip_high = s.clip_high;
   out.clipped_high = s.clipped_high;
   out.clipped_zero = s.clipped_zero;
   out.shifted_trains = s.shifted_trains;
   out.shifted_first_sample = s.shifted_first_sample;
   out.in_step_last_sample = s.in_step_last_sample;
   out.pulsed = static_cast<int>(pulsed_parity(s, model));
}

/// The tables of the trains used, and the tables' own overall values.
inline void fill_used_tables(OnePass &out)
{
   tables_overall(out.peaks, out.ratio_overall_tables);
   out.used_peaks_are_tables =
      out.pedestal_model == after_pulses && out.trains_used == out.counts.trains && out.clipped_trains == 0;
   for (int k = 0; k < npeaks; ++k)
      for (int j = 0; j < nchan; ++j)
         out.used_peaks[k][j] = out.used_peaks_are_tables ? out.peaks[k][j] : out.amp_mean[k][j];
}

/// The one pass: reads `source` to its end, giving the tables bit for bit as
/// analyse_tree does (the same accumulate_trains and average_tables) and the
/// statistics on top; every complete train goes to `on_train` if set.
template <class SampleSource>
TrainCounts analyse_with_statistics(SampleSource &source, OnePass &out,
                                    std::function<void(const TrainRecord &)> on_train = {})
{
   clear_tables(out.pedestals, out.peaks);
   auto stats = std::make_unique<Statistics>(); // some 60 kB: not on the caller's stack
   {
      StatisticsObserver observer(*stats, std::move(on_train));
      out.counts = accumulate_trains(source, out.pedestals, out.peaks, observer);
   }
   average_tables(out.counts.used_samples, out.pedestals, out.peaks);
   fill_one_pass(*stats, out);
   fill_used_tables(out);
   return out.counts;
}

} // namespace xtalk_core

#endif
