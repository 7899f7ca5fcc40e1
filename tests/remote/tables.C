/// analyse_tree of one recording, for tests/remote/analysis_test.py: prints the
/// tables bit for bit (hexadecimal floating point) and every message ROOT gave,
/// between lines that name the recording.

#include "../root/check.h"

void tables(const char *recording)
{
   capture_messages([&] { analyse_tree(recording); });
   std::printf("== %s\ntables", recording);
   for (double p : pedestals)
      std::printf(" %a", p);
   for (auto &pulse : peaks)
      for (double p : pulse)
         std::printf(" %a", p);
   std::printf("\n");
   for (const RootMessage &m : recorded)
      std::printf("message %d %s: %s\n", m.level, m.location.c_str(), m.text.c_str());
   std::printf("== end\n");
   std::fflush(stdout);
}
