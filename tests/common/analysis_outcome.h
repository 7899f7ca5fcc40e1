/// What one analysis of a text gives that the user or a later step can see,
/// and the check that two analyses gave the same: shared by the core tests
/// that compare another way of reading (threads, compressed input) with one
/// SampleReader over the plain text.

#ifndef XTALK_TESTS_ANALYSIS_OUTCOME_H
#define XTALK_TESTS_ANALYSIS_OUTCOME_H

#include "threads/parallel_reader.h"
#include "trains/train_statistics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace analysis_outcome {

using namespace xtalk_core;

/// Everything one analysis gives that the user or a later step can see.
struct Outcome {
   OnePass pass;
   std::vector<TrainRecord> trains;
   DataEndInfo end;
};

/// The analysis of what `in` reads.
inline Outcome read_stream(std::istream &in)
{
   Outcome o;
   SampleReader reader(in);
   analyse_with_statistics(reader, o.pass, [&](const TrainRecord &t) { o.trains.push_back(t); });
   o.end = static_cast<const DataEndInfo &>(reader);
   return o;
}

inline Outcome one_reader(const std::string &text)
{
   std::istringstream in(text);
   return read_stream(in);
}

inline void expect_same(const Outcome &want, const Outcome &got, const std::string &what)
{
   // NaN tables compare equal bit for bit too.
   EXPECT_EQ(std::memcmp(want.pass.pedestals, got.pass.pedestals, sizeof want.pass.pedestals), 0) << what;
   EXPECT_EQ(std::memcmp(want.pass.peaks, got.pass.peaks, sizeof want.pass.peaks), 0) << what;
   EXPECT_EQ(std::memcmp(want.pass.amp_se, got.pass.amp_se, sizeof want.pass.amp_se), 0) << what;
   EXPECT_EQ(std::memcmp(want.pass.ratio_overall, got.pass.ratio_overall, sizeof want.pass.ratio_overall), 0) << what;
   EXPECT_EQ(want.pass.counts.gap_reached, got.pass.counts.gap_reached) << what;
   EXPECT_EQ(want.pass.counts.trains, got.pass.counts.trains) << what;
   EXPECT_EQ(want.pass.counts.used_samples, got.pass.counts.used_samples) << what;
   EXPECT_EQ(std::memcmp(&want.pass.counts.checks, &got.pass.counts.checks, sizeof want.pass.counts.checks), 0) << what;
   EXPECT_EQ(want.pass.trains_used, got.pass.trains_used) << what;
   // The baseline before each train, from the wait samples, wherever the pieces cut them.
   EXPECT_EQ(want.pass.drift_trains, got.pass.drift_trains) << what;
   EXPECT_EQ(std::memcmp(want.pass.drift_channel, got.pass.drift_channel, sizeof want.pass.drift_channel), 0) << what;
   EXPECT_EQ(std::memcmp(&want.pass.drift_error, &got.pass.drift_error, sizeof want.pass.drift_error), 0) << what;
   ASSERT_EQ(want.trains.size(), got.trains.size()) << what;
   for (std::size_t i = 0; i < want.trains.size(); ++i)
      EXPECT_EQ(want.trains[i].first_sample, got.trains[i].first_sample) << what << ", train " << i;
   EXPECT_EQ(want.end.end(), got.end.end()) << what;
   EXPECT_EQ(want.end.end_offset(), got.end.end_offset()) << what;
   EXPECT_EQ(want.end.end_line(), got.end.end_line()) << what;
   EXPECT_EQ(want.end.end_column(), got.end.end_column()) << what;
   EXPECT_EQ(want.end.end_text(), got.end.end_text()) << what;
   EXPECT_EQ(want.end.unfinished_values(), got.end.unfinished_values()) << what;
   EXPECT_EQ(want.end.samples_read(), got.end.samples_read()) << what;
}

} // namespace analysis_outcome

#endif
