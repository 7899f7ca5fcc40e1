/// \file
/// The one-pass statistics of a recording as a compiled function: defined in
/// macros/xtalk_statistics.C (built with ACLiC, or into libxtalk).
#ifndef XTALK_STATISTICS_H
#define XTALK_STATISTICS_H

#include "trains/train_statistics.h"

/// Reads `recording` once, as analyse_tree does, and fills `pass`; 0 when
/// there are trains, the errno when it cannot be opened or read, -1 without
/// a gap, -2 without a train, -3 without a usable train.
int xtalk_statistics(const char *recording, xtalk_core::OnePass &pass, int threads = 0);

#endif
