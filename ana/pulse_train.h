/// \file
/// Finds the pulse trains in a stream of samples and averages them.
///
/// The recording starts with noise; an all-zero gap marks the start of usable
/// data. After the gap, each train is recognised at its first pulse (a zero
/// line, i.e. a sample with many low values) and followed sample by sample:
///
///   index 0, 14, ..., 196   pulse k = index / 14, added into row k of peaks
///   index 198 ... 214       pedestal window (210 too, although a multiple of 14)
///   index 215 ... 217       used, but added nowhere
///   index 218               closes the train, not used
///
/// At the end both tables are turned into means and the pedestal is subtracted
/// from every pulse value. Nothing here depends on ROOT.

#ifndef XTALK_PULSE_TRAIN_H
#define XTALK_PULSE_TRAIN_H

#include "xtalk.h"

#include <cstdint>

namespace xtalk_core {

constexpr int spacing = 14;    ///< samples from one pulse to the next
constexpr int len = 218;       ///< index of the sample that closes a train; used samples per train
constexpr int ped_length = 17; ///< pedestal samples per train
constexpr int ped_start = 198; ///< index of the first pedestal sample

constexpr int low_threshold = 35;       ///< a value below this is low
constexpr int zero_line_threshold = 10; ///< more low values than this make a zero line
constexpr int gap_threshold = 15;       ///< more exact zeros than this make a gap line

/// Number of low values in a sample (signed comparison: negative values are low).
inline int count_low(const int (&sample)[nchan])
{
   int n = 0;
   for (int v : sample)
      n += v < low_threshold;
   return n;
}

inline bool is_zero_line(int nzeroes)
{
   return nzeroes > zero_line_threshold;
}

/// A gap line has more than gap_threshold values exactly equal to 0.
inline bool is_gap_line(const int (&sample)[nchan])
{
   int n = 0;
   for (int v : sample)
      n += v == 0;
   return n > gap_threshold;
}

inline void add_into(double (&row)[nchan], const int (&sample)[nchan])
{
   for (int j = 0; j < nchan; ++j)
      row[j] += static_cast<double>(sample[j]);
}

inline void clear_tables(double (&ped)[nchan], double (&pk)[npeaks][nchan])
{
   for (double &v : ped)
      v = 0;
   for (auto &row : pk)
      for (double &v : row)
         v = 0;
}

/// What one pass over a recording found. Counts are 64-bit: they grow with the file.
struct TrainCounts {
   bool gap_reached = false;
   std::int64_t trains = 0; ///< trains taken up (complete or not)
   std::int64_t n = 0;      ///< used samples (indices 0 to 217) of all trains
};

/// Divisors of the means, derived from the number of used samples.
struct Divisors {
   std::int64_t complete_trains; ///< q: trains that reached index 217
   std::int64_t remainder;       ///< nrem: used samples of the last, incomplete train
   std::int64_t ped_n;           ///< pedestal samples summed
   /// Samples summed into row k of peaks.
   std::int64_t peak_n(int k) const { return complete_trains + (remainder > std::int64_t(spacing) * k ? 1 : 0); }
};

inline Divisors divisors_for(std::int64_t n)
{
   Divisors d;
   d.complete_trains = n / len;
   d.remainder = n % len;
   d.ped_n = std::int64_t(ped_length) * d.complete_trains;
   if (d.remainder >= ped_start + ped_length)
      d.ped_n += ped_length;
   else if (d.remainder > ped_start)
      d.ped_n += d.remainder - ped_start;
   return d;
}

/// Reads samples from `source` until the data ends, summing pulse samples into
/// `pk` and pedestal samples into `ped` (both must start cleared).
/// `source.read_sample(int (&)[nchan])` returns false when no complete sample is left.
template <class SampleSource>
TrainCounts accumulate_trains(SampleSource &source, double (&ped)[nchan], double (&pk)[npeaks][nchan])
{
   TrainCounts counts;
   int sample[nchan];
   bool first_zero = false; // a train is being followed
   // While following a train: index of the current sample. While waiting for
   // one: samples that were not zero lines since the last train closed; only
   // whether it is 0 matters then.
   std::int64_t i = 0;

   // Low values are counted only while searching or waiting: a train being
   // followed, most of the recording, does not need them.
   while (source.read_sample(sample)) {
      if (!counts.gap_reached) {
         // Search: a zero line directly followed by a gap line marks the gap.
         // The second sample serves only this test.
         if (is_zero_line(count_low(sample))) {
            if (!source.read_sample(sample))
               break;
            if (is_gap_line(sample)) {
               counts.gap_reached = true;
               i = 0;
            }
         }
      } else if (!first_zero) {
         // Wait: the first zero line after at least one other sample is pulse 0.
         if (!is_zero_line(count_low(sample))) {
            ++i;
         } else if (i != 0) {
            add_into(pk[0], sample);
            ++counts.n;
            ++counts.trains;
            i = 1;
            first_zero = true;
         }
      } else if (i == len) {
         // Follow: this sample closes the train and is not used.
         i = 0;
         first_zero = false;
      } else {
         ++counts.n;
         if (ped_start <= i && i < ped_start + ped_length)
            add_into(ped, sample);
         else if (i % spacing == 0)
            add_into(pk[i / spacing], sample);
         ++i;
      }
   }
   return counts;
}

/// Turns the sums into means and subtracts each channel's pedestal from its
/// pulse values. A divisor of 0 gives NaN (0/0), as IEEE arithmetic has it.
inline void average_tables(std::int64_t n, double (&ped)[nchan], double (&pk)[npeaks][nchan])
{
   const Divisors d = divisors_for(n);
   for (double &v : ped)
      v /= static_cast<double>(d.ped_n);
   for (int k = 0; k < npeaks; ++k) {
      const double divisor = static_cast<double>(d.peak_n(k));
      for (int j = 0; j < nchan; ++j)
         pk[k][j] = pk[k][j] / divisor - ped[j];
   }
}

/// The whole analysis of one source: clears the tables, sums its trains into
/// them and turns the sums into means.
template <class SampleSource>
TrainCounts analyse_samples(SampleSource &source, double (&ped)[nchan], double (&pk)[npeaks][nchan])
{
   clear_tables(ped, pk);
   const TrainCounts counts = accumulate_trains(source, ped, pk);
   average_tables(counts.n, ped, pk);
   return counts;
}

} // namespace xtalk_core

#endif
