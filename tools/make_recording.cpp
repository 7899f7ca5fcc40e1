// Writes a synthetic recording of the 32-channel readout, deterministic from a seed.
//
// The recording is a noise preamble at pedestal level, an all-zero gap, then
// pulse trains: 15 pulses 14 samples apart, on the channels of one parity.
// A pulse pulls its channels down by the pulse depth, to below the low
// threshold, and the channels of the other parity by the injected cross-talk
// fraction of that depth. Each sample is written as one text line of 32
// integers.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int nchan = 32;
constexpr int npeaks = 15;
constexpr int spacing = 14;

struct Options {
   std::uint64_t seed = 1;
   long trains = 20;
   double xtalk = 0.02;   // injected cross-talk fraction
   int pulsed_parity = 0; // 0: even channels pulsed, 1: odd
   double noise = 2.0;    // Gaussian noise, ADC counts
   long preamble = 100;   // noise samples before the gap
   long gap = 5;          // all-zero samples
   long after_gap = 40;   // samples at pedestal level between the gap and the first train
   long between = 60;     // samples from a train's last pulse to the next train's first pulse
   long tail = 30;        // samples after the last train
   double pedestal = 480; // pedestal of channel 0; channel c adds 2*(c%8)
   double depth = 478;    // pulse depth of pulse 0; later pulses are a little shallower
   double droop = 0.002;  // relative loss of depth per pulse
   const char *output = nullptr;
};

// splitmix64: small, fast, and the same stream on every platform.
struct Random {
   std::uint64_t state;
   std::uint64_t next()
   {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
   }
   double uniform() { return ((next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); } // (0, 1)
   double gauss()                                                                   // Box-Muller
   {
      const double r = std::sqrt(-2.0 * std::log(uniform()));
      return r * std::cos(6.283185307179586 * uniform());
   }
};

void usage(const char *argv0)
{
   std::fprintf(stderr,
                "usage: %s [options] [-o FILE]\n"
                "  --seed N        random seed (1)\n"
                "  --trains N      pulse trains (20)\n"
                "  --xtalk F       injected cross-talk fraction (0.02)\n"
                "  --pulsed P      pulsed parity: even or odd (even)\n"
                "  --noise S       noise sigma in ADC counts (2)\n"
                "  --preamble N    noise samples before the gap (100)\n"
                "  --gap N         all-zero samples of the gap (5)\n"
                "  --after-gap N   pedestal samples between the gap and the first train (40)\n"
                "  --between N     samples from a train's last pulse to the next train's first (60)\n"
                "  --tail N        samples after the last train (30)\n"
                "  --depth A       pulse depth in ADC counts (478)\n"
                "  -o FILE         output file (standard output)\n",
                argv0);
   std::exit(2);
}

Options parse(int argc, char **argv)
{
   Options o;
   for (int a = 1; a < argc; ++a) {
      const std::string arg = argv[a];
      if (a + 1 >= argc)
         usage(argv[0]);
      const char *v = argv[++a];
      char *end = nullptr;
      auto whole = [&](long min) {
         long x = std::strtol(v, &end, 10);
         if (*end || x < min)
            usage(argv[0]);
         return x;
      };
      auto real = [&] {
         double x = std::strtod(v, &end);
         if (*end || !std::isfinite(x))
            usage(argv[0]);
         return x;
      };
      if (arg == "--seed") o.seed = std::strtoull(v, nullptr, 10);
      else if (arg == "--trains") o.trains = whole(0);
      else if (arg == "--xtalk") o.xtalk = real();
      else if (arg == "--pulsed" && !std::strcmp(v, "even")) o.pulsed_parity = 0;
      else if (arg == "--pulsed" && !std::strcmp(v, "odd")) o.pulsed_parity = 1;
      else if (arg == "--noise") o.noise = real();
      else if (arg == "--preamble") o.preamble = whole(0);
      else if (arg == "--gap") o.gap = whole(0);
      else if (arg == "--after-gap") o.after_gap = whole(0);
      else if (arg == "--between") o.between = whole(1);
      else if (arg == "--tail") o.tail = whole(0);
      else if (arg == "--depth") o.depth = real();
      else if (arg == "-o") o.output = v;
      else usage(argv[0]);
   }
   return o;
}

class Writer {
public:
   Writer(const Options &o, std::FILE *out) : o_(o), out_(out), rng_{o.seed}
   {
      for (int c = 0; c < nchan; ++c)
         ped_[c] = o.pedestal + 2 * (c % 8);
   }

   void zeros()
   {
      for (int c = 0; c < nchan; ++c)
         std::fputs(c ? " 0" : "0", out_);
      std::fputc('\n', out_);
   }

   // A sample at pedestal level, or, for pulse >= 0, with that pulse applied.
   void sample(int pulse = -1)
   {
      const double depth = pulse < 0 ? 0 : o_.depth * (1 - o_.droop * pulse);
      char line[nchan * 24];
      char *end = line;
      for (int c = 0; c < nchan; ++c) {
         const double drop = (c % 2 == o_.pulsed_parity) ? depth : o_.xtalk * depth;
         const long v = std::lround(ped_[c] - drop + o_.noise * rng_.gauss());
         if (c)
            *end++ = ' ';
         end = std::to_chars(end, line + sizeof line, v).ptr;
      }
      *end++ = '\n';
      std::fwrite(line, 1, end - line, out_);
   }

private:
   const Options &o_;
   std::FILE *out_;
   Random rng_;
   double ped_[nchan];
};

} // namespace

int main(int argc, char **argv)
{
   const Options o = parse(argc, argv);
   std::FILE *out = o.output ? std::fopen(o.output, "w") : stdout;
   if (!out) {
      std::perror(o.output);
      return 1;
   }
   Writer w(o, out);
   for (long s = 0; s < o.preamble; ++s)
      w.sample();
   for (long s = 0; s < o.gap; ++s)
      w.zeros();
   for (long s = 0; s < o.after_gap; ++s)
      w.sample();
   for (long t = 0; t < o.trains; ++t) {
      if (t > 0)
         for (long s = 1; s < o.between; ++s)
            w.sample();
      for (int k = 0; k < npeaks; ++k) {
         w.sample(k);
         if (k + 1 < npeaks)
            for (int s = 1; s < spacing; ++s)
               w.sample();
      }
   }
   for (long s = 0; s < o.tail; ++s)
      w.sample();
   if (std::fflush(out) != 0 || (o.output && std::fclose(out) != 0)) {
      std::perror(o.output ? o.output : "stdout");
      return 1;
   }
   return 0;
}
