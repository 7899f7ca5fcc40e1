/// \file
/// Writes the cross-talk table: for every pulse, the amplitude of each channel
/// of one parity divided by the mean amplitude of the 16 channels of the other.
///
///   Peak #     ch  1     ch  3 ...
///        0  2.01e-02  1.98e-02 ...
///
/// Nothing here depends on ROOT.

#ifndef XTALK_CROSS_TALK_TABLE_H
#define XTALK_CROSS_TALK_TABLE_H

#include "../xtalk.h"

#include <cstdio>

namespace xtalk_core {

/// Mean of row k of `pk` over the channels of the other parity than `parity`.
inline void reference_means(const double (&pk)[npeaks][nchan], bool parity, double (&peak_avg)[npeaks])
{
   for (int k = 0; k < npeaks; ++k) {
      peak_avg[k] = 0;
      for (int c = 1 - parity; c < nchan; c += 2)
         peak_avg[k] += pk[k][c];
      peak_avg[k] *= 0.0625; // 1/16, exact
   }
}

/// Writes the 16 lines of the table for the channels of `parity` (false: even, true: odd).
inline void write_cross_talk_table(std::FILE *out, const double (&pk)[npeaks][nchan], bool parity)
{
   std::fprintf(out, "Peak #");
   for (int c = parity; c < nchan; c += 2)
      std::fprintf(out, " %6s %2d", "ch", c);
   std::fprintf(out, "\n");

   double peak_avg[npeaks];
   reference_means(pk, parity, peak_avg);
   for (int k = 0; k < npeaks; ++k) {
      std::fprintf(out, "%6d", k);
      for (int c = parity; c < nchan; c += 2)
         std::fprintf(out, " %9.2e", pk[k][c] / peak_avg[k]);
      std::fprintf(out, "\n");
   }
}

} // namespace xtalk_core

#endif
