// The table file, byte for byte.

#include "trains/cross_talk_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Captures what the writer prints to a stdio stream as a string, by giving it a memory stream in
// place of a file. With `parity` true the rows hold the odd channels, with false the even ones.
std::string table_text(const double (&pk)[npeaks][nchan], bool parity)
{
   char *buf = nullptr;
   std::size_t size = 0;
   std::FILE *out = open_memstream(&buf, &size);
   xtalk_core::write_cross_talk_table(out, pk, parity);
   // Closing flushes the stream; only then are `buf` and `size` sure to describe the whole text.
   std::fclose(out);
   std::string text(buf, size);
   // The stream's buffer belongs to the caller even after fclose, and `text` already holds its own
   // copy.
   std::free(buf);
   return text;
}

// A newline at the very end adds no empty line, so the count is that of the printed lines.
std::vector<std::string> lines_of(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);)
      lines.push_back(line);
   return lines;
}

TEST(CrossTalkTable, OddChannelsAgainstTheEvenMean)
{
   double pk[npeaks][nchan] = {};
   for (int k = 0; k < npeaks; ++k) {
      for (int c = 0; c < nchan; c += 2)
         pk[k][c] = c < 16 ? -90.0 : -110.0; // even mean: -100
      // Over the reference of -100 this gives 0.02 * (k + 1): 2.00e-02 for peak 0, 3.00e-01 for
      // peak 14.
      for (int c = 1; c < nchan; c += 2)
         pk[k][c] = -2.0 * (k + 1);
      pk[k][1] = -100;  // equal to the reference: 1
      pk[k][3] = 100;   // opposite sign: -1
      pk[k][5] = 12345; // -1.2345e+02
   }
   const std::vector<std::string> lines = lines_of(table_text(pk, true));
   // A heading and 15 peaks; stopping here also keeps the indexing below in range.
   ASSERT_EQ(lines.size(), 16u);
   EXPECT_EQ(lines[0], "Peak #     ch  1     ch  3     ch  5     ch  7     ch  9     ch 11     ch 13     ch 15"
                       "     ch 17     ch 19     ch 21     ch 23     ch 25     ch 27     ch 29     ch 31");
   EXPECT_EQ(lines[1], "     0  1.00e+00 -1.00e+00 -1.23e+02  2.00e-02  2.00e-02  2.00e-02  2.00e-02  2.00e-02"
                       "  2.00e-02  2.00e-02  2.00e-02  2.00e-02  2.00e-02  2.00e-02  2.00e-02  2.00e-02");
   EXPECT_EQ(lines[15].substr(0, 36), "    14  1.00e+00 -1.00e+00 -1.23e+02");
   // Column 36 is 6 for the peak number plus three ratios of 10, so this is channel 7.
   EXPECT_EQ(lines[15].substr(36, 10), "  3.00e-01");
   for (const std::string &line : lines)
      EXPECT_EQ(line.size(), 6u + 16 * 10) << line;
}

TEST(CrossTalkTable, EvenChannelsAgainstTheOddMean)
{
   double pk[npeaks][nchan] = {};
   // Each even channel gets its own ratio, 0.02 * (c + 1), so a swapped column would show: channel
   // 2 gives 0.06, channel 30 gives 0.62.
   for (int k = 0; k < npeaks; ++k)
      for (int c = 0; c < nchan; ++c)
         pk[k][c] = c % 2 ? -400.0 : -8.0 * (c + 1);
   const std::vector<std::string> lines = lines_of(table_text(pk, false));
   ASSERT_EQ(lines.size(), 16u);
   EXPECT_EQ(lines[0].substr(0, 26), "Peak #     ch  0     ch  2");
   EXPECT_EQ(lines[0].substr(156), "     ch 30");
   EXPECT_EQ(lines[3].substr(0, 26), "     2  2.00e-02  6.00e-02");
   // 156 is 6 + 15 * 10, the start of the last column.
   EXPECT_EQ(lines[3].substr(156), "  6.20e-01");
}

TEST(CrossTalkTable, ZeroReferenceStillGivesSixteenLinesOfSeventeenFields)
{
   double pk[npeaks][nchan] = {}; // as after loading: every ratio is 0/0
   for (bool parity : {false, true}) {
      const std::vector<std::string> lines = lines_of(table_text(pk, parity));
      ASSERT_EQ(lines.size(), 16u);
      for (std::size_t l = 1; l < lines.size(); ++l) {
         std::istringstream fields(lines[l]);
         std::vector<std::string> f;
         for (std::string w; fields >> w;)
            f.push_back(w);
         // The peak number and 16 ratios; a NaN must still fill its field, or splitting at blanks
         // would count fewer.
         ASSERT_EQ(f.size(), 17u) << lines[l];
         EXPECT_EQ(f[0], std::to_string(l - 1));
         // Searched for, not compared, because a NaN may print with a sign.
         EXPECT_NE(f[1].find("nan"), std::string::npos) << f[1];
      }
   }
}

} // namespace
