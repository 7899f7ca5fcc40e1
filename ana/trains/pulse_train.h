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

#include "../xtalk.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

namespace xtalk_core {

constexpr int spacing = 14;             ///< samples from one pulse to the next
constexpr int train_used_samples = 218; ///< samples of a train that are used (indices 0 to 217); index 218 closes it
constexpr int ped_length = 17;          ///< pedestal samples per train
constexpr int ped_start = 198;          ///< index of the first pedestal sample

constexpr int low_threshold = 35;       ///< a value below this is low
constexpr int zero_line_threshold = 10; ///< more low values than this make a zero line
constexpr int gap_threshold = 15;       ///< more exact zeros than this make a gap line

/// How many of the values from `from` to `to` of a sample have `property`.
template <int from, int to, class Property>
inline int count_values(const int (&sample)[nchan], Property property)
{
   int n = 0;
   for (int j = from; j < to; ++j)
      n += property(sample[j]);
   return n;
}

/// Whether more than `threshold` values of a sample have `property`. Such a
/// sample has one among its first nchan - threshold values, so most samples
/// are ruled out by counting these alone.
template <int threshold, class Property>
inline bool more_than(const int (&sample)[nchan], Property property)
{
   constexpr int first = nchan - threshold;
   const int n = count_values<0, first>(sample, property);
   return n > 0 && n + count_values<first, nchan>(sample, property) > threshold;
}

/// A value below low_threshold is low (signed comparison: negative values are low).
constexpr bool is_low(int v) { return v < low_threshold; }
/// A gap line's values are exactly 0.
constexpr bool is_zero(int v) { return v == 0; }

/// The classes of a sample from how many of its values are low and zero: 1
/// when it is a zero line, plus 2 when it is a gap line.
constexpr int line_classes(int lows, int zeros)
{
   return int(lows > zero_line_threshold) | int(zeros > gap_threshold) << 1;
}

/// A zero line has more than zero_line_threshold low values.
inline bool is_zero_line(const int (&sample)[nchan])
{
   return more_than<zero_line_threshold>(sample, is_low);
}

/// A gap line has more than gap_threshold values exactly equal to 0.
inline bool is_gap_line(const int (&sample)[nchan])
{
   return more_than<gap_threshold>(sample, is_zero);
}

/// The sums of the pedestal samples and of each pulse's samples, channel by
/// channel, as 64-bit integers: exact (up to 2^63) in any order, so a file
/// read on one thread or summed piece by piece on several gives the same
/// tables bit for bit.
struct SampleSums {
   std::int64_t ped[nchan] = {};
   std::int64_t pk[npeaks][nchan] = {};

   static void add(std::int64_t (&row)[nchan], const int (&sample)[nchan])
   {
      for (int j = 0; j < nchan; ++j)
         row[j] += sample[j];
   }
   void add(const SampleSums &other)
   {
      for (int j = 0; j < nchan; ++j) {
         ped[j] += other.ped[j];
         for (int k = 0; k < npeaks; ++k)
            pk[k][j] += other.pk[k][j];
      }
   }
   /// Adds them into the tables of double sums.
   void add_to(double (&ped_sums)[nchan], double (&pk_sums)[npeaks][nchan]) const
   {
      for (int j = 0; j < nchan; ++j) {
         ped_sums[j] += static_cast<double>(ped[j]);
         for (int k = 0; k < npeaks; ++k)
            pk_sums[k][j] += static_cast<double>(pk[k][j]);
      }
   }
};

inline void clear_tables(double (&ped)[nchan], double (&pk)[npeaks][nchan])
{
   for (double &v : ped)
      v = 0;
   for (auto &row : pk)
      for (double &v : row)
         v = 0;
}

/// The checks a train can fail. A recording that follows the readout's plan
/// fails none; one that does not (a DAQ pause, two recordings in one file, a
/// train taken up late) would otherwise bias the tables without a word.
enum TrainCheck : unsigned {
   pulse_not_zero_line = 1u << 0, ///< one of its 15 pulse samples is not a zero line
   pedestal_zero_line = 1u << 1,  ///< one of its pedestal samples is a zero line
   second_gap = 1u << 2,          ///< a gap line inside it, or in the wait before it, after the first train
   late_start = 1u << 3,          ///< taken up late: a pulse came right after the previous train closed
   pulse_at_zero = 1u << 4,       ///< gap lines at its pulses alone: the pulsed channels clipped at 0
};
constexpr int train_check_kinds = 5; ///< the checks the train search makes (the statistics add clipped_values)

/// How many trains failed each check, and the first sample of the first few of them.
struct TrainCheckCounts {
   static constexpr int kept = 5;
   std::int64_t failed_trains = 0;                ///< trains that failed any check
   std::int64_t failed[train_check_kinds] = {};   ///< trains that failed check 1 << kind
   std::int64_t first_samples[train_check_kinds][kept] = {}; ///< their first samples, counted from 1

   void add(unsigned flags, std::int64_t first_sample)
   {
      failed_trains += flags != 0;
      for (int kind = 0; kind < train_check_kinds; ++kind)
         if (flags >> kind & 1) {
            if (failed[kind] < kept)
               first_samples[kind][failed[kind]] = first_sample;
            ++failed[kind];
         }
   }
};

/// The name of check 1 << `kind`, as summary.json, Python and the campaign's
/// tables call it: the names of the enumerators above.
inline const char *train_check_key(int kind)
{
   static const char *const keys[train_check_kinds] = {"pulse_not_zero_line", "pedestal_zero_line", "second_gap",
                                                        "late_start", "pulse_at_zero"};
   return keys[kind];
}

/// What a failed check means, to follow "N trains ...".
inline const char *train_check_text(int kind)
{
   static const char *const texts[train_check_kinds] = {
      "with a pulse sample that is not a zero line", "with a zero line among its pedestal samples",
      "after a second gap (a gap line inside the train or in the wait before it)",
      "taken up late (a pulse came right after the previous train closed)",
      "with pulses clipped at 0 (a pulse sample with more than 15 values at 0)"};
   return texts[kind];
}

/// "2 with ... (first at sample 5337), 1 taken up late (first at sample 612)": each check that failed.
inline std::string describe_checks(const TrainCheckCounts &checks)
{
   std::string text;
   for (int kind = 0; kind < train_check_kinds; ++kind) {
      if (checks.failed[kind] == 0)
         continue;
      if (!text.empty())
         text += ", ";
      text += std::to_string(checks.failed[kind]) + " " + train_check_text(kind) + " (first at sample " +
              std::to_string(checks.first_samples[kind][0]) + ")";
   }
   return text;
}

/// What one pass over a recording found. Counts are 64-bit: they grow with the file.
struct TrainCounts {
   bool gap_reached = false;
   std::int64_t trains = 0;       ///< trains taken up (complete or not)
   std::int64_t used_samples = 0; ///< used samples (indices 0 to 217) of all trains
   TrainCheckCounts checks;
};

/// Told of every sample of a train that goes into a sum, for analyses beyond
/// the tables. Does nothing, and costs nothing: analyse_tree's loop.
struct NoTrainObserver {
   /// A sample of the wait before a train (the baseline before its pulse 0).
   void wait(const int (&)[nchan]) {}
   void train_start(std::int64_t /*first_sample*/) {}
   void pulse(int /*k*/, const int (&)[nchan]) {}
   void pedestal(const int (&)[nchan]) {}
   /// `complete`: the train reached index 217.
   void train_end(unsigned /*flags*/, bool /*complete*/) {}
};

/// Divisors of the means, derived from the number of used samples.
struct Divisors {
   std::int64_t complete_trains; ///< trains that reached index 217
   std::int64_t remainder;       ///< used samples of the last, incomplete train
   std::int64_t ped_n;           ///< pedestal samples summed
   /// Samples summed into row k of peaks.
   std::int64_t peak_n(int k) const { return complete_trains + (remainder > std::int64_t(spacing) * k ? 1 : 0); }
};

inline Divisors divisors_for(std::int64_t used_samples)
{
   Divisors d;
   d.complete_trains = used_samples / train_used_samples;
   d.remainder = used_samples % train_used_samples;
   d.ped_n = std::int64_t(ped_length) * d.complete_trains;
   if (d.remainder >= ped_start + ped_length)
      d.ped_n += ped_length;
   else if (d.remainder > ped_start)
      d.ped_n += d.remainder - ped_start;
   return d;
}

/// What a sample is for, once the train search has seen it.
enum SampleRole : int {
   role_none = -2,     ///< added nowhere
   role_pedestal = -1, ///< added into the pedestals
   // 0 to npeaks - 1: pulse k, added into row k of peaks
};

/// The role of the sample at index `at` of a train: the pedestal window
/// first (index 210 is a pedestal sample), then every multiple of spacing.
constexpr int role_at(int at)
{
   if (ped_start <= at && at < ped_start + ped_length)
      return role_pedestal;
   return at % spacing == 0 ? at / spacing : role_none;
}

/// The checks that the sample at index `at` of a train fails: a pulse must be
/// a zero line, a pedestal sample must not; a gap line at a pulse is the
/// pulsed channels clipped at 0, elsewhere a second gap.
constexpr unsigned checks_at(int at, bool zero_line, bool gap_line)
{
   const int role = role_at(at);
   unsigned flags = gap_line ? (role >= 0 ? pulse_at_zero : second_gap) : 0u;
   if (role == role_pedestal && zero_line)
      flags |= pedestal_zero_line;
   if (role >= 0 && !zero_line)
      flags |= pulse_not_zero_line;
   return flags;
}

/// role_at and checks_at for every index in a train and every pair of
/// classes (bit 1: zero line, bit 2: gap line), for the threaded path, which
/// has the classes of a whole piece at hand.
struct InsideTrainTable {
   signed char role[train_used_samples];
   unsigned flags[train_used_samples][4];
};

constexpr InsideTrainTable make_inside_train_table()
{
   InsideTrainTable t{};
   for (int at = 0; at < train_used_samples; ++at) {
      t.role[at] = static_cast<signed char>(role_at(at));
      for (int bits = 0; bits < 4; ++bits)
         t.flags[at][bits] = checks_at(at, bits & 1, bits & 2);
   }
   return t;
}

inline constexpr InsideTrainTable inside_train_table = make_inside_train_table();

/// The train search, sample by sample: decides each sample's role and checks
/// every train. It asks only whether a sample is a zero line or a gap line,
/// through `classes.zero_line()` and `classes.gap_line()`, and only when the
/// answer matters, so a caller may work them out on demand from the values
/// or hand over classes found beforehand.
class TrainFollower {
public:
   TrainCounts counts;

   /// Events of the last step, for observers.
   bool train_started = false;  ///< this sample is pulse 0 of a new train
   bool waiting = false;        ///< this sample lies in the wait before a train (after the gap, not a zero line)
   bool train_ended = false;    ///< the train followed so far ended just before this sample
   unsigned ended_flags = 0;    ///< the checks that ended train failed
   bool ended_complete = false; ///< it reached index 217
   std::int64_t sample_number = 0; ///< of the sample of the last step, counted from 1
   std::int64_t train_first = 0;   ///< first sample of the train being followed

   template <class Classes>
   int step(const Classes &classes)
   {
      ++sample_number;
      train_started = train_ended = waiting = false;
      if (!counts.gap_reached) {
         // Search: a zero line directly followed by a gap line marks the gap.
         // The sample after a zero line serves only this test.
         if (after_zero_line_) {
            after_zero_line_ = false;
            if (classes.gap_line()) {
               counts.gap_reached = true;
               waited_ = false;
            }
         } else {
            after_zero_line_ = classes.zero_line();
         }
         return role_none;
      }
      if (!following_train_) {
         // Wait: the first zero line after at least one other sample is pulse 0.
         // The gap's own zero lines come before the first train and are no fault.
         if (!classes.zero_line()) {
            if (counts.trains > 0 && classes.gap_line())
               flags_ |= second_gap;
            waited_ = waiting = true;
            return role_none;
         }
         if (!waited_) {
            if (counts.trains > 0) {
               if (classes.gap_line())
                  flags_ |= second_gap;
               flags_ |= late_start; // this pulse is ignored: the train is taken up at a later one
            }
            return role_none;
         }
         flags_ |= checks_at(0, true, classes.gap_line());
         ++counts.used_samples;
         ++counts.trains;
         index_ = 1;
         following_train_ = true;
         train_started = true;
         train_first = sample_number;
         return 0;
      }
      if (index_ == train_used_samples) {
         // Follow: this sample closes the train and is not used.
         end_train(true);
         waited_ = false;
         following_train_ = false;
         return role_none;
      }
      ++counts.used_samples;
      const int role = role_at(index_);
      const bool zero_line = role != role_none && classes.zero_line(); // no check asks it elsewhere
      flags_ |= checks_at(index_, zero_line, classes.gap_line());
      ++index_;
      return role;
   }

   /// Whether the next step takes a sample inside the train being followed
   /// (not the one that closes it).
   bool inside_train() const { return following_train_ && index_ < train_used_samples; }

   /// Takes, as step() would, the samples of the train being followed up to
   /// the one that closes it, at most `n`, from classes stored as bits (1:
   /// zero line, 2: gap line), each replaced by its role; returns how many.
   /// Inside a train the roles and checks depend only on the index in it,
   /// so a table gives them without a branch per sample.
   std::int64_t step_inside_train(signed char *classes_to_roles, std::int64_t n)
   {
      if (!inside_train() || n <= 0)
         return 0;
      const int m = static_cast<int>(std::min<std::int64_t>(n, train_used_samples - index_));
      const InsideTrainTable &table = inside_train_table;
      unsigned flags = flags_;
      for (int i = 0; i < m; ++i) {
         const int at = index_ + i;
         flags |= table.flags[at][classes_to_roles[i] & 3];
         classes_to_roles[i] = table.role[at];
      }
      flags_ = flags;
      index_ += m;
      sample_number += m;
      counts.used_samples += m;
      train_started = train_ended = waiting = false;
      return m;
   }

   /// At the end of the data: ends a train still being followed.
   void finish()
   {
      train_ended = false;
      if (following_train_)
         end_train(index_ == train_used_samples);
      following_train_ = false;
   }

private:
   void end_train(bool complete)
   {
      // Gap lines elsewhere too: a pause of the readout, not pulses clipped at 0.
      if (flags_ & second_gap)
         flags_ &= ~pulse_at_zero;
      counts.checks.add(flags_, train_first);
      train_ended = true;
      ended_flags = flags_;
      ended_complete = complete;
      flags_ = 0;
   }

   bool after_zero_line_ = false; // searching: the last sample was a zero line
   bool following_train_ = false;
   int index_ = 0;       // while following a train: index of the current sample in it
   bool waited_ = false; // while waiting for one: a sample that is not a zero line came since the gap or the last train
   unsigned flags_ = 0;  // checks failed by the train followed, or already by the wait before it
};

/// A sample's classes, worked out from its values when asked.
struct ClassesOf {
   const int (&sample)[nchan];
   bool zero_line() const { return is_zero_line(sample); }
   bool gap_line() const { return is_gap_line(sample); }
};

/// Reads samples from `source` until the data ends, adding the sums of the
/// pulse samples into `pk` and of the pedestal samples into `ped`, checking
/// every train and telling `observer` of its samples.
/// `source.next_sample()` gives the next sample's nchan values, valid until
/// the next call, or nullptr when no complete sample is left.
template <class SampleSource, class Observer = NoTrainObserver>
TrainCounts accumulate_trains(SampleSource &source, double (&ped)[nchan], double (&pk)[npeaks][nchan],
                              Observer &&observer = Observer())
{
   TrainFollower follower;
   SampleSums sums;
   while (const int *values = source.next_sample()) {
      const int(&sample)[nchan] = *reinterpret_cast<const int(*)[nchan]>(values);
      const int role = follower.step(ClassesOf{sample});
      if (follower.train_ended)
         observer.train_end(follower.ended_flags, follower.ended_complete);
      if (role == role_none) {
         if constexpr (!std::is_same<std::decay_t<Observer>, NoTrainObserver>::value)
            if (follower.waiting)
               observer.wait(sample);
         continue;
      }
      if (role == role_pedestal) {
         SampleSums::add(sums.ped, sample);
         observer.pedestal(sample);
      } else {
         SampleSums::add(sums.pk[role], sample);
         if (follower.train_started)
            observer.train_start(follower.train_first);
         observer.pulse(role, sample);
      }
   }
   follower.finish();
   if (follower.train_ended) // the data ended inside a train
      observer.train_end(follower.ended_flags, follower.ended_complete);
   sums.add_to(ped, pk);
   return follower.counts;
}

/// Turns the sums into means and subtracts each channel's pedestal from its
/// pulse values. A divisor of 0 gives NaN (0/0), as IEEE arithmetic has it.
inline void average_tables(std::int64_t used_samples, double (&ped)[nchan], double (&pk)[npeaks][nchan])
{
   const Divisors d = divisors_for(used_samples);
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
   average_tables(counts.used_samples, ped, pk);
   return counts;
}

} // namespace xtalk_core

#endif
