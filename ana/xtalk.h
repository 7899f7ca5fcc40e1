/// \file
/// Shared constants, tables and entry points of the xtalk cross-talk analysis.
///
/// `analyse_tree` fills `pedestals` and `peaks`; `print_cross_talk` and
/// `display_peak_amp` only read them. The tables live for the whole process.

#ifndef XTALK_H
#define XTALK_H

/// Values per time sample: one ADC value per readout channel.
constexpr int nchan = 32;
/// Pulses in one train.
constexpr int npeaks = 15;

/// Mean pedestal of each channel, in ADC counts.
extern double pedestals[nchan];
/// Mean value of each channel at each pulse minus its pedestal, in ADC counts,
/// indexed by pulse number, then channel.
extern double peaks[npeaks][nchan];

/// Reads and analyses a recording, replacing the contents of both tables.
void analyse_tree(const char *fname);
/// Writes the table of one parity's channels as a fraction of the mean of the other parity.
void print_cross_talk(const char *fname, bool parity);
/// The same; this signature is kept for callers built against it.
void print_cross_talk(char *fname, bool parity);
/// Opens a canvas with the amplitude of `channel` against the pulse number.
void display_peak_amp(int channel);

#endif
