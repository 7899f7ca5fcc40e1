// The one pass with the statistics on realistic recordings (realistic_recording.h,
// a generator independent of tools/make_recording.cpp): over many seeds per effect,
// the pull of the overall cross-talk of the parity not pulsed, (measured -
// true) / uncertainty, should have a mean near 0 (no bias) and its +-1
// interval should hold the truth in 68 % of the recordings (the uncertainty
// is right). The effects: channels that differ and waits that vary, noise
// common to all channels, a pedestal that drifts, an ADC that clips, few
// trains. And the generator itself: it writes what its truth says.
//
// Each case of the table is a test of its own; the cases that take more than
// a few seconds are in the suite Coverage, which the sanitizer run leaves out.

#include "analysis_outcome.h"
#include "realistic_recording.h"
#include "text/sample_reader.h"
#include "trains/findings.h"
#include "trains/train_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {
using namespace xtalk_core;
using xtalk_test::make_realistic_recording;
using xtalk_test::RealisticOptions;
using xtalk_test::RealisticRecording;

static_assert(xtalk_test::rec_channels == nchan && xtalk_test::rec_pulses == npeaks &&
                 xtalk_test::rec_half == half,
              "the generator writes the readout the analysis reads");

using Analysed = analysis_outcome::Outcome;

Analysed analyse(const std::string &text)
{
   return analysis_outcome::one_reader(text);
}

// ---------------------------------------------------------------- pulls

constexpr double bias_limit = 0.3;             ///< |bias| in standard errors
constexpr double one_sigma_coverage = 0.6827;  ///< of a Gaussian's +-1 sigma
/// Coverage may stray from one_sigma_coverage by this many binomial standard errors of the seeds.
constexpr double coverage_band = 3;

struct PullCase {
   const char *suite;
   const char *name;
   int seeds;
   RealisticOptions (*options)(int seed);
   /// Every train written is to be used (a recording whose values clip may lose some).
   bool all_trains_used;
   /// The bias is the median pull, not the mean: with two trains the pull is
   /// Student's t of one degree of freedom, whose mean never settles.
   bool median_bias;
};

/// Both parities pulsed, cross-talk of 1, 2 and 3 % in turn.
RealisticOptions varied(int seed)
{
   RealisticOptions o;
   o.seed = static_cast<std::uint64_t>(seed);
   o.pulsed = seed % 2;
   o.cross_talk = 0.01 * (1 + seed % 3);
   return o;
}

/// Channels that differ in every way, waits from 20 to 60 samples, pulses
/// whose depth varies: nothing that a right estimator should mind.
RealisticOptions clean(int seed)
{
   RealisticOptions o = varied(seed);
   o.cross_talk_spread = 0.003;
   o.cross_talk_slope = 0.0002;
   o.depth_spread = 0.005;
   o.depth_jitter = 0.003;
   o.noise_spread = 0.3;
   o.wait_min = 20;
   o.wait_max = 60;
   return o;
}

/// Noise shared by all channels biases a mean of per-train ratios by about
/// -(sigma / depth)^2, against an uncertainty that falls as 1 / sqrt(trains):
/// at 6 ADC and 400 trains some 0.7 standard errors. The pulses go deeper
/// than the pedestals, so that the shared offset never lifts a pulse sample
/// above the zero-line threshold (6 sigma to go).
RealisticOptions common_mode(int seed)
{
   RealisticOptions o = varied(seed);
   o.trains = 400;
   o.common_mode = 6;
   o.depth = 500;
   return o;
}

/// 5 ADC over the recording: the pedestal after the pulses is some 100
/// samples later than the mean pulse, 2 standard errors of bias at 40 trains.
RealisticOptions drift(int seed)
{
   RealisticOptions o = varied(seed);
   o.drift = 5;
   return o;
}

/// An ADC of 0 to 511: the channels not pulsed rise by 24 ADC at a pulse,
/// beyond 511 for the half of them with the higher pedestals. The same
/// cross-talk in every channel and pulse, so that it is the truth of any of
/// them an estimator keeps.
RealisticOptions clipped(int seed)
{
   RealisticOptions o;
   o.seed = static_cast<std::uint64_t>(seed);
   o.pulsed = seed % 2;
   o.cross_talk = -0.05;
   o.clip = true;
   o.clip_low = 0;
   o.clip_high = 511;
   return o;
}

/// 2 to 5 trains: the spread of so few gives an uncertainty that is itself uncertain.
RealisticOptions few_trains(int seed)
{
   RealisticOptions o = varied(seed);
   o.trains = 2 + seed % 4;
   return o;
}

const PullCase pull_cases[] = {
   {"RealisticData", "CleanPulls", 200, clean, true, false},
   {"Coverage", "RealisticCommonModeNoisePulls", 200, common_mode, true, false},
   {"RealisticData", "PedestalDriftPulls", 200, drift, true, false},
   {"RealisticData", "ClippedAt511Pulls", 400, clipped, false, false},
   {"RealisticData", "FewTrainsPulls", 2000, few_trains, true, true},
};

/// The first seed of a kind of trouble, and how many seeds had it.
struct Trouble {
   int seeds = 0, first = 0;
   void at(int seed)
   {
      if (seeds++ == 0)
         first = seed;
   }
};

void expect_goals(const PullCase &c)
{
   std::vector<double> pulls;
   Trouble missed_trains, unused_trains, wrong_parity, no_value;
   long long trains_written = 0, trains_used = 0;
   int rightly_no_value = 0;
   for (int seed = 1; seed <= c.seeds; ++seed) {
      const RealisticRecording rec = make_realistic_recording(c.options(seed));
      const Analysed a = analyse(rec.text);
      const OnePass &p = a.pass;
      trains_written += rec.truth.trains;
      trains_used += p.trains_used;
      if (p.counts.trains != rec.truth.trains)
         missed_trains.at(seed);
      if (c.all_trains_used && p.trains_used != rec.truth.trains)
         unused_trains.at(seed);
      const int m = rec.truth.measured;
      // Every channel measured clipped in some train: none is left to measure.
      bool all_clipped = true;
      for (int c = m; c < nchan; c += 2)
         all_clipped = all_clipped && p.clipped_channel[c] > 0;
      if (all_clipped) {
         ++rightly_no_value;
         continue;
      }
      if (p.pulsed != rec.truth.pulsed)
         wrong_parity.at(seed);
      // Below few_trains the interval that the report gives is Student's t's.
      const double pull = (p.ratio_overall[m] - rec.truth.overall) / p.ratio_overall_error[m] /
                          (p.trains_used < xtalk_core::few_trains ? xtalk_core::findings_of(p).interval68 : 1.0);
      if (std::isfinite(pull))
         pulls.push_back(pull);
      else
         no_value.at(seed);
   }
   EXPECT_EQ(missed_trains.seeds, 0) << "recordings whose trains were not all taken up, the first of seed "
                                     << missed_trains.first;
   EXPECT_EQ(unused_trains.seeds, 0) << "recordings with trains left out of the statistics, the first of seed "
                                     << unused_trains.first;
   EXPECT_EQ(wrong_parity.seeds, 0) << "recordings whose pulsed parity was not found, the first of seed "
                                    << wrong_parity.first;
   EXPECT_EQ(no_value.seeds, 0) << "recordings with no cross-talk and uncertainty, the first of seed "
                                << no_value.first;

   // A recording without a value counts as one whose interval misses the truth.
   const double n = static_cast<double>(pulls.size());
   double sum = 0, sum2 = 0;
   int covered = 0;
   for (double x : pulls) {
      sum += x;
      sum2 += x * x;
      covered += std::fabs(x) <= 1;
   }
   const double mean = sum / n, sd = std::sqrt(std::max(0.0, (sum2 - sum * mean) / (n - 1)));
   std::vector<double> sorted = pulls;
   std::sort(sorted.begin(), sorted.end());
   const std::size_t mid = sorted.size() / 2;
   const double median = sorted.empty() ? NAN : sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
   const double bias = c.median_bias ? median : mean;
   const int measured_seeds = c.seeds - rightly_no_value;
   const double coverage = static_cast<double>(covered) / measured_seeds;
   const double band = coverage_band * std::sqrt(one_sigma_coverage * (1 - one_sigma_coverage) / measured_seeds);

   std::printf("%-30s %4d seeds (%4zu with a value, %d rightly none), %6.1f trains used of %6.1f: bias %+.3f sigma (%s; mean %+.3f, "
               "median %+.3f), sd %.3f, coverage %.3f (goal %.3f +- %.3f)\n",
               c.name, c.seeds, pulls.size(), rightly_no_value, static_cast<double>(trains_used) / c.seeds,
               static_cast<double>(trains_written) / c.seeds, bias, c.median_bias ? "median" : "mean", mean, median,
               sd, coverage, one_sigma_coverage, band);
   testing::Test::RecordProperty("bias_sigma", std::to_string(bias));
   testing::Test::RecordProperty("coverage", std::to_string(coverage));

   EXPECT_LT(std::fabs(bias), bias_limit) << c.name << ": biased (" << (c.median_bias ? "median" : "mean")
                                          << " pull " << bias << ")";
   EXPECT_NEAR(coverage, one_sigma_coverage, band)
      << c.name << ": "
      << (pulls.empty() ? "no value at all" : coverage < one_sigma_coverage ? "the uncertainty is too small"
                                                                            : "the uncertainty is too large");
}

class PullTest : public testing::Test {
public:
   explicit PullTest(const PullCase &c) : case_(c) {}
   void TestBody() override { expect_goals(case_); }

private:
   const PullCase &case_;
};

// Each case a test of its own, in the suite its running time calls for. The
// factory returns a plain testing::Test, the fixture of TEST(), so that these
// may share the suite Coverage with the tests written with TEST().
[[maybe_unused]] const bool pull_tests_registered = [] {
   for (const PullCase &c : pull_cases)
      testing::RegisterTest(c.suite, c.name, nullptr, nullptr, __FILE__, __LINE__,
                            [&c]() -> testing::Test * { return new PullTest(c); });
   return true;
}();

// ---------------------------------------------------------------- the generator

/// The values of each line of a text.
std::vector<std::vector<int>> lines_of(const std::string &text)
{
   std::vector<std::vector<int>> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      std::istringstream values(line);
      lines.emplace_back();
      for (int v; values >> v;)
         lines.back().push_back(v);
   }
   return lines;
}

std::vector<int> values_of(const std::string &text)
{
   std::vector<int> values;
   for (const auto &line : lines_of(text))
      values.insert(values.end(), line.begin(), line.end());
   return values;
}

TEST(RealisticRecording, TheSameSeedGivesTheSameTextAnotherSeedAnother)
{
   RealisticOptions o = clean(7);
   o.common_mode = 2;
   o.drift = 3;
   const RealisticRecording a = make_realistic_recording(o), b = make_realistic_recording(o);
   EXPECT_EQ(a.text, b.text);
   EXPECT_EQ(a.truth.first_samples, b.truth.first_samples);
   ++o.seed;
   const RealisticRecording c = make_realistic_recording(o);
   EXPECT_NE(a.text, c.text);
   EXPECT_NE(a.truth.first_samples, c.truth.first_samples) << "the waits are drawn from the seed";
   EXPECT_NE(a.truth.overall, c.truth.overall) << "so are the channels' cross-talk";
}

TEST(RealisticRecording, OneSampleToALineOfSpaceSeparatedValues)
{
   RealisticOptions o = varied(3);
   o.wait_min = 20;
   o.wait_max = 60;
   const RealisticRecording rec = make_realistic_recording(o);
   ASSERT_FALSE(rec.text.empty());
   EXPECT_EQ(rec.text.back(), '\n');
   EXPECT_EQ(rec.text.find("  "), std::string::npos);
   EXPECT_EQ(rec.text.find(" \n"), std::string::npos);
   EXPECT_EQ(rec.text.find("\n "), std::string::npos);
   const auto lines = lines_of(rec.text);
   EXPECT_EQ(static_cast<long long>(lines.size()), rec.truth.lines);
   EXPECT_EQ(rec.truth.lines, rec.truth.samples);
   for (std::size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(lines[i].size(), 32u) << "line " << i + 1;
   // The gap: all-zero lines after the preamble.
   for (int s = o.preamble; s < o.preamble + o.gap; ++s)
      EXPECT_EQ(lines[s], std::vector<int>(32, 0)) << "line " << s + 1;
   // Each train's pulse 0 on the line the truth gives: the pulsed parity low, the other not.
   ASSERT_EQ(rec.truth.first_lines.size(), static_cast<std::size_t>(rec.truth.trains));
   EXPECT_EQ(rec.truth.first_lines, rec.truth.first_samples);
   for (long long first : rec.truth.first_lines)
      for (int k = 0; k < 15; ++k)
         for (int c = 0; c < 32; ++c) {
            const int v = lines[first - 1 + 14 * k][c];
            if (c % 2 == o.pulsed)
               ASSERT_LT(v, 35) << "line " << first + 14 * k << " channel " << c;
            else
               ASSERT_GT(v, 400) << "line " << first + 14 * k << " channel " << c;
         }
}

TEST(RealisticRecording, ClippingClampsEachValueToTheRange)
{
   RealisticOptions o = clipped(2);
   const std::vector<int> clamped = values_of(make_realistic_recording(o).text);
   o.clip = false;
   const std::vector<int> free = values_of(make_realistic_recording(o).text);
   ASSERT_EQ(clamped.size(), free.size());
   int top = 0;
   for (std::size_t i = 0; i < free.size(); ++i) {
      ASSERT_EQ(clamped[i], std::clamp(free[i], 0, 511)) << "value " << i;
      top += free[i] > 511;
   }
   // The case clips: some half of the 16 channels at each of the 15 pulses of 40 trains.
   EXPECT_GT(top, 40 * 15 * 4);
}

/// What the analysis measures of a recording agrees with what was written:
/// every train where the truth puts it, the pedestals, the noise with what
/// the channels share, and the cross-talk within its uncertainty.
TEST(RealisticRecording, TheAnalysisFindsWhatWasWritten)
{
   RealisticOptions o = clean(11);
   o.trains = 100;
   o.common_mode = 3;
   const RealisticRecording rec = make_realistic_recording(o);
   const Analysed a = analyse(rec.text);
   ASSERT_EQ(a.trains.size(), static_cast<std::size_t>(rec.truth.trains));
   EXPECT_EQ(a.pass.trains_used, rec.truth.trains);
   EXPECT_EQ(a.pass.pulsed, rec.truth.pulsed);
   for (std::size_t t = 0; t < a.trains.size(); ++t)
      EXPECT_EQ(a.trains[t].first_sample, rec.truth.first_samples[t]) << "train " << t + 1;
   for (int c = 0; c < 32; ++c) {
      // The pedestal's mean over trains: the shared offset and the noise of 17 samples a train.
      const double total = std::sqrt(rec.truth.noise[c] * rec.truth.noise[c] + o.common_mode * o.common_mode);
      EXPECT_NEAR(a.pass.pedestal_mean[c], rec.truth.pedestal[c], 5 * total / std::sqrt(17.0 * o.trains))
         << "channel " << c;
      // The RMS about each train's mean, with the rounding to whole counts (1/12).
      EXPECT_NEAR(a.pass.noise[c], std::sqrt(total * total + 1.0 / 12), 0.1 * total) << "channel " << c;
   }
   const int m = rec.truth.measured;
   for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(a.pass.ratio_channel[m][i], rec.truth.channel[i], 5 * a.pass.ratio_channel_error[m][i])
         << "channel " << 2 * i + m;
   EXPECT_NEAR(a.pass.ratio_overall[m], rec.truth.overall, 5 * a.pass.ratio_overall_error[m]);
}

TEST(RealisticRecording, DriftMovesThePedestalsLinearly)
{
   RealisticOptions o = varied(4);
   o.drift = -30; // down, as upwards it would lift the pulses out of the zero lines
   o.drift_channel_spread = 0.5;
   const RealisticRecording rec = make_realistic_recording(o), flat = make_realistic_recording(varied(4));
   const Analysed a = analyse(rec.text), b = analyse(flat.text);
   ASSERT_EQ(a.trains.size(), static_cast<std::size_t>(o.trains));
   ASSERT_EQ(b.trains.size(), a.trains.size());
   // From the first train's pedestal to the last's: the drift over that span, per channel between -45 and -15.
   const double span = static_cast<double>(a.trains.back().first_sample - a.trains.front().first_sample) /
                       static_cast<double>(rec.truth.samples - 1);
   for (int c = 0; c < 32; ++c) {
      const double moved = a.trains.back().pedestal[c] - a.trains.front().pedestal[c];
      const double still = b.trains.back().pedestal[c] - b.trains.front().pedestal[c];
      EXPECT_GT(moved - still, -45 * span - 3) << "channel " << c;
      EXPECT_LT(moved - still, -15 * span + 3) << "channel " << c;
   }
}

TEST(RealisticRecording, WrappedLinesKeepTheValues)
{
   const RealisticRecording plain = make_realistic_recording(clean(5));
   const Analysed want = analyse(plain.text);
   for (int width : {31, 33}) {
      RealisticOptions o = clean(5);
      o.wrap_from_line = 1000;
      o.wrap_width = width;
      const RealisticRecording rec = make_realistic_recording(o);
      EXPECT_NE(rec.text, plain.text) << width;
      EXPECT_EQ(values_of(rec.text), values_of(plain.text)) << width;
      const auto lines = lines_of(rec.text);
      EXPECT_EQ(static_cast<long long>(lines.size()), rec.truth.lines) << width;
      for (std::size_t i = 0; i + 1 < lines.size(); ++i)
         ASSERT_EQ(lines[i].size(), i + 1 < 1000 ? 32u : static_cast<std::size_t>(width)) << "line " << i + 1;
      // Each train's first value on the line the truth gives.
      for (std::size_t t = 0; t < rec.truth.first_samples.size(); ++t) {
         long long before = (rec.truth.first_samples[t] - 1) * 32, line = 0;
         while (before >= static_cast<long long>(lines[line].size()))
            before -= static_cast<long long>(lines[line++].size());
         EXPECT_EQ(line + 1, rec.truth.first_lines[t]) << width << ", train " << t + 1;
      }
      // Line breaks carry no meaning to the analysis.
      const Analysed got = analyse(rec.text);
      EXPECT_EQ(std::memcmp(got.pass.peaks, want.pass.peaks, sizeof want.pass.peaks), 0) << width;
      EXPECT_EQ(std::memcmp(got.pass.ratio_overall, want.pass.ratio_overall, sizeof want.pass.ratio_overall), 0)
         << width;
      EXPECT_EQ(got.pass.trains_used, want.pass.trains_used) << width;
   }
}

TEST(RealisticRecording, ADroppedValueMovesEveryLaterValueUpOneChannel)
{
   const RealisticOptions whole = varied(6);
   const RealisticRecording plain = make_realistic_recording(whole);
   RealisticOptions o = whole;
   o.drop_line = plain.truth.first_lines[20] - 10; // in the wait before train 21
   o.drop_channel = 5;
   const RealisticRecording rec = make_realistic_recording(o);
   const auto lines = lines_of(rec.text);
   EXPECT_EQ(lines[o.drop_line - 1].size(), 31u);
   EXPECT_EQ(lines[o.drop_line].size(), 32u);
   const std::vector<int> got = values_of(rec.text), want = values_of(plain.text);
   ASSERT_EQ(got.size() + 1, want.size());
   const std::size_t dropped = static_cast<std::size_t>(o.drop_line - 1) * 32 + 5;
   EXPECT_TRUE(std::equal(got.begin(), got.begin() + dropped, want.begin()));
   EXPECT_TRUE(std::equal(got.begin() + dropped, got.end(), want.begin() + dropped + 1));
   // To the analysis the trains after it are pulsed in the other parity.
   const Analysed a = analyse(rec.text);
   ASSERT_EQ(a.trains.size(), static_cast<std::size_t>(o.trains));
   for (std::size_t t = 0; t < a.trains.size(); ++t) {
      double mean[2] = {};
      for (int c = 0; c < 32; ++c)
         mean[c % 2] += a.trains[t].amp[0][c] / 16;
      const int looks_pulsed = mean[1] < mean[0];
      EXPECT_EQ(looks_pulsed, t < 20 ? o.pulsed : 1 - o.pulsed) << "train " << t + 1;
   }
}

TEST(RealisticRecording, LinesOfAValueLessOrMoreFromALineOn)
{
   const RealisticRecording plain = make_realistic_recording(varied(8));
   const auto want = lines_of(plain.text);
   for (int n : {31, 33}) {
      RealisticOptions o = varied(8);
      o.line_values_from = 3000;
      o.line_values = n;
      const RealisticRecording rec = make_realistic_recording(o);
      EXPECT_EQ(rec.truth.first_lines, plain.truth.first_lines) << n << ": still one sample to a line";
      const auto got = lines_of(rec.text);
      ASSERT_EQ(got.size(), want.size()) << n;
      for (std::size_t i = 0; i < got.size(); ++i) {
         std::vector<int> line = want[i];
         if (i + 1 >= 3000)
            line.resize(static_cast<std::size_t>(n), line.back()); // the last channel left out, or repeated
         ASSERT_EQ(got[i], line) << n << ", line " << i + 1;
      }
   }
}

TEST(RealisticRecording, TheNoiseOfEachChannelAsGiven)
{
   RealisticOptions o = varied(9);
   o.trains = 100;
   for (int c = 0; c < 32; ++c)
      o.channel_noise.push_back(1 + 0.25 * c);
   const Analysed a = analyse(make_realistic_recording(o).text);
   for (int c = 0; c < 32; ++c)
      EXPECT_NEAR(a.pass.noise[c], std::sqrt(o.channel_noise[c] * o.channel_noise[c] + 1.0 / 12),
                  0.1 * o.channel_noise[c])
         << "channel " << c;
}

TEST(RealisticRecording, OptionsThatCannotBeWrittenAreRefused)
{
   struct Bad {
      const char *what;
      void (*change)(RealisticOptions &);
   };
   const Bad bad[] = {
      {"a wait below 20", [](RealisticOptions &o) { o.wait_min = o.wait_max = 19; }},
      {"a wait range upside down", [](RealisticOptions &o) { o.wait_max = o.wait_min - 1; }},
      {"a parity of 2", [](RealisticOptions &o) { o.pulsed = 2; }},
      {"31 pedestals", [](RealisticOptions &o) { o.pedestals.assign(31, 480); }},
      {"the noise of 33 channels", [](RealisticOptions &o) { o.channel_noise.assign(33, 2); }},
      {"lines of no value", [](RealisticOptions &o) { o.line_values_from = 10, o.line_values = 0; }},
      {"negative trains", [](RealisticOptions &o) { o.trains = -1; }},
      {"a clip range upside down", [](RealisticOptions &o) { o.clip = true, o.clip_low = 600; }},
   };
   for (const Bad &b : bad) {
      RealisticOptions o;
      b.change(o);
      EXPECT_THROW(make_realistic_recording(o), std::invalid_argument) << b.what;
   }
}

/// Clean recordings of quiet and noisy boards, with cross-talk of either
/// sign: no check may fire, and the pulsed parity is found.
TEST(RealisticData, CleanRecordingsRaiseNoFlag)
{
   int flagged = 0, recordings = 0;
   for (int seed = 1; seed <= 100; ++seed)
      for (double noise : {1.0, 2.0, 4.0}) {
         RealisticOptions o;
         o.seed = static_cast<std::uint64_t>(seed);
         o.noise = noise;
         o.trains = 20 + seed % 40;
         o.cross_talk = (seed % 5 - 1) * 0.02;
         o.pulsed = seed % 2;
         const RealisticRecording rec = make_realistic_recording(o);
         const OnePass &p = analyse(rec.text).pass;
         ++recordings;
         const bool any = p.clipped_trains > 0 || p.shifted_trains > 0 || p.drift_flagged ||
                          p.counts.checks.failed_trains > 0 || p.pulsed != rec.truth.pulsed;
         flagged += any;
         EXPECT_FALSE(any) << "seed " << seed << " noise " << noise << ": clipped " << p.clipped_trains
                           << ", out of step " << p.shifted_trains << ", drift " << p.drift_flagged << ", failed "
                           << p.counts.checks.failed_trains << ", parity " << p.pulsed;
      }
   std::printf("clean recordings with a flag: %d of %d\n", flagged, recordings);
}

/// `text` with value `channel` of sample `sample` (from 1, one sample a line) replaced by `value`.
std::string with_value(const std::string &text, long long sample, int channel, int value)
{
   std::size_t at = 0;
   for (long long line = 1; line < sample; ++line)
      at = text.find('\n', at) + 1;
   for (int c = 0; c < channel; ++c)
      at = text.find(' ', at) + 1;
   const std::size_t end = text.find_first_of(" \n", at);
   return text.substr(0, at) + std::to_string(value) + text.substr(end);
}

/// One train whose channel 0 sits at 0 for some of its pulses, in a
/// recording without a negative value (pulses some 8 counts above 0): that
/// train is flagged, and the clean recording is not.
TEST(RealisticData, ClippingAtZeroInOneTrain)
{
   RealisticOptions o;
   o.seed = 21;
   o.pedestal_low = o.pedestal_high = 486;
   o.noise = 1.5;
   o.trains = 20;
   const RealisticRecording rec = make_realistic_recording(o);
   ASSERT_EQ(analyse(rec.text).pass.clipped_trains, 0);
   for (int zeros : {6, 9, 15}) {
      std::string text = rec.text;
      for (int k = 0; k < zeros; ++k)
         text = with_value(text, rec.truth.first_samples[3] + spacing * k, 0, 0);
      const OnePass &p = analyse(text).pass;
      EXPECT_GE(p.clipped_trains, 1) << zeros << " zeros";
      EXPECT_GT(p.clipped_channel[0], 0) << zeros << " zeros";
      EXPECT_EQ(p.clipped_first_samples[0], rec.truth.first_samples[3]) << zeros << " zeros";
      EXPECT_TRUE(p.clipped_zero) << zeros << " zeros";
   }
}

/// Pedestals at an ADC's edge: a channel whose pedestal samples sit at a
/// full scale of 511, or close enough that its noise reaches it, is left out
/// (its pedestal, which each amplitude subtracts, is cut), whether or not its
/// pulse samples reach the edge; the other channels' value stays the truth's.
TEST(RealisticData, PedestalsAtTheEdgeAreLeftOut)
{
   struct Case {
      const char *name;
      std::vector<std::pair<int, double>> pedestals; // channel, pedestal (even channels pulsed)
      std::vector<int> clipped;                      // the channels left out
   };
   const Case cases[] = {
      // Its pedestal above 511 and its pulses 478 below it: only the pedestal is cut.
      {"a pulsed channel's pedestal beyond full scale", {{4, 520}}, {4}},
      // Channel 5 stuck at 511 makes the edge known; channel 7's noise of 2
      // reaches it from 509 in some samples, its pulses (9.6 lower) never.
      {"a pedestal 2 ADC below full scale", {{5, 540}, {7, 509}}, {5, 7}},
      {"pedestals far from the edge", {{5, 540}}, {5}},
   };
   for (const Case &c : cases) {
      RealisticOptions o;
      o.seed = 5;
      o.trains = 200;
      o.clip = true;
      o.clip_low = 0;
      o.clip_high = 511;
      o.pedestals.assign(nchan, 0);
      for (int j = 0; j < nchan; ++j)
         o.pedestals[j] = 482 + j % 7; // 482 to 488
      for (const auto &[channel, pedestal] : c.pedestals)
         o.pedestals[channel] = pedestal;
      const RealisticRecording rec = make_realistic_recording(o);
      const OnePass &p = analyse(rec.text).pass;
      EXPECT_EQ(p.trains_used, rec.truth.trains) << c.name << ": the trains stay";
      for (int j = 0; j < nchan; ++j) {
         const bool expected = std::find(c.clipped.begin(), c.clipped.end(), j) != c.clipped.end();
         EXPECT_EQ(p.clipped_channel[j] > 0, expected) << c.name << ": channel " << j;
      }
      EXPECT_TRUE(p.clipped_high) << c.name;
      const int m = rec.truth.measured;
      const double pull = (p.ratio_overall[m] - rec.truth.overall) / p.ratio_overall_error[m];
      EXPECT_LT(std::fabs(pull), 4) << c.name << ": " << p.ratio_overall[m] << " against " << rec.truth.overall;
   }
}

} // namespace

namespace {

// The statistics' loops built for AVX2 and for the baseline give the same
// bits: no sum is reordered or fused. On recordings that take every branch
// of the loops: drift (the interpolated pedestal), common mode, clipping
// (channels left out) and a line that lost a value (trains out of step).
TEST(StatisticsLoops, TheSameBitsOnEveryBuild)
{
   if (!xtalk_core::statistics_take_avx2())
      GTEST_SKIP() << "this processor has no AVX2: one build of the loops only";
   struct Case {
      const char *name;
      void (*set)(RealisticOptions &);
   };
   const Case cases[] = {
      {"clean", [](RealisticOptions &) {}},
      {"drift and common mode", [](RealisticOptions &o) { o.drift = 5, o.common_mode = 3; }},
      {"clipped at 511", [](RealisticOptions &o) { o.clip = true, o.depth = 470, o.pedestal_high = 510; }},
      {"a value lost in a line", [](RealisticOptions &o) { o.drop_line = 3000, o.drop_channel = 7; }},
   };
   for (const Case &c : cases) {
      RealisticOptions o;
      o.trains = 60;
      c.set(o);
      const std::string text = make_realistic_recording(o).text;
      xtalk_core::OnePass wide, baseline;
      std::istringstream in_wide(text), in_baseline(text);
      xtalk_core::SampleReader reader_wide(in_wide), reader_baseline(in_baseline);
      xtalk_core::analyse_with_statistics(reader_wide, wide);
      xtalk_core::statistics_take_avx2() = false;
      xtalk_core::analyse_with_statistics(reader_baseline, baseline);
      xtalk_core::statistics_take_avx2() = true;
      auto same = [&](const auto &a, const auto &b, const char *what) {
         static_assert(sizeof a == sizeof b, "the same field");
         EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.name << ": " << what;
      };
      EXPECT_GT(wide.trains_used, 0) << c.name;
      same(wide.trains_used, baseline.trains_used, "trains used");
      same(wide.amp_mean, baseline.amp_mean, "amplitudes");
      same(wide.amp_se, baseline.amp_se, "their errors");
      same(wide.noise, baseline.noise, "noise");
      same(wide.ratio, baseline.ratio, "cross-talk per pulse and channel");
      same(wide.ratio_error, baseline.ratio_error, "its errors");
      same(wide.ratio_channel_error, baseline.ratio_channel_error, "per channel");
      same(wide.ratio_pulse_error, baseline.ratio_pulse_error, "per pulse");
      same(wide.ratio_overall, baseline.ratio_overall, "overall");
      same(wide.ratio_overall_error, baseline.ratio_overall_error, "its error");
      same(wide.drift_channel, baseline.drift_channel, "drift");
      same(wide.clipped_trains, baseline.clipped_trains, "clipped trains");
      same(wide.shifted_trains, baseline.shifted_trains, "trains out of step");
   }
}

} // namespace

namespace {

// The statistics' loops (sums kept in vector registers, several slots at a
// time) against the plain formulas, two passes over the trains used, on
// recordings whose trains all keep every channel: each amplitude's mean,
// spread and error, and every ratio of means with its error, per pulse and
// channel, per channel, per pulse and overall.
TEST(StatisticsLoops, AgreeWithPlainFormulas)
{
   struct Case {
      const char *name;
      void (*set)(RealisticOptions &);
   };
   const Case cases[] = {
      {"channels that differ", [](RealisticOptions &o) { o.cross_talk_spread = 0.005, o.noise_spread = 0.5; }},
      {"common mode, odd pulsed", [](RealisticOptions &o) { o.common_mode = 3, o.pulsed = 1, o.seed = 7; }},
      {"a value lost in a line", [](RealisticOptions &o) { o.drop_line = 3000, o.drop_channel = 7; }},
   };
   for (const Case &c : cases) {
      RealisticOptions o;
      o.trains = 50;
      c.set(o);
      const Analysed a = analyse(make_realistic_recording(o).text);
      const OnePass &p = a.pass;
      ASSERT_EQ(p.pedestal_model, static_cast<int>(after_pulses)) << c.name;
      ASSERT_EQ(p.clipped_trains, 0) << c.name;
      std::vector<const TrainRecord *> used;
      for (const TrainRecord &t : a.trains)
         if (t.flags == 0)
            used.push_back(&t);
      ASSERT_EQ(static_cast<std::int64_t>(used.size()), p.trains_used) << c.name;
      ASSERT_GT(used.size(), 2u) << c.name;
      const double n = static_cast<double>(used.size());
      auto mean = [&](auto f) {
         double s = 0;
         for (const TrainRecord *t : used)
            s += f(*t);
         return s / n;
      };
      auto covariance = [&](auto f, auto g) {
         const double mf = mean(f), mg = mean(g);
         return mean([&](const TrainRecord &t) { return (f(t) - mf) * (g(t) - mg); }) * n / (n - 1);
      };
      // The ratio of the means of x over y, and its error to first order.
      auto check_ratio = [&](auto x, auto y, double got, double got_error, const std::string &what) {
         const double r = mean(x) / mean(y);
         const double var = covariance(x, x) - 2 * r * covariance(x, y) + r * r * covariance(y, y);
         EXPECT_NEAR(got, r, 1e-10 * std::fabs(r)) << c.name << ": " << what;
         EXPECT_NEAR(got_error, std::sqrt(var / n) / std::fabs(mean(y)), 1e-8 * got_error) << c.name << ": " << what;
      };
      // Parity q's mean amplitude at pulse k, and over the pulses.
      auto parity_at = [](const TrainRecord &t, int k, int q) {
         double s = 0;
         for (int i = 0; i < half; ++i)
            s += t.amp[k][2 * i + q];
         return s / half;
      };
      auto parity_over_pulses = [&](const TrainRecord &t, int q) {
         double s = 0;
         for (int k = 0; k < npeaks; ++k)
            s += parity_at(t, k, q);
         return s / npeaks;
      };
      for (int k = 0; k < npeaks; ++k)
         for (int j = 0; j < nchan; ++j) {
            auto amp = [k, j](const TrainRecord &t) { return t.amp[k][j]; };
            const double m = mean(amp), sd = std::sqrt(covariance(amp, amp));
            const std::string at = "pulse " + std::to_string(k) + ", channel " + std::to_string(j);
            EXPECT_NEAR(p.amp_mean[k][j], m, 1e-10 * std::fabs(m)) << c.name << ": " << at;
            EXPECT_NEAR(p.amp_sd[k][j], sd, 1e-8 * sd) << c.name << ": " << at;
            EXPECT_NEAR(p.amp_se[k][j], sd / std::sqrt(n), 1e-8 * sd) << c.name << ": " << at;
            const int q = j % 2, i = j / 2;
            auto reference = [&](const TrainRecord &t) { return parity_at(t, k, 1 - q); };
            check_ratio(amp, reference, p.ratio[q][k][i], p.ratio_error[q][k][i], "ratio at " + at);
         }
      for (int q = 0; q < 2; ++q) {
         auto other = [&](const TrainRecord &t) { return parity_over_pulses(t, 1 - q); };
         for (int i = 0; i < half; ++i) {
            auto channel = [&](const TrainRecord &t) {
               double s = 0;
               for (int k = 0; k < npeaks; ++k)
                  s += t.amp[k][2 * i + q];
               return s / npeaks;
            };
            check_ratio(channel, other, p.ratio_channel[q][i], p.ratio_channel_error[q][i],
                        "channel " + std::to_string(2 * i + q));
         }
         for (int k = 0; k < npeaks; ++k)
            check_ratio([&](const TrainRecord &t) { return parity_at(t, k, q); },
                        [&](const TrainRecord &t) { return parity_at(t, k, 1 - q); }, p.ratio_pulse[q][k],
                        p.ratio_pulse_error[q][k], "pulse " + std::to_string(k) + ", parity " + parity_name(q));
         check_ratio([&](const TrainRecord &t) { return parity_over_pulses(t, q); }, other, p.ratio_overall[q],
                     p.ratio_overall_error[q], std::string("overall, parity ") + parity_name(q));
      }
   }
}

} // namespace
