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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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
   double sd(int i = 0) const
   {
      if (n < 2)
         return NAN;
      const double nn = static_cast<double>(n);
      return std::sqrt(std::max(0.0, (s2[i] - s1[i] * s1[i] / nn) / (nn - 1)));
   }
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
/// only pointed at where they lie (train_in_place() says that a whole train
/// lies in order), and complete trains wait (pending_trains() says how many
/// so far). Each round, prepare_pending() makes room, measure_pending(i) may
/// run on any thread for each of them,
/// copy_open_train() copies the samples of the train still being followed
/// before their memory is reused, and seal_pending() makes the measured
/// trains one batch. Its commit_parts parts (each a range of the statistics'
/// slots) commit_part(p) adds on any thread, also while the next trains are
/// followed, and end_commit() closes it on the caller's thread. Each slot
/// sees the trains in order, so the results are the same bit for bit.
class StatisticsObserver {
public:
   explicit StatisticsObserver(Statistics &stats, std::function<void(const TrainRecord &)> on_train = {})
      : stats_(stats), on_train_(std::move(on_train)), taken_(1)
   {
      make_room(1);
   }
   ~StatisticsObserver() { finish(); }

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
      if (!complete || taken_[npending_].nped != ped_length)
         return;
      taken_[npending_++].flags = flags;
      if (!deferred_) {
         measure_pending(0);
         commit_pending();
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
   /// The train being followed keeps copies of the samples it has so far,
   /// before the memory they lie in is reused.
   void copy_open_train()
   {
      if (npending_ == taken_.size())
         return;
      Taken &open = taken_[npending_];
      for (int slot = 0; slot < slots; ++slot)
         if (open.filled >> slot & 1 && !open.copied(slot)) {
            std::memcpy(copies_[slot], sample(open, slot), sizeof copies_[slot]);
            open.at[slot] = nullptr;
            open.elsewhere |= std::uint32_t(1) << slot;
         }
   }
   /// Adds the pending trains, all measured, to the statistics in order.
   void commit_pending()
   {
      for (int part = 0; part < commit_parts; ++part)
         add_part(measured_, npending_, part);
      count_in(measured_, npending_);
      reuse_taken();
   }

   /// Four parts of the amplitudes, two of each parity's ratios, one of the rest.
   static constexpr int commit_parts = 9;
   /// Makes the pending trains, all measured, the batch that commit_part()
   /// adds, while the next trains are followed.
   void seal_pending()
   {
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
      const int n = prepare_pending();
      for (int i = 0; i < n; ++i)
         measure_pending(i);
      commit_pending();
      // Each train's pedestal samples give ped_length - 1 degrees of freedom about its mean.
      const std::int64_t noise_dof = stats_.trains_used * (ped_length - 1);
      for (int j = 0; j < nchan; ++j)
         stats_.noise[j] = noise_dof > 0 ? std::sqrt(noise_ss_[j] / static_cast<double>(noise_dof)) : NAN;
   }

private:
   /// A train's samples by slot: pulse k in slot k, pedestal sample i in npeaks + i.
   static constexpr int slots = npeaks + ped_length;
   static_assert(slots <= 32, "a slot is a bit of a 32-bit mask");

   /// Where slot s lies in a train's samples, counted from its pulse 0.
   static constexpr int train_index(int slot) { return slot < npeaks ? slot * spacing : ped_start + slot - npeaks; }

   /// A train as it is followed: where its samples are. Written by the thread
   /// that follows the trains alone, small, and kept apart from what is
   /// measured, so that following does not wait for memory that other threads
   /// wrote. Read on threads, a train's samples mostly lie one after the other
   /// in one piece, so only where its pulse 0 lies is written, and where a
   /// sample is elsewhere: in another piece, or copied.
   struct Taken {
      std::int64_t number = 0, first_sample = 0;
      unsigned flags = 0;
      std::uint32_t filled = 0;    ///< bit s: slot s holds a sample
      std::uint32_t elsewhere = 0; ///< bit s: slot s lies at at[s], or in copies_ when that is null
      int nped = 0;
      std::uintptr_t first = 0;  ///< the address of pulse 0 where it lay (0: not pointed at)
      const int *at[slots] = {}; ///< where each sample that is elsewhere lies

      bool copied(int slot) const { return elsewhere >> slot & 1 && !at[slot]; }
      std::uintptr_t place(int slot) const
      {
         return first + std::uintptr_t(train_index(slot)) * nchan * sizeof(int);
      }
   };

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
      double ratio[2][npeaks][half], channel[2][half];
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

   /// The pending trains are done with: the train being followed, if any,
   /// moves to the front.
   void reuse_taken()
   {
      if (npending_ > 0 && npending_ < taken_.size())
         std::swap(taken_[0], taken_[npending_]);
      npending_ = 0;
   }

   /// Its pedestal (sums of the differences to its first pedestal sample:
   /// exact in doubles for any readout's values), its amplitudes and its
   /// cross-talk: each channel over the other parity's mean amplitude.
   void measure(const Taken &t, Measured &m) const
   {
      TrainRecord &r = m.record;
      r.number = t.number;
      r.first_sample = t.first_sample;
      r.flags = t.flags;
      const int *base = sample(t, npeaks);
      for (int j = 0; j < nchan; ++j)
         m.ped_sum[j] = m.ped_sumsq[j] = 0;
      for (int i = 0; i < ped_length; ++i) {
         const int *ped = sample(t, npeaks + i);
         for (int j = 0; j < nchan; ++j) {
            const double d = ped[j] - static_cast<double>(base[j]);
            m.ped_sum[j] += d;
            m.ped_sumsq[j] += d * d;
         }
      }
      for (int j = 0; j < nchan; ++j)
         r.pedestal[j] = base[j] + m.ped_sum[j] / ped_length;
      for (int k = 0; k < npeaks; ++k) {
         const int *pulse = sample(t, k);
         for (int j = 0; j < nchan; ++j)
            r.amp[k][j] = pulse[j] - r.pedestal[j];
      }
      for (int parity = 0; parity < 2; ++parity) {
         double overall = 0;
         for (int i = 0; i < half; ++i)
            m.channel[parity][i] = 0;
         for (int k = 0; k < npeaks; ++k) {
            double reference = 0;
            for (int i = 0; i < half; ++i)
               reference += r.amp[k][2 * i + 1 - parity];
            const double per_reference = half / reference;
            for (int i = 0; i < half; ++i) {
               m.ratio[parity][k][i] = r.amp[k][2 * i + parity] * per_reference;
               m.channel[parity][i] += m.ratio[parity][k][i] * (1.0 / npeaks);
            }
         }
         for (int i = 0; i < half; ++i)
            overall += m.channel[parity][i] / half;
         r.cross_talk[parity] = overall;
      }
   }

   /// Adds one part of the statistics of the trains [m, m + count) that
   /// passed every check, in order.
   void add_part(const Measured *m, std::size_t count, int part)
   {
      constexpr int amp_slots = npeaks * nchan / 4, ratio_slots = npeaks * half / 2;
      static_assert(amp_slots * 4 == npeaks * nchan && ratio_slots * 2 == npeaks * half, "parts cover every slot");
      const std::int64_t n = stats_.trains_used; // the trains before this batch
      // The values of train t, or null when it failed a check.
      auto used = [m](auto field) {
         return [m, field](std::size_t t) { return m[t].record.flags ? nullptr : field(m[t]); };
      };
      if (part < 4) {
         stats_.amp.add_trains(n, count, used([](const Measured &x) { return &x.record.amp[0][0]; }),
                               part * amp_slots, (part + 1) * amp_slots);
      } else if (part < 8) {
         const int parity = (part - 4) / 2, begin = (part - 4) % 2 * ratio_slots;
         stats_.ratio[parity].add_trains(n, count, used([parity](const Measured &x) { return &x.ratio[parity][0][0]; }),
                                         begin, begin + ratio_slots);
      } else {
         for (std::size_t i = 0; i < count; ++i)
            if (m[i].record.flags == 0)
               for (int j = 0; j < nchan; ++j) // squared deviations from the train's mean
                  noise_ss_[j] += m[i].ped_sumsq[j] - m[i].ped_sum[j] * m[i].ped_sum[j] / ped_length;
         stats_.pedestal.add_trains(n, count, used([](const Measured &x) { return x.record.pedestal; }), 0, nchan);
         for (int parity = 0; parity < 2; ++parity) {
            stats_.ratio_channel[parity].add_trains(
               n, count, used([parity](const Measured &x) { return x.channel[parity]; }), 0, half);
            stats_.ratio_overall[parity].add_trains(
               n, count, used([parity](const Measured &x) { return &x.record.cross_talk[parity]; }), 0, 1);
         }
      }
   }

   /// Hands the trains [m, m + count) to on_train and counts those used.
   void count_in(const Measured *m, std::size_t count)
   {
      std::int64_t used = 0;
      for (std::size_t i = 0; i < count; ++i) {
         if (on_train_)
            on_train_(m[i].record);
         used += m[i].record.flags == 0;
      }
      stats_.trains_used += used;
      stats_.pedestal.n += used;
      stats_.amp.n += used;
      for (int parity = 0; parity < 2; ++parity) {
         stats_.ratio[parity].n += used;
         stats_.ratio_channel[parity].n += used;
         stats_.ratio_overall[parity].n += used;
      }
   }

   Statistics &stats_;
   std::function<void(const TrainRecord &)> on_train_;
   std::vector<Taken> taken_;       ///< [0, npending_): complete trains waiting; then the train being followed
   int copies_[slots][nchan];       ///< the samples that are copied
   // [i]: what is measured of taken_[i]; [0, nsealed_): the batch being added.
   std::unique_ptr<std::byte[]> measured_bytes_;
   Measured *measured_ = nullptr;
   std::size_t measured_room_ = 0;
   std::size_t npending_ = 0;
   std::size_t nsealed_ = 0;
   bool deferred_ = false;
   std::int64_t ntaken_ = 0;
   double noise_ss_[nchan] = {};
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
