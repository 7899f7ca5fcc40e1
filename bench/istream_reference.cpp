// The same analysis as analyse_tree, with each value read by `std::ifstream >> int`:
// the speed reference of the benchmark, and a second opinion on its tables.
//
//    istream_reference RECORDING OUTDIR
//
// Prints the seconds the analysis took (opening the file to the averaged
// tables) and writes OUTDIR/cross_talk_even.txt and OUTDIR/cross_talk_odd.txt,
// and OUTDIR/column_sums.txt: "rows N" (the samples read) and "sums S0 ... S31"
// (each channel's exact sum over them), the numbers the other readers of the
// benchmark must give on the same file.

#include "trains/cross_talk_table.h"
#include "trains/pulse_train.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace xtalk_core;

/// Samples read one formatted int at a time, counted and summed per channel.
struct IstreamSource {
   std::istream &in;
   std::int64_t rows = 0;
   std::int64_t sums[nchan] = {};
   int sample[nchan] = {};
   const int *next_sample()
   {
      for (int &v : sample)
         if (!(in >> v))
            return nullptr;
      ++rows;
      for (int c = 0; c < nchan; ++c)
         sums[c] += sample[c];
      return sample;
   }
};

double reference_pedestals[nchan];
double reference_peaks[npeaks][nchan];

bool write_table(const std::string &path, bool parity)
{
   std::FILE *out = std::fopen(path.c_str(), "w");
   if (!out)
      return false;
   write_cross_talk_table(out, reference_peaks, parity);
   return std::fclose(out) == 0;
}

bool write_sums(const std::string &path, const IstreamSource &source)
{
   std::FILE *out = std::fopen(path.c_str(), "w");
   if (!out)
      return false;
   std::fprintf(out, "rows %" PRId64 "\nsums", source.rows);
   for (std::int64_t s : source.sums)
      std::fprintf(out, " %" PRId64, s);
   std::fprintf(out, "\n");
   return std::fclose(out) == 0;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc != 3) {
      std::fprintf(stderr, "usage: %s RECORDING OUTDIR\n", argv[0]);
      return 2;
   }
   const auto start = std::chrono::steady_clock::now();
   std::ifstream in(argv[1]);
   if (!in) {
      std::perror(argv[1]);
      return 1;
   }
   IstreamSource source{in};
   analyse_samples(source, reference_pedestals, reference_peaks);
   const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

   const std::string dir = argv[2];
   if (!write_table(dir + "/cross_talk_even.txt", false) || !write_table(dir + "/cross_talk_odd.txt", true) ||
       !write_sums(dir + "/column_sums.txt", source)) {
      std::perror(argv[2]);
      return 1;
   }
   std::printf("%.6f\n", seconds);
   return 0;
}
