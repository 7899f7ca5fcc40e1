/// \file
/// The reader's fast path: finds and converts the values of whole 64-byte
/// chunks of text at a time.
///
/// Most of a readout is three-digit values, each followed by one white
/// space. Such runs are checked and converted 16 groups of four bytes at a
/// time, with no search for where values start; the groups before the first
/// one of another shape are kept.
///
/// The rest of the text goes by chunks. A chunk is first classified byte by
/// byte into bit masks (white space, minus signs, and whether anything else
/// is there). The values that start in the chunk are then found from the
/// white-space mask and converted eight bytes at a time, each independently
/// of the others, so the processor can work on several at once. In the usual chunk, unsigned values of up to four
/// digits, each value's length comes straight from the mask.
///
/// Only the common shape is handled here: chunks of nothing but white space,
/// digits and minus signs that start values, and values of at most seven
/// characters. Anything else (a plus sign, a longer value, a sign without
/// digits, any other character) is left to the reader's character-by-character
/// path, which therefore decides every unusual case.
///
/// Both stages come twice, with identical results: word-at-a-time in portable
/// C++17 (PortableChunks), and with SSE2 (Sse2Chunks). The portable stages are
/// the whole of the portable kernel set of text_kernels.h; in the sets for
/// SSSE3, AVX2 and AVX-512 the window path of text_scan_simd.h goes first and
/// leaves to the SSE2 stages only what it does not take, and with AVX2 or
/// AVX-512 the line path of text_scan_lines.h goes before it, taking the lines
/// that repeat one layout. Nothing here depends on ROOT.

#ifndef XTALK_TEXT_SCAN_H
#define XTALK_TEXT_SCAN_H

#include <cstdint>
#include <cstring>
#include <initializer_list>

// XTALK_PORTABLE_ONLY builds the code as for a processor without x86 vector
// instructions, so that what such a build runs is compiled and tested on x86 too.
#if defined(__SSE2__) && !defined(XTALK_PORTABLE_ONLY)
#include <emmintrin.h>
#define XTALK_HAVE_SSE2 1
#else
#define XTALK_HAVE_SSE2 0
#endif

namespace xtalk_core {

/// Bytes classified at a time.
constexpr int chunk_size = 64;
/// Bytes after a chunk that converting its last value may read: up to seven
/// digits and the byte after them, read eight at a time.
constexpr int chunk_overread = 16;
/// Room in the output that converting one chunk needs: the most values that can start in it.
constexpr int chunk_room = chunk_size / 2;
/// Values converted at a time where the text is nothing but three-digit
/// values, each followed by one white space: the bulk of a readout, 64 bytes.
constexpr int fixed_width_values = 16;
constexpr int fixed_width_bytes = 4 * fixed_width_values;

/// One chunk, classified: bit i stands for byte i.
struct ChunkMasks {
   std::uint64_t space = 0; ///< white space of the classic locale: ' ', '\t', '\n', '\v', '\f', '\r'
   std::uint64_t minus = 0; ///< '-'
   bool other = false;      ///< some byte is none of white space, digit, '-'
};

/// Index of the lowest and of the highest set bit; x must not be 0.
inline int lowest_one(std::uint64_t x)
{
   return __builtin_ctzll(x);
}
inline int highest_one(std::uint64_t x)
{
   return 63 - __builtin_clzll(x);
}

namespace swar {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high = 0x8080808080808080ULL; // the top bit of every byte
constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;

/// Eight bytes, the first in the lowest bits, on any byte order.
inline std::uint64_t load_le64(const char *p)
{
   unsigned char b[8];
   std::memcpy(b, p, 8);
   std::uint64_t w = 0;
   for (int i = 7; i >= 0; --i)
      w = (w << 8) | b[i];
   return w;
}

// The byte predicates below set the top bit of every byte of the word for
// which they hold, and clear every other bit. None of their additions carries
// from one byte into the next.

inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char c)
{
   const std::uint64_t x = w ^ (ones * c);
   return ~(((x & low7) + low7) | x) & high;
}

/// lo <= byte <= hi, for 0 < lo <= hi < 0x80.
inline std::uint64_t bytes_in_range(std::uint64_t w, unsigned char lo, unsigned char hi)
{
   const std::uint64_t x = w & low7;
   const std::uint64_t at_least_lo = x + ones * (0x80 - lo);
   const std::uint64_t above_hi = x + ones * (0x7f - hi);
   return at_least_lo & ~above_hi & ~w & high;
}

inline std::uint64_t bytes_space(std::uint64_t w)
{
   return bytes_equal(w, ' ') | bytes_in_range(w, '\t', '\r');
}

/// Flags the top bit of every byte of `digits` (text minus '0') that is not 0-9.
inline std::uint64_t not_digit_bytes(std::uint64_t digits)
{
   return (((digits & low7) + ones * 0x76) | digits) & high;
}

/// Bit i of the result is the top bit of byte i.
inline unsigned top_bits(std::uint64_t flags)
{
   return static_cast<unsigned>(((flags >> 7) * 0x0102040810204080ULL) >> 56);
}

inline ChunkMasks classify(const char *p)
{
   ChunkMasks m;
   std::uint64_t other = 0;
   for (int i = 0; i < chunk_size / 8; ++i) {
      const std::uint64_t w = load_le64(p + 8 * i);
      const std::uint64_t space = bytes_space(w);
      const std::uint64_t digit = bytes_in_range(w, '0', '9');
      const std::uint64_t minus = bytes_equal(w, '-');
      other |= ~(space | digit | minus) & high;
      m.space |= std::uint64_t(top_bits(space)) << (8 * i);
      m.minus |= std::uint64_t(top_bits(minus)) << (8 * i);
   }
   m.other = other != 0;
   return m;
}

/// Converts the groups of three digits and one white space at p, up to 16,
/// into out[0], out[1], ...; returns how many groups there are before text of
/// another shape. out[0..15] may be overwritten beyond them.
inline int convert_fixed_width(const char *p, int *out)
{
   constexpr std::uint64_t digit_lanes = 0x00ffffff00ffffffULL; // two groups per word
   for (int i = 0; i < fixed_width_values / 2; ++i) {
      const std::uint64_t w = load_le64(p + 8 * i);
      const std::uint64_t digits = w ^ (ones * '0');
      // Both groups as four digits with a leading zero, converted as in
      // four_digits_to_int, side by side: no sum carries into the other group.
      std::uint64_t v = (digits << 8) & (digit_lanes << 8);
      v = v * 10 + (v >> 8);
      v = (v & 0x00ff00ff00ff00ffULL) * (1 + (100ULL << 16));
      out[2 * i] = static_cast<int>((v >> 16) & 0xffff);
      out[2 * i + 1] = static_cast<int>(v >> 48);
      const std::uint64_t misfit =
         (not_digit_bytes(digits) & digit_lanes) | (~bytes_space(w) & ~digit_lanes & high);
      if (misfit) // bits 7..31 flag the first group, bits 39..63 the second
         return 2 * i + (lowest_one(misfit) >> 5);
   }
   return fixed_width_values;
}

} // namespace swar

#if XTALK_HAVE_SSE2
namespace sse2 {

/// lo <= byte <= hi, unsigned.
inline __m128i bytes_in_range(__m128i x, char lo, char hi)
{
   const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(lo));
   const __m128i width = _mm_set1_epi8(static_cast<char>(hi - lo));
   return _mm_cmpeq_epi8(_mm_min_epu8(shifted, width), shifted);
}

inline __m128i bytes_space(__m128i x)
{
   return _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), bytes_in_range(x, '\t', '\r'));
}

inline ChunkMasks classify(const char *p)
{
   ChunkMasks m;
   __m128i all_known = _mm_set1_epi8(-1);
   for (int i = 0; i < chunk_size / 16; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
      const __m128i space = bytes_space(x);
      const __m128i digit = bytes_in_range(x, '0', '9');
      const __m128i minus = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
      all_known = _mm_and_si128(all_known, _mm_or_si128(_mm_or_si128(space, digit), minus));
      m.space |= std::uint64_t(unsigned(_mm_movemask_epi8(space))) << (16 * i);
      m.minus |= std::uint64_t(unsigned(_mm_movemask_epi8(minus))) << (16 * i);
   }
   m.other = _mm_movemask_epi8(all_known) != 0xffff;
   return m;
}

/// As swar::convert_fixed_width.
inline int convert_fixed_width(const char *p, int *out)
{
   // Each group is four bytes: three digits, '0' + 0..9, and white space,
   // '\t' + 0..4 ('\t' to '\r') or ' '. A byte fits its place if it is at most
   // `width` from `origin` (unsigned: below it wraps round), or, for the
   // white space, if it is ' '; at a digit's place the test for ' ' yields the
   // digit value, which is 0 only for a digit.
   const __m128i origin = _mm_set1_epi32('0' | '0' << 8 | '0' << 16 | '\t' << 24);
   const __m128i width = _mm_set1_epi32(9 | 9 << 8 | 9 << 16 | 4 << 24);
   const __m128i blank = _mm_set1_epi32('0' | '0' << 8 | '0' << 16 | ' ' << 24);
   std::uint64_t misfit = 0; // bit i for byte i
   for (int i = 0; i < fixed_width_values / 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
      const __m128i d = _mm_sub_epi8(x, origin);
      const __m128i beyond = _mm_min_epu8(_mm_subs_epu8(d, width), _mm_xor_si128(x, blank));
      misfit |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(beyond, _mm_setzero_si128())) ^ 0xffff))
                << (16 * i);
      // Each group as two 16-bit words, (first digit, second digit << 8) and
      // (third digit, white space << 8): weigh the low bytes 100 and 1, the high ones 10 and 0.
      const __m128i low = _mm_and_si128(d, _mm_set1_epi16(0xff));
      const __m128i high = _mm_srli_epi16(d, 8);
      const __m128i value = _mm_add_epi32(_mm_madd_epi16(low, _mm_set1_epi32(100 | (1 << 16))),
                                          _mm_madd_epi16(high, _mm_set1_epi32(10)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i), value);
   }
   return misfit ? lowest_one(misfit) / 4 : fixed_width_values;
}

} // namespace sse2
#endif

/// The number whose digit values are the first `ndigits` (1 to 4) bytes of `digits`.
inline int four_digits_to_int(std::uint64_t digits, int ndigits)
{
   std::uint32_t v = static_cast<std::uint32_t>(digits << (32 - 8 * ndigits));
   v = v * 10 + (v >> 8);
   return static_cast<int>(((v & 0x00FF00FFu) * (1 + (100u << 16))) >> 16);
}

/// Whether some value in the chunk is longer than four characters, given the
/// mask of the bytes inside values: five set bits in a row.
inline bool has_value_longer_than_4(std::uint64_t in_value)
{
   const std::uint64_t x = in_value;
   return (x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4)) != 0;
}

/// The number whose digit values are the first `ndigits` (1 to 7) bytes of
/// `digits`, the first the most significant.
inline int digits_to_int(std::uint64_t digits, int ndigits)
{
   // Move the digits to the top bytes, behind leading zeros, and add them up
   // in pairs, then fours (then eights).
   if (ndigits <= 4)
      return four_digits_to_int(digits, ndigits);
   std::uint64_t v = digits << (64 - 8 * ndigits);
   v = v * 10 + (v >> 8);
   v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
        (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
       32;
   return static_cast<int>(v);
}

/// Converts the value at p, a digit or a minus sign, if it has at most seven
/// characters. Returns how many characters it has, or 0 if it does not fit.
/// Reads eight bytes.
inline int convert_value(const char *p, int &value)
{
   const std::uint64_t text = swar::load_le64(p);
   if ((text & 0xff) == '-') {
      // Rare in readouts: only noise around zero goes negative.
      const std::uint64_t digits = (text >> 8) ^ (swar::ones * '0');
      const std::uint64_t ends = swar::not_digit_bytes(digits);
      // The top byte is shifted in and says nothing: a digit must end before it.
      const int ndigits = lowest_one(ends) >> 3;
      if (ndigits == 0 || ndigits == 7)
         return 0;
      value = -digits_to_int(digits, ndigits);
      return ndigits + 1;
   }
   const std::uint64_t digits = text ^ (swar::ones * '0');
   const std::uint64_t ends = swar::not_digit_bytes(digits);
   if (ends == 0)
      return 0;
   const int ndigits = lowest_one(ends) >> 3;
   value = digits_to_int(digits, ndigits);
   return ndigits;
}

/// The chunk path's two stages, word at a time in portable C++17.
struct PortableChunks {
   static ChunkMasks classify(const char *p) { return swar::classify(p); }
   static int convert_fixed_width(const char *p, int *out) { return swar::convert_fixed_width(p, out); }
};

#if XTALK_HAVE_SSE2
/// The chunk path's two stages with SSE2.
struct Sse2Chunks {
   static ChunkMasks classify(const char *p) { return sse2::classify(p); }
   static int convert_fixed_width(const char *p, int *out) { return sse2::convert_fixed_width(p, out); }
};
#endif

/// Converts runs of three-digit values, 16 at a time, from `p` on, into
/// out[n], out[n + 1], ..., counting them in `n`. `p` must be where a value
/// may start. Returns where the run ends: again where a value may start.
/// `Chunks`: PortableChunks or Sse2Chunks.
template <class Chunks>
const char *scan_fixed_width(const char *p, const char *limit, int *out, int &n, int capacity)
{
   // A run reads the white space before it, then 64 bytes, and its last group
   // ends with white space, so it always stops where a value may start.
   while (limit - p > fixed_width_bytes && n + fixed_width_values <= capacity) {
      const char *q = p + (*p == ' ' || *p == '\n');
      const int fitting = Chunks::convert_fixed_width(q, out + n);
      n += fitting;
      p = q + 4 * fitting;
      if (fitting < fixed_width_values)
         return p;
   }
   return p;
}

/// Converts the values of the text from `p` on, into out[nout], out[nout + 1], ...
///
/// `p` must be where a value may start: at the start of the input, after
/// white space, or just after a value. Goes on while a chunk and its overread
/// lie before `limit` and `out` has room for a chunk's values (`nout` +
/// `chunk_room` <= `capacity`), for at most `max_chunks` chunks; stops before
/// the first chunk that is not of the common shape. Returns where reading goes
/// on, again where a value may start.
template <class Chunks>
const char *scan_chunks(const char *p, const char *limit, int *out, int &nout, int capacity, int max_chunks = 1 << 30)
{
   int n = nout; // a local count, which stores into out cannot change
   for (int chunks = 0; chunks < max_chunks; ++chunks) {
      p = scan_fixed_width<Chunks>(p, limit, out, n, capacity);
      if (limit - p < chunk_size + chunk_overread || n + chunk_room > capacity)
         break;

      const ChunkMasks m = Chunks::classify(p);
      const std::uint64_t in_value = ~m.space;
      std::uint64_t starts = in_value & ~(in_value << 1);
      // A minus sign anywhere but at the start of a value ends the value before it there.
      if (m.other || (m.minus & ~starts))
         break;

      // Convert every value that starts here; should one not fit the shape,
      // forget them all and leave the chunk to the character path.
      const int last_start = starts ? highest_one(starts) : -1;
      int last_length = 0; // characters of the value that starts last
      bool misfit = false;
      int k = n;
      if (m.minus == 0 && !has_value_longer_than_4(in_value)) {
         // The usual chunk: unsigned values of one to four digits. Each value
         // that ends inside the chunk ends at the next white space; only the
         // last value may run on into the next chunk.
         std::uint64_t inside = starts;
         if (in_value >> 63)
            inside &= ~(std::uint64_t(1) << last_start);
         for (; inside; inside &= inside - 1) {
            const int at = lowest_one(inside);
            const int ndigits = lowest_one(m.space >> at);
            out[k++] = four_digits_to_int(swar::load_le64(p + at) ^ (swar::ones * '0'), ndigits);
         }
         if (in_value >> 63) {
            last_length = convert_value(p + last_start, out[k++]);
            misfit = last_length == 0;
         }
      } else {
         for (; starts; starts &= starts - 1) {
            last_length = convert_value(p + lowest_one(starts), out[k++]);
            misfit |= last_length == 0;
         }
      }
      if (misfit)
         break;
      n = k;
      // If the last value runs on past the chunk, go on just after it.
      p = in_value >> 63 ? p + last_start + last_length : p + chunk_size;
   }
   nout = n;
   return p;
}

} // namespace xtalk_core

#include "text_scan_simd.h"
#include "text_kernels.h"

#endif
