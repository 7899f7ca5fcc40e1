/// \file
/// What the report concludes from one pass beyond the means and errors: a
/// straight line of each parity's cross-talk against the pulse number (a
/// slope is a drift of the coupling or of the pedestal along the train), the
/// consistency of its 16 channels about their mean (channels of one board
/// really differ), and the interval that few trains support. Nothing here
/// depends on ROOT.

#ifndef XTALK_FINDINGS_H
#define XTALK_FINDINGS_H

#include "measurement.h"
#include "train_statistics.h"

namespace xtalk_core {

/// Below this many trains the report warns, and gives Student's t intervals.
constexpr std::int64_t few_trains = 10;

/// The half-width of the 68.27 % interval of a mean of `trains` values, in
/// standard errors: Student's t with trains - 1 degrees of freedom; NaN below 2.
inline double interval68_factor(std::int64_t trains)
{
   return trains > 1 ? student_t_quantile(0.841344746, static_cast<int>(std::min<std::int64_t>(trains - 1, 1 << 30)))
                     : NAN;
}

struct Findings {
   LineFit pulse_fit[2];      ///< cross-talk of each parity against the pulse number
   Consistency channels[2];   ///< its 16 channels about their weighted mean
   /// The half-width of the 68.27 % interval in standard errors: Student's t
   /// with trains_used - 1 degrees of freedom; NaN with one train.
   double interval68 = NAN;
};

inline Findings findings_of(const OnePass &pass)
{
   Findings f;
   double pulse[npeaks];
   for (int k = 0; k < npeaks; ++k)
      pulse[k] = k;
   for (int p = 0; p < 2; ++p) {
      f.pulse_fit[p] = fit_line(pulse, pass.ratio_pulse[p], pass.ratio_pulse_error[p], npeaks);
      f.channels[p] = consistency(pass.ratio_channel[p], pass.ratio_channel_error[p], half);
   }
   f.interval68 = interval68_factor(pass.trains_used);
   return f;
}

} // namespace xtalk_core

#endif
