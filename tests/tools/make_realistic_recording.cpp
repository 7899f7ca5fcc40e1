// Writes a realistic recording (tests/common/realistic_recording.h) to a file,
// for the tests of the commands: name=value options of RealisticOptions.
//
//     make_realistic_recording OUT [seed=N] [trains=N] [pulsed=0|1] [cross_talk=F]
//        [drift=F] [common_mode=F] [clip=0|1] [clip_low=N] [clip_high=N]
//        [noise=F] [drop_line=N] [drop_channel=N] [line_values_from=N] [line_values=N]
//
// Prints the true overall cross-talk of the parity not pulsed.

#include "realistic_recording.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Parses all the options before it opens OUT, so a usage mistake (exit code 2) leaves an existing
// file untouched; a failure to write gives exit code 1.
int main(int argc, char **argv)
{
   // Help counts only as the sole argument; followed by others, argv[1] is taken as the output
   // name.
   const bool asked = argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"));
   if (argc < 2 || asked) {
      std::fprintf(asked ? stdout : stderr, "usage: %s OUT [name=value ...]\n", argv[0]);
      return asked ? 0 : 2;
   }
   xtalk_test::RealisticOptions o;
   for (int a = 2; a < argc; ++a) {
      const char *eq = std::strchr(argv[a], '=');
      if (!eq) {
         std::fprintf(stderr, "%s: not name=value: %s\n", argv[0], argv[a]);
         return 2;
      }
      // The name ends at the first '=': for "drift=0.5", eq is 5 characters in, which gives
      // "drift" and 0.5.
      const std::string name(argv[a], static_cast<std::size_t>(eq - argv[a]));
      // Each value passes through a double, so "trains=1e3" gives 1000 and "trains=2.9" is cut to
      // 2.
      const double v = std::atof(eq + 1);
      if (name == "seed") o.seed = static_cast<std::uint64_t>(v);
      else if (name == "trains") o.trains = static_cast<int>(v);
      else if (name == "pulsed") o.pulsed = static_cast<int>(v);
      else if (name == "cross_talk") o.cross_talk = v;
      else if (name == "drift") o.drift = v;
      else if (name == "common_mode") o.common_mode = v;
      else if (name == "noise") o.noise = v;
      else if (name == "clip") o.clip = v != 0;
      else if (name == "clip_low") o.clip_low = static_cast<int>(v);
      else if (name == "clip_high") o.clip_high = static_cast<int>(v);
      else if (name == "drop_line") o.drop_line = static_cast<long long>(v);
      else if (name == "drop_channel") o.drop_channel = static_cast<int>(v);
      else if (name == "line_values_from") o.line_values_from = static_cast<long long>(v);
      else if (name == "line_values") o.line_values = static_cast<int>(v);
      else {
         std::fprintf(stderr, "%s: unknown option %s\n", argv[0], name.c_str());
         return 2;
      }
   }
   const xtalk_test::RealisticRecording rec = xtalk_test::make_realistic_recording(o);
   std::FILE *out = std::fopen(argv[1], "w");
   // The fclose result matters too: buffered text may reach the disk only there, so a full disk
   // can first show at that point.
   if (!out || std::fwrite(rec.text.data(), 1, rec.text.size(), out) != rec.text.size() || std::fclose(out) != 0) {
      std::perror(argv[1]);
      return 1;
   }
   // Reached only once the file is completely written; the number is all that a successful run
   // puts on standard output.
   std::printf("%.10g\n", rec.truth.overall);
   return 0;
}
