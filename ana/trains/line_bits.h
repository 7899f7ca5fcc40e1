/// \file
/// The classes of the samples of a piece from bits of its values: a bit for
/// each value that is low and one for each that is 0 (pulse_train.h's rules).
/// Nothing here depends on ROOT.

#ifndef XTALK_LINE_BITS_H
#define XTALK_LINE_BITS_H

#include "pulse_train.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xtalk_core {

/// Sets bit i of `low` when v[i] is_low and of `zero` when it is_zero, for i
/// in [from, to), leaving the other bits as they are. (The SSE2 loop makes the
/// same two comparisons, four values at a time.)
inline void mark_values(const int *v, std::size_t from, std::size_t to, std::uint64_t *low, std::uint64_t *zero)
{
   auto mark_one = [v, low, zero](std::size_t i) {
      const std::uint64_t bit = std::uint64_t(1) << (i % 64);
      low[i / 64] = (low[i / 64] & ~bit) | (is_low(v[i]) ? bit : 0);
      zero[i / 64] = (zero[i / 64] & ~bit) | (is_zero(v[i]) ? bit : 0);
   };
   std::size_t i = from;
   for (; i < to && i % 64 != 0; ++i)
      mark_one(i);
   for (; i + 64 <= to; i += 64) {
      std::uint64_t l = 0, z = 0;
#if defined(__SSE2__)
      const __m128i limit = _mm_set1_epi32(low_threshold), zeros = _mm_setzero_si128();
      for (int k = 0; k < 16; ++k) {
         const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i + 4 * k));
         l |= std::uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(x, limit)))) << (4 * k);
         z |= std::uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, zeros)))) << (4 * k);
      }
#else
      for (int k = 0; k < 64; ++k) {
         l |= std::uint64_t(is_low(v[i + k])) << k;
         z |= std::uint64_t(is_zero(v[i + k])) << k;
      }
#endif
      low[i / 64] = l;
      zero[i / 64] = z;
   }
   for (; i < to; ++i)
      mark_one(i);
}

/// The classes of the sample of values [i, i + nchan), from their bits as
/// mark_values sets them: 1 when is_zero_line, plus 2 when is_gap_line. The
/// word after the one of bit i must be readable.
inline int classes_of_bits(const std::uint64_t *low, const std::uint64_t *zero, std::size_t i)
{
   static_assert(nchan == 32, "a sample's bits are one 32-bit word");
   auto bits_at = [i](const std::uint64_t *bits) {
      const unsigned b = i % 64;
      std::uint64_t x = bits[i / 64] >> b;
      if (b > 32)
         x |= bits[i / 64 + 1] << (64 - b);
      return static_cast<std::uint32_t>(x);
   };
   auto ones = [](std::uint32_t x) { // no popcnt instruction in the baseline x86-64
      x = x - ((x >> 1) & 0x55555555u);
      x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
      return static_cast<int>((((x + (x >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24);
   };
   return line_classes(ones(bits_at(low)), ones(bits_at(zero)));
}

} // namespace xtalk_core

#endif
