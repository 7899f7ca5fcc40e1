// The reader must read exactly what `std::istream >> int` reads, and end the
// data exactly where it fails, on every read path: each is compared with
// istream on tricky texts, on every usual readout format and on random texts.
// Paths the processor lacks are skipped, and say so.

#include "reading.h"
#include "test_inputs.h"
#include "text/sample_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

using xtalk_core::DataEnd;
using xtalk_core::ReadPath;
using xtalk_core::SampleReader;
using xtalk_tests::PathCase;
using xtalk_tests::read_with_istream;
using xtalk_tests::read_with_reader;

namespace {

#define SKIP_UNLESS_AVAILABLE(p)                                                        \
   if (!(p).available())                                                                \
   GTEST_SKIP() << "this processor lacks the instructions of the " << (p).name << " path"

std::vector<int> values_of(const std::string &text)
{
   return read_with_reader(text, xtalk_core::fastest_path, SampleReader::default_block_size).values;
}

struct ReadCase {
   const char *name;
   std::string text;
   DataEnd end;
};

class ReadsLikeIstream : public testing::TestWithParam<std::tuple<ReadCase, PathCase>> {};

TEST_P(ReadsLikeIstream, SameValuesAndSameEnd)
{
   const ReadCase &c = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   DataEnd why;
   EXPECT_EQ(read_with_reader(c.text, p.path, p.block_size, &why), read_with_istream(c.text));
   EXPECT_EQ(why, c.end);
}

// The same texts amid readout-like values, at every position within a
// 64-byte chunk, so that the fast paths meet them and not only the end of input.
TEST_P(ReadsLikeIstream, SameValuesAndSameEndAmidReadoutValues)
{
   const ReadCase &c = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   std::string before;
   for (int i = 0; i < 30; ++i)
      before += i % 8 ? "480 " : "-3\n";
   std::string after = " ";
   for (int i = 0; i < 30; ++i)
      after += "12 -7 4095 ";
   for (int shift = 0; shift < 64; ++shift) {
      const std::string text = before + std::string(shift, ' ') + c.text + after;
      DataEnd why;
      ASSERT_EQ(read_with_reader(text, p.path, p.block_size, &why), read_with_istream(text)) << "shift " << shift;
      ASSERT_EQ(why, c.end) << "shift " << shift;
   }
}

using std::string_literals::operator""s;

const ReadCase tricky_inputs[] = {
                   {"plain", "1 2 3\n", DataEnd::end_of_input},
                   {"every_space_of_the_classic_locale", " \t\n\v\f\r-5\n+7\t\v\f\r8 ", DataEnd::end_of_input},
                   {"empty", "", DataEnd::end_of_input},
                   {"only_space", " \n\t ", DataEnd::end_of_input},
                   {"last_value_without_space", "4 5 42", DataEnd::end_of_input},
                   {"point_ends_data", "1 3.5 4", DataEnd::not_a_number},
                   {"letters_after_digits", "12abc 7", DataEnd::not_a_number},
                   {"plus_sign", "+7 +0", DataEnd::end_of_input},
                   {"lone_plus_at_end", "1 +", DataEnd::not_a_number},
                   {"lone_minus_before_space", "1 - 3", DataEnd::not_a_number},
                   {"two_signs", "1 +-3", DataEnd::not_a_number},
                   {"leading_zeros", "00012 -0007 000", DataEnd::end_of_input},
                   {"minus_zero", "-0", DataEnd::end_of_input},
                   {"int_max", "2147483647 1", DataEnd::end_of_input},
                   {"int_max_plus_one", "1 2147483648 1", DataEnd::out_of_range},
                   {"int_min", "-2147483648 1", DataEnd::end_of_input},
                   {"int_min_minus_one", "1 -2147483649 1", DataEnd::out_of_range},
                   {"many_zeros_then_int_max", "+0000000000000000000000002147483647", DataEnd::end_of_input},
                   {"longer_than_any_int", "1 99999999999999999999999999999 2", DataEnd::out_of_range},
                   {"past_64_bit", "18446744073709551617", DataEnd::out_of_range},
                   {"hex_prefix_reads_zero", "0x10", DataEnd::not_a_number},
                   {"exponent", "1e5", DataEnd::not_a_number},
                   {"comma", "1,000", DataEnd::not_a_number},
                   {"nul_byte", "5\0 6"s, DataEnd::not_a_number},
                   {"high_byte_is_not_space", "5 \xa0 6", DataEnd::not_a_number},
                   {"utf8_digit", "5 \xef\xbc\x91", DataEnd::not_a_number},
                   {"negative_values", "-1 -35 -2147483647", DataEnd::end_of_input},
                   {"long_run_of_spaces", "7" + std::string(300, ' ') + "8 9", DataEnd::end_of_input},
                   {"crlf_lines", "12 345\r\n-6\t7\r\n89\r\n", DataEnd::end_of_input},
                   {"lone_carriage_returns", "1\r2\r\r-3\r", DataEnd::end_of_input},
                   {"minus_before_line_feed", "4 -\n5", DataEnd::not_a_number},
                   {"minus_at_the_end", "4 5 -", DataEnd::not_a_number},
                   {"minus_before_letter", "4 -x", DataEnd::not_a_number},
                   {"minus_after_digits_starts_a_value", "4 5-6 7", DataEnd::end_of_input},
                   {"two_minus_signs", "4 --6", DataEnd::not_a_number},
                   {"six_to_eight_digits", "123456 -1234567 12345678 -0000001", DataEnd::end_of_input},
                   {"nine_to_eleven_digits", "123456789 -1234567890 1234567890 -2147483648", DataEnd::end_of_input},
                   {"eleven_digits_out_of_range", "5 21474836470 5", DataEnd::out_of_range},
                   {"ten_digits_out_of_range", "5 -3000000000 5", DataEnd::out_of_range},
                   {"a_chunk_of_digits", "480 481 " + std::string(70, '0') + "7 482", DataEnd::end_of_input},
                   {"many_leading_zeros", "0000000000012 -000000000000 00000009", DataEnd::end_of_input},
                   {"leading_zeros_eight_characters", "00004800 -0000480 00000000", DataEnd::end_of_input}};

INSTANTIATE_TEST_SUITE_P(TrickyInputs, ReadsLikeIstream,
                         testing::Combine(testing::ValuesIn(tricky_inputs), testing::ValuesIn(xtalk_tests::read_paths())),
                         [](const testing::TestParamInfo<ReadsLikeIstream::ParamType> &info) {
                            return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(SampleReader, ValueAcrossBlockBoundaryReadsWhole)
{
   // Put numbers astride the end of the first and second input blocks.
   constexpr std::size_t block = SampleReader::default_block_size;
   for (std::size_t pad : {block - 2, block - 1, block, 2 * block - 3}) {
      std::string text(pad, ' ');
      text += "-123456789 2147483647 7";
      EXPECT_EQ(values_of(text), read_with_istream(text).values) << "padding " << pad;
   }
}

TEST(SampleReader, SaysWhereAndWhatEndedTheData)
{
   std::istringstream in("1 2\n  3 4.5 6\n");
   SampleReader reader(in);
   int v;
   for (int expected : {1, 2, 3, 4}) {
      ASSERT_TRUE(reader.read_value(v));
      EXPECT_EQ(v, expected);
   }
   EXPECT_FALSE(reader.read_value(v));
   EXPECT_EQ(reader.end(), DataEnd::not_a_number);
   EXPECT_EQ(reader.end_line(), 2);
   EXPECT_EQ(reader.end_column(), 6);
   EXPECT_EQ(reader.end_offset(), 9);
   EXPECT_EQ(reader.end_text(), ".5");
   EXPECT_FALSE(reader.read_value(v)) << "the data stays ended";
}

TEST(SampleReader, NamesAnOutOfRangeNumberAndEscapesOddBytes)
{
   std::istringstream big("7\n-99999999999\n");
   SampleReader r1(big);
   int v;
   ASSERT_TRUE(r1.read_value(v));
   EXPECT_FALSE(r1.read_value(v));
   EXPECT_EQ(r1.end(), DataEnd::out_of_range);
   EXPECT_EQ(r1.end_text(), "-99999999999");
   EXPECT_EQ(r1.end_line(), 2);

   std::istringstream odd(std::string("\x01z", 2));
   SampleReader r2(odd);
   EXPECT_FALSE(r2.read_value(v));
   EXPECT_EQ(r2.end_text(), "\\x01z");
}

TEST(SampleReader, SamplesAreWholeGroupsOf32)
{
   std::string text;
   for (int i = 0; i < nchan + 5; ++i)
      text += std::to_string(i) + (i % 7 ? " " : "\n");
   std::istringstream in(text);
   SampleReader reader(in);
   int sample[nchan];
   ASSERT_TRUE(reader.read_sample(sample));
   EXPECT_EQ(sample[0], 0);
   EXPECT_EQ(sample[nchan - 1], nchan - 1);
   EXPECT_FALSE(reader.read_sample(sample)) << "5 values are no sample";
   EXPECT_EQ(reader.samples_read(), 1);
   EXPECT_EQ(reader.unfinished_values(), 5);
   EXPECT_EQ(reader.end(), DataEnd::end_of_input);
}

// Where the data ended, in lines and columns, once line feeds were counted
// block by block: an error deep in a recording, on every path.
class SaysWhere : public testing::TestWithParam<PathCase> {};

TEST_P(SaysWhere, LineColumnAndByteOfAnErrorDeepInTheText)
{
   const PathCase &p = GetParam();
   SKIP_UNLESS_AVAILABLE(p);
   std::string text;
   for (int line = 1; line < 5000; ++line) {
      for (int c = 0; c < nchan; ++c)
         text += std::to_string(480 + (line * 7 + c) % 23 - 20) + (c + 1 < nchan ? " " : "\n");
   }
   const long long line_start = text.size();
   text += "480 481  12 7x 5\n";
   std::istringstream in(text);
   SampleReader reader(in, p.path, p.block_size);
   int v;
   long long n = 0;
   while (reader.read_value(v))
      ++n;
   EXPECT_EQ(n, 4999LL * nchan + 4);
   EXPECT_EQ(reader.end(), DataEnd::not_a_number);
   EXPECT_EQ(reader.end_line(), 5000);
   EXPECT_EQ(reader.end_column(), 14);
   EXPECT_EQ(reader.end_offset(), line_start + 13);
   EXPECT_EQ(reader.end_text(), "x");
}

// Line feeds are counted in byte-wide counters that are emptied before they
// overflow: a long run of them before the error must still be counted whole.
TEST_P(SaysWhere, LineOfAnErrorAfterTwentyThousandLineFeeds)
{
   const PathCase &p = GetParam();
   SKIP_UNLESS_AVAILABLE(p);
   const std::string text = std::string(20000, '\n') + "7 x";
   std::istringstream in(text);
   SampleReader reader(in, p.path, p.block_size);
   int v;
   while (reader.read_value(v))
      ;
   EXPECT_EQ(reader.end(), DataEnd::not_a_number);
   EXPECT_EQ(reader.end_line(), 20001);
   EXPECT_EQ(reader.end_column(), 3);
   EXPECT_EQ(reader.end_offset(), 20002);
}

/// Gives `text` to reads that fit in it, and fails the read after, as a disk
/// with a bad sector does (the failing read delivers nothing): the stream
/// that reads it turns bad.
class FailingAfter : public std::streambuf {
public:
   explicit FailingAfter(std::string text) : text_(std::move(text)) {}

protected:
   std::streamsize xsgetn(char *s, std::streamsize n) override
   {
      if (at_ + n > text_.size())
         throw std::ios_base::failure("the device failed");
      text_.copy(s, n, at_);
      at_ += n;
      return n;
   }
   int_type underflow() override { throw std::ios_base::failure("the device failed"); }

private:
   std::string text_;
   std::size_t at_ = 0;
};

TEST(SampleReader, ReadErrorEndsTheDataAndIsNamed)
{
   // Whole blocks before the failure, so that every read before it is complete.
   for (const auto &[path, block_size] :
        {std::pair<ReadPath, int>{ReadPath::plain, 1}, {xtalk_core::fastest_path, SampleReader::default_block_size}}) {
      std::string text;
      while (text.size() + 4 <= std::size_t(SampleReader::default_block_size))
         text += "480 ";
      text.resize(SampleReader::default_block_size, ' ');
      FailingAfter failing(text);
      std::istream in(&failing);
      SampleReader reader(in, path, block_size);
      int sample[nchan];
      long long samples = 0;
      while (reader.read_sample(sample))
         ++samples;
      EXPECT_EQ(samples, SampleReader::default_block_size / 4 / nchan) << "block size " << block_size;
      EXPECT_EQ(reader.end(), DataEnd::read_error) << "block size " << block_size;
      EXPECT_NE(reader.read_errno(), 0);
      EXPECT_EQ(reader.end_offset(), SampleReader::default_block_size);
   }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, SaysWhere, testing::ValuesIn(xtalk_tests::read_paths()),
                         [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// Runs of three-digit values, each followed by one white space: the bulk of a
// readout, which the fast paths convert 16 at a time.
class ThreeDigitRuns : public testing::TestWithParam<PathCase> {};

TEST_P(ThreeDigitRuns, EveryValueInEveryPlaceOfARun)
{
   const PathCase &p = GetParam();
   SKIP_UNLESS_AVAILABLE(p);
   for (int lead = 0; lead < 16; ++lead) {
      std::string text;
      for (int i = 0; i < lead; ++i)
         text += "480 ";
      char group[8];
      for (int v = 0; v < 1000; ++v) {
         std::snprintf(group, sizeof group, "%03d%c", v, v % 32 == 31 ? '\n' : ' ');
         text += group;
      }
      ASSERT_EQ(read_with_reader(text, p.path, p.block_size), read_with_istream(text)) << "lead " << lead;
   }
}

// Any byte in any place of a run ends or changes the run, as istream has it.
TEST_P(ThreeDigitRuns, EveryByteInEveryPlaceOfARun)
{
   const PathCase &p = GetParam();
   SKIP_UNLESS_AVAILABLE(p);
   std::string run;
   for (int i = 0; i < 48; ++i)
      run += std::to_string(100 + (i * 37) % 900) + (i % 32 == 31 ? "\n" : " ");
   for (std::size_t at = 0; at < 70; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
         std::string text = run;
         text[at] = static_cast<char>(byte);
         ASSERT_EQ(read_with_reader(text, p.path, p.block_size), read_with_istream(text))
            << "byte " << byte << " at " << at;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ThreeDigitRuns, testing::ValuesIn(xtalk_tests::read_paths()),
                         [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

// Random texts made mostly of what recordings hold, with now and then what
// they should not: every path against istream. A fixed seed keeps it repeatable.
TEST(SampleReader, RandomTextsReadLikeIstreamOnEveryPath)
{
   static const char *const pieces[] = {"480", "7", "0", "-3", "12345", "4095", " ", " ", " ", "\n", "\t", "  ",
                                        "-",   "+",  "+5", "9999999", "12345678", "2147483648", "x", ".", "\r\n", "00"};
   std::uint64_t state = 12345;
   auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<unsigned>(state >> 33);
   };
   std::vector<PathCase> paths = xtalk_tests::read_paths();
   paths.erase(std::remove_if(paths.begin(), paths.end(), [](const PathCase &p) { return !p.available(); }),
               paths.end());
   for (int t = 0; t < 3000; ++t) {
      std::string text;
      const int npieces = 1 + next() % 300;
      const unsigned rare = 40 + next() % 4000; // one odd piece in `rare`, on average
      for (int i = 0; i < npieces; ++i) {
         const unsigned r = next();
         text += r % rare == 0 ? pieces[12 + r / rare % 10] : pieces[r / rare % 12];
         if (r % 3 == 0)
            text += ' ';
      }
      const xtalk_tests::Reading want = read_with_istream(text);
      for (const PathCase &p : paths) {
         const int block = 1 + next() % 400;
         ASSERT_EQ(read_with_reader(text, p.path, block), want) << p.name << ", block " << block << ": " << text;
      }
   }
}

// The usual readout formats, made here value by value: every path against
// istream, with whole blocks and with blocks that put boundaries everywhere.
struct FormatCase {
   const char *name;
   int min_digits, max_digits; ///< digits of each value, uniformly
   int negative_percent;       ///< of the values
   const char *separators;     ///< between values: one of these characters at a time
   int min_run, max_run;       ///< of separators between two values
   int width;                  ///< right-aligned in fields this wide (0: none)
   bool zero_padded;           ///< the fields padded with zeros instead of spaces
   const char *line_end;       ///< after every `line_values` values
   int line_values = nchan;
};

const FormatCase readout_formats[] = {
   {"one_and_two_digits", 1, 2, 0, " ", 1, 1, 0, false, "\n"},
   {"three_digits", 3, 3, 0, " ", 1, 1, 0, false, "\n"},
   {"four_digits", 4, 4, 0, " ", 1, 1, 0, false, "\n"},
   {"five_digits", 5, 5, 0, " ", 1, 1, 0, false, "\n"},
   {"one_to_five_digits", 1, 5, 0, " ", 1, 1, 0, false, "\n"},
   {"negative_mix", 1, 3, 40, " ", 1, 1, 0, false, "\n"},
   {"negative_five_digits", 4, 5, 50, " ", 1, 1, 0, false, "\n"},
   {"padded_columns", 1, 4, 0, "", 0, 0, 6, false, "\n"},
   {"padded_negative_columns", 1, 5, 30, "", 0, 0, 8, false, "\n"},
   {"zero_padded_columns", 1, 4, 0, " ", 1, 1, 5, true, "\n"},
   {"tabs_crlf", 1, 4, 0, "\t", 1, 1, 0, false, "\r\n"},
   {"runs_of_spaces", 1, 5, 10, " ", 1, 40, 0, false, "\n"},
   {"every_white_space", 1, 4, 20, " \t\n\v\f\r", 1, 3, 0, false, "\r\n"},
   {"six_to_eight_digits", 6, 8, 20, " ", 1, 2, 0, false, "\n"},
   {"up_to_ten_digits", 1, 10, 30, " ", 1, 2, 0, false, "\n"},
   // Lines of many more values than a sample, as dense as text can be: more
   // than a line of samples' room in the output, wherever a batch ends.
   {"lines_of_150_digits", 1, 1, 0, " ", 1, 1, 0, false, "\n", 150},
};

std::string readout_text(const FormatCase &f, int values, std::uint64_t seed)
{
   std::uint64_t state = seed;
   auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<unsigned>(state >> 33);
   };
   std::string text;
   for (int i = 0; i < values; ++i) {
      const int ndigits = f.min_digits + static_cast<int>(next() % (f.max_digits - f.min_digits + 1));
      long long v = ndigits == 1 ? next() % 10 : 1;
      for (int d = 1; d < ndigits; ++d)
         v = v * 10 + next() % 10;
      if (ndigits == 10)
         v %= 2147483648LL;
      const bool negative = static_cast<int>(next() % 100) < f.negative_percent;
      char field[32];
      if (f.zero_padded)
         std::snprintf(field, sizeof field, negative ? "-%0*lld" : "%0*lld", f.width, v);
      else
         std::snprintf(field, sizeof field, "%*lld", f.width, negative ? -v : v);
      if (i % f.line_values) {
         const int run = f.min_run + static_cast<int>(next() % (f.max_run - f.min_run + 1));
         const int kinds = static_cast<int>(std::strlen(f.separators));
         for (int r = 0; r < run; ++r)
            text += f.separators[next() % kinds];
         if (!f.width && !run)
            text += ' ';
      }
      text += field;
      if (i % f.line_values == f.line_values - 1)
         text += f.line_end;
   }
   return text;
}

class ReadoutFormats : public testing::TestWithParam<std::tuple<FormatCase, PathCase>> {};

TEST_P(ReadoutFormats, ReadLikeIstreamWithBoundariesAnywhere)
{
   const FormatCase &f = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   for (std::uint64_t seed : {1, 2, 3}) {
      const std::string text = readout_text(f, 32 * 150, seed);
      const xtalk_tests::Reading want = read_with_istream(text);
      ASSERT_EQ(want.values.size(), 32u * 150) << "the text must read whole";
      // Blocks of two chunks and a little more put block boundaries at every
      // place of a chunk and of a value.
      for (int block : {p.block_size, 129, 130, 131, 150, 192, 255, 256, 1000, 4099})
         ASSERT_EQ(read_with_reader(text, p.path, block), want) << "seed " << seed << ", block " << block;
   }
}

// Values taken in batches, as the threads take them: parsed straight into the
// caller's buffer when none are parsed ahead, copied from the reader's own
// when some are, after single values or a smaller batch. Either way the
// same values, end, line and column as value by value.
TEST_P(ReadoutFormats, BatchesReadLikeIstream)
{
   const FormatCase &f = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   const std::string text = readout_text(f, 32 * 400, 5) + " 7 x";
   const xtalk_tests::Reading want = read_with_istream(text);
   constexpr int batch = SampleReader::value_batch;
   const std::vector<std::vector<int>> turns = {{batch}, {batch + 7}, {1, batch}, {33, batch, 5}, {batch, 1, 1}};
   for (std::size_t t = 0; t < turns.size(); ++t) {
      std::istringstream in(text);
      SampleReader reader(in, p.path, p.block_size);
      xtalk_tests::Reading got;
      std::vector<int> out(batch + 7);
      for (std::size_t k = 0;; ++k) {
         const int capacity = turns[t][k % turns[t].size()];
         const int n = reader.read_values(out.data(), capacity);
         if (n == 0)
            break;
         ASSERT_LE(n, capacity);
         got.values.insert(got.values.end(), out.begin(), out.begin() + n);
         ASSERT_LE(got.values.size(), want.values.size()) << "turn " << t << ": more values than the text has";
      }
      got.end = reader.end_offset();
      got.line = reader.end_line();
      got.column = reader.end_column();
      ASSERT_EQ(got, want) << "turn " << t;
      EXPECT_EQ(reader.end(), DataEnd::not_a_number) << "turn " << t;
   }
}

// The same, cut short at every byte of its last few lines: the data ends
// inside a value, after a sign, inside white space.
TEST_P(ReadoutFormats, CutAnywhereReadsLikeIstream)
{
   const FormatCase &f = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   const std::string text = readout_text(f, 32 * 12, 7);
   for (std::size_t cut = text.size() > 400 ? text.size() - 400 : 0; cut <= text.size(); ++cut) {
      const std::string head = text.substr(0, cut);
      ASSERT_EQ(read_with_reader(head, p.path, p.block_size), read_with_istream(head)) << "cut at " << cut;
   }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ReadoutFormats,
                         testing::Combine(testing::ValuesIn(readout_formats),
                                          testing::ValuesIn(xtalk_tests::read_paths())),
                         [](const testing::TestParamInfo<ReadoutFormats::ParamType> &info) {
                            return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Lines of 32 values in one layout, as a readout writes them line after line
// (the AVX2 path converts such lines by their layout once it has seen one),
// with one byte of one line changed: every path against istream. The
// changed byte makes a value longer or shorter, joins or splits values, or
// ends the data; the lines after it have the layout again.
struct LayoutCase {
   const char *name;
   int digits;            ///< of every value
   int width;             ///< right-aligned in fields this wide (0: none)
   const char *separator; ///< between values
   const char *line_end;
};

const LayoutCase line_layouts[] = {
   {"one_digit", 1, 0, " ", "\n"},         {"three_digits", 3, 0, " ", "\n"},
   {"four_digits", 4, 0, " ", "\n"},       {"five_digits", 5, 0, " ", "\n"},
   {"eight_digits", 8, 0, " ", "\n"},      {"two_spaces", 3, 0, "  ", "\n"},
   {"tabs_crlf", 3, 0, "\t", "\r\n"},      {"padded", 3, 6, "", "\n"},
   {"padded_eight", 5, 8, "", "\n"},       {"seven_digits_tabs", 7, 0, "\t", "\n"},
};

std::string layout_line(const LayoutCase &f, unsigned seed)
{
   std::string line;
   for (int v = 0; v < nchan; ++v) {
      std::string value(1, static_cast<char>('1' + (seed + v) % 9));
      for (int d = 1; d < f.digits; ++d)
         value += static_cast<char>('0' + (seed * 7 + v * 3 + d) % 10);
      if (f.width)
         value = std::string(f.width - value.size(), ' ') + value;
      line += (v ? f.separator : "") + value;
   }
   return line + f.line_end;
}

class LineLayouts : public testing::TestWithParam<std::tuple<LayoutCase, PathCase>> {};

TEST_P(LineLayouts, OneChangedByteReadsLikeIstream)
{
   const LayoutCase &f = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   std::string text;
   for (unsigned line = 0; line < 30; ++line)
      text += layout_line(f, line);
   const std::size_t line_bytes = layout_line(f, 0).size();
   const char bytes[] = {' ', '\t', '\n', '0', '7', '-', '+', 'x', '\0', '\xff'};
   std::uint64_t state = 99;
   for (int t = 0; t < 300; ++t) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // A byte in one of lines 3 to 22, the last ones left for the layout to come back.
      const std::size_t at = 3 * line_bytes + (state >> 33) % (20 * line_bytes);
      std::string changed = text;
      changed[at] = bytes[(state >> 20) % sizeof bytes];
      const int block = t % 3 == 0 ? p.block_size : 400 + static_cast<int>((state >> 40) % 700);
      ASSERT_EQ(read_with_reader(changed, p.path, block), read_with_istream(changed))
         << "byte " << int(changed[at]) << " at " << at << ", block " << block;
   }
   ASSERT_EQ(read_with_reader(text, p.path, p.block_size), read_with_istream(text));
}

INSTANTIATE_TEST_SUITE_P(EveryPath, LineLayouts,
                         testing::Combine(testing::ValuesIn(line_layouts),
                                          testing::ValuesIn(xtalk_tests::read_paths())),
                         [](const testing::TestParamInfo<LineLayouts::ParamType> &info) {
                            return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The generator's formats, as tools/make_recording writes them: every path against istream.
class GeneratorFormats : public testing::TestWithParam<std::tuple<const char *, PathCase>> {};

TEST_P(GeneratorFormats, ReadLikeIstream)
{
   const char *format = std::get<0>(GetParam());
   const PathCase &p = std::get<1>(GetParam());
   SKIP_UNLESS_AVAILABLE(p);
   const char *generator = std::getenv("XTALK_MAKE_RECORDING");
   ASSERT_TRUE(generator && *generator) << "XTALK_MAKE_RECORDING is not set";
   const std::string command = std::string(generator) + " --seed 5 --trains 3 --format " + format;
   std::FILE *out = popen(command.c_str(), "r");
   ASSERT_NE(out, nullptr) << command;
   std::string text;
   char buffer[1 << 16];
   for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
      text.append(buffer, got);
   ASSERT_EQ(pclose(out), 0) << command;
   const xtalk_tests::Reading want = read_with_istream(text);
   ASSERT_GT(want.values.size(), 32u * 700) << command;
   EXPECT_EQ(want.values.size() % nchan, 0u) << command;
   EXPECT_EQ(read_with_reader(text, p.path, p.block_size), want) << command;
}

const char *const generator_formats[] = {"default", "digits12", "digits4", "digits5",
                                         "padded",  "tabs-crlf", "negative", "spaces2"};

INSTANTIATE_TEST_SUITE_P(EveryPath, GeneratorFormats,
                         testing::Combine(testing::ValuesIn(generator_formats),
                                          testing::ValuesIn(xtalk_tests::read_paths())),
                         [](const testing::TestParamInfo<GeneratorFormats::ParamType> &info) {
                            std::string name = std::get<0>(info.param);
                            std::replace(name.begin(), name.end(), '-', '_');
                            return name + "_" + std::get<1>(info.param).name;
                         });

#if XTALK_HAVE_WINDOWS
// Every entry of the window table, through the conversions of every
// instruction set: the values that start in the window's first eight bytes,
// as strtol reads them, or a misfit where one does not end inside the window
// or is longer than eight characters.
struct WindowConversion {
   const char *name;
   xtalk_core::ReadPath path;
   void (*convert)(const char *, const std::uint8_t *, bool, int *);
   void (*convert_short)(const char *, const std::uint8_t *, bool, int *);
};

void avx2_short_window(const char *p, const std::uint8_t *pattern, bool signs, int *out)
{
   // The window in the lower half, then in the upper one (the window at
   // p - 8 in the lower half then gathers nothing, and its values, none, come first).
   alignas(16) static const std::uint8_t nothing[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
   int lower[2 * xtalk_core::window_values];
   xtalk_core::avx2::convert_short_windows(p, pattern, nothing, xtalk_core::window_values, signs, lower);
   xtalk_core::avx2::convert_short_windows(p - 8, nothing, pattern, 0, signs, out);
   for (int i = 0; i < xtalk_core::window_values; ++i)
      EXPECT_EQ(lower[i], out[i]) << "the halves convert differently";
}

class WindowTable : public testing::TestWithParam<WindowConversion> {};

TEST_P(WindowTable, EveryMaskGathersAndConvertsItsValues)
{
   using namespace xtalk_core;
   const WindowConversion &c = GetParam();
   if (!path_available(c.path))
      GTEST_SKIP() << "this processor lacks the instructions of the " << c.name << " path";
   const xtalk_core::WindowTable &table = window_table_with_patterns();
   for (unsigned mask = 0; mask < (1u << 16); ++mask) {
      for (bool signs : {false, true}) {
         // Byte i - 1 of the window for bit i; the byte before it for bit 0.
         // Eight bytes before and after it may be read too.
         char around[8 + 17 + 8];
         std::memset(around, ' ', sizeof around);
         char *const text = around + 8;
         for (int i = 0; i < 16; ++i)
            text[i] = mask >> i & 1 ? static_cast<char>('0' + (i * 7 + mask) % 10) : ' ';
         text[16] = ' ';
         std::vector<long> want;
         bool misfit = false, short_values = true;
         for (int i = 1; i <= 8 && !misfit; ++i) {
            if (text[i] == ' ' || text[i - 1] != ' ')
               continue;
            int end = i;
            while (end < 16 && text[end] != ' ')
               ++end;
            if (signs && end - i > 1)
               text[i] = '-';
            misfit = end == 16 || end - i > 8;
            short_values &= end - i <= 4;
            want.push_back(std::strtol(text + i, nullptr, 10));
         }
         const unsigned meta = table.meta[mask];
         ASSERT_EQ((meta & window_misfit) != 0, misfit) << c.name << " mask " << mask;
         if (misfit)
            continue;
         ASSERT_EQ(meta & 7, want.size()) << c.name << " mask " << mask;
         int got[window_values];
         c.convert(text + 1, table.pattern[mask], signs, got);
         for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << c.name << " mask " << mask << " value " << i << " signs " << signs;
         if (!short_values)
            continue;
         c.convert_short(text + 1, table.short_pattern_of(mask), signs, got);
         for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << c.name << " short, mask " << mask << " value " << i << " signs " << signs;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(
   EveryInstructionSet, WindowTable,
   testing::Values(WindowConversion{"sse", xtalk_core::ReadPath::sse, xtalk_core::ssse3::convert_window,
                                    xtalk_core::ssse3::convert_short_window},
                   WindowConversion{"avx2", xtalk_core::ReadPath::avx2, xtalk_core::avx2::convert_window,
                                    avx2_short_window}),
   [](const testing::TestParamInfo<WindowConversion> &info) { return std::string(info.param.name); });

// The AVX-512 conversion of a chunk's short values, which gathers each value
// by where it starts and ends: the values that start in a chunk of text of
// values of one to four characters (minus signs included), as strtol reads
// them. The text is random but for the cases at the chunk's edges, each
// also made on purpose: a value of the chunk before that ends on its last
// byte or runs on into this chunk (`carry`), one that runs on into the next
// chunk, and 32 values of one character.
TEST(ShortValues, EveryValueThatStartsInTheChunk)
{
   using namespace xtalk_core;
   if (!path_available(ReadPath::avx512))
      GTEST_SKIP() << "this processor lacks the instructions of the avx512 path";
   const std::string blank(64, ' ');
   std::string ones;
   for (int i = 0; i < 32; ++i)
      ones += static_cast<char>('0' + i % 10) + std::string(" ");
   std::vector<std::string> texts = {
      blank + blank + blank,
      "  12" + std::string(60, ' ') + "-345 9" + blank + blank,      // the value before ends before the chunk
      std::string(62, ' ') + "-1" + "23 4" + std::string(60, ' ') + blank, // it runs on into the chunk
      std::string(63, ' ') + "7" + " 23 4" + std::string(59, ' ') + blank, // it ends on the byte before
      blank + std::string(63, ' ') + "-123 " + blank,                 // a value runs on into the next chunk
      blank + std::string(62, ' ') + "99 " + blank,                   // one ends on the chunk's last byte
      blank + ones + blank,
      blank + " " + ones.substr(0, 62) + "7" + "89 " + blank};        // 32 values, the last running on
   unsigned seed = 12345;
   auto next = [&seed](unsigned n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
   for (int t = 0; t < 20000; ++t) {
      std::string text;
      while (text.size() < 3 * 64) {
         const unsigned length = 1 + next(4);
         const bool minus = length > 1 && next(3) == 0;
         if (minus)
            text += '-';
         for (unsigned i = minus; i < length; ++i)
            text += static_cast<char>('0' + next(10));
         text += " \t\n\r"[next(4)];
         if (next(4) == 0)
            text += ' ';
      }
      texts.push_back(text);
   }
   for (const std::string &text : texts) {
      // The chunk is the text's second 64 bytes; the value of the chunk before
      // that reaches the chunk's first byte, if any, is taken already.
      const char *const base = text.data() + 64;
      auto in_value = [&text](std::size_t i) { return !SampleReader::is_space(static_cast<unsigned char>(text[i])); };
      const bool carry = in_value(63);
      std::vector<long> want;
      for (std::size_t i = 64; i < 128; ++i)
         if (in_value(i) && !in_value(i - 1))
            want.push_back(std::strtol(text.c_str() + i, nullptr, 10));
      const ChunkMasks here = avx512::classify(base), after = avx512::classify(base + chunk_size);
      int got[chunk_room];
      if (here.minus)
         avx512::convert_short_values<true>(base, ~here.space, carry, ~after.space, got);
      else
         avx512::convert_short_values<false>(base, ~here.space, carry, ~after.space, got);
      for (std::size_t j = 0; j < want.size(); ++j)
         ASSERT_EQ(got[j], want[j]) << "value " << j << " of the chunk [" << text.substr(64, 64) << "], carry " << carry;
   }
}
#endif

// The byte classes of the fast paths, for every byte value at every position of a chunk.
TEST(ChunkClassification, EveryByteAtEveryPosition)
{
   using namespace xtalk_core;
   auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
   for (int byte = 0; byte < 256; ++byte) {
      for (int at = 0; at < chunk_size; ++at) {
         char chunk[chunk_size];
         for (int i = 0; i < chunk_size; ++i)
            chunk[i] = "7 -"[i % 3];
         chunk[at] = static_cast<char>(byte);
         ChunkMasks want;
         for (int i = 0; i < chunk_size; ++i) {
            const unsigned char c = static_cast<unsigned char>(chunk[i]);
            want.space |= std::uint64_t(is_space(c)) << i;
            want.minus |= std::uint64_t(c == '-') << i;
            want.other |= !is_space(c) && c != '-' && !(c >= '0' && c <= '9');
         }
         std::vector<std::pair<const char *, ChunkMasks>> got = {{"swar", swar::classify(chunk)}};
#if XTALK_HAVE_SSE2
         got.push_back({"sse2", sse2::classify(chunk)});
#endif
#if XTALK_HAVE_WINDOWS
         if (path_available(ReadPath::avx2))
            got.push_back({"avx2", avx2::classify(chunk)});
         if (path_available(ReadPath::avx512))
            got.push_back({"avx512", avx512::classify(chunk)});
#endif
         for (const auto &g : got) {
            ASSERT_EQ(g.second.space, want.space) << g.first << " byte " << byte << " at " << at;
            ASSERT_EQ(g.second.minus, want.minus) << g.first << " byte " << byte << " at " << at;
            ASSERT_EQ(g.second.other, want.other) << g.first << " byte " << byte << " at " << at;
         }
      }
   }
}

// A stream of more than 4 GiB, made up as it is read: offsets and counts past 32 bits.
class RepeatingText : public std::streambuf {
public:
   RepeatingText(std::string unit, long long repeats, std::string tail)
      : unit_(std::move(unit)), left_(repeats), tail_(std::move(tail))
   {
      chunk_.reserve(1 << 20);
      while (chunk_.size() + unit_.size() <= chunk_.capacity())
         chunk_ += unit_;
   }

private:
   int_type underflow() override
   {
      if (left_ > 0) {
         const long long units = std::min<long long>(left_, chunk_.size() / unit_.size());
         left_ -= units;
         char *b = &chunk_[0];
         setg(b, b, b + units * unit_.size());
      } else if (!tail_done_) {
         tail_done_ = true;
         char *b = &tail_[0];
         setg(b, b, b + tail_.size());
      } else {
         return traits_type::eof();
      }
      return traits_type::to_int_type(*gptr());
   }

   std::string unit_;
   std::string chunk_;
   long long left_;
   std::string tail_;
   bool tail_done_ = false;
};

TEST(LargeInput, PastFourGiBOffsetsLinesAndSamplesStayExact)
{
   std::string line;
   for (int c = 0; c < nchan; ++c)
      line += std::string(c % 2 ? "481" : "-2") + (c + 1 < nchan ? " " : "\n");
   const long long lines = (5LL << 30) / static_cast<long long>(line.size()); // a little over 5 GiB
   RepeatingText text(line, lines, "1 2 3 oops\n");
   std::istream in(&text);
   SampleReader reader(in);
   int sample[nchan];
   long long sum = 0;
   while (reader.read_sample(sample))
      sum += sample[0] + sample[1];
   EXPECT_EQ(reader.samples_read(), lines);
   EXPECT_EQ(sum, lines * (481 - 2));
   EXPECT_EQ(reader.end(), DataEnd::not_a_number);
   EXPECT_EQ(reader.end_offset(), lines * static_cast<long long>(line.size()) + 6);
   EXPECT_EQ(reader.end_line(), lines + 1);
   EXPECT_EQ(reader.end_column(), 7);
   EXPECT_EQ(reader.unfinished_values(), 3);
}

} // namespace
