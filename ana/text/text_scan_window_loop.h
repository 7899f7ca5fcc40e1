/// \file
/// The chunk loop of the window path (text_scan_simd.h), compiled once for
/// each instruction set: text_scan_simd.h includes this file once per set,
/// with XTALK_WINDOW_NS naming the namespace of the primitives (classify,
/// convert_window and convert_short_window, or convert_short_chunk and
/// convert_windows_of_two for two windows at once where XTALK_WINDOW_PAIRS is 1,
/// and convert_short_values for a chunk's short values without the table
/// where it is 2) and XTALK_WINDOW_TARGET the instruction set for
/// `__attribute__((target))`. The whole loop must be compiled for the set, so
/// that the primitives are inlined into it; there is no include guard.

namespace XTALK_WINDOW_NS {

/// Converts the values that start in the chunk at `base` into out[0],
/// out[1], ..., window by window; returns how many, or -1 (and nothing is to
/// be used) if a window cannot take one of them (longer than eight
/// characters, or eight that start in the last of a window's first eight
/// bytes). `in_value`: the chunk's bytes inside values, bit i for byte i;
/// `carry`: the byte before the chunk is inside a value taken already;
/// `next_in_value`: the same bits of the next chunk, where a value may run
/// on; `signs`: the chunk has minus signs, each starting a value and followed
/// by a digit. Writes up to chunk_room values in all. Inlined into its loops,
/// as it was written in them: a call per chunk costs the window path a tenth
/// of its time.
__attribute__((target(XTALK_WINDOW_TARGET), always_inline)) inline int
convert_chunk(const char *base, std::uint64_t in_value, bool carry, std::uint64_t next_in_value, bool signs,
              const WindowTable &table, int *out)
{
   // The masks of the windows, from the byte before the chunk to 15 bytes
   // into the next one: those of windows 0 to 6 lie in one word, that of
   // window 7 in another (one 128-bit word would cost more shifts).
   const std::uint64_t first_seven = (in_value << 1) | carry;
   const std::uint64_t last = (in_value >> 55) | (next_in_value << 9);
   // Where each window's values go: window w takes the values that start
   // in bytes 8w to 8w + 7, so its first goes after those of the windows
   // before it. Counted for all windows at once, without a chain from
   // one window to the next: each byte of `per_window` is the number of
   // starts in that byte of the chunk, and multiplying by 0x0101...
   // sums them up to each byte.
   const std::uint64_t starts = in_value & ~((in_value << 1) | std::uint64_t(carry));
   std::uint64_t per_window = starts - ((starts >> 1) & 0x5555555555555555ULL);
   per_window = (per_window & 0x3333333333333333ULL) + ((per_window >> 2) & 0x3333333333333333ULL);
   per_window = (per_window + (per_window >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
   const std::uint64_t up_to = per_window * 0x0101010101010101ULL; // byte w: windows 0 to w
   auto offset = [up_to](int w) { return w == 0 ? 0 : static_cast<int>((up_to >> (8 * w - 8)) & 0xff); };
   auto key = [&](int w) { return static_cast<unsigned>(w < 7 ? first_seven >> (8 * w) : last) & 0xffff; };
   // Values of up to four characters: the short patterns, which every
   // window can take. The runs of bits that start in this chunk lie in
   // its bytes 0 to 63 or 32 to 95.
   if (!has_value_longer_than_4(in_value) && !has_value_longer_than_4((in_value >> 32) | (next_in_value << 32))) {
#if XTALK_WINDOW_PAIRS == 2
      if (signs)
         convert_short_values<true>(base, in_value, carry, next_in_value, out);
      else
         convert_short_values<false>(base, in_value, carry, next_in_value, out);
#elif XTALK_WINDOW_PAIRS
      if (signs)
         convert_short_chunk<true>(base, table, key, offset, out);
      else
         convert_short_chunk<false>(base, table, key, offset, out);
#else
#pragma GCC unroll 8
      for (int w = 0; w < chunk_windows; ++w)
         convert_short_window(base + 8 * w, table.short_pattern_of(key(w)), signs, out + offset(w));
#endif
      return offset(chunk_windows);
   }
   // Longer values: a window cannot take one of more than eight
   // characters, or of eight that starts in the last of its first eight bytes.
   unsigned misfit = 0;
#pragma GCC unroll 8
   for (int w = 0; w < chunk_windows; ++w)
      misfit |= table.meta[key(w)];
   if (misfit & window_misfit)
      return -1;
   const WindowTable &long_table = window_table_with_patterns();
#if XTALK_WINDOW_PAIRS
   // Values of five to eight digits, as a readout of 14 or 16 bits
   // writes them, start at most twice in a window: two windows at once.
   if (((per_window + 0x7d7d7d7d7d7d7d7dULL) & 0x8080808080808080ULL) == 0) {
#pragma GCC unroll 4
      for (int w = 0; w < chunk_windows; w += 2)
         convert_windows_of_two(base + 8 * w, long_table.pattern[key(w)], long_table.pattern[key(w + 1)],
                                offset(w + 1) - offset(w), signs, out + offset(w));
      return offset(chunk_windows);
   }
#endif
#pragma GCC unroll 8
   for (int w = 0; w < chunk_windows; ++w)
      convert_window(base + 8 * w, long_table.pattern[key(w)], signs, out + offset(w));
   return offset(chunk_windows);
}

/// Converts the values from `p` on, a chunk at a time, into out[nout],
/// out[nout + 1], ..., as far as the text has the shape the windows take (see
/// text_scan_simd.h), while two chunks lie before `limit` and `out` has room
/// for a chunk's values (`chunk_room`), for at most `max_chunks` chunks. `p`
/// must be where a value may start.
/// Returns where reading goes on, again where a value may start: just after
/// the last value converted, or `p` if there was none.
__attribute__((target(XTALK_WINDOW_TARGET))) inline const char *
scan_windows(const char *p, const char *limit, int *out, int &nout, int capacity, int max_chunks = 1 << 30)
{
   if (limit - p < window_scan_needs)
      return p;
   const WindowTable &table = window_table();
   const char *base = p;
   ChunkMasks here = classify(base);
   ChunkMasks next = classify(base + chunk_size);
   bool carry = false; // the byte before `base` is inside a value taken already
   int n = nout;
   for (int chunks = 0; chunks < max_chunks; ++chunks) {
      if (n + chunk_room > capacity || !chunk_fits_windows(here, carry, next))
         break;
      const std::uint64_t in_value = ~here.space;
      if (here.minus == 0 && carry && here.space &&
          here.space >> lowest_one(here.space) == three_digit_spaces >> 3) {
         // Three-digit values, each followed by one white space, but not in
         // step with the chunk: go on after the first white space, where the
         // next call is in step.
         nout = n;
         return base + lowest_one(here.space) + 1;
      }
      if (here.space == three_digit_spaces && !carry && here.minus == 0) {
         sse2::convert_fixed_width(base, out + n);
         n += fixed_width_values;
      } else {
         const int got = convert_chunk(base, in_value, carry, ~next.space, here.minus != 0, table, out + n);
         if (got < 0)
            break; // leave the chunk to the chunk path
         n += got;
      }
      carry = in_value >> 63;
      base += chunk_size;
      here = next;
      if (limit - base < window_scan_needs)
         break;
      next = classify(base + chunk_size);
   }
   nout = n;
   // A value taken that runs on into the chunk at `base` ends at its first white space.
   return carry ? base + lowest_one(here.space) : base;
}

} // namespace XTALK_WINDOW_NS
