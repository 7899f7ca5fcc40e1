/// \file
/// The reader's vector path on x86-64: converts the values of a chunk of 64
/// bytes eight windows at a time, whatever their length (up to eight
/// characters) and whatever white space lies between them.
///
/// Each chunk is classified into bit masks first, as in text_scan.h. Window k
/// of a chunk is its 16 bytes from 8k on, and takes the values that start in
/// its first eight bytes: at most four, each of at most eight characters, so
/// each ends inside the window. The window's bits (whether each byte is inside
/// a value, and the byte before it) pick an entry of a table made for every
/// such mask: a byte shuffle (pshufb) that gathers the characters of those
/// values, each into a lane of eight bytes, right-aligned behind zeros, and
/// how many they are. Multiply-adds convert the lanes (pmaddubsw: pairs of
/// digits, pmaddwd: fours, then eights), the way Wojciech Mula's "Parsing
/// series of integers with SIMD" does. In the usual chunk, where no value
/// has more than four characters, a second shuffle of the entry gathers them
/// into lanes of four bytes instead: one 16-byte register per window (two
/// windows per AVX2 register), converted by two multiply-adds. A minus sign is taken as a zero digit;
/// the same shuffle of the minus signs says which values to negate. The
/// windows do not depend on one another, so the processor works on several
/// at once.
///
/// A chunk of nothing but three-digit values, each followed by one white
/// space, is converted as such, without the table: the bulk of a readout.
///
/// As the chunk path of text_scan.h, this handles only chunks of white space,
/// digits and minus signs that start values followed by a digit, and values
/// of up to eight characters (seven where one starts in the last byte of a
/// window's first half). Anything else stops it before the chunk, and the
/// chunk path or the character path take over, so nothing unusual is decided
/// here.
///
/// With AVX-512 (F, BW, VBMI and VBMI2), a chunk is classified by one load and
/// four compares into bit masks, and a chunk whose values have at most four
/// characters needs no table: compresses list where its values start and
/// end, and byte permutes gather each value from its last character back into
/// a lane of four bytes, sixteen values a register. On text of values of one
/// or two characters, such as a baseline-subtracted readout writes, the whole
/// read takes about a tenth less time than with the table's shuffles in
/// 512-bit registers, and a fifth less than with AVX2.
///
/// Three versions, for the kernel sets of text_kernels.h that the reader
/// chooses from at run time, since the library is compiled without -march:
/// SSSE3, AVX2 and AVX-512, each compiled for its instruction set alone
/// (`__attribute__((target))`), so that the rest of the library runs on any
/// x86-64 processor.

#ifndef XTALK_TEXT_SCAN_SIMD_H
#define XTALK_TEXT_SCAN_SIMD_H

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(XTALK_PORTABLE_ONLY)
#include <immintrin.h>
#define XTALK_HAVE_WINDOWS 1
#else
#define XTALK_HAVE_WINDOWS 0
#endif

namespace xtalk_core {

/// Values a window converts at most.
constexpr int window_values = 4;
/// Windows in a chunk, eight bytes apart.
constexpr int chunk_windows = chunk_size / 8;
/// Bytes the window path needs before the limit: the chunk and the one after
/// it, classified together.
constexpr int window_scan_needs = 2 * chunk_size;

/// Whether the windows can take a classified chunk, given the chunk after
/// it: nothing but white space, digits and minus signs, each minus sign
/// starting a value and followed by a digit; and a value that runs on into
/// the next chunk must do so with digits. `carry`: the byte before the chunk
/// is inside a value.
inline bool chunk_fits_windows(const ChunkMasks &m, bool carry, const ChunkMasks &next)
{
   // Without branches: whether the chunk ends inside a value is as good as
   // random in text of varying lengths, and would be mispredicted half the time.
   const std::uint64_t in_value = ~m.space;
   const std::uint64_t starts = in_value & ~((in_value << 1) | std::uint64_t(carry));
   const std::uint64_t space_next = (m.space >> 1) | (next.space << 63);
   const bool signs_fit = (m.minus & (~starts | space_next)) == 0;
   // The bytes of the next chunk before its first white space.
   const std::uint64_t run_on = (next.space & (0 - next.space)) - 1;
   const bool runs_on_with_digits = !next.other & ((next.minus & run_on) == 0);
   return !m.other & signs_fit & (!(in_value >> 63) | runs_on_with_digits);
}

/// For each mask of a window (bit 0: the byte before the window is inside a
/// value; bit i, 1 to 15: byte i - 1 of the window is), the shuffle that
/// gathers the values that start in the window's first eight bytes, and how
/// many they are.
struct WindowTable {
   /// Values of at most four characters that start in the first eight bytes
   /// end by the twelfth: the bits of the mask up to that byte's give their
   /// short pattern. 128 KiB of them stay in a core's cache where 1 MiB would not.
   static constexpr int short_key_bits = 13;

   /// Lane j (bytes 8j to 8j + 7) holds value j, right-aligned; 0x80 makes a byte 0.
   alignas(32) std::uint8_t pattern[1 << 16][8 * window_values];
   /// The same in lanes of four bytes, for values of at most four characters,
   /// by the first short_key_bits bits of the mask: see short_pattern_of().
   alignas(16) std::uint8_t short_pattern[1 << short_key_bits][4 * window_values];
   /// Values gathered, plus window_misfit if a value that starts there
   /// is longer than eight characters or does not end inside the mask.
   std::uint8_t meta[1 << 16];

   /// The short pattern of a mask whose values have at most four characters.
   const std::uint8_t *short_pattern_of(unsigned mask) const
   {
      return short_pattern[mask & ((1u << short_key_bits) - 1)];
   }
};

constexpr std::uint8_t window_misfit = 0x80;

/// Fills the entry of `mask`: its pattern if `long_lanes`, else its meta and,
/// for a mask of short_key_bits bits, its short pattern.
inline void fill_window_entry(WindowTable &t, unsigned mask, bool long_lanes)
{
   std::uint8_t unused[4 * window_values];
   std::uint8_t *const lanes = long_lanes                                      ? t.pattern[mask]
                               : mask < (1u << WindowTable::short_key_bits) ? t.short_pattern[mask]
                                                                             : unused;
   const int lane = long_lanes ? 8 : 4;
   std::memset(lanes, 0x80, lane * window_values);
   int count = 0;
   bool misfit = false;
   // From one start of a value (a bit set after one clear) in bits 1 to 8 to the next.
   for (unsigned starts = mask & ~(mask << 1) & 0x1feu; starts != 0; starts &= starts - 1) {
      const int i = lowest_one(starts);
      const int end = i + lowest_one(~std::uint64_t(mask >> i)); // the first clear bit after the start: 16 if none
      const int length = end - i;
      if (end >= 16 || length > 8) {
         misfit = true;
         break;
      }
      if (length <= lane)
         for (int k = 0; k < length; ++k)
            lanes[lane * count + lane - length + k] = static_cast<std::uint8_t>(i - 1 + k);
      ++count; // at most four values start in eight bytes
   }
   if (!long_lanes)
      t.meta[mask] = static_cast<std::uint8_t>(count | (misfit ? window_misfit : 0));
}

/// The table, made on first use and kept for the process: its short patterns
/// and metas (1.1 MB) here, its patterns (2 MB) by window_table_with_patterns(),
/// since text without values of more than four characters needs none.
inline const WindowTable &window_table()
{
   static WindowTable *const table = [] {
      WindowTable *t = new WindowTable; // the patterns' pages stay untouched until filled
      for (unsigned mask = 0; mask < (1u << 16); ++mask)
         fill_window_entry(*t, mask, false);
      return t;
   }();
   return *table;
}

/// The table with its patterns filled too.
inline const WindowTable &window_table_with_patterns()
{
   static const WindowTable *const table = [] {
      WindowTable &t = const_cast<WindowTable &>(window_table());
      for (unsigned mask = 0; mask < (1u << 16); ++mask)
         fill_window_entry(t, mask, true);
      return &t;
   }();
   return *table;
}

/// The space mask of a chunk of nothing but three-digit values, each followed by one white space.
constexpr std::uint64_t three_digit_spaces = 0x8888888888888888ULL;

#if XTALK_HAVE_WINDOWS

namespace ssse3 {

using sse2::classify;

/// Converts the values `pattern` gathers from the 16 bytes at p into out[0..3].
__attribute__((target("ssse3"))) inline void convert_window(const char *p, const std::uint8_t *pattern, bool signs,
                                                             int *out)
{
   const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
   const __m128i pattern_low = _mm_load_si128(reinterpret_cast<const __m128i *>(pattern));
   const __m128i pattern_high = _mm_load_si128(reinterpret_cast<const __m128i *>(pattern + 16));
   // Digits to their values; white space and minus signs (below '0') to 0.
   const __m128i d = _mm_subs_epu8(x, _mm_set1_epi8('0'));
   const __m128i tens = _mm_set1_epi16(10 | 1 << 8);
   const __m128i hundreds = _mm_set1_epi32(100 | 1 << 16);
   const __m128i low = _mm_madd_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(d, pattern_low), tens), hundreds);
   const __m128i high = _mm_madd_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(d, pattern_high), tens), hundreds);
   // Each value as its first and last four digits, 16 bits each, then whole.
   __m128i v = _mm_madd_epi16(_mm_packs_epi32(low, high), _mm_set1_epi32(10000 | 1 << 16));
   if (signs) {
      // A lane with a minus sign sums to 255: negate its value.
      const __m128i zero = _mm_setzero_si128();
      const __m128i minus = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
      const __m128i sum_low = _mm_sad_epu8(_mm_shuffle_epi8(minus, pattern_low), zero);
      const __m128i sum_high = _mm_sad_epu8(_mm_shuffle_epi8(minus, pattern_high), zero);
      const __m128i negative = _mm_cmpgt_epi32(_mm_packs_epi32(sum_low, sum_high), zero);
      v = _mm_sub_epi32(_mm_xor_si128(v, negative), negative);
   }
   _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
}

/// Converts the values of at most four characters that `pattern` (a short
/// pattern) gathers from the 16 bytes at p into out[0..3].
__attribute__((target("ssse3"))) inline void convert_short_window(const char *p, const std::uint8_t *pattern,
                                                                   bool signs, int *out)
{
   const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
   const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(pattern));
   const __m128i gathered = _mm_shuffle_epi8(x, shuffle);
   const __m128i pairs = _mm_maddubs_epi16(_mm_subs_epu8(gathered, _mm_set1_epi8('0')), _mm_set1_epi16(10 | 1 << 8));
   __m128i v;
   if (signs) {
      // As avx2::convert_signed_four_byte_lanes: converted negated, and the
      // lanes without a minus sign negated back.
      const __m128i negated = _mm_madd_epi16(pairs, _mm_set1_epi32((-100 & 0xffff) | -1 * (1 << 16)));
      const __m128i signed_lanes = _mm_cmpeq_epi8(gathered, _mm_set1_epi8('-'));
      v = _mm_sign_epi32(negated, _mm_add_epi32(signed_lanes, _mm_set1_epi32(-1)));
   } else {
      v = _mm_madd_epi16(pairs, _mm_set1_epi32(100 | 1 << 16));
   }
   _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
}

} // namespace ssse3

namespace avx2 {

/// lo <= byte <= hi, unsigned.
__attribute__((target("avx2"))) inline __m256i bytes_in_range(__m256i x, char lo, char hi)
{
   const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(lo));
   return _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(static_cast<char>(hi - lo))), shifted);
}

/// As sse2::classify, 32 bytes at a time.
__attribute__((target("avx2"))) inline ChunkMasks classify(const char *p)
{
   ChunkMasks m;
   __m256i all_known = _mm256_set1_epi8(-1);
   for (int i = 0; i < chunk_size / 32; ++i) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
      const __m256i space = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')), bytes_in_range(x, '\t', '\r'));
      const __m256i digit = bytes_in_range(x, '0', '9');
      const __m256i minus = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('-'));
      all_known = _mm256_and_si256(all_known, _mm256_or_si256(_mm256_or_si256(space, digit), minus));
      m.space |= std::uint64_t(unsigned(_mm256_movemask_epi8(space))) << (32 * i);
      m.minus |= std::uint64_t(unsigned(_mm256_movemask_epi8(minus))) << (32 * i);
   }
   m.other = unsigned(_mm256_movemask_epi8(all_known)) != 0xffffffffu;
   return m;
}

/// The values that `shuffle` gathers from the text `x`, each into a lane of
/// eight bytes, right-aligned: per half of the result, the values of its two
/// lanes, twice (first, second, first, second).
__attribute__((target("avx2"))) inline __m256i convert_eight_byte_lanes(__m256i x, __m256i shuffle, bool signs)
{
   const __m256i d = _mm256_subs_epu8(x, _mm256_set1_epi8('0'));
   const __m256i fours = _mm256_madd_epi16(
      _mm256_maddubs_epi16(_mm256_shuffle_epi8(d, shuffle), _mm256_set1_epi16(10 | 1 << 8)),
      _mm256_set1_epi32(100 | 1 << 16));
   __m256i v = _mm256_madd_epi16(_mm256_packs_epi32(fours, fours), _mm256_set1_epi32(10000 | 1 << 16));
   if (signs) {
      const __m256i zero = _mm256_setzero_si256();
      const __m256i minus = _mm256_cmpeq_epi8(x, _mm256_set1_epi8('-'));
      const __m256i sums = _mm256_sad_epu8(_mm256_shuffle_epi8(minus, shuffle), zero);
      const __m256i negative = _mm256_cmpgt_epi32(_mm256_packs_epi32(sums, sums), zero);
      v = _mm256_sub_epi32(_mm256_xor_si256(v, negative), negative);
   }
   return v;
}

/// The values of up to four digits that `shuffle` gathers from the text `x`,
/// each into a lane of four bytes, right-aligned; white space and minus signs
/// count as zeros.
__attribute__((target("avx2"))) inline __m256i convert_four_byte_lanes(__m256i x, __m256i shuffle)
{
   const __m256i d = _mm256_subs_epu8(x, _mm256_set1_epi8('0'));
   return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(d, shuffle), _mm256_set1_epi16(10 | 1 << 8)),
                            _mm256_set1_epi32(100 | 1 << 16));
}

/// As convert_four_byte_lanes, with the minus signs that `shuffle` gathers
/// applied: the lanes are converted negated (weights -100 and -1), and those
/// without a minus sign negated back.
__attribute__((target("avx2"))) inline __m256i convert_signed_four_byte_lanes(__m256i x, __m256i shuffle)
{
   // Gathered first, so that one shuffle serves the digits and the signs.
   const __m256i gathered = _mm256_shuffle_epi8(x, shuffle);
   const __m256i d = _mm256_subs_epu8(gathered, _mm256_set1_epi8('0'));
   const __m256i negated = _mm256_madd_epi16(_mm256_maddubs_epi16(d, _mm256_set1_epi16(10 | 1 << 8)),
                                             _mm256_set1_epi32((-100 & 0xffff) | -1 * (1 << 16)));
   // A lane's minus sign, as 0xff in its byte, is never in the lane's top
   // byte, which holds the value's last digit: the lane is then 0 without a
   // sign and positive with one, and less 1, negative without (negating the
   // negated value back) and positive with (keeping it).
   const __m256i signed_lanes = _mm256_cmpeq_epi8(gathered, _mm256_set1_epi8('-'));
   return _mm256_sign_epi32(negated, _mm256_add_epi32(signed_lanes, _mm256_set1_epi32(-1)));
}

/// As ssse3::convert_window: the window in both halves, values 0 and 1 from
/// the lower, 2 and 3 from the upper.
__attribute__((target("avx2"))) inline void convert_window(const char *p, const std::uint8_t *pattern, bool signs,
                                                            int *out)
{
   const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
   const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i *>(pattern));
   const __m256i v = convert_eight_byte_lanes(x, shuffle, signs);
   const __m256i ordered = _mm256_permute4x64_epi64(v, 0x08); // 64-bit words 0 and 2
   _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(ordered));
}

/// The 16 bytes at `first` in the lower half, those at `second` in the upper.
__attribute__((target("avx2"))) inline __m256i windows_at(const char *first, const char *second)
{
   return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(first))),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(second)), 1);
}

/// The windows at p and p + 8, one in each half.
__attribute__((target("avx2"))) inline __m256i two_windows(const char *p)
{
   return windows_at(p, p + 8);
}

/// The first 16 bytes of two patterns, one in each half.
__attribute__((target("avx2"))) inline __m256i two_patterns(const std::uint8_t *first, const std::uint8_t *second)
{
   return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(first))),
                                  _mm_load_si128(reinterpret_cast<const __m128i *>(second)), 1);
}

/// As convert_window, for the two windows at p and p + 8 at once where each
/// takes at most two values: the first half of each pattern (values 0 and 1)
/// is all there is. The second window's values go to out + count, `count`
/// being the first's.
__attribute__((target("avx2"))) inline void convert_windows_of_two(const char *p, const std::uint8_t *pattern,
                                                                   const std::uint8_t *second_pattern, int count,
                                                                   bool signs, int *out)
{
   const __m256i x = two_windows(p);
   const __m256i shuffle = two_patterns(pattern, second_pattern);
   const __m256i v = convert_eight_byte_lanes(x, shuffle, signs);
   _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(v));
   _mm_storel_epi64(reinterpret_cast<__m128i *>(out + count), _mm256_extracti128_si256(v, 1));
}

/// As ssse3::convert_short_window, for the two windows at p and p + 8 at once;
/// the second window's values go to out + count, `count` being the first's.
__attribute__((target("avx2"))) inline void convert_short_windows(const char *p, const std::uint8_t *pattern,
                                                                  const std::uint8_t *second_pattern, int count,
                                                                  bool signs, int *out)
{
   const __m256i x = two_windows(p);
   const __m256i shuffle = two_patterns(pattern, second_pattern);
   const __m256i v = signs ? convert_signed_four_byte_lanes(x, shuffle) : convert_four_byte_lanes(x, shuffle);
   _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(v));
   _mm_storeu_si128(reinterpret_cast<__m128i *>(out + count), _mm256_extracti128_si256(v, 1));
}

/// The values of up to four characters of a chunk at `base`, as the windows
/// take them: window w (the 16 bytes from 8w on) has the short pattern of
/// `key(w)`, and its values go to out + `offset(w)`. Two windows a register;
/// `signs`, whether the chunk has minus signs to apply, is fixed for the
/// whole chunk, so that nothing is decided per pair of windows.
template <bool signs, class Key, class Offset>
__attribute__((target("avx2"))) inline void convert_short_chunk(const char *base, const WindowTable &table, Key key,
                                                                Offset offset, int *out)
{
#pragma GCC unroll 4
   for (int w = 0; w < chunk_windows; w += 2)
      convert_short_windows(base + 8 * w, table.short_pattern_of(key(w)), table.short_pattern_of(key(w + 1)),
                            offset(w + 1) - offset(w), signs, out + offset(w));
}

/// The line feeds in [p, end): byte-wide counters 64 bytes at a time, in two
/// registers, emptied into 64-bit sums before they can overflow.
__attribute__((target("avx2"))) inline std::int64_t count_line_feeds(const char *p, const char *end)
{
   const __m256i feed = _mm256_set1_epi8('\n'), zero = _mm256_setzero_si256();
   std::int64_t count = 0;
   while (end - p >= 64) {
      __m256i first = zero, second = zero;
      for (int round = 0; round < 255 && end - p >= 64; ++round, p += 64) {
         const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
         const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
         first = _mm256_sub_epi8(first, _mm256_cmpeq_epi8(x0, feed));
         second = _mm256_sub_epi8(second, _mm256_cmpeq_epi8(x1, feed));
      }
      const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(first, zero), _mm256_sad_epu8(second, zero));
      count += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) + _mm256_extract_epi64(sums, 2) +
               _mm256_extract_epi64(sums, 3);
   }
   for (; p < end; ++p)
      count += *p == '\n';
   return count;
}

} // namespace avx2

namespace avx512 {

#define XTALK_AVX512_TARGET "avx512f,avx512bw,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt"

using avx2::convert_window;
using avx2::convert_windows_of_two;

/// As sse2::classify, the whole chunk at once, straight into bit masks.
__attribute__((target(XTALK_AVX512_TARGET))) inline ChunkMasks classify(const char *p)
{
   const __m512i x = _mm512_loadu_si512(p);
   const __mmask64 space = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' ')) |
                           _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('\t')), _mm512_set1_epi8(4));
   const __mmask64 digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
   const __mmask64 minus = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('-'));
   ChunkMasks m;
   m.space = space;
   m.minus = minus;
   m.other = (space | digit | minus) != ~__mmask64(0);
   return m;
}

/// The values that start in the chunk at `base`, none of more than four
/// characters (`in_value`, `carry` and `next_in_value` as for convert_chunk),
/// one after the other into out, without a table. Value j's characters are
/// gathered into lane j (bytes 4j to 4j + 3), its last one into the lane's
/// last byte, from the chunk and the one after it, where the last value may
/// end; the lane's bytes before its first character are zeroed, as are its
/// minus sign and white space (by the saturating subtraction of '0'), and
/// multiply-adds convert the lanes. Writes 32 values.
template <bool signs>
__attribute__((target(XTALK_AVX512_TARGET))) inline void convert_short_values(const char *base, std::uint64_t in_value,
                                                                             bool carry, std::uint64_t next_in_value,
                                                                             int *out)
{
   const std::uint64_t starts = in_value & ~((in_value << 1) | std::uint64_t(carry));
   std::uint64_t ends = in_value & ~((in_value >> 1) | (next_in_value << 63));
   // The value taken with the chunk before may run on into this one: then
   // the first end is its.
   ends &= ~(ends & (0 - ends) & (0 - (std::uint64_t(carry) & in_value)));
   const __m512i iota = _mm512_setr_epi64(0x0706050403020100, 0x0f0e0d0c0b0a0908, 0x1716151413121110,
                                          0x1f1e1d1c1b1a1918, 0x2726252423222120, 0x2f2e2d2c2b2a2928,
                                          0x3736353433323130, 0x3f3e3d3c3b3a3938);
   __m512i end_at = _mm512_maskz_compress_epi8(ends, iota);
   // A value that runs on into the next chunk ends there, after its first
   // bytes (tzcnt, unlike ctz, is defined where none runs on: 64).
   const std::uint64_t runs_on = (in_value >> 63) & next_in_value;
   end_at = _mm512_mask_set1_epi8(end_at, static_cast<__mmask64>(runs_on << __builtin_popcountll(ends)),
                                  static_cast<char>(63 + _tzcnt_u64(~next_in_value)));
   const __m512i start_at = _mm512_maskz_compress_epi8(starts, iota);
   const __m512i here = _mm512_loadu_si512(base), next = _mm512_loadu_si512(base + chunk_size);
   // Byte k of each lane takes the character 3 - k places before its value's last.
   const __m512i back = _mm512_set1_epi32(0x00010203);
   // Each byte of lane j: j.
   const __m512i lane = _mm512_setr_epi64(0x0101010100000000, 0x0303030302020202, 0x0505050504040404,
                                          0x0707070706060606, 0x0909090908080808, 0x0b0b0b0b0a0a0a0a,
                                          0x0d0d0d0d0c0c0c0c, 0x0f0f0f0f0e0e0e0e);
#pragma GCC unroll 2
   for (int half = 0; half < 2; ++half) {
      // Each byte of lane j: 16 * half + j, the value that the lane takes.
      const __m512i pick = _mm512_add_epi8(lane, _mm512_set1_epi8(static_cast<char>(16 * half)));
      // The zero-masking form, all bytes taken: the plain one starts from an
      // undefined register, of which GCC 12 warns.
      const __mmask64 all = ~__mmask64(0);
      const __m512i idx = _mm512_sub_epi8(_mm512_maskz_permutexvar_epi8(all, pick, end_at), back);
      const __mmask64 in_it = _mm512_cmpge_epi8_mask(idx, _mm512_maskz_permutexvar_epi8(all, pick, start_at));
      const __m512i gathered = _mm512_permutex2var_epi8(here, idx, next);
      const __m512i digits = _mm512_maskz_subs_epu8(in_it, gathered, _mm512_set1_epi8('0'));
      __m512i v = _mm512_madd_epi16(_mm512_maddubs_epi16(digits, _mm512_set1_epi16(10 | 1 << 8)),
                                    _mm512_set1_epi32(100 | 1 << 16));
      if (signs) {
         const __m512i minus = _mm512_movm_epi8(_mm512_mask_cmpeq_epi8_mask(in_it, gathered, _mm512_set1_epi8('-')));
         v = _mm512_mask_sub_epi32(v, _mm512_test_epi32_mask(minus, minus), _mm512_setzero_si512(), v);
      }
      _mm512_storeu_si512(out + 16 * half, v);
   }
}

} // namespace avx512

#define XTALK_WINDOW_NS ssse3
#define XTALK_WINDOW_TARGET "ssse3"
#define XTALK_WINDOW_PAIRS 0
#include "text_scan_window_loop.h"
#undef XTALK_WINDOW_NS
#undef XTALK_WINDOW_TARGET
#undef XTALK_WINDOW_PAIRS

#define XTALK_WINDOW_NS avx2
#define XTALK_WINDOW_TARGET "avx2"
#define XTALK_WINDOW_PAIRS 1
#include "text_scan_window_loop.h"
#undef XTALK_WINDOW_NS
#undef XTALK_WINDOW_TARGET
#undef XTALK_WINDOW_PAIRS

#define XTALK_WINDOW_NS avx512
#define XTALK_WINDOW_TARGET XTALK_AVX512_TARGET
#define XTALK_WINDOW_PAIRS 2
#include "text_scan_window_loop.h"
#undef XTALK_WINDOW_NS
#undef XTALK_WINDOW_TARGET
#undef XTALK_WINDOW_PAIRS
#undef XTALK_AVX512_TARGET

#endif // XTALK_HAVE_WINDOWS

} // namespace xtalk_core

#include "text_scan_lines.h"

#endif
