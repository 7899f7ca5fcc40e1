// The kernel sets' registry and choice by name, and the conversions of short
// values of every set over their whole input space, or over a set of inputs
// that covers it (each test says why).

#include "reading.h"
#include "text/sample_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace xtalk_core;

TEST(KernelRegistry, EverySetIsFoundByItsPathAndTheBestIsTheLastThatRuns)
{
   std::set<std::string> names;
   const KernelSet *last_supported = nullptr;
   for (const KernelSet &k : kernel_sets()) {
      EXPECT_TRUE(names.insert(k.name).second) << k.name << " twice";
      EXPECT_EQ(kernels_of(k.path), &k) << k.name;
      EXPECT_EQ(path_available(k.path), k.supported()) << k.name;
      if (k.supported()) {
         last_supported = &k;
         EXPECT_EQ(kernels_for(k.path), &k) << k.name;
         EXPECT_EQ(resolve_path(k.path), k.path) << k.name;
      }
   }
   EXPECT_EQ(std::string(kernel_sets().begin()->name), "portable");
   EXPECT_TRUE(kernel_sets().begin()->supported());
   EXPECT_EQ(&best_kernels(), last_supported);
   EXPECT_EQ(kernels_for(ReadPath::plain), nullptr);
   EXPECT_EQ(resolve_path(ReadPath::plain), ReadPath::plain);
}

// XTALK_KERNELS's value: a set this processor runs is taken, anything else is
// an error that names the value and says what there is.
struct ChoiceCase {
   const char *name;          ///< the variable's value; null: not set
   const char *want;          ///< the set chosen; null: none
   std::vector<std::string> said; ///< what the error says
};

TEST(KernelChoice, ANameChoosesItsSetOrSaysWhyNot)
{
   std::vector<ChoiceCase> cases = {
      {nullptr, best_kernels().name, {}},
      {"", best_kernels().name, {}},
      {"portable", "portable", {}},
      {"avx1024", nullptr, {"XTALK_KERNELS=avx1024", "no such kernel set", "portable, sse, avx2, avx512", "runs portable"}},
      {"AVX2", nullptr, {"XTALK_KERNELS=AVX2", "no such kernel set"}},
      {"avx2 ", nullptr, {"no such kernel set"}},
      {"best", nullptr, {"no such kernel set"}},
   };
   for (const char *name : kernel_set_names) {
      const KernelSet *k = nullptr;
      for (const KernelSet &s : kernel_sets())
         if (std::strcmp(s.name, name) == 0)
            k = &s;
      if (!k)
         cases.push_back({name, nullptr, {"not built for this processor's architecture"}});
      else if (k->supported())
         cases.push_back({name, name, {}});
      else
         cases.push_back({name, nullptr, {std::string("this processor lacks ") + k->needs}});
   }
   for (const ChoiceCase &c : cases) {
      const std::string shown = c.name ? std::string("\"") + c.name + "\"" : "unset";
      const KernelChoice got = choose_kernels(c.name);
      if (c.want) {
         ASSERT_NE(got.set, nullptr) << shown << ": " << got.error;
         EXPECT_STREQ(got.set->name, c.want) << shown;
         EXPECT_EQ(got.error, "") << shown;
         continue;
      }
      EXPECT_EQ(got.set, nullptr) << shown;
      for (const std::string &s : c.said)
         EXPECT_NE(got.error.find(s), std::string::npos) << shown << ": " << got.error << "\n  lacks: " << s;
   }
}

// A reader asked for `best` when XTALK_KERNELS chooses nothing throws with
// the choice's message; a child process, since the choice is made once a process.
TEST(KernelChoice, AReaderOfTheBestKernelsThrowsForAnUnknownName)
{
   const char *self = std::getenv("XTALK_KERNELS_TEST_CHILD");
   if (self) {
      // In the child: report what the reader's construction did.
      std::istringstream in("1 2 3");
      try {
         SampleReader reader(in);
         std::printf("constructed\n");
      } catch (const std::invalid_argument &e) {
         std::printf("threw: %s\n", e.what());
      }
      std::exit(0);
   }
   char exe[4096];
   const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(length, 0);
   exe[length] = '\0';
   const std::string command = std::string("XTALK_KERNELS_TEST_CHILD=1 XTALK_KERNELS=sse4 '") + exe +
                               "' --gtest_filter=KernelChoice.AReaderOfTheBestKernelsThrowsForAnUnknownName 2>&1";
   FILE *out = popen(command.c_str(), "r");
   ASSERT_NE(out, nullptr);
   std::string text;
   char buffer[4096];
   for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
      text.append(buffer, got);
   ASSERT_EQ(pclose(out), 0) << text;
   EXPECT_NE(text.find("threw: XTALK_KERNELS=sse4: no such kernel set"), std::string::npos) << text;
}

/// Writes the `length` digits of `n`, leading zeros included, to p.
void write_digits(char *p, long n, int length)
{
   for (int i = length - 1; i >= 0; --i, n /= 10)
      p[i] = static_cast<char>('0' + n % 10);
}

// The portable conversion of one value (the chunk path's, which every set
// falls back on): every digit string of one to seven characters, minus
// sign or not, followed by white space or a letter, converts. One of eight
// characters is refused (0) whatever its digits, as no byte of the eight
// read ends it: a spread of them stands for all.
TEST(ShortValueConversion, PortableEveryDigitStringUpToSevenCharacters)
{
   for (bool minus : {false, true}) {
      for (int length = 1; length + minus <= 8; ++length) {
         long count = 1;
         for (int i = 0; i < length; ++i)
            count *= 10;
         const int characters = length + minus;
         const long step = characters > 7 ? 99991 : 1;
         for (long n = 0; n < count; n += step) {
            char text[16];
            std::memset(text, ' ', sizeof text);
            text[0] = '-';
            write_digits(text + minus, n, length);
            text[characters] = n % 3 == 0 ? '\n' : n % 3 == 1 ? ' ' : 'x';
            int value = -1;
            const int got = convert_value(text, value);
            if (characters > 7) {
               ASSERT_EQ(got, 0) << std::string(text, 9);
               continue;
            }
            ASSERT_EQ(got, characters) << std::string(text, 9);
            ASSERT_EQ(value, minus ? -n : n) << std::string(text, 9);
         }
      }
   }
}

// The conversion of runs of three-digit groups, portable and SSE2. Each of
// the 16 groups is converted in lanes of its own (no sum carries into the
// next group) and each byte is tested against its place alone, the flags
// being or-ed together and the first flagged group taken. So every group
// value at every place, with every white space after it, covers the
// conversion; every byte value at every one of the 64 places, alone among
// fitting groups, covers the test of the shape; and two misfits at once
// show that the first is taken.
struct FixedWidthKernel {
   const char *name;
   int (*convert)(const char *, int *);
};

class FixedWidthConversion : public testing::TestWithParam<FixedWidthKernel> {};

TEST_P(FixedWidthConversion, EveryGroupAtEveryPlaceAndEveryByteThatBreaksIt)
{
   const FixedWidthKernel &k = GetParam();
   const char spaces[] = " \t\n\v\f\r";
   char text[fixed_width_bytes];
   auto fill = [&text](int seed) {
      for (int g = 0; g < fixed_width_values; ++g) {
         write_digits(text + 4 * g, (seed + 37 * g) % 1000, 3);
         text[4 * g + 3] = ' ';
      }
   };
   for (int place = 0; place < fixed_width_values; ++place) {
      for (int v = 0; v < 1000; ++v) {
         for (int s = 0; s < 6; ++s) {
            fill(v + s);
            write_digits(text + 4 * place, v, 3);
            text[4 * place + 3] = spaces[s];
            int out[fixed_width_values];
            ASSERT_EQ(k.convert(text, out), fixed_width_values) << k.name << " group " << place << " value " << v;
            for (int g = 0; g < fixed_width_values; ++g)
               ASSERT_EQ(out[g], g == place ? v : (v + s + 37 * g) % 1000)
                  << k.name << " group " << g << ", value " << v << " at " << place;
         }
      }
   }
   for (int at = 0; at < fixed_width_bytes; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
         fill(at * 256 + byte);
         text[at] = static_cast<char>(byte);
         const bool digit_place = at % 4 != 3;
         const bool fits = digit_place ? byte >= '0' && byte <= '9' : SampleReader::is_space(byte);
         int out[fixed_width_values];
         const int got = k.convert(text, out);
         ASSERT_EQ(got, fits ? fixed_width_values : at / 4) << k.name << " byte " << byte << " at " << at;
         for (int g = 0; g < got; ++g)
            ASSERT_EQ(out[g], std::atoi(std::string(text + 4 * g, 3).c_str())) << k.name << " byte " << byte;
         if (fits || at < 4)
            continue;
         // A second misfit after the first group, before this one: that one counts.
         text[1] = 'x';
         EXPECT_EQ(k.convert(text, out), 0) << k.name << " byte " << byte << " at " << at;
      }
   }
}

std::vector<FixedWidthKernel> fixed_width_kernels()
{
   std::vector<FixedWidthKernel> k = {{"portable", swar::convert_fixed_width}};
#if XTALK_HAVE_SSE2
   k.push_back({"sse2", sse2::convert_fixed_width});
#endif
   return k;
}

INSTANTIATE_TEST_SUITE_P(EverySet, FixedWidthConversion, testing::ValuesIn(fixed_width_kernels()),
                         [](const testing::TestParamInfo<FixedWidthKernel> &info) { return std::string(info.param.name); });

// Lines of 32 three-digit values, the bulk of a readout, which the line path
// converts from the bytes once it knows the layout (avx2, avx512), the
// fixed-width runs 16 at a time (every set): every value at every one of
// the 32 places of a line, the place's values in 1000 lines (line i has
// (i + 37 * place) % 1000), through every set, as the plain reader reads them.
class ThreeDigitLines : public testing::TestWithParam<xtalk_tests::PathCase> {};

TEST_P(ThreeDigitLines, EveryValueAtEveryPlaceOfALine)
{
   const xtalk_tests::PathCase &p = GetParam();
   if (!p.available())
      GTEST_SKIP() << "this processor lacks the instructions of the " << p.name << " kernels";
   std::string text;
   char group[8];
   for (int line = 0; line < 1000; ++line)
      for (int place = 0; place < nchan; ++place) {
         std::snprintf(group, sizeof group, "%03d%c", (line + 37 * place) % 1000, place == nchan - 1 ? '\n' : ' ');
         text += group;
      }
   const xtalk_tests::Reading got = xtalk_tests::read_with_reader(text, p.path, p.block_size);
   ASSERT_EQ(got.values.size(), 1000u * nchan);
   for (int line = 0; line < 1000; ++line)
      for (int place = 0; place < nchan; ++place)
         ASSERT_EQ(got.values[nchan * line + place], (line + 37 * place) % 1000) << "line " << line << " place " << place;
   EXPECT_EQ(got, xtalk_tests::read_with_reader(text, ReadPath::plain, SampleReader::default_block_size));
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ThreeDigitLines, testing::ValuesIn(xtalk_tests::read_paths()),
                         [](const testing::TestParamInfo<xtalk_tests::PathCase> &info) { return info.param.name; });

#if XTALK_HAVE_WINDOWS
// The window conversions of short values (SSSE3, AVX2): every mask of a
// window is checked by the window table's test (sample_reader_test.cpp) with
// one digit string per mask. The lanes are converted alike and apart (one
// multiply-add over each lane's four bytes), so it remains to show that
// every digit string of one to four characters, minus sign or not, converts
// in a lane: here each at every start in the window's first eight bytes,
// which puts it in lanes 0 to 3 as values before it take the lanes before.
struct ShortWindowKernel {
   const char *name;
   ReadPath path;
   void (*convert)(const char *p, const std::uint8_t *pattern, bool signs, int *out);
};

void avx2_upper_half(const char *p, const std::uint8_t *pattern, bool signs, int *out)
{
   alignas(16) static const std::uint8_t nothing[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
   avx2::convert_short_windows(p - 8, nothing, pattern, 0, signs, out);
}

void avx2_lower_half(const char *p, const std::uint8_t *pattern, bool signs, int *out)
{
   alignas(16) static const std::uint8_t nothing[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
   int both[2 * window_values];
   avx2::convert_short_windows(p, pattern, nothing, window_values, signs, both);
   std::memcpy(out, both, sizeof(int) * window_values);
}

class ShortWindows : public testing::TestWithParam<ShortWindowKernel> {};

TEST_P(ShortWindows, EveryDigitStringInEveryLane)
{
   const ShortWindowKernel &k = GetParam();
   if (!path_available(k.path))
      GTEST_SKIP() << "this processor lacks the instructions of the " << k.name << " kernels";
   const xtalk_core::WindowTable &table = window_table();
   for (int start = 1; start <= 8; ++start) {
      for (bool minus : {false, true}) {
         for (int length = 1; length + minus <= 4; ++length) {
            long count = 1;
            for (int i = 0; i < length; ++i)
               count *= 10;
            for (long n = 0; n < count; ++n) {
               // Bit i of the mask for byte i - 1 of the window; values of
               // one digit before the start, one in every other byte.
               char around[8 + 17 + 8];
               std::memset(around, ' ', sizeof around);
               char *const text = around + 8;
               std::vector<long> want;
               for (int i = 2; i < start - 1; i += 2) {
                  text[i] = static_cast<char>('1' + i);
                  want.push_back(i + 1);
               }
               text[start] = '-';
               write_digits(text + start + minus, n, length);
               want.push_back(minus ? -n : n);
               unsigned mask = 0;
               for (int i = 0; i < 16; ++i)
                  mask |= unsigned(text[i] != ' ') << i;
               int got[window_values];
               k.convert(text + 1, table.short_pattern_of(mask), minus, got);
               for (std::size_t j = 0; j < want.size(); ++j)
                  ASSERT_EQ(got[j], want[j]) << k.name << " [" << std::string(text, 16) << "] value " << j;
            }
         }
      }
   }
}

INSTANTIATE_TEST_SUITE_P(EverySet, ShortWindows,
                         testing::Values(ShortWindowKernel{"sse", ReadPath::sse, ssse3::convert_short_window},
                                         ShortWindowKernel{"avx2_lower", ReadPath::avx2, avx2_lower_half},
                                         ShortWindowKernel{"avx2_upper", ReadPath::avx2, avx2_upper_half}),
                         [](const testing::TestParamInfo<ShortWindowKernel> &info) {
                            return std::string(info.param.name);
                         });

/// Whether text[i] is inside a value.
bool inside(const std::string &text, std::size_t i)
{
   return !SampleReader::is_space(static_cast<unsigned char>(text[i]));
}

/// Checks the AVX-512 conversion of the short values that start in the
/// second 64 bytes of `text` against strtol; false (with a failure) where it differs.
bool short_values_convert(const std::string &text)
{
   const char *const base = text.data() + 64;
   const bool carry = inside(text, 63);
   std::vector<long> want;
   for (std::size_t i = 64; i < 128; ++i)
      if (inside(text, i) && !inside(text, i - 1))
         want.push_back(std::strtol(text.c_str() + i, nullptr, 10));
   const ChunkMasks here = avx512::classify(base), after = avx512::classify(base + chunk_size);
   int got[chunk_room];
   if (here.minus)
      avx512::convert_short_values<true>(base, ~here.space, carry, ~after.space, got);
   else
      avx512::convert_short_values<false>(base, ~here.space, carry, ~after.space, got);
   for (std::size_t j = 0; j < want.size(); ++j)
      if (got[j] != want[j]) {
         ADD_FAILURE() << "value " << j << " of the chunk [" << text.substr(64, 64) << "] then ["
                       << text.substr(128, 8) << "], carry " << carry << ": " << got[j] << ", want " << want[j];
         return false;
      }
   return true;
}

// The AVX-512 conversion of a chunk's short values gathers value j into
// lane j from where the j-th start and the j-th end of a value lie (bytes 0
// to 63 of the chunk, or of the next one for a value that runs on), and
// converts every lane alike. A lane's result is thus a function of its
// index, its value's start and end, the value's characters and what the
// chunk before leaves (a value that runs on into the chunk, whose end is
// not this chunk's first). The cases cover these: (1) every digit string of
// one to four characters, minus sign or not, at every start in the chunk
// (those that do not fit before its end run on into the next chunk), after
// each lead-in the chunk before can leave; (2) every lane at every start,
// with values of each length before it, so that lane, start and end take
// every combination that a chunk can have. After the value, the text is
// blank, or values follow from the byte after its white space on, in this
// chunk and in the next one, where a value that runs on ends: it ends at
// its first white space whatever follows.
TEST(ShortValues, EveryDigitStringAtEveryStartAndEveryLane)
{
   if (!path_available(ReadPath::avx512))
      GTEST_SKIP() << "this processor lacks the instructions of the avx512 kernels";
   const std::string blank(64, ' ');
   // Values from `from` on, to the text's last byte, which stays blank.
   auto follow = [](std::string &text, std::size_t from) {
      const std::string values = "1 22 -33 4444 -5 ";
      for (std::size_t i = from; i + 1 < text.size(); ++i)
         text[i] = values[(i - from) % values.size()];
   };
   // The end of the chunk before: nothing, a value ending on its last byte,
   // or one running on one to three bytes into this chunk.
   const char *const lead_ins[][2] = {{" ", ""}, {"-7", ""}, {"-1", "2"}, {"1", "23"}, {"9", "999"}};
   for (const auto &lead : lead_ins) {
      const int taken = static_cast<int>(std::strlen(lead[1]));
      const std::string before = blank.substr(0, 64 - std::strlen(lead[0])) + lead[0] + lead[1];
      for (int start = taken == 0 && lead[0][0] == ' ' ? 0 : taken + 1; start < 64; ++start) {
         for (bool minus : {false, true}) {
            for (int length = 1; length + minus <= 4; ++length) {
               long count = 1;
               for (int i = 0; i < length; ++i)
                  count *= 10;
               for (bool followed : {false, true}) {
                  std::string text = before + blank + blank;
                  if (followed)
                     follow(text, 64 + start + minus + length + 1);
                  text[64 + start] = '-';
                  for (long n = 0; n < count; ++n) {
                     write_digits(&text[64 + start + minus], n, length);
                     if (!short_values_convert(text))
                        return;
                  }
               }
            }
         }
      }
   }
   for (int length = 1; length <= 4; ++length) {
      for (int lane = 0; lane < chunk_room; ++lane) {
         // `lane` values of `length` characters (or as many as fit, one
         // space apart), then one of each length at every start after them.
         std::string head;
         for (int j = 0; j < lane && head.size() + length + 1 <= 64; ++j)
            head += std::string(length - 1, static_cast<char>('1' + j % 9)) + static_cast<char>('0' + j % 10) + ' ';
         for (std::size_t start = head.size(); start < 64; ++start)
            for (const char *value : {"5", "-6", "789", "-123", "4567"})
               for (bool followed : {false, true}) {
                  std::string text = blank + head + std::string(64 - head.size(), ' ') + blank;
                  text.replace(64 + start, std::strlen(value), value);
                  if (followed)
                     follow(text, 64 + start + std::strlen(value) + 1);
                  if (!short_values_convert(text))
                     return;
               }
      }
   }
}
#endif

} // namespace
