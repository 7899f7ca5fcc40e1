// Line classification, the three phases, the train layout and the divisors.

#include "text/sample_reader.h"
#include "trains/pulse_train.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace xtalk_core;

namespace {

using Sample = std::array<int, nchan>;

Sample filled(int v)
{
   Sample s;
   s.fill(v);
   return s;
}

// A sample with `nlow` copies of `low` first, then `high` in the other channels.
Sample with_low(int nlow, int low = 0, int high = 100)
{
   Sample s = filled(high);
   for (int j = 0; j < nlow; ++j)
      s[j] = low;
   return s;
}

// The same with the copies of `low` last: the first channels alone rule out
// neither class.
Sample with_low_last(int nlow, int low = 0, int high = 100)
{
   Sample s = filled(high);
   for (int j = nchan - nlow; j < nchan; ++j)
      s[j] = low;
   return s;
}

// ---------------------------------------------------------------- classification

struct LineCase {
   const char *name;
   Sample sample;
   bool zero_line;
   bool gap_line;
};

class Classification : public testing::TestWithParam<LineCase> {};

TEST_P(Classification, ZeroLineAndGapLine)
{
   const LineCase &c = GetParam();
   int s[nchan];
   std::copy(c.sample.begin(), c.sample.end(), s);
   EXPECT_EQ(is_zero_line(s), c.zero_line);
   EXPECT_EQ(is_gap_line(s), c.gap_line);
}

INSTANTIATE_TEST_SUITE_P(
   Thresholds, Classification,
   testing::Values(LineCase{"ten_low_values_are_not_enough", with_low(10, 34), false, false},
                   LineCase{"eleven_low_values_make_a_zero_line", with_low(11, 34), true, false},
                   LineCase{"thirty_five_is_not_low", with_low(32, 35), false, false},
                   LineCase{"minus_one_is_low", with_low(11, -1), true, false},
                   LineCase{"int_min_is_low", with_low(11, -2147483647 - 1), true, false},
                   LineCase{"fifteen_zeros_are_no_gap", with_low(15, 0), true, false},
                   LineCase{"sixteen_zeros_are_a_gap", with_low(16, 0), true, true},
                   LineCase{"eleven_low_values_last_make_a_zero_line", with_low_last(11, 34), true, false},
                   LineCase{"sixteen_zeros_last_are_a_gap", with_low_last(16, 0), true, true},
                   LineCase{"fifteen_zeros_last_are_no_gap", with_low_last(15, 0), true, false},
                   LineCase{"minus_ones_are_no_zeros", with_low(32, -1), true, false},
                   LineCase{"all_zero", filled(0), true, true},
                   LineCase{"all_high", filled(1000), false, false}),
   [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- recordings

// Builds a recording sample by sample. Every sample that is not all zero
// carries a marker in channel 31 (its position in the file plus 100), so the
// sums show which samples went where.
struct Recording {
   std::vector<Sample> samples;

   int marker(std::size_t pos) const { return static_cast<int>(pos) + 100; }
   void add(Sample s, bool marked = true)
   {
      if (marked)
         s[nchan - 1] = marker(samples.size());
      samples.push_back(s);
   }
   void flat(int count = 1)
   {
      for (int c = 0; c < count; ++c)
         add(filled(500));
   }
   void zero_line() { add(with_low(20, 10, 500)); }
   void gap(int count = 3)
   {
      for (int c = 0; c < count; ++c)
         add(filled(0), false);
   }
   // Preamble, gap and one pedestal sample: the state a train can start from.
   void ready()
   {
      flat(5);
      gap();
      flat();
   }
   // A whole train from its first pulse: pulses at 0, 14, ..., 196, pedestal
   // level elsewhere up to and including the closing sample at 218. Returns
   // the position of its first pulse.
   std::size_t train(int used = train_used_samples + 1)
   {
      const std::size_t start = samples.size();
      for (int i = 0; i < used; ++i) {
         if (i % spacing == 0 && i / spacing < npeaks)
            zero_line();
         else
            flat();
      }
      return start;
   }

   std::string text() const
   {
      std::string t;
      for (const Sample &s : samples) {
         for (int v : s)
            t += std::to_string(v) + ' ';
         t += '\n';
      }
      return t;
   }
};

struct VectorSource {
   const std::vector<Sample> &samples;
   std::size_t next = 0;
   const int *next_sample() { return next == samples.size() ? nullptr : samples[next++].data(); }
};

/// The tables and counts of one pass: sums after `run`, means after `analyse_text`.
struct Tables {
   double ped[nchan] = {};
   double pk[npeaks][nchan] = {};
   TrainCounts counts;
};

Tables run(const Recording &r)
{
   Tables s;
   VectorSource source{r.samples};
   s.counts = accumulate_trains(source, s.ped, s.pk);
   return s;
}

// Sum of the markers of the samples at `first`, `first + step`, ... (count of them).
double marker_sum(const Recording &r, std::size_t first, int count, int step = 1)
{
   double sum = 0;
   for (int c = 0; c < count; ++c)
      sum += r.marker(first + std::size_t(c) * step);
   return sum;
}

// ---------------------------------------------------------------- phases and layout

TEST(Phases, TwoCompleteTrainsFillPulsesAndPedestals)
{
   Recording r;
   r.ready();
   const std::size_t a = r.train();
   r.flat(3);
   const std::size_t b = r.train();
   const Tables s = run(r);

   EXPECT_TRUE(s.counts.gap_reached);
   EXPECT_EQ(s.counts.trains, 2);
   EXPECT_EQ(s.counts.used_samples, 2 * train_used_samples);
   for (int k = 0; k < npeaks; ++k) {
      EXPECT_EQ(s.pk[k][nchan - 1], r.marker(a + spacing * k) + r.marker(b + spacing * k)) << "pulse " << k;
      EXPECT_EQ(s.pk[k][0], 2 * 10.0) << "pulse " << k;
   }
   // Index 210 lies in the pedestal window.
   EXPECT_EQ(s.ped[nchan - 1], marker_sum(r, a + ped_start, ped_length) + marker_sum(r, b + ped_start, ped_length));
   EXPECT_EQ(s.ped[0], 2 * ped_length * 500.0);
}

TEST(Phases, NothingIsAddedBeforeTheGap)
{
   Recording r;
   r.flat(3);
   r.train(); // a train without a gap before it
   const Tables s = run(r);
   EXPECT_FALSE(s.counts.gap_reached);
   EXPECT_EQ(s.counts.used_samples, 0);
   EXPECT_EQ(s.pk[0][nchan - 1], 0);
}

TEST(Phases, GapTestConsumesTheSampleAfterAZeroLine)
{
   // zero line, zero line (consumed by the first one's gap test, so never
   // itself tested), gap line: no gap is found.
   Recording r;
   r.flat(2);
   r.zero_line();
   r.zero_line();
   r.gap(1);
   r.flat();
   r.train();
   EXPECT_FALSE(run(r).counts.gap_reached);

   // With one more zero line the third is tested, and the gap line follows it.
   Recording q;
   q.flat(2);
   q.zero_line();
   q.zero_line();
   q.zero_line();
   q.gap(1);
   q.flat();
   q.train();
   const Tables s = run(q);
   EXPECT_TRUE(s.counts.gap_reached);
   EXPECT_EQ(s.counts.trains, 1);
}

TEST(Phases, ZeroLinesRightAfterTheGapAreIgnored)
{
   // The rest of the gap, and a train with no sample between it and the gap,
   // arrive while the wait count is 0: the first train starts at its pulse 1.
   Recording r;
   r.flat(2);
   r.gap(6);
   const std::size_t a = r.train();
   const Tables s = run(r);
   EXPECT_EQ(s.counts.trains, 1);
   EXPECT_EQ(s.pk[0][nchan - 1], r.marker(a + spacing));
}

TEST(Phases, TrainDirectlyAfterClosingSampleStartsLate)
{
   Recording r;
   r.ready();
   const std::size_t a = r.train();     // closes at a + 218
   const std::size_t b = r.train();     // its pulse 0 comes right after: ignored
   r.flat(40);
   const Tables s = run(r);
   ASSERT_EQ(b, a + train_used_samples + 1);
   EXPECT_EQ(s.counts.trains, 2);
   const std::size_t late = b + spacing; // taken as index 0
   for (int k = 0; k + 1 < npeaks; ++k)
      EXPECT_EQ(s.pk[k][nchan - 1], r.marker(a + spacing * k) + r.marker(b + spacing * (k + 1))) << "pulse " << k;
   // Row 14 receives the late train's index 210, a pedestal-level sample.
   EXPECT_EQ(s.pk[14][nchan - 1], r.marker(a + 196) + r.marker(late + 196));
   EXPECT_EQ(s.pk[14][0], 10 + 500);
   // The pedestal window covers the late train's indices 212 to 228.
   EXPECT_EQ(s.ped[nchan - 1], marker_sum(r, a + ped_start, ped_length) + marker_sum(r, late + ped_start, ped_length));
   EXPECT_EQ(s.ped[0], 2 * ped_length * 500.0);
}

TEST(Phases, InsideATrainOnlyTheIndexMatters)
{
   // Zero lines at an index that is neither pulse nor pedestal change nothing
   // but the counts; a sample that is no zero line at a pulse index is the pulse.
   Recording r;
   r.ready();
   const std::size_t a = r.samples.size();
   for (int i = 0; i <= train_used_samples; ++i) {
      if (i == 0 || (i % spacing == 0 && i < 196 && i != 28))
         r.zero_line();
      else if (i == 5 || i == 216)
         r.zero_line(); // extra zero lines off the pulse positions
      else
         r.flat();      // including pulse index 28
   }
   const Tables s = run(r);
   EXPECT_EQ(s.counts.trains, 1);
   EXPECT_EQ(s.counts.used_samples, train_used_samples);
   EXPECT_EQ(s.pk[2][nchan - 1], r.marker(a + 28));
   EXPECT_EQ(s.pk[2][0], 500);
   EXPECT_EQ(s.pk[14][0], 500);
   EXPECT_EQ(s.ped[0], ped_length * 500.0);
   for (int k = 0; k < npeaks; ++k)
      EXPECT_EQ(s.pk[k][nchan - 1], r.marker(a + spacing * k));
}

TEST(Phases, UnusedIndicesRaiseOnlyTheCount)
{
   Recording r;
   r.ready();
   r.train(train_used_samples);      // indices 0 to 217, no closing sample
   EXPECT_EQ(run(r).counts.used_samples, train_used_samples);
   Recording q;
   q.ready();
   q.train(ped_start + ped_length); // up to index 214
   EXPECT_EQ(run(q).counts.used_samples, ped_start + ped_length);
}

// ---------------------------------------------------------------- divisors

struct DivisorCase {
   const char *name;
   std::int64_t n;
   std::int64_t ped_n;
   std::vector<std::int64_t> peak_n; // for pulses 0 to 14
};

class Divisor : public testing::TestWithParam<DivisorCase> {};

TEST_P(Divisor, FollowsFromTheUsedSampleCount)
{
   const DivisorCase &c = GetParam();
   const Divisors d = divisors_for(c.n);
   EXPECT_EQ(d.ped_n, c.ped_n);
   for (int k = 0; k < npeaks; ++k)
      EXPECT_EQ(d.peak_n(k), c.peak_n[k]) << "pulse " << k;
}

std::vector<std::int64_t> rows(std::int64_t q, int reached)
{
   std::vector<std::int64_t> v(npeaks, q);
   for (int k = 0; k < reached; ++k)
      ++v[k];
   return v;
}

INSTANTIATE_TEST_SUITE_P(
   Counts, Divisor,
   testing::Values(DivisorCase{"nothing", 0, 0, rows(0, 0)},
                   DivisorCase{"one_pulse", 1, 0, rows(0, 1)},
                   DivisorCase{"two_complete_trains", 2 * train_used_samples, 34, rows(2, 0)},
                   DivisorCase{"third_train_ends_after_index_20", 2 * train_used_samples + 21, 34, rows(2, 2)},
                   DivisorCase{"third_train_reaches_pulse_14", 2 * train_used_samples + 197, 34, rows(2, 15)},
                   DivisorCase{"third_train_reaches_first_pedestal", 2 * train_used_samples + 199, 35, rows(2, 15)},
                   DivisorCase{"third_train_one_short_of_window_end", 2 * train_used_samples + 214, 50, rows(2, 15)},
                   DivisorCase{"third_train_past_window", 2 * train_used_samples + 216, 51, rows(2, 15)},
                   DivisorCase{"beyond_32_bits", std::int64_t(1) << 40, ped_length * ((std::int64_t(1) << 40) / train_used_samples),
                               rows((std::int64_t(1) << 40) / train_used_samples, 2)}), // 2^40 mod 218 = 16
   [](const testing::TestParamInfo<DivisorCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- means, end to end from text

Tables analyse_text(const std::string &text)
{
   Tables m;
   std::istringstream in(text);
   SampleReader reader(in);
   m.counts = analyse_samples(reader, m.ped, m.pk);
   return m;
}

TEST(Means, FileEndingInsideTheThirdTrain)
{
   Recording r;
   r.ready();
   const std::size_t a = r.train();
   r.flat(2);
   const std::size_t b = r.train();
   r.flat(2);
   const std::size_t c = r.train(21); // indices 0 to 20
   const Tables m = analyse_text(r.text());

   ASSERT_EQ(m.counts.used_samples, 2 * train_used_samples + 21);
   const double ped = (marker_sum(r, a + ped_start, ped_length) + marker_sum(r, b + ped_start, ped_length)) / 34;
   EXPECT_DOUBLE_EQ(m.ped[nchan - 1], ped);
   EXPECT_DOUBLE_EQ(m.ped[0], 500);
   for (int k = 0; k < 2; ++k)
      EXPECT_DOUBLE_EQ(m.pk[k][nchan - 1],
                       (r.marker(a + spacing * k) + r.marker(b + spacing * k) + r.marker(c + spacing * k)) / 3.0 - ped);
   for (int k = 2; k < npeaks; ++k)
      EXPECT_DOUBLE_EQ(m.pk[k][nchan - 1], (r.marker(a + spacing * k) + r.marker(b + spacing * k)) / 2.0 - ped);
   EXPECT_DOUBLE_EQ(m.pk[0][0], 10 - 500);
}

TEST(Means, TrailingPartialSampleIsIgnored)
{
   Recording r;
   r.ready();
   r.train();
   const std::string whole = r.text();
   const Tables a = analyse_text(whole);
   const Tables b = analyse_text(whole + "1 2 3 4 5");
   EXPECT_EQ(std::memcmp(a.pk, b.pk, sizeof a.pk), 0);
   EXPECT_EQ(std::memcmp(a.ped, b.ped, sizeof a.ped), 0);
}

TEST(Means, NoDataGivesNaNEverywhere)
{
   Recording no_train;
   no_train.ready();
   no_train.flat(300);
   Recording no_gap;
   no_gap.flat(3);
   no_gap.train();
   for (const std::string &text : {std::string(), no_train.text(), no_gap.text()}) {
      const Tables m = analyse_text(text);
      for (double v : m.ped)
         EXPECT_TRUE(std::isnan(v));
      for (auto &row : m.pk)
         for (double v : row)
            EXPECT_TRUE(std::isnan(v));
   }
}

} // namespace
