/// analyse_tree and print_cross_talk on a small noise-free recording whose
/// tables can be worked out by hand: two trains, even channels pulsed, 2 %
/// cross-talk. Channel c has pedestal 480 + 2 (c mod 8); pulse k pulls the
/// even channels down by 478 (1 - 0.002 k) and the odd ones by 2 % of that,
/// each value rounded to an integer. So pulse 0 reads -478 on the even channels
/// and -10 on the odd ones: ratios 2.09e-02 (odd table) and 4.78e+01 (even).

#include "check.h"

#include <cmath>
#include <cstring>

void analysis()
{
   const char *fixture = "tests/fixtures/two_trains.txt";
   analyse_tree(fixture);

   bool pedestals_right = true, peaks_right = true;
   for (int c = 0; c < nchan; ++c) {
      const double ped = 480 + 2 * (c % 8);
      pedestals_right = pedestals_right && pedestals[c] == ped;
      for (int k = 0; k < npeaks; ++k) {
         const double depth = 478 * (1 - 0.002 * k);
         const double drop = c % 2 == 0 ? depth : 0.02 * depth;
         const double expected = std::lround(ped - drop) - ped;
         if (peaks[k][c] != expected) {
            peaks_right = false;
            std::printf("peaks[%d][%d] = %.17g, expected %.17g\n", k, c, peaks[k][c], expected);
         }
      }
   }
   check(pedestals_right, "pedestals are the channels' pedestals");
   check(peaks_right, "peaks are the pulse depths, rounded, pedestal subtracted");

   // The table files, byte for byte.
   const std::string dir = scratch_dir("analysis");
   for (int parity : {0, 1}) {
      const char *name = parity ? "odd" : "even";
      const std::string out = dir + "/" + name + ".txt";
      write_text(out, "an older, longer file of the same name that must be replaced\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
      print_cross_talk(out.c_str(), parity);
      const std::string expected = read_text(std::string("tests/fixtures/two_trains.") + name + ".txt");
      check(!expected.empty() && read_text(out) == expected, std::string("the ") + name + " table matches its fixture");
      // Called again, the same table.
      print_cross_talk(out.c_str(), parity);
      check(read_text(out) == expected, std::string("the ") + name + " table is the same when printed again");
   }

   // Each call starts afresh: after another file, the same file gives the same tables.
   double first_ped[nchan], first_peaks[npeaks][nchan];
   std::memcpy(first_ped, pedestals, sizeof pedestals);
   std::memcpy(first_peaks, peaks, sizeof peaks);
   analyse_tree("data/example.txt");
   check(std::memcmp(first_peaks, peaks, sizeof peaks) != 0, "another recording gives other tables");
   analyse_tree(fixture);
   check(std::memcmp(first_ped, pedestals, sizeof pedestals) == 0 &&
            std::memcmp(first_peaks, peaks, sizeof peaks) == 0,
         "a second call gives the same tables as the first");
   check(gStyle->GetOptStat() == 0, "the statistics box is switched off");
   finish("analysis");
}
