/// \file
/// The reader's line path on x86-64 with AVX2: a readout writes line after
/// line of 32 values in one layout (the same number of digits in each place,
/// the same white space between them), so once the layout of one line is
/// known, the next ones need neither a search for their values nor a table.
///
/// A layout is learnt from the text at a value's start: where each of the
/// next 32 values starts and ends, up to the first byte after the white space
/// that follows the last one. From that come its conversion steps: each
/// gathers the values of two 16-byte windows of the line with one byte
/// shuffle (four values of up to four digits per window, in lanes of four
/// bytes, or two of up to eight, in lanes of eight) and converts them with
/// multiply-adds, as the window path does.
///
/// A line of the text is taken in the layout only if it has a digit where
/// the layout has a digit, and where it has white space the very same byte.
/// Anything else (a value one digit longer or shorter, a minus sign, a
/// letter, a tab for a space) leaves the line to the window path, which
/// decides it; the layout is then learnt again from the text further on.
/// Where lines do not repeat (values whose length varies), learning fails or
/// its layout does not last, and it is tried less and less often.
///
/// A line may also have some values shorter than the layout's, right-aligned
/// in their places behind spaces, as columns padded with spaces are written
/// (printf's "%6d"): the spaces read as leading zeros.
///
/// Every line the line path takes ends with its line feed and holds no other,
/// so the reader counts the lines it took instead of their bytes' line feeds.

#ifndef XTALK_TEXT_SCAN_LINES_H
#define XTALK_TEXT_SCAN_LINES_H

#include "../xtalk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace xtalk_core {

/// Bytes a layout may span, and the steps that convert it (each takes at
/// least one value from each of its two windows).
constexpr int layout_max_bytes = 256;
constexpr int layout_blocks = layout_max_bytes / 32;
constexpr int layout_max_steps = nchan / 2;
/// Bytes the line path needs before the limit: the white space it may skip
/// first (up to 31 bytes), and what learning a layout classifies after it.
constexpr int line_scan_needs = layout_max_bytes + 128;
/// Room in the output that converting a line needs: its values and the
/// lanes its last step writes beyond them.
constexpr int line_room = nchan + 8;

/// One line's layout, learnt from the text, and how to convert it.
struct LineLayout {
   struct Step {
      alignas(32) std::uint8_t shuffle[32]; ///< per half: its window's bytes to lanes, right-aligned; 0x80 makes 0
      std::uint16_t first, second;         ///< offsets of the two windows in the line
      std::uint8_t first_out, second_out;  ///< where in the line's values those of each window go
   };
   /// Each byte of a line fits if it is at most `range` above `want`
   /// (unsigned): '0' and 9 where the layout has a digit, its white space
   /// byte and 0 elsewhere in its bytes, and 0 and 255 (any byte) beyond
   /// them, so that whole blocks are compared.
   alignas(32) std::uint8_t want[layout_max_bytes];
   alignas(32) std::uint8_t range[layout_max_bytes];
   /// The digits of each block that may be spaces, in a value shorter than
   /// the layout's: all of a value's but its last.
   std::uint32_t shorter[layout_blocks];
   Step steps[layout_max_steps];
   int bytes = 0; ///< 0: no layout
   int blocks = 0;
   int nsteps = 0;
   bool long_values = false; ///< some value has five to eight digits: lanes of eight bytes
   /// Three digits and one white space, 32 times: converted straight from
   /// the bytes, without the steps' shuffles.
   bool three_digit_groups = false;
};

/// Where the values of a line lie, found from its classified bytes.
struct LineValues {
   int start[nchan];
   int length[nchan];
   int bytes; ///< up to the first byte after the white space after the last value
};

/// Fills `layout` from the values of the line at p; false if they do not fit one.
inline bool make_layout(const char *p, const LineValues &line, LineLayout &layout)
{
   layout.bytes = 0;
   if (line.bytes > layout_max_bytes)
      return false;
   layout.long_values = false;
   layout.three_digit_groups = true;
   for (int v = 0; v < nchan; ++v) {
      layout.long_values |= line.length[v] > 4;
      const int next = v + 1 < nchan ? line.start[v + 1] : line.bytes;
      layout.three_digit_groups &= line.start[v] == 4 * v && line.length[v] == 3 && next == 4 * v + 4;
   }
   const int lane = layout.long_values ? 8 : 4;
   const int lanes = 16 / lane;

   std::memcpy(layout.want, p, line.bytes);
   std::memset(layout.want + line.bytes, 0, sizeof layout.want - line.bytes);
   std::memset(layout.range, 0, line.bytes);
   std::memset(layout.range + line.bytes, 0xff, sizeof layout.range - line.bytes);
   for (int v = 0; v < nchan; ++v) {
      std::memset(layout.want + line.start[v], '0', line.length[v]);
      std::memset(layout.range + line.start[v], 9, line.length[v]);
   }
   layout.blocks = (line.bytes + 31) / 32;
   for (int b = 0; b < layout.blocks; ++b)
      layout.shorter[b] = 0;
   for (int v = 0; v < nchan; ++v)
      for (int i = line.start[v]; i < line.start[v] + line.length[v] - 1; ++i)
         layout.shorter[i / 32] |= 1u << (i % 32);

   // Each window starts at its first value and takes the values after it
   // that end inside its 16 bytes, as many as it has lanes.
   layout.nsteps = 0;
   for (int v = 0; v < nchan;) {
      LineLayout::Step &step = layout.steps[layout.nsteps++];
      std::memset(step.shuffle, 0x80, sizeof step.shuffle);
      for (int half = 0; half < 2; ++half) {
         const int window = v < nchan ? line.start[v] : 0;
         (half == 0 ? step.first : step.second) = static_cast<std::uint16_t>(window);
         (half == 0 ? step.first_out : step.second_out) = static_cast<std::uint8_t>(v);
         for (int taken = 0; v < nchan && taken < lanes && line.start[v] + line.length[v] <= window + 16;
              ++v, ++taken)
            for (int k = 0; k < line.length[v]; ++k)
               step.shuffle[16 * half + lane * taken + lane - line.length[v] + k] =
                  static_cast<std::uint8_t>(line.start[v] - window + k);
      }
   }
   layout.bytes = line.bytes;
   return true;
}

#if XTALK_HAVE_WINDOWS
namespace avx2 {

/// Per byte of the 32 at p: white space, and neither white space nor a digit.
__attribute__((target("avx2"))) inline void classify_block(const char *p, __m256i &space, __m256i &other)
{
   const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
   space = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), bytes_in_range(x, '\t', '\r'));
   other = _mm256_xor_si256(_mm256_or_si256(space, bytes_in_range(x, '0', '9')), _mm256_set1_epi8(-1));
}

/// The text from p to the end of its line, classified: bit i of each mask
/// stands for byte i.
struct LineMasks {
   static constexpr int words = layout_max_bytes / 64 + 1;
   std::uint64_t space[words];
   std::uint64_t minus[words];
   std::uint64_t other[words]; ///< neither white space, nor a digit, nor a minus sign
   int end = -1;               ///< just after the first line feed; -1 if none in the words

   /// The first byte at or after `at` whose bit in `mask` is `bit`; -1 if none in the words.
   static int next_with(const std::uint64_t *mask, int at, bool bit)
   {
      for (int w = at / 64; w < words; ++w) {
         std::uint64_t m = bit ? mask[w] : ~mask[w];
         if (w == at / 64)
            m &= ~std::uint64_t(0) << (at % 64);
         if (m)
            return 64 * w + lowest_one(m);
      }
      return -1;
   }
   /// The bits of word w that stand for bytes before `end_byte`.
   static std::uint64_t before(int end_byte, int w)
   {
      const int in_word = end_byte - 64 * w;
      return in_word >= 64 ? ~std::uint64_t(0) : in_word <= 0 ? 0 : (std::uint64_t(1) << in_word) - 1;
   }
   /// Whether some byte in [0, end) has its bit set in `mask`.
   static bool any_before(const std::uint64_t *mask, int end_byte)
   {
      for (int w = 0; 64 * w < end_byte; ++w)
         if (mask[w] & before(end_byte, w))
            return true;
      return false;
   }
   /// Whether every minus sign in [0, end) starts a value (p is where a
   /// value may start) and is followed by a digit.
   bool signs_start_values(int end_byte) const
   {
      for (int w = 0; 64 * w < end_byte; ++w) {
         const std::uint64_t signs = minus[w] & before(end_byte, w);
         const std::uint64_t next = w + 1 < words ? space[w + 1] | minus[w + 1] : ~std::uint64_t(0);
         const std::uint64_t previous = w > 0 ? ~space[w - 1] >> 63 : 0;
         const std::uint64_t after_value = (~space[w] << 1) | previous;
         const std::uint64_t before_no_digit = ((space[w] | minus[w]) >> 1) | (next << 63);
         if (signs & (after_value | before_no_digit))
            return false;
      }
      return true;
   }
};

/// The top bits of the bytes of two registers, the first in the low half.
__attribute__((target("avx2"))) inline std::uint64_t bits(__m256i low, __m256i high)
{
   return std::uint64_t(unsigned(_mm256_movemask_epi8(low))) | std::uint64_t(unsigned(_mm256_movemask_epi8(high)))
                                                                  << 32;
}

/// Classifies the bytes at p 64 at a time up to the first line feed, at most
/// line_scan_needs - 64 of them; the words after it as white space.
__attribute__((target("avx2"))) inline LineMasks classify_line(const char *p)
{
   LineMasks m;
   int w = 0;
   for (; w < LineMasks::words; ++w) {
      __m256i s0, o0, s1, o1;
      const char *at = p + 64 * w;
      classify_block(at, s0, o0);
      classify_block(at + 32, s1, o1);
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32));
      const __m256i sign = _mm256_set1_epi8('-'), feed = _mm256_set1_epi8('\n');
      m.space[w] = bits(s0, s1);
      m.minus[w] = bits(_mm256_cmpeq_epi8(x0, sign), _mm256_cmpeq_epi8(x1, sign));
      m.other[w] = bits(o0, o1) & ~m.minus[w];
      const std::uint64_t feeds = bits(_mm256_cmpeq_epi8(x0, feed), _mm256_cmpeq_epi8(x1, feed));
      if (feeds) {
         m.end = 64 * w + lowest_one(feeds) + 1;
         break;
      }
   }
   for (++w; w < LineMasks::words; ++w) {
      m.space[w] = ~std::uint64_t(0);
      m.minus[w] = m.other[w] = 0;
   }
   return m;
}

/// Finds the values of the line at p, a line's start; false unless it has
/// 32, each of digits alone and at most eight, and ends, line feed included,
/// within layout_max_bytes.
inline bool find_line_values(const LineMasks &m, LineValues &line)
{
   if (m.end < 0 || m.end > layout_max_bytes || LineMasks::any_before(m.other, m.end) ||
       LineMasks::any_before(m.minus, m.end))
      return false;
   int at = LineMasks::next_with(m.space, 0, false);
   for (int v = 0; v < nchan; ++v) {
      if (at < 0 || at >= m.end)
         return false;
      const int end = LineMasks::next_with(m.space, at, true);
      if (end - at > 8)
         return false;
      line.start[v] = at;
      line.length[v] = end - at;
      at = LineMasks::next_with(m.space, end, false);
   }
   if (at >= 0 && at < m.end)
      return false; // more than 32 values
   line.bytes = m.end;
   return true;
}

/// Per byte of a 32-byte block of a line: whether it fits the layout's block at `at`.
__attribute__((target("avx2"))) inline __m256i block_fits(__m256i x, const LineLayout &layout, int at)
{
   const __m256i above = _mm256_sub_epi8(x, _mm256_load_si256(reinterpret_cast<const __m256i *>(layout.want + at)));
   const __m256i range = _mm256_load_si256(reinterpret_cast<const __m256i *>(layout.range + at));
   return _mm256_cmpeq_epi8(_mm256_min_epu8(above, range), above);
}

/// The bits of the bytes of a 32-byte block of a line that do not fit the layout's block at `at`.
__attribute__((target("avx2"))) inline std::uint32_t block_misfits(__m256i x, const LineLayout &layout, int at)
{
   return ~unsigned(_mm256_movemask_epi8(block_fits(x, layout, at)));
}

/// Whether every byte of the `layout.bytes` at p fits the layout.
__attribute__((target("avx2"))) inline bool fits_layout(const char *p, const LineLayout &layout)
{
   __m256i fits = _mm256_set1_epi8(-1);
   const int blocks = layout.blocks;
   for (int b = 0; b < blocks; ++b) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * b));
      fits = _mm256_and_si256(fits, block_fits(x, layout, 32 * b));
   }
   return unsigned(_mm256_movemask_epi8(fits)) == 0xffffffffu;
}

/// Whether the `layout.bytes` at p fit the layout with some of its values
/// shorter: a space for some of the leading digits of a value, and no digit
/// before such a space.
__attribute__((target("avx2"))) inline bool fits_layout_with_shorter_values(const char *p, const LineLayout &layout)
{
   // Where values shorter shorten the line, its line feed comes early.
   if (p[layout.bytes - 1] != static_cast<char>(layout.want[layout.bytes - 1]))
      return false;
   std::uint32_t misfit = 0;
   std::uint32_t digit_before_space = 0;
   std::uint32_t digits_before = 0; // the digits that may be spaces of the block before
   const __m256i blank = _mm256_set1_epi8(' ');
   for (int b = 0; b < layout.blocks; ++b) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * b));
      const std::uint32_t spaces = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, blank))) & layout.shorter[b];
      const std::uint32_t fits = ~block_misfits(x, layout, 32 * b);
      misfit |= ~(fits | spaces);
      // Where a digit may be a space, fitting is being a digit.
      const std::uint32_t digits = fits & layout.shorter[b];
      digit_before_space |= (digits & spaces >> 1) | (digits_before >> 31 & spaces);
      digits_before = digits;
   }
   return (misfit | digit_before_space) == 0;
}

/// Converts the line at p into out[0..31] if it fits `layout`, a layout of
/// three-digit groups: once a block fits, its bytes less `want` are the
/// digits' values, and 0 at the white space.
__attribute__((target("avx2"))) inline bool convert_three_digit_groups(const char *p, const LineLayout &layout,
                                                                       int *out)
{
   __m256i fits = _mm256_set1_epi8(-1);
   const __m256i weights = _mm256_set1_epi32(100 | 10 << 8 | 1 << 16);
   for (int b = 0; b < 4; ++b) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * b));
      fits = _mm256_and_si256(fits, block_fits(x, layout, 32 * b));
      const __m256i digits =
         _mm256_sub_epi8(x, _mm256_load_si256(reinterpret_cast<const __m256i *>(layout.want + 32 * b)));
      const __m256i values = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, weights), _mm256_set1_epi16(1));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * b), values);
   }
   return unsigned(_mm256_movemask_epi8(fits)) == 0xffffffffu;
}

/// Converts the values of a line at p that fits `layout` into out[0..31];
/// writes up to out[nchan + 7].
__attribute__((target("avx2"))) inline void convert_line(const char *p, const LineLayout &layout, int *out)
{
   // The stores into `out` could alias the layout, for all the compiler knows:
   // what the loop reads of it is read once.
   const int nsteps = layout.nsteps;
   const bool long_values = layout.long_values;
   for (int s = 0; s < nsteps; ++s) {
      const LineLayout::Step &step = layout.steps[s];
      const __m256i x = windows_at(p + step.first, p + step.second);
      const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(step.shuffle));
      // The stores go in order, so each overwrites the lanes beyond the values before it.
      if (long_values) {
         const __m256i v = convert_eight_byte_lanes(x, shuffle, false);
         _mm_storel_epi64(reinterpret_cast<__m128i *>(out + step.first_out), _mm256_castsi256_si128(v));
         _mm_storel_epi64(reinterpret_cast<__m128i *>(out + step.second_out), _mm256_extracti128_si256(v, 1));
      } else {
         const __m256i v = convert_four_byte_lanes(x, shuffle);
         _mm_storeu_si128(reinterpret_cast<__m128i *>(out + step.first_out), _mm256_castsi256_si128(v));
         _mm_storeu_si128(reinterpret_cast<__m128i *>(out + step.second_out), _mm256_extracti128_si256(v, 1));
      }
   }
}

/// Converts the line at p into out[0..31] if it fits `layout`; writes up to
/// out[nchan + 7] either way.
__attribute__((target("avx2"))) inline bool convert_if_fits(const char *p, const LineLayout &layout, int *out)
{
   if (layout.three_digit_groups ? convert_three_digit_groups(p, layout, out) : fits_layout(p, layout)) {
      if (!layout.three_digit_groups)
         convert_line(p, layout, out);
      return true;
   }
   if (!fits_layout_with_shorter_values(p, layout))
      return false;
   convert_line(p, layout, out); // the spaces read as zeros
   return true;
}

/// Room in the output that converting the rest of the line of `m` needs: a
/// value takes a byte and the white space after it, so there are at most
/// half as many as bytes (far more than a line of a sample has, in text as
/// dense as "0 0 0 ..."), and the lanes written beyond them.
inline int rest_of_line_room(const LineMasks &m)
{
   return (m.end > 0 ? m.end / 2 : 0) + 4;
}

/// Converts the values from p (where a value may start) to the end of its
/// line, whatever their layout, through the window path's chunks: into
/// out[0], ...; returns how many, or -1 (and nothing is to be used) if a byte
/// there is neither white space, nor a digit, nor a minus sign that starts a
/// value and is followed by a digit, or a value is too long for the windows.
/// Writes rest_of_line_room(m) values at most.
__attribute__((target("avx2"))) inline int convert_rest_of_line(const char *p, const LineMasks &m, int *out)
{
   if (m.end < 0 || LineMasks::any_before(m.other, m.end))
      return -1;
   if (LineMasks::any_before(m.minus, m.end) && !m.signs_start_values(m.end))
      return -1;
   const WindowTable &table = window_table();
   // The bytes inside values, up to the line's end; the byte before p is
   // taken as outside (p is where a value may start).
   std::uint64_t in_value[LineMasks::words + 1];
   for (int w = 0; w < LineMasks::words; ++w)
      in_value[w] = ~m.space[w] & LineMasks::before(m.end, w);
   in_value[LineMasks::words] = 0;
   int count = 0;
   for (int w = 0; 64 * w < m.end; ++w) {
      const bool carry = w > 0 && in_value[w - 1] >> 63;
      const bool signs = (m.minus[w] & LineMasks::before(m.end, w)) != 0;
      const int got = convert_chunk(p + 64 * w, in_value[w], carry, in_value[w + 1], signs, table, out + count);
      if (got < 0)
         return -1;
      count += got;
   }
   return count;
}

} // namespace avx2
#endif

/// The line path's state for one reader: the layout of the last lines, and
/// how long to leave the text to the window path before it tries again.
class LinePath {
public:
   /// Whether to try the line path now.
   bool ready() const { return wait_ == 0; }
   /// Chunks the window path may take before the line path is tried again.
   int window_chunks() const { return wait_ > 0 ? (wait_ + chunk_size - 1) / chunk_size : 1; }
   /// The other paths took `bytes` of the text.
   void took(std::ptrdiff_t bytes) { wait_ = bytes < wait_ ? wait_ - static_cast<int>(bytes) : 0; }
   /// The text at `from` now lies at `to` (the reader moved it to the front
   /// of its block): where the line path stopped moves with it.
   void moved(const char *from, const char *to)
   {
      if (line_start_ == from)
         line_start_ = to;
   }

#if XTALK_HAVE_WINDOWS
   /// Converts the values from `p` on (where a value may start) line by line
   /// into out[n], out[n + 1], ..., while line_scan_needs bytes lie before
   /// `limit` and `out` has line_room, or for a line that fits no layout,
   /// rest_of_line_room. Returns where reading goes on, at the
   /// start of a line, or `p` if nothing was taken; `line_feeds`: the lines
   /// taken, each of which ends with the one line feed it holds.
   __attribute__((target("avx2"))) const char *scan(const char *p, const char *limit, int *out, int &n,
                                                    int capacity, std::int64_t &line_feeds)
   {
      const char *q = p;
      line_feeds = 0;
      int odd_lines = 0; // lines in a row that did not fit the layout
      while (limit - q >= line_scan_needs && n + line_room <= capacity) {
         if (layout_.bytes && q == line_start_ && avx2::convert_if_fits(q, layout_, out + n)) {
            n += nchan;
            q += layout_.bytes;
            line_start_ = q;
            ++line_feeds;
            odd_lines = 0;
            ++fitted_;
            continue;
         }
         const avx2::LineMasks m = avx2::classify_line(q);
         if (q == line_start_ && (!layout_.bytes || odd_lines > 0)) {
            // Learn the layout of this line, unless the last one learnt never
            // fitted a line after its own.
            LineValues line;
            if (learnt_ && fitted_ <= 1) {
               back_off();
               break;
            }
            if (avx2::find_line_values(m, line) && make_layout(q, line, layout_)) {
               learnt_ = true;
               fitted_ = 0;
               continue;
            }
         }
         // The rest of a line we came into, or one that does not fit.
         if (n + avx2::rest_of_line_room(m) > capacity)
            break; // the other paths take what still has room
         const int got = avx2::convert_rest_of_line(q, m, out + n);
         if (got < 0) {
            back_off();
            break;
         }
         n += got;
         q += m.end;
         line_start_ = q;
         ++line_feeds;
         ++odd_lines;
      }
      if (q != p && fitted_ > 1)
         failures_ = 0;
      return q;
   }
#endif

private:
   static constexpr int retry_bytes = 256;
   static constexpr int max_failures = 12; // waits up to 256 << 12 bytes, 1 MiB

   void back_off()
   {
      if (failures_ < max_failures)
         ++failures_;
      wait_ = retry_bytes << failures_;
      learnt_ = false;
   }

   LineLayout layout_;
   const char *line_start_ = nullptr; // where the line path last stopped, at a line's start
   bool learnt_ = false;              // a layout was learnt since the last back-off
   long fitted_ = 0;                  // lines that fitted the layout since it was learnt
   int wait_ = 0;                     // bytes the other paths take before the line path is tried again
   int failures_ = 0;                 // back-offs in a row
};

} // namespace xtalk_core

#endif
