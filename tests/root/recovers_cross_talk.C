/// A cross-talk fraction injected into a generated recording comes back out of
/// the table within the noise.

#include "check.h"

#include <cmath>

struct InjectedCase {
   double xtalk;
   const char *pulsed; // parity the generator pulses; the table prints the other
   int seed;
};

void recovers_cross_talk()
{
   const char *generator = gSystem->Getenv("XTALK_MAKE_RECORDING");
   check(generator != nullptr, "XTALK_MAKE_RECORDING names the recording generator");
   if (!generator)
      finish("recovers_cross_talk");
   const std::string dir = scratch_dir("recovers_cross_talk");

   // Noise 2 ADC on a pulse depth of about 470 ADC over 100 trains: one ratio
   // scatters by about 2 * sqrt(1 + 1/17) / sqrt(100) / 470 = 4.4e-4.
   const int trains = 100;
   const double sigma = 2 * std::sqrt(1 + 1.0 / 17) / std::sqrt(double(trains)) / 470;
   for (const InjectedCase &c : {InjectedCase{0.02, "even", 11}, InjectedCase{0.05, "odd", 12},
                                 InjectedCase{0.0, "even", 13}}) {
      const std::string tag = Form(" (%.2f injected, %s pulsed)", c.xtalk, c.pulsed);
      const std::string recording = dir + Form("/xtalk_%s_%.2f.txt", c.pulsed, c.xtalk);
      const std::string command = Form("'%s' --seed %d --trains %d --xtalk %g --pulsed %s -o '%s'", generator, c.seed,
                                       trains, c.xtalk, c.pulsed, recording.c_str());
      check(gSystem->Exec(command.c_str()) == 0, "the generator runs: " + command);
      analyse_tree(recording.c_str());

      const bool odd_printed = std::string(c.pulsed) == "even";
      const std::string table = recording + ".table";
      print_cross_talk(table.c_str(), odd_printed);
      std::istringstream rows(read_text(table));
      std::string header;
      std::getline(rows, header);
      int entries = 0, outside = 0;
      double sum = 0;
      for (int k = 0; k < npeaks; ++k) {
         int pulse = -1;
         rows >> pulse;
         check(pulse == k, "row " + std::to_string(k) + " is numbered" + tag);
         for (int c16 = 0; c16 < 16; ++c16) {
            double ratio = NAN;
            rows >> ratio;
            ++entries;
            sum += ratio;
            if (!(std::fabs(ratio - c.xtalk) < 5 * sigma)) {
               ++outside;
               std::printf("pulse %d, channel %d: %g%s\n", k, 2 * c16 + odd_printed, ratio, tag.c_str());
            }
         }
      }
      check(entries == 240 && outside == 0, "every ratio within 5 sigma of the injected fraction" + tag);
      // The mean of the 240 ratios is far tighter (table values carry 3 digits).
      check(std::fabs(sum / entries - c.xtalk) < 5 * sigma / std::sqrt(240.0) + 5e-5,
            Form("the mean ratio %.5f matches%s", sum / entries, tag.c_str()));
   }
   finish("recovers_cross_talk");
}
