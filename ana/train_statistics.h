/// \file
/// Statistics of a recording beyond the tables, from the same single pass:
/// each train on its own (its pedestal, its 15 pulse amplitudes), and across
/// trains the mean, spread and standard error of every amplitude, the pedestal
/// noise, and the cross-talk with its statistical uncertainty.
///
/// Each train is measured against its own pedestal (the mean of its 17
/// pedestal samples). Only complete trains that pass every check of
/// pulse_train.h go into the statistics; every complete train is streamed to
/// the caller with its check flags, and nothing is kept per train, so memory
/// does not grow with the recording.
///
/// The cross-talk of a channel is the ratio of its amplitude to the mean
/// amplitude of the 16 channels of the other parity, formed train by train.
/// Trains are independent, so the spread of those ratios across trains gives
/// the uncertainty of their mean (its standard error) without any assumption
/// about how amplitude and reference are correlated. Nothing here depends on ROOT.

#ifndef XTALK_TRAIN_STATISTICS_H
#define XTALK_TRAIN_STATISTICS_H

#include "pulse_train.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace xtalk_core {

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
      if (n == 0)
         for (int i = 0; i < N; ++i)
            shift[i] = x[i];
      ++n;
      for (int i = 0; i < N; ++i) {
         const double d = x[i] - shift[i];
         s1[i] += d;
         s2[i] += d * d;
      }
   }
   void add(double x) { add(&x); } // N = 1
   double value(int i = 0) const { return n > 0 ? shift[i] + s1[i] / static_cast<double>(n) : NAN; }
   /// Standard deviation of the values (n - 1 in the denominator); NaN below 2 values.
   double sd(int i = 0) const
   {
      if (n < 2)
         return NAN;
      const double nn = static_cast<double>(n);
      return std::sqrt(std::max(0.0, (s2[i] - s1[i] * s1[i] / nn) / (nn - 1)));
   }
   /// Standard error of the mean.
   double se(int i = 0) const { return n > 1 ? sd(i) / std::sqrt(static_cast<double>(n)) : NAN; }
};

/// One quantity's mean and spread.
using RunningStats = BlockStats<1>;

constexpr int half = nchan / 2; ///< channels of one parity

/// One complete train, as it is streamed to the caller.
struct TrainRecord {
   std::int64_t number = 0;       ///< counted from 1, in the order the trains were taken up
   std::int64_t first_sample = 0; ///< its pulse 0, counted from 1
   unsigned flags = 0;            ///< the checks it failed (TrainCheck bits)
   double pedestal[nchan] = {};   ///< mean of its pedestal samples
   double amp[npeaks][nchan] = {}; ///< its pulse samples minus its pedestal
   double cross_talk[2] = {};      ///< each parity over the other's mean, averaged over pulses and channels
};

/// What the statistics give, each over the trains used. Amplitudes are
/// indexed k * nchan + c; ratios of one parity k * half + i, channel
/// 2 i + parity (parity 0 even, 1 odd).
struct Statistics {
   std::int64_t trains_used = 0;           ///< complete trains that passed every check
   BlockStats<npeaks * nchan> amp;         ///< each amplitude
   BlockStats<nchan> pedestal;             ///< each train's pedestal mean
   double noise[nchan] = {};               ///< RMS of the pedestal samples about their train's mean
   /// Ratio to the other parity's mean amplitude: per pulse, averaged over
   /// the 15 pulses, and averaged over pulses and channels.
   BlockStats<npeaks * half> ratio[2];
   BlockStats<half> ratio_channel[2];
   RunningStats ratio_overall[2];
};

/// The observer of accumulate_trains that makes the statistics; `on_train`
/// (if set) receives every complete train.
///
/// A complete train is measured on its own (its pedestal, amplitudes and
/// ratios: a function of its 32 pulse and pedestal samples alone) and then
/// added to the statistics, in the order the trains came. By default each
/// sample is copied as it comes and both steps happen at the train's end.
/// The analysis on threads calls defer_trains() first: the samples are then
/// only pointed at where they lie, complete trains wait, measure_pending(i)
/// may run on any thread for each of them, copy_open_train() copies the
/// samples of the train still being followed before their memory is reused,
/// and commit_pending() adds the measured trains in order. The results are
/// the same bit for bit.
class StatisticsObserver {
public:
   explicit StatisticsObserver(Statistics &stats, std::function<void(const TrainRecord &)> on_train = {})
      : stats_(stats), on_train_(std::move(on_train)), trains_(1)
   {
   }
   ~StatisticsObserver() { finish(); }

   void train_start(std::int64_t first_sample)
   {
      if (npending_ == trains_.size())
         trains_.resize(2 * trains_.size());
      Train &t = trains_[npending_];
      t.record.number = ++taken_;
      t.record.first_sample = first_sample;
      t.nped = 0;
      t.filled = 0;
   }
   void pulse(int k, const int (&sample)[nchan]) { keep(trains_[npending_], k, sample); }
   void pedestal(const int (&sample)[nchan])
   {
      Train &t = trains_[npending_];
      if (t.nped < ped_length) {
         keep(t, npeaks + t.nped, sample);
         ++t.nped;
      } else {
         t.nped = ped_length + 1; // more pedestal samples than a train has: not measured
      }
   }
   void train_end(unsigned flags, bool complete)
   {
      if (!complete || trains_[npending_].nped != ped_length)
         return;
      trains_[npending_++].record.flags = flags;
      if (!deferred_) {
         measure_pending(0);
         commit_pending();
      }
   }

   void defer_trains() { deferred_ = true; }
   /// Complete trains waiting to be measured and added.
   int pending() const { return static_cast<int>(npending_); }
   void measure_pending(int i) { measure(trains_[i]); }
   /// The train being followed keeps copies of the samples it has so far,
   /// before the memory they lie in is reused.
   void copy_open_train()
   {
      if (npending_ == trains_.size())
         return;
      Train &open = trains_[npending_];
      for (int slot = 0; slot < slots; ++slot)
         if (open.filled >> slot & 1 && open.at[slot]) {
            std::memcpy(open.copies[slot], open.at[slot], sizeof open.copies[slot]);
            open.at[slot] = nullptr;
         }
   }
   /// Adds the pending trains, all measured, to the statistics in order.
   void commit_pending()
   {
      for (std::size_t i = 0; i < npending_; ++i) {
         if (on_train_)
            on_train_(trains_[i].record);
         if (trains_[i].record.flags == 0)
            add_to_statistics(trains_[i]);
      }
      // The train being followed, if any, moves to the front.
      if (npending_ > 0 && npending_ < trains_.size())
         std::swap(trains_[0], trains_[npending_]);
      npending_ = 0;
   }

   /// Turns the sums of the noise into the RMS; called once the pass is over.
   void finish()
   {
      if (finished_)
         return;
      finished_ = true;
      for (std::size_t i = 0; i < npending_; ++i)
         measure(trains_[i]);
      commit_pending();
      for (int j = 0; j < nchan; ++j)
         stats_.noise[j] = noise_dof_ > 0 ? std::sqrt(noise_ss_[j] / static_cast<double>(noise_dof_)) : NAN;
   }

private:
   /// A train's samples by slot: pulse k in slot k, pedestal sample i in npeaks + i.
   static constexpr int slots = npeaks + ped_length;

   /// One train: where its samples are, then what is measured of it.
   struct Train {
      TrainRecord record;
      const int *at[slots] = {};  ///< where each sample lies; null: in copies
      int copies[slots][nchan];    ///< the samples that are copied
      std::uint32_t filled = 0;    ///< bit s: slot s holds a sample
      int nped = 0;
      double ped_sum[nchan], ped_sumsq[nchan];
      double ratio[2][npeaks][half], channel[2][half];

      const int *sample(int slot) const { return at[slot] ? at[slot] : copies[slot]; }
   };

   /// Points at the sample where it lies, or keeps a copy of it.
   void keep(Train &t, int slot, const int (&sample)[nchan])
   {
      t.filled |= std::uint32_t(1) << slot;
      if (deferred_) {
         t.at[slot] = sample;
      } else {
         std::memcpy(t.copies[slot], sample, sizeof sample);
         t.at[slot] = nullptr;
      }
   }

   /// Its pedestal (sums of the differences to its first pedestal sample:
   /// exact in doubles for any readout's values), its amplitudes and its
   /// cross-talk: each channel over the other parity's mean amplitude.
   static void measure(Train &t)
   {
      TrainRecord &r = t.record;
      const int *base = t.sample(npeaks);
      for (int j = 0; j < nchan; ++j)
         t.ped_sum[j] = t.ped_sumsq[j] = 0;
      for (int i = 0; i < ped_length; ++i) {
         const int *ped = t.sample(npeaks + i);
         for (int j = 0; j < nchan; ++j) {
            const double d = ped[j] - static_cast<double>(base[j]);
            t.ped_sum[j] += d;
            t.ped_sumsq[j] += d * d;
         }
      }
      for (int j = 0; j < nchan; ++j)
         r.pedestal[j] = base[j] + t.ped_sum[j] / ped_length;
      for (int k = 0; k < npeaks; ++k) {
         const int *pulse = t.sample(k);
         for (int j = 0; j < nchan; ++j)
            r.amp[k][j] = pulse[j] - r.pedestal[j];
      }
      for (int parity = 0; parity < 2; ++parity) {
         double overall = 0;
         for (int i = 0; i < half; ++i)
            t.channel[parity][i] = 0;
         for (int k = 0; k < npeaks; ++k) {
            double reference = 0;
            for (int i = 0; i < half; ++i)
               reference += r.amp[k][2 * i + 1 - parity];
            const double per_reference = half / reference;
            for (int i = 0; i < half; ++i) {
               t.ratio[parity][k][i] = r.amp[k][2 * i + parity] * per_reference;
               t.channel[parity][i] += t.ratio[parity][k][i] * (1.0 / npeaks);
            }
         }
         for (int i = 0; i < half; ++i)
            overall += t.channel[parity][i] / half;
         r.cross_talk[parity] = overall;
      }
   }

   void add_to_statistics(const Train &t)
   {
      ++stats_.trains_used;
      noise_dof_ += ped_length - 1;
      for (int j = 0; j < nchan; ++j) // squared deviations from the train's mean
         noise_ss_[j] += t.ped_sumsq[j] - t.ped_sum[j] * t.ped_sum[j] / ped_length;
      stats_.pedestal.add(t.record.pedestal);
      stats_.amp.add(&t.record.amp[0][0]);
      for (int parity = 0; parity < 2; ++parity) {
         stats_.ratio[parity].add(&t.ratio[parity][0][0]);
         stats_.ratio_channel[parity].add(t.channel[parity]);
         stats_.ratio_overall[parity].add(t.record.cross_talk[parity]);
      }
   }

   Statistics &stats_;
   std::function<void(const TrainRecord &)> on_train_;
   std::vector<Train> trains_; ///< [0, npending_): complete trains waiting; then the train being followed
   std::size_t npending_ = 0;
   bool deferred_ = false;
   std::int64_t taken_ = 0;
   double noise_ss_[nchan] = {};
   std::int64_t noise_dof_ = 0;
   bool finished_ = false;
};

/// Which parity of channels was pulsed, judged from the data.
enum class PulsedParity { even, odd, both, neither };

/// A channel looks pulsed when its mean amplitude over the pulses is more
/// than `pulsed_significance` times its pedestal noise. A parity is the
/// pulsed one when most of its channels look pulsed and its typical amplitude
/// is far larger than the other parity's, as cross-talk of up to some tens of
/// percent leaves it.
constexpr double pulsed_significance = 20;
constexpr double pulsed_dominance = 3; ///< median |amplitude| of the pulsed parity over the other's

inline PulsedParity pulsed_parity(const Statistics &s)
{
   if (s.trains_used == 0)
      return PulsedParity::neither;
   int pulsed[2] = {};
   double size[2][half];
   for (int c = 0; c < nchan; ++c) {
      double mean = 0;
      for (int k = 0; k < npeaks; ++k)
         mean += s.amp.value(k * nchan + c) / npeaks;
      size[c % 2][c / 2] = std::fabs(mean);
      pulsed[c % 2] += std::fabs(mean) > pulsed_significance * s.noise[c];
   }
   auto median = [](double(&v)[half]) {
      double sorted[half];
      for (int i = 0; i < half; ++i)
         sorted[i] = v[i];
      for (int i = 1; i < half; ++i)
         for (int j = i; j > 0 && sorted[j] < sorted[j - 1]; --j)
            std::swap(sorted[j], sorted[j - 1]);
      return 0.5 * (sorted[half / 2 - 1] + sorted[half / 2]);
   };
   const double m_even = median(size[0]), m_odd = median(size[1]);
   const bool even = pulsed[0] > half / 2 && m_even > pulsed_dominance * m_odd;
   const bool odd = pulsed[1] > half / 2 && m_odd > pulsed_dominance * m_even;
   if (even)
      return PulsedParity::even;
   if (odd)
      return PulsedParity::odd;
   return pulsed[0] > half / 2 && pulsed[1] > half / 2 ? PulsedParity::both : PulsedParity::neither;
}

inline const char *parity_name(int parity)
{
   return parity ? "odd" : "even";
}

/// Everything one read of a recording gives, in plain numbers: the tables
/// exactly as analyse_tree leaves them, the train counts and checks, and the
/// statistics (NaN where there is nothing to average). One copy serves the
/// report, its summary.json and Python.
struct OnePass {
   double pedestals[nchan];
   double peaks[npeaks][nchan];
   TrainCounts counts;
   std::int64_t trains_used = 0; ///< trains behind every amplitude and ratio below
   double amp_mean[npeaks][nchan], amp_sd[npeaks][nchan], amp_se[npeaks][nchan];
   double pedestal_mean[nchan], noise[nchan];
   /// [parity][pulse][i], channel 2 i + parity, as a fraction of the other parity's mean
   double ratio[2][npeaks][half], ratio_error[2][npeaks][half];
   double ratio_channel[2][half], ratio_channel_error[2][half]; ///< averaged over the 15 pulses
   double ratio_overall[2], ratio_overall_error[2];             ///< averaged over pulses and channels
   int pulsed = static_cast<int>(PulsedParity::neither);         ///< a PulsedParity
};

inline void fill_one_pass(const Statistics &s, OnePass &out)
{
   out.trains_used = s.trains_used;
   for (int j = 0; j < nchan; ++j) {
      out.pedestal_mean[j] = s.pedestal.value(j);
      out.noise[j] = s.noise[j];
      for (int k = 0; k < npeaks; ++k) {
         out.amp_mean[k][j] = s.amp.value(k * nchan + j);
         out.amp_sd[k][j] = s.amp.sd(k * nchan + j);
         out.amp_se[k][j] = s.amp.se(k * nchan + j);
      }
   }
   for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < half; ++i) {
         for (int k = 0; k < npeaks; ++k) {
            out.ratio[p][k][i] = s.ratio[p].value(k * half + i);
            out.ratio_error[p][k][i] = s.ratio[p].se(k * half + i);
         }
         out.ratio_channel[p][i] = s.ratio_channel[p].value(i);
         out.ratio_channel_error[p][i] = s.ratio_channel[p].se(i);
      }
      out.ratio_overall[p] = s.ratio_overall[p].value();
      out.ratio_overall_error[p] = s.ratio_overall[p].se();
   }
   out.pulsed = static_cast<int>(pulsed_parity(s));
}

/// The one pass: reads `source` to its end, giving the tables bit for bit as
/// analyse_tree does (the same accumulate_trains and average_tables) and the
/// statistics on top; every complete train goes to `on_train` if set.
template <class SampleSource>
TrainCounts analyse_with_statistics(SampleSource &source, OnePass &out,
                                    std::function<void(const TrainRecord &)> on_train = {})
{
   clear_tables(out.pedestals, out.peaks);
   Statistics stats;
   {
      StatisticsObserver observer(stats, std::move(on_train));
      out.counts = accumulate_trains(source, out.pedestals, out.peaks, observer);
   }
   average_tables(out.counts.used_samples, out.pedestals, out.peaks);
   fill_one_pass(stats, out);
   return out.counts;
}

} // namespace xtalk_core

#endif
