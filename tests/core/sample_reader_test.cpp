// The reader must read exactly what `std::istream >> int` reads, and end the
// data exactly where it fails.

#include "sample_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using xtalk_core::DataEnd;
using xtalk_core::SampleReader;

namespace {

std::vector<int> read_with_istream(const std::string &text)
{
   std::istringstream in(text);
   std::vector<int> values;
   int v;
   while (in >> v)
      values.push_back(v);
   return values;
}

std::vector<int> read_with_reader(const std::string &text, DataEnd *why = nullptr)
{
   std::istringstream in(text);
   SampleReader reader(in);
   std::vector<int> values;
   int v;
   while (reader.read_value(v))
      values.push_back(v);
   if (why)
      *why = reader.end();
   return values;
}

struct ReadCase {
   const char *name;
   std::string text;
   DataEnd end;
};

class ReadsLikeIstream : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadsLikeIstream, SameValuesAndSameEnd)
{
   const ReadCase &c = GetParam();
   DataEnd why;
   const std::vector<int> got = read_with_reader(c.text, &why);
   EXPECT_EQ(got, read_with_istream(c.text));
   EXPECT_EQ(why, c.end);
}

using std::string_literals::operator""s;

INSTANTIATE_TEST_SUITE_P(
   TrickyInputs, ReadsLikeIstream,
   testing::Values(ReadCase{"plain", "1 2 3\n", DataEnd::end_of_input},
                   ReadCase{"every_space_of_the_classic_locale", " \t\n\v\f\r-5\n+7\t\v\f\r8 ", DataEnd::end_of_input},
                   ReadCase{"empty", "", DataEnd::end_of_input},
                   ReadCase{"only_space", " \n\t ", DataEnd::end_of_input},
                   ReadCase{"last_value_without_space", "4 5 42", DataEnd::end_of_input},
                   ReadCase{"point_ends_data", "1 3.5 4", DataEnd::not_a_number},
                   ReadCase{"letters_after_digits", "12abc 7", DataEnd::not_a_number},
                   ReadCase{"plus_sign", "+7 +0", DataEnd::end_of_input},
                   ReadCase{"lone_plus_at_end", "1 +", DataEnd::not_a_number},
                   ReadCase{"lone_minus_before_space", "1 - 3", DataEnd::not_a_number},
                   ReadCase{"two_signs", "1 +-3", DataEnd::not_a_number},
                   ReadCase{"leading_zeros", "00012 -0007 000", DataEnd::end_of_input},
                   ReadCase{"minus_zero", "-0", DataEnd::end_of_input},
                   ReadCase{"int_max", "2147483647 1", DataEnd::end_of_input},
                   ReadCase{"int_max_plus_one", "1 2147483648 1", DataEnd::out_of_range},
                   ReadCase{"int_min", "-2147483648 1", DataEnd::end_of_input},
                   ReadCase{"int_min_minus_one", "1 -2147483649 1", DataEnd::out_of_range},
                   ReadCase{"many_zeros_then_int_max", "+0000000000000000000000002147483647", DataEnd::end_of_input},
                   ReadCase{"longer_than_any_int", "1 99999999999999999999999999999 2", DataEnd::out_of_range},
                   ReadCase{"past_64_bit", "18446744073709551617", DataEnd::out_of_range},
                   ReadCase{"hex_prefix_reads_zero", "0x10", DataEnd::not_a_number},
                   ReadCase{"exponent", "1e5", DataEnd::not_a_number},
                   ReadCase{"comma", "1,000", DataEnd::not_a_number},
                   ReadCase{"nul_byte", "5\0 6"s, DataEnd::not_a_number},
                   ReadCase{"high_byte_is_not_space", "5 \xa0 6", DataEnd::not_a_number},
                   ReadCase{"utf8_digit", "5 \xef\xbc\x91", DataEnd::not_a_number},
                   ReadCase{"negative_values", "-1 -35 -2147483647", DataEnd::end_of_input}),
   [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(SampleReader, ValueAcrossBlockBoundaryReadsWhole)
{
   // Put numbers astride the end of the first and second input blocks.
   constexpr std::size_t block = SampleReader::block_size;
   for (std::size_t pad : {block - 2, block - 1, block, 2 * block - 3}) {
      std::string text(pad, ' ');
      text += "-123456789 2147483647 7";
      EXPECT_EQ(read_with_reader(text), read_with_istream(text)) << "padding " << pad;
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

} // namespace
