/// \file
/// Times analyse_tree inside ROOT, around the call only, on the library as
/// users load it (`.L ana/xtalk.C+`, run before this macro), each run followed
/// by one of the one-pass statistics (`xtalk_statistics`, the report's and
/// Python's analysis), and writes the tables of the last run.
///
///     root -l -b -q -e '.L ana/xtalk.C+' -e '.L macros/xtalk_statistics.C+' \
///        'bench/time_analyse_tree.C("rec.txt", "outdir", 5, 1)'
///
/// On `threads` threads: more than 1 turns on ROOT's implicit multithreading
/// with that many, which analyse_tree then uses, and the statistics get as many.
/// `statistics` false times analyse_tree alone. With `min_seconds` the runs go
/// on past `runs` until analyse_tree's timed seconds reach it, so that a short
/// call is timed over as long a stretch of the machine's load as a slower
/// program it is compared with.
///
/// Prints one line per run, "seconds S" and "statistics_seconds S", then
/// "peak_rss_kib K" (the process's VmHWM) and "aclic_flags F".

#include "TROOT.h"
#include "TStopwatch.h"
#include "TSystem.h"

#include <cstdio>
#include <fstream>
#include <string>

void time_analyse_tree(const char *recording, const char *outdir, int runs = 5, int threads = 1, bool statistics = true,
                       double min_seconds = 0)
{
   if (threads > 1)
      ROOT::EnableImplicitMT(threads);
   double timed = 0;
   for (int r = 0; r < runs || timed < min_seconds; ++r) {
      TStopwatch watch;
      analyse_tree(recording);
      watch.Stop();
      timed += watch.RealTime();
      printf("seconds %.6f\n", watch.RealTime());
      if (!statistics)
         continue;
      static xtalk_core::OnePass pass;
      watch.Start();
      const int status = xtalk_statistics(recording, pass, threads);
      watch.Stop();
      printf("statistics_seconds %.6f\n", status == 0 ? watch.RealTime() : -1.0);
   }
   print_cross_talk(Form("%s/cross_talk_even.txt", outdir), false);
   print_cross_talk(Form("%s/cross_talk_odd.txt", outdir), true);

   std::ifstream status("/proc/self/status");
   std::string key;
   long kib = 0;
   while (status >> key)
      if (key == "VmHWM:" && status >> kib)
         printf("peak_rss_kib %ld\n", kib);
   printf("aclic_flags %s\n", gSystem->GetFlagsOpt());
}
