// The one pass with the statistics: the same tables as analyse_tree's pass,
// uncertainties that are right (pulls over many generated recordings), the
// train checks on recordings that break the readout's plan, and the pulsed
// parity.
//
// Needs XTALK_SOURCE_DIR (the repository) and XTALK_MAKE_RECORDING (the
// generator) in the environment; ctest sets both.

#include "test_inputs.h"
#include "text/sample_reader.h"
#include "trains/findings.h"
#include "trains/train_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {
using namespace xtalk_core;

using test_inputs::generated;
using test_inputs::slurp;
using test_inputs::source_file;

struct PassResult {
   OnePass pass;
   std::vector<TrainRecord> trains; // as streamed
};

PassResult one_pass(const std::string &text)
{
   PassResult r;
   std::istringstream in(text);
   SampleReader reader(in);
   analyse_with_statistics(reader, r.pass, [&](const TrainRecord &t) { r.trains.push_back(t); });
   return r;
}

/// The tables of `text` by the plain analysis, as analyse_tree makes them.
struct Tables {
   double ped[nchan], pk[npeaks][nchan];
   TrainCounts counts;
};
Tables tables_of(const std::string &text)
{
   Tables t;
   std::istringstream in(text);
   SampleReader reader(in);
   t.counts = analyse_samples(reader, t.ped, t.pk);
   return t;
}

/// The tables of the fixture files: "trains T n N", then the 32 pedestals and
/// 480 peaks in hexadecimal floating point, as the analysis gave them before
/// the train checks existed.
void expect_fixture_tables(const OnePass &pass, const std::string &fixture)
{
   std::istringstream in(slurp(source_file(fixture)));
   std::string word;
   long long trains = -1, n = -1;
   in >> word >> trains >> word >> n;
   EXPECT_EQ(pass.counts.trains, trains) << fixture;
   EXPECT_EQ(pass.counts.used_samples, n) << fixture;
   auto next = [&] {
      std::string hex;
      in >> hex;
      return std::strtod(hex.c_str(), nullptr);
   };
   for (int j = 0; j < nchan; ++j)
      EXPECT_EQ(pass.pedestals[j], next()) << fixture << " pedestal " << j;
   for (int k = 0; k < npeaks; ++k)
      for (int j = 0; j < nchan; ++j)
         EXPECT_EQ(pass.peaks[k][j], next()) << fixture << " peak " << k << ", " << j;
}

TEST(OnePass, TablesBitForBitAsTheAnalysisAlone)
{
   const std::vector<std::string> texts = {
      slurp(source_file("data/example.txt")), slurp(source_file("tests/fixtures/two_trains.txt")),
      generated("--seed 5 --trains 3 --between 23"), // late trains
      slurp(source_file("data/example.txt")).substr(0, 200000), // ends inside a train
      "1 2 3", ""};
   for (std::size_t i = 0; i < texts.size(); ++i) {
      const PassResult r = one_pass(texts[i]);
      const Tables t = tables_of(texts[i]);
      EXPECT_EQ(std::memcmp(r.pass.pedestals, t.ped, sizeof t.ped), 0) << "text " << i;
      EXPECT_EQ(std::memcmp(r.pass.peaks, t.pk, sizeof t.pk), 0) << "text " << i;
      EXPECT_EQ(r.pass.counts.used_samples, t.counts.used_samples);
      EXPECT_EQ(r.pass.counts.trains, t.counts.trains);
   }
}

TEST(OnePass, EveryCompleteTrainIsStreamedWithItsOwnPedestal)
{
   const std::string text = slurp(source_file("data/example.txt"));
   const PassResult r = one_pass(text);
   ASSERT_EQ(r.trains.size(), 20u);
   EXPECT_EQ(r.pass.trains_used, 20);
   // The example's first train starts after 100 noise samples, 5 of the gap and 40 more; then every 256.
   for (std::size_t t = 0; t < r.trains.size(); ++t) {
      EXPECT_EQ(r.trains[t].number, std::int64_t(t + 1));
      EXPECT_EQ(r.trains[t].first_sample, 146 + 256 * std::int64_t(t));
      EXPECT_EQ(r.trains[t].flags, 0u);
   }
   // Train 1 by hand from the text: pedestal = mean of samples 198..214 of the train.
   std::istringstream in(text);
   std::vector<int> values((std::istream_iterator<int>(in)), std::istream_iterator<int>());
   const std::int64_t first = (r.trains[0].first_sample - 1) * nchan;
   for (int j : {0, 7, 31}) {
      double sum = 0;
      for (int i = ped_start; i < ped_start + ped_length; ++i)
         sum += values[first + i * nchan + j];
      EXPECT_DOUBLE_EQ(r.trains[0].pedestal[j], sum / ped_length);
      EXPECT_DOUBLE_EQ(r.trains[0].amp[3][j], values[first + 3 * spacing * nchan + j] - sum / ped_length);
   }
}

/// The statistics of the example worked out by hand, in two passes over the
/// trains as a textbook does, from the values of the text: each channel's
/// amplitude mean, spread (n - 1) and standard error; its noise about each
/// train's pedestal (16 degrees of freedom a train); and the cross-talk, per
/// pulse and channel and overall, as a ratio of means with the error that
/// the covariance of numerator and denominator gives.
TEST(OnePass, StatisticsAsWorkedOutByHand)
{
   const std::string text = slurp(source_file("data/example.txt"));
   const PassResult r = one_pass(text);
   const OnePass &p = r.pass;
   ASSERT_EQ(p.trains_used, 20);
   ASSERT_EQ(p.drift_flagged, false); // the pedestal after the pulses, as below
   std::istringstream in(text);
   const std::vector<int> values((std::istream_iterator<int>(in)), std::istream_iterator<int>());
   const int n = static_cast<int>(r.trains.size());
   std::vector<std::vector<double>> ped(n, std::vector<double>(nchan)), amp(n, std::vector<double>(npeaks * nchan));
   double noise_ss[nchan] = {};
   for (int t = 0; t < n; ++t) {
      const std::int64_t first = (r.trains[t].first_sample - 1) * nchan;
      auto value = [&](int index, int j) { return static_cast<double>(values[first + index * nchan + j]); };
      for (int j = 0; j < nchan; ++j) {
         double sum = 0;
         for (int i = 0; i < ped_length; ++i)
            sum += value(ped_start + i, j);
         ped[t][j] = sum / ped_length;
         for (int i = 0; i < ped_length; ++i)
            noise_ss[j] += (value(ped_start + i, j) - ped[t][j]) * (value(ped_start + i, j) - ped[t][j]);
         for (int k = 0; k < npeaks; ++k)
            amp[t][k * nchan + j] = value(k * spacing, j) - ped[t][j];
      }
   }
   auto mean = [&](auto f) {
      double s = 0;
      for (int t = 0; t < n; ++t)
         s += f(t);
      return s / n;
   };
   auto covariance = [&](auto f, auto g) {
      const double mf = mean(f), mg = mean(g);
      return mean([&](int t) { return (f(t) - mf) * (g(t) - mg); }) * n / (n - 1);
   };
   auto ratio_and_error = [&](auto x, auto y) {
      const double r = mean(x) / mean(y);
      const double var = covariance(x, x) - 2 * r * covariance(x, y) + r * r * covariance(y, y);
      return std::pair<double, double>{r, std::sqrt(var / n) / std::fabs(mean(y))};
   };
   auto close = [](double got, double want) { return std::fabs(got - want) <= 1e-9 * std::fabs(want) + 1e-12; };
   for (int j = 0; j < nchan; ++j) {
      EXPECT_PRED2(close, p.noise[j], std::sqrt(noise_ss[j] / (n * (ped_length - 1)))) << "noise " << j;
      for (int k : {0, 7, 14}) {
         auto a = [&](int t) { return amp[t][k * nchan + j]; };
         EXPECT_PRED2(close, p.amp_mean[k][j], mean(a)) << k << ", " << j;
         EXPECT_PRED2(close, p.amp_sd[k][j], std::sqrt(covariance(a, a))) << k << ", " << j;
         EXPECT_PRED2(close, p.amp_se[k][j], std::sqrt(covariance(a, a) / n)) << k << ", " << j;
      }
   }
   // The parity not pulsed over the mean of the pulsed one.
   const int m = 1 - p.pulsed;
   auto reference = [&](int t, int k) {
      double s = 0;
      for (int i = 0; i < half; ++i)
         s += amp[t][k * nchan + 2 * i + p.pulsed];
      return s / half;
   };
   for (int k : {0, 9}) {
      for (int i : {0, 5, 15}) {
         const auto [value, error] = ratio_and_error([&](int t) { return amp[t][k * nchan + 2 * i + m]; },
                                                     [&](int t) { return reference(t, k); });
         EXPECT_PRED2(close, p.ratio[m][k][i], value) << k << ", " << i;
         EXPECT_PRED2(close, p.ratio_error[m][k][i], error) << k << ", " << i;
      }
   }
   auto over_pulses = [&](int t, int parity) {
      double s = 0;
      for (int k = 0; k < npeaks; ++k)
         for (int i = 0; i < half; ++i)
            s += amp[t][k * nchan + 2 * i + parity];
      return s / (npeaks * half);
   };
   const auto [overall, overall_error] = ratio_and_error([&](int t) { return over_pulses(t, m); },
                                                         [&](int t) { return over_pulses(t, p.pulsed); });
   EXPECT_PRED2(close, p.ratio_overall[m], overall);
   EXPECT_PRED2(close, p.ratio_overall_error[m], overall_error);

   // The drift: each train's baseline before it (the ped_length samples that
   // end pre_gap before its pulse 0) less its pedestal after; its mean over
   // the trains, and the standard error of that mean (n - 1, then / sqrt n).
   std::vector<double> drift_mean(n, 0.0);
   std::vector<std::vector<double>> drift(n, std::vector<double>(nchan));
   for (int t = 0; t < n; ++t) {
      const std::int64_t first = (r.trains[t].first_sample - 1) * nchan;
      for (int j = 0; j < nchan; ++j) {
         double sum = 0;
         for (int i = 1; i <= ped_length; ++i)
            sum += values[first - (pre_gap + i) * nchan + j];
         drift[t][j] = sum / ped_length - ped[t][j];
         drift_mean[t] += drift[t][j] / nchan;
      }
   }
   ASSERT_EQ(p.drift_trains, n);
   auto of_trains = [&](const std::vector<double> &x) { return [&x](int t) { return x[t]; }; };
   EXPECT_PRED2(close, p.drift, mean(of_trains(drift_mean)));
   EXPECT_PRED2(close, p.drift_error, std::sqrt(covariance(of_trains(drift_mean), of_trains(drift_mean)) / n));
   for (int j : {0, 13, 31}) {
      std::vector<double> of_channel(n);
      for (int t = 0; t < n; ++t)
         of_channel[t] = drift[t][j];
      EXPECT_PRED2(close, p.drift_channel[j], mean(of_trains(of_channel))) << j;
      EXPECT_PRED2(close, p.drift_channel_error[j],
                   std::sqrt(covariance(of_trains(of_channel), of_trains(of_channel)) / n))
         << j;
   }
}

/// Pulls of the statistics against the generator's truth: mean near 0 and
/// spread near 1 only if the means are unbiased and the errors right.
TEST(Coverage, PullsOfAmplitudesAndCrossTalk)
{
   const double depth = 478, droop = 0.002;
   RunningStats amp_pulls, xtalk_pulls, overall_pulls, slope_pulls, fit_chi2, channel_chi2;
   for (int seed = 1; seed <= 200; ++seed) {
      const double xtalk = (seed % 3 + 1) * 0.01; // 1, 2 and 3 %
      const int pulsed = seed % 2;
      const PassResult r = one_pass(generated("--seed " + std::to_string(seed) + " --trains 40 --xtalk " +
                                       std::to_string(xtalk) + " --pulsed " + parity_name(pulsed)));
      ASSERT_EQ(r.pass.trains_used, 40) << "seed " << seed;
      ASSERT_EQ(r.pass.pulsed, pulsed) << "seed " << seed;
      for (int k = 0; k < npeaks; ++k)
         for (int c = 0; c < nchan; ++c) {
            const double truth = -(c % 2 == pulsed ? 1 : xtalk) * depth * (1 - droop * k);
            amp_pulls.add((r.pass.amp_mean[k][c] - truth) / r.pass.amp_se[k][c]);
         }
      const int measured = 1 - pulsed;
      for (int i = 0; i < half; ++i)
         xtalk_pulls.add((r.pass.ratio_channel[measured][i] - xtalk) / r.pass.ratio_channel_error[measured][i]);
      overall_pulls.add((r.pass.ratio_overall[measured] - xtalk) / r.pass.ratio_overall_error[measured]);
      // The injected cross-talk is the same at every pulse and in every channel.
      const Findings f = findings_of(r.pass);
      slope_pulls.add(f.pulse_fit[measured].slope / f.pulse_fit[measured].slope_error);
      fit_chi2.add(f.pulse_fit[measured].chi2_ndf());
      channel_chi2.add(f.channels[measured].chi2 / f.channels[measured].ndf);
   }
   std::printf("slope along the train: pull mean %+.3f sd %.3f; chi2/ndf of the line %.3f, of the channels %.3f\n",
               slope_pulls.value(), slope_pulls.sd(), fit_chi2.value(), channel_chi2.value());
   EXPECT_NEAR(slope_pulls.value(), 0, 0.25);
   EXPECT_NEAR(slope_pulls.sd(), 1, 0.2);
   // Errors estimated from 40 trains: chi2/ndf about (n - 1) / (n - 3) = 1.05 on average.
   EXPECT_NEAR(fit_chi2.value(), 1.05, 0.1);
   EXPECT_NEAR(channel_chi2.value(), 1.05, 0.1);
   std::printf("pulls over 200 recordings of 40 trains: amplitudes mean %+.3f sd %.3f (%lld); "
               "cross-talk per channel mean %+.3f sd %.3f (%lld); overall mean %+.3f sd %.3f (%lld)\n",
               amp_pulls.value(), amp_pulls.sd(), static_cast<long long>(amp_pulls.n), xtalk_pulls.value(), xtalk_pulls.sd(),
               static_cast<long long>(xtalk_pulls.n), overall_pulls.value(), overall_pulls.sd(),
               static_cast<long long>(overall_pulls.n));
   for (const RunningStats *p : {&amp_pulls, &xtalk_pulls}) {
      EXPECT_NEAR(p->value(), 0, 0.1);
      EXPECT_NEAR(p->sd(), 1, 0.1);
   }
   // 200 values only: a looser band.
   EXPECT_NEAR(overall_pulls.value(), 0, 0.25);
   EXPECT_NEAR(overall_pulls.sd(), 1, 0.2);
}

struct CheckCase {
   const char *name;
   std::string text;
   std::string fixture;             ///< tables as before the checks, or empty
   std::int64_t failed[train_check_kinds];
   std::int64_t first_sample;       ///< of the first failing train
};

/// The example with 5 zero samples (a DAQ pause) after its 2690th sample,
/// between two trains.
std::string example_with_pause()
{
   std::istringstream in(slurp(source_file("data/example.txt")));
   std::string out, line, zeros;
   for (int c = 0; c < nchan; ++c)
      zeros += c ? " 0" : "0";
   for (int n = 0; std::getline(in, line); ++n) {
      if (n == 2690)
         for (int z = 0; z < 5; ++z)
            out += zeros + "\n";
      out += line + "\n";
   }
   return out;
}

TEST(TrainChecks, RecordingsThatBreakThePlanAreFlagged)
{
   const std::string example = slurp(source_file("data/example.txt"));
   const std::vector<CheckCase> cases = {
      {"clean", example, "", {0, 0, 0, 0}, 0},
      // The second copy's gap is taken as a train; the trains after it are out of step.
      {"twice", example + example, "tests/fixtures/example_twice.tables", {8, 7, 1, 0}, 5337},
      {"pause", example_with_pause(), "tests/fixtures/example_pause.tables", {1, 1, 1, 0}, 2691},
      // A pulse right after a train closes: each later train is taken up at its pulse 1.
      {"late", generated("--seed 3 --trains 4 --between 23"), "", {3, 2, 0, 3}, 379},
   };
   for (const CheckCase &c : cases) {
      const PassResult r = one_pass(c.text);
      const TrainCheckCounts &checks = r.pass.counts.checks;
      std::int64_t any = 0;
      for (int kind = 0; kind < train_check_kinds; ++kind) {
         EXPECT_EQ(checks.failed[kind], c.failed[kind]) << c.name << ": " << train_check_text(kind);
         any = std::max(any, c.failed[kind]);
         if (c.failed[kind] > 0) {
            EXPECT_EQ(checks.first_samples[kind][0], c.first_sample) << c.name << ": " << train_check_text(kind);
         }
      }
      EXPECT_EQ(checks.failed_trains > 0, any > 0) << c.name;
      std::int64_t clean = 0;
      for (const TrainRecord &t : r.trains)
         clean += t.flags == 0;
      EXPECT_EQ(r.pass.trains_used, clean) << c.name << ": the statistics use the clean complete trains";
      EXPECT_GT(clean, 0) << c.name;
      for (const TrainRecord &t : r.trains) {
         if (t.first_sample == c.first_sample) {
            EXPECT_NE(t.flags, 0u) << c.name << ": the failing train is streamed with its flags";
         }
      }
      if (!c.fixture.empty())
         expect_fixture_tables(r.pass, c.fixture);
      const std::string said = describe_checks(checks);
      EXPECT_EQ(said.empty(), any == 0) << c.name << ": " << said;
      if (any) {
         EXPECT_NE(said.find("first at sample " + std::to_string(c.first_sample)), std::string::npos) << said;
      }
   }
}

TEST(PulsedParity, FoundFromTheData)
{
   struct Case {
      const char *options;
      PulsedParity want;
   };
   for (const Case &c : {Case{"--pulsed even", PulsedParity::even}, Case{"--pulsed odd", PulsedParity::odd},
                         Case{"--pulsed odd --xtalk 0.2", PulsedParity::odd},
                         // Any cross-talk below 100 % leaves the pulsed parity the larger one.
                         Case{"--xtalk 0.5", PulsedParity::even}, Case{"--pulsed odd --xtalk 0.9", PulsedParity::odd},
                         Case{"--xtalk 0.97", PulsedParity::even}, Case{"--xtalk -0.3", PulsedParity::even},
                         Case{"--xtalk 1", PulsedParity::both},      // both parities pulled down alike
                         Case{"--depth 0", PulsedParity::neither}}) { // no pulse, so no train
      const PassResult r = one_pass(generated(std::string("--seed 9 --trains 10 ") + c.options));
      EXPECT_EQ(r.pass.pulsed, static_cast<int>(c.want)) << c.options;
   }
}

TEST(PulsedParity, TheOtherIsMeasuredOddWhenNoneIs)
{
   EXPECT_EQ(measured_parity(PulsedParity::even), 1);
   EXPECT_EQ(measured_parity(PulsedParity::odd), 0);
   EXPECT_EQ(measured_parity(PulsedParity::both), 1);
   EXPECT_EQ(measured_parity(PulsedParity::neither), 1);
}

} // namespace
