// The analysis of a file on several threads against one SampleReader over the
// whole text: the same tables bit for bit, counts, checks, statistics, trains
// in the same order, and the same end of the data, with pieces so small that
// every kind of value, sample and train falls across their boundaries.
//
// Needs XTALK_SOURCE_DIR (the repository) and XTALK_MAKE_RECORDING (the generator).

#include "analysis_outcome.h"
#include "test_inputs.h"
#include "threads/parallel_reader.h"
#include "trains/train_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace xtalk_core;

namespace {

using analysis_outcome::expect_same;
using analysis_outcome::one_reader;
using analysis_outcome::Outcome;
using test_inputs::generated;
using test_inputs::slurp;
using test_inputs::source_file;

using test_inputs::ScratchFile;

/// The same analysis through ParallelAnalysis with the given threads and
/// piece size (run as accumulate_trains(ParallelFile &) runs it).
Outcome in_parallel(const ScratchFile &file, int threads, std::int64_t piece_size)
{
   Outcome o;
   clear_tables(o.pass.pedestals, o.pass.peaks);
   Statistics stats;
   ParallelAnalysis analysis(threads, piece_size);
   {
      StatisticsObserver observer(stats, [&](const TrainRecord &t) { o.trains.push_back(t); });
      o.pass.counts = analysis.run(file.fd(), observer);
   }
   for (int j = 0; j < nchan; ++j) {
      o.pass.pedestals[j] = static_cast<double>(analysis.sums.ped[j]);
      for (int k = 0; k < npeaks; ++k)
         o.pass.peaks[k][j] = static_cast<double>(analysis.sums.pk[k][j]);
   }
   average_tables(o.pass.counts.used_samples, o.pass.pedestals, o.pass.peaks);
   fill_one_pass(stats, o.pass);
   o.end = analysis.data_end;
   return o;
}

struct TextCase {
   const char *name;
   std::string (*text)();
};

/// `text` with line `at` (counted from 0) replaced by `line`.
std::string with_line(const std::string &text, int at, const std::string &line)
{
   std::size_t begin = 0;
   for (int i = 0; i < at; ++i)
      begin = text.find('\n', begin) + 1;
   return std::string(text).replace(begin, text.find('\n', begin) - begin, line);
}

std::string repeated(const char *value)
{
   std::string line = value;
   for (int c = 1; c < nchan; ++c)
      line += std::string(" ") + value;
   return line;
}

/// Trains that each fail one check inside them: a gap line at index 20 of
/// the first, a zero line at pedestal index 200 of the second, a pulse at
/// index 28 of the third that is no zero line (the generator's first pulse
/// is line 145, and a train begins every 256 lines).
std::string faults_inside_trains()
{
   std::string text = generated("--seed 9 --trains 6");
   text = with_line(text, 145 + 20, repeated("0"));
   text = with_line(text, 145 + 256 + 200, repeated("1"));
   return with_line(text, 145 + 2 * 256 + 28, repeated("500"));
}

std::string example()
{
   return slurp(source_file("data/example.txt"));
}

std::string replaced_at(std::string text, std::size_t at, const std::string &with)
{
   return text.replace(at, with.size(), with);
}

const TextCase text_cases[] = {
   {"example", example},
   {"late_trains_and_a_pause", [] { return generated("--seed 5 --trains 6 --between 23"); }},
   {"faults_inside_trains", faults_inside_trains},
   {"crlf", [] {
       std::string crlf;
       for (char c : example().substr(0, 300000))
          crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
       return crlf;
    }},
   {"ends_inside_a_train", [] { return example().substr(0, 200001); }},
   {"letter_in_the_middle", [] { return replaced_at(example(), 333333, "x"); }},
   {"out_of_range_value", [] { return replaced_at(example(), 400000, "99999999999"); }},
   {"minus_without_digits", [] { return replaced_at(example(), 123456, " - "); }},
   {"no_final_newline", [] { return example().substr(0, example().size() - 1); }},
   {"a_run_of_spaces_longer_than_a_piece", [] { return replaced_at(example(), 50000, std::string(5000, ' ')); }},
   {"a_word_longer_than_a_piece", [] { return replaced_at(example(), 50000, " " + std::string(3000, '7') + " "); }},
   {"no_gap", [] { return std::string(20000, '1').replace(0, 20000, std::string(10000, '5') + std::string(10000, ' ')); }},
   {"only_white_space", [] { return std::string("  \n\n\t "); }},
   {"empty", [] { return std::string(); }},
};

struct Split {
   int threads;
   std::int64_t piece_size;
};

class ParallelReader : public testing::TestWithParam<std::tuple<TextCase, Split>> {};

TEST_P(ParallelReader, SameAsOneReaderOverTheWholeText)
{
   const TextCase &c = std::get<0>(GetParam());
   const Split &split = std::get<1>(GetParam());
   const std::string text = c.text();
   const ScratchFile file(text);
   const Outcome one = one_reader(text);
   if (std::string(c.name) == "faults_inside_trains") {
      for (unsigned check : {pulse_not_zero_line, pedestal_zero_line, second_gap})
         EXPECT_EQ(one.pass.counts.checks.failed[__builtin_ctz(check)], 1) << "check " << check << " fails once";
   }
   expect_same(one, in_parallel(file, split.threads, split.piece_size), c.name);
}

INSTANTIATE_TEST_SUITE_P(
   Texts, ParallelReader,
   testing::Combine(testing::ValuesIn(text_cases),
                    // Pieces of 13 to 4097 bytes put a boundary inside every
                    // value, sample and train; 1 MiB is the real size.
                    testing::Values(Split{2, 13}, Split{3, 61}, Split{4, 4097}, Split{5, 1 << 20})),
   [](const testing::TestParamInfo<std::tuple<TextCase, Split>> &info) {
      const Split &s = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(s.threads) + "_threads_" +
             std::to_string(s.piece_size);
   });

// The pieces' memory is kept for the next analysis in the process, values
// and bits as the last one left them: after text of nothing but zeros (every
// bit set) and after one of one-digit values (pieces filled nearly to their
// end), the example reads as it reads on its own.
TEST(ParallelReader, MemoryKeptFromAnAnalysisBeforeChangesNothing)
{
   const std::string text = example();
   const ScratchFile file(text);
   const Outcome one = one_reader(text);
   for (const std::string &before : {repeated("0") + "\n", repeated("7") + "\n"})
      for (std::int64_t piece_size : {std::int64_t(4097), std::int64_t(1) << 20}) {
         std::string filled;
         while (filled.size() < 3 * static_cast<std::size_t>(piece_size) * 8)
            filled += before;
         in_parallel(ScratchFile(filled), 4, piece_size);
         expect_same(one, in_parallel(file, 4, piece_size), "example after other text");
      }
}

// The samples' classes from the bits of their values, at every offset of a
// sample in the 64-bit words and with the values marked in runs of every
// length, against is_zero_line and is_gap_line; the values crowd the
// thresholds (35 is not low, 0 and negative values are).
TEST(ValueBits, ClassesAsFromTheValues)
{
   const int near_thresholds[] = {0, 0, 0, 1, 34, 35, 36, -1, 480, -2147483647 - 1, 2147483647};
   std::uint64_t state = 12345;
   auto next = [&state] { return (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
   constexpr std::size_t count = 64 * 40;
   std::vector<int> v(count);
   for (std::size_t i = 0; i < count; ++i) {
      // Runs rich in zeros and runs rich in high values, so that counts of
      // both kinds land on both sides of the thresholds.
      const std::uint64_t r = next() % 4;
      if (r == 0)
         v[i] = (i / 96) % 2 == 0 ? 0 : 480;
      else
         v[i] = near_thresholds[next() % (sizeof near_thresholds / sizeof near_thresholds[0])];
   }
   std::vector<std::uint64_t> low(count / 64 + 1, ~0ull), zero(count / 64 + 1, ~0ull);
   for (std::size_t from = 0; from < count;) {
      const std::size_t to = std::min(count, from + next() % 150);
      mark_values(v.data(), from, to, low.data(), zero.data());
      from = to;
   }
   int zero_lines = 0, gap_lines = 0;
   for (std::size_t i = 0; i + nchan <= count; ++i) {
      const int(&sample)[nchan] = *reinterpret_cast<const int(*)[nchan]>(v.data() + i);
      const int expected = is_zero_line(sample) | is_gap_line(sample) << 1;
      ASSERT_EQ(classes_of_bits(low.data(), zero.data(), i), expected) << "sample at value " << i;
      zero_lines += expected & 1;
      gap_lines += expected >> 1;
   }
   // Both answers occur for both classes.
   const int samples = static_cast<int>(count - nchan + 1);
   EXPECT_GT(gap_lines, 0);
   EXPECT_LT(gap_lines, samples);
   EXPECT_GT(zero_lines, 0);
   EXPECT_LT(zero_lines, samples);
}

// Through run_analysis's entry: accumulate_trains on a ParallelFile gives the
// same tables as on a SampleReader, and a read error ends the data as one.
TEST(ParallelFileSource, TablesAndReadError)
{
   const std::string text = example();
   const ScratchFile file(text);
   ParallelFile source(file.fd(), 4);
   double ped[nchan], pk[npeaks][nchan], ped1[nchan], pk1[npeaks][nchan];
   clear_tables(ped, pk);
   average_tables(accumulate_trains(source, ped, pk).used_samples, ped, pk);
   std::istringstream in(text);
   SampleReader reader(in);
   analyse_samples(reader, ped1, pk1);
   EXPECT_EQ(std::memcmp(ped, ped1, sizeof ped), 0);
   EXPECT_EQ(std::memcmp(pk, pk1, sizeof pk), 0);
   EXPECT_EQ(source.end(), DataEnd::end_of_input);

   ParallelFile unreadable(-1, 3); // pread fails with EBADF
   clear_tables(ped, pk);
   const TrainCounts none = accumulate_trains(unreadable, ped, pk);
   EXPECT_EQ(unreadable.end(), DataEnd::read_error);
   EXPECT_EQ(unreadable.read_errno(), EBADF);
   EXPECT_EQ(none.trains, 0);
}

} // namespace
