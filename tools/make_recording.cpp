// Writes a synthetic recording of the 32-channel readout, deterministic from a seed.
//
// The recording is a noise preamble at pedestal level, an all-zero gap, then
// pulse trains: 15 pulses 14 samples apart, on the channels of one parity.
// A pulse pulls its channels down by the pulse depth, to below the low
// threshold, and the channels of the other parity by the injected cross-talk
// fraction of that depth. Each sample is written as one text line of 32
// integers.
//
// The text layout can be changed to the other usual shapes of a readout, so
// that the reader can be tested and timed on each: other pedestal levels (for
// values of one or two, four or five digits), a baseline subtracted (values
// around zero, half of them negative), values right-aligned in columns,
// other separators and CRLF line ends. --format names the usual combinations.

#include <charconv>
#include <climits>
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
   long offset = 0;       // added to every value but the gap's zeros
   int width = 0;         // each value right-aligned in a field this wide
   std::string separator = " "; // between the values of a line
   bool crlf = false;     // lines end with "\r\n" instead of "\n"
   const char *output = nullptr;
};

/// The layouts --format names: the options each one stands for.
struct Format {
   const char *name;
   const char *args; // pairs of option and value, separated by '|'
   const char *what;
};

const Format formats[] = {
   {"default", "", "three-digit values, single spaces (what no --format writes)"},
   {"digits12", "--pedestal|48|--depth|46", "values of one and two digits"},
   {"digits4", "--pedestal|4800|--depth|4798", "values of four digits (one at the pulses)"},
   {"digits5", "--pedestal|48000|--depth|47998", "values of five digits (one at the pulses)"},
   {"padded", "--width|6|--separator|", "values right-aligned in columns of 6 (printf \"%6d\")"},
   {"tabs-crlf", "--separator|\\t|--crlf|yes", "tab-separated, CRLF line ends"},
   {"negative", "--offset|-480", "baseline subtracted: values around 0, pulses near -478"},
   {"spaces2", "--separator|  ", "three-digit values, two spaces between them"},
};

/// The separator text with \t, \r, \n, \v, \f and \\ replaced by the characters they name.
std::string unescape(const char *v)
{
   std::string s;
   for (; *v; ++v) {
      if (*v != '\\' || !v[1]) {
         s += *v;
         continue;
      }
      switch (*++v) {
      case 't': s += '\t'; break;
      case 'r': s += '\r'; break;
      case 'n': s += '\n'; break;
      case 'v': s += '\v'; break;
      case 'f': s += '\f'; break;
      default: s += *v; break;
      }
   }
   return s;
}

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

/// The options, to standard output and exit 0 when asked for (--help), else
/// to standard error and exit 2 (a mistake in the options).
void usage(const char *argv0, bool asked = false)
{
   FILE *out = asked ? stdout : stderr;
   std::fprintf(out,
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
                "  --pedestal A    pedestal of channel 0 in ADC counts; channel c adds 2*(c%%8) (480)\n"
                "  --offset N      added to every value but the gap's zeros, e.g. -480 for a\n"
                "                  subtracted baseline (0)\n"
                "  --width N       right-align each value in a field of N characters (0: none)\n"
                "  --separator S   text between the values of a line; \\t, \\r, \\n, \\v, \\f, \\\\\n"
                "                  stand for those characters (one space); with an empty one a\n"
                "                  value that fills its field is still preceded by a space\n"
                "  --crlf yes|no   end lines with \"\\r\\n\" (no)\n"
                "  --format NAME   a usual layout, the same as the options it names; options\n"
                "                  after it change it further:\n",
                argv0);
   for (const Format &f : formats)
      std::fprintf(out, "                    %-10s %s\n", f.name, f.what);
   std::fprintf(out, "  -o FILE         output file (standard output)\n"
                     "  -h, --help      this text\n");
   std::exit(asked ? 0 : 2);
}

void apply(Options &o, const std::string &arg, const char *v, const char *argv0);

/// Applies the options --format `name` stands for.
void apply_format(Options &o, const char *name, const char *argv0)
{
   for (const Format &f : formats) {
      if (std::strcmp(f.name, name))
         continue;
      std::string args = f.args;
      std::size_t at = 0;
      while (at < args.size()) {
         const std::size_t bar = args.find('|', at);
         const std::size_t next = args.find('|', bar + 1);
         const std::string value = args.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
         apply(o, args.substr(at, bar - at), value.c_str(), argv0);
         at = next == std::string::npos ? args.size() : next + 1;
      }
      return;
   }
   usage(argv0);
}

Options parse(int argc, char **argv)
{
   Options o;
   for (int a = 1; a < argc; ++a) {
      if (!std::strcmp(argv[a], "-h") || !std::strcmp(argv[a], "--help"))
         usage(argv[0], true);
      if (a + 1 >= argc)
         usage(argv[0]);
      const std::string arg = argv[a];
      const char *v = argv[++a];
      apply(o, arg, v, argv[0]);
   }
   return o;
}

void apply(Options &o, const std::string &arg, const char *v, const char *argv0)
{
   {
      char *end = nullptr;
      auto whole = [&](long min) {
         long x = std::strtol(v, &end, 10);
         if (*end || x < min)
            usage(argv0);
         return x;
      };
      auto real = [&] {
         double x = std::strtod(v, &end);
         if (*end || !std::isfinite(x))
            usage(argv0);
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
      else if (arg == "--pedestal") o.pedestal = real();
      else if (arg == "--offset") o.offset = whole(LONG_MIN);
      else if (arg == "--width" && whole(0) <= 64) o.width = static_cast<int>(whole(0));
      else if (arg == "--separator") o.separator = unescape(v);
      else if (arg == "--crlf" && !std::strcmp(v, "yes")) o.crlf = true;
      else if (arg == "--crlf" && !std::strcmp(v, "no")) o.crlf = false;
      else if (arg == "--format") apply_format(o, v, argv0);
      else if (arg == "-o") o.output = v;
      else usage(argv0);
   }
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
      long v[nchan] = {};
      line(v);
   }

   // A sample at pedestal level, or, for pulse >= 0, with that pulse applied.
   void sample(int pulse = -1)
   {
      const double depth = pulse < 0 ? 0 : o_.depth * (1 - o_.droop * pulse);
      long v[nchan];
      for (int c = 0; c < nchan; ++c) {
         const double drop = (c % 2 == o_.pulsed_parity) ? depth : o_.xtalk * depth;
         v[c] = std::lround(ped_[c] - drop + o_.noise * rng_.gauss()) + o_.offset;
      }
      line(v);
   }

private:
   // One text line of the 32 values, in the layout of the options.
   void line(const long (&v)[nchan])
   {
      std::string &text = line_;
      text.clear();
      for (int c = 0; c < nchan; ++c) {
         char digits[24];
         const char *end = std::to_chars(digits, digits + sizeof digits, v[c]).ptr;
         const int length = static_cast<int>(end - digits);
         if (c)
            text += o_.separator;
         if (length < o_.width)
            text.append(o_.width - length, ' ');
         else if (c && o_.separator.empty())
            text += ' '; // keep the values apart
         text.append(digits, length);
      }
      text += o_.crlf ? "\r\n" : "\n";
      std::fwrite(text.data(), 1, text.size(), out_);
   }


private:
   const Options &o_;
   std::FILE *out_;
   Random rng_;
   double ped_[nchan];
   std::string line_;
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
   // Written a MiB at a time, as a DAQ writes its blocks: the kernel keeps
   // text that comes in small writes in pages of 4 KiB, which read back
   // slower than the larger pieces it makes of large writes.
   static char buffer[1 << 20];
   std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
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
