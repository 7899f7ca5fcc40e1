/// \file
/// The reader's kernel sets: one for each level of processor, behind one
/// interface (KernelSet), and the registry of those this build has
/// (kernel_sets()).
///
/// - portable: the chunk path of text_scan.h word at a time in C++17; every
///   processor runs it, and it is all there is off x86-64.
/// - sse: the window path of text_scan_simd.h with SSSE3, the chunk path with
///   SSE2 where the windows stop.
/// - avx2: the line path of text_scan_lines.h first, then the window path with
///   AVX2, then the chunk path with SSE2; line feeds counted with AVX2.
/// - avx512: as avx2, with the window path's AVX-512 conversions.
///
/// All give the same values and the same end as the reader's character path
/// (ReadPath::plain), which decides everything they leave. A reader takes the
/// set chosen once for the process (default_kernels()): the one that the
/// environment variable XTALK_KERNELS names, or else the last in the registry
/// that the processor runs. A name that is not a set, or one of a set the
/// processor does not run, is an error: the reader's constructor throws
/// std::invalid_argument, whose text says why and what there is, and
/// run_analysis says so through ROOT's Error before it opens anything.

#ifndef XTALK_TEXT_KERNELS_H
#define XTALK_TEXT_KERNELS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace xtalk_core {

/// How a reader reads: character by character only (`plain`, the reference),
/// or with one of the kernel sets before the character path. `best`: the set
/// chosen for the process (default_kernels()).
enum class ReadPath { plain, portable, sse, avx2, avx512, best };

/// The path a reader takes unless told otherwise.
constexpr ReadPath fastest_path = ReadPath::best;

/// One kernel set: what the reader calls, and what it needs.
struct KernelSet {
   const char *name;     ///< as XTALK_KERNELS names it
   ReadPath path;        ///< the path that asks for it
   const char *needs;    ///< the instructions it needs, for messages
   bool (*supported)();  ///< whether this processor runs it
   /// Converts values from `p` on (where a value may start): bytes before
   /// `limit`, values into out[n], out[n + 1], ... up to `capacity`, for as
   /// far as the text has a shape the kernels take. Returns where reading
   /// goes on, `p` if nothing was taken. `lines`: the reader's line path,
   /// for the sets that use it. `line_feeds`: those of the text taken when
   /// the line path took it (it then ends with one), else -1.
   const char *(*scan)(const char *p, const char *limit, int *out, int &n, int capacity, LinePath &lines,
                       std::int64_t &line_feeds);
   /// The line feeds in [p, end).
   std::int64_t (*count_line_feeds)(const char *p, const char *end);
   bool windows; ///< scan starts with the window path: it needs window_scan_needs bytes
   bool lines;   ///< scan starts with the line path: it needs line_scan_needs bytes
};

namespace kernels {

/// Byte-wide counters, emptied before they can overflow, let the compiler
/// compare 16 or 32 bytes at a time; 64 of them make independent sums.
inline std::int64_t count_line_feeds_portable(const char *p, const char *end)
{
   constexpr int width = 64;
   std::int64_t count = 0;
   while (end - p >= 255 * width) {
      unsigned char counts[width] = {};
      for (int round = 0; round < 255; ++round, p += width)
         for (int j = 0; j < width; ++j)
            counts[j] += p[j] == '\n';
      for (unsigned char c : counts)
         count += c;
   }
   for (; p < end; ++p)
      count += *p == '\n';
   return count;
}

inline const char *scan_portable(const char *p, const char *limit, int *out, int &n, int capacity, LinePath &,
                                 std::int64_t &line_feeds)
{
   line_feeds = -1;
   return scan_chunks<PortableChunks>(p, limit, out, n, capacity);
}

#if XTALK_HAVE_WINDOWS
inline bool supports_sse()
{
   __builtin_cpu_init();
   return __builtin_cpu_supports("ssse3");
}

inline bool supports_avx2()
{
   __builtin_cpu_init();
   return __builtin_cpu_supports("avx2");
}

inline bool supports_avx512()
{
   __builtin_cpu_init();
   return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

inline const char *scan_sse(const char *p, const char *limit, int *out, int &n, int capacity, LinePath &,
                            std::int64_t &line_feeds)
{
   line_feeds = -1;
   const char *next = ssse3::scan_windows(p, limit, out, n, capacity);
   if (next != p)
      return next;
   // A value longer than the windows take, an unusual chunk ahead, or the
   // end of the block near: the chunk path tries one chunk.
   return scan_chunks<Sse2Chunks>(p, limit, out, n, capacity, 1);
}

/// The avx2 and avx512 sets: the line path, then the windows of `avx512` or
/// not, then one chunk of the chunk path.
template <bool avx512>
const char *scan_lines_first(const char *p, const char *limit, int *out, int &n, int capacity, LinePath &lines,
                             std::int64_t &line_feeds)
{
   line_feeds = -1;
   if (lines.ready()) {
      const char *next = lines.scan(p, limit, out, n, capacity, line_feeds);
      if (next != p)
         return next;
      line_feeds = -1;
   }
   const char *next = avx512 ? avx512::scan_windows(p, limit, out, n, capacity, lines.window_chunks())
                             : avx2::scan_windows(p, limit, out, n, capacity, lines.window_chunks());
   if (next == p)
      next = scan_chunks<Sse2Chunks>(p, limit, out, n, capacity, 1);
   lines.took(next - p);
   return next;
}
#endif

inline bool always() { return true; }

} // namespace kernels

/// Every kernel set of this build, from the slowest to the fastest.
inline const KernelSet kernel_registry[] = {
   {"portable", ReadPath::portable, "nothing", kernels::always, kernels::scan_portable,
    kernels::count_line_feeds_portable, false, false},
#if XTALK_HAVE_WINDOWS
   {"sse", ReadPath::sse, "SSSE3", kernels::supports_sse, kernels::scan_sse, kernels::count_line_feeds_portable, true,
    false},
   {"avx2", ReadPath::avx2, "AVX2", kernels::supports_avx2, kernels::scan_lines_first<false>,
    avx2::count_line_feeds, true, true},
   {"avx512", ReadPath::avx512, "AVX-512 F, BW, VBMI and VBMI2", kernels::supports_avx512,
    kernels::scan_lines_first<true>, avx2::count_line_feeds, true, true},
#endif
};

/// The names of the kernel sets on any processor, this build's or not.
constexpr const char *kernel_set_names[] = {"portable", "sse", "avx2", "avx512"};

/// The registry: kernel_registry as a range.
struct KernelSets {
   const KernelSet *begin() const { return kernel_registry; }
   const KernelSet *end() const { return kernel_registry + sizeof kernel_registry / sizeof kernel_registry[0]; }
};
inline KernelSets kernel_sets()
{
   return {};
}

/// The set of `path` in this build (not plain or best); nullptr if it has none.
inline const KernelSet *kernels_of(ReadPath path)
{
   for (const KernelSet &k : kernel_sets())
      if (k.path == path)
         return &k;
   return nullptr;
}

/// The fastest set this processor runs.
inline const KernelSet &best_kernels()
{
   static const KernelSet *const best = [] {
      const KernelSet *b = kernel_registry;
      for (const KernelSet &k : kernel_sets())
         if (k.supported())
            b = &k;
      return b;
   }();
   return *best;
}

/// The outcome of choosing a set by name: the set, or why there is none.
struct KernelChoice {
   const KernelSet *set = nullptr;
   std::string error; ///< empty when `set` is there
};

/// The set that `name` (XTALK_KERNELS's value, null or empty if unset) chooses.
inline KernelChoice choose_kernels(const char *name)
{
   KernelChoice choice;
   if (!name || !*name) {
      choice.set = &best_kernels();
      return choice;
   }
   std::string runs;
   for (const KernelSet &k : kernel_sets())
      if (k.supported())
         runs += std::string(runs.empty() ? "" : ", ") + k.name;
   for (const KernelSet &k : kernel_sets()) {
      if (std::strcmp(k.name, name) != 0)
         continue;
      if (k.supported())
         choice.set = &k;
      else
         choice.error = std::string("XTALK_KERNELS=") + name + ": this processor lacks " + k.needs +
                        ", which the " + name + " kernels need; it runs " + runs;
      return choice;
   }
   bool known = false;
   std::string names;
   for (const char *n : kernel_set_names) {
      known |= std::strcmp(n, name) == 0;
      names += std::string(names.empty() ? "" : ", ") + n;
   }
   choice.error = std::string("XTALK_KERNELS=") + name +
                  (known ? ": those kernels are not built for this processor's architecture"
                         : ": no such kernel set (there are " + names + ")") +
                  "; this processor runs " + runs;
   return choice;
}

/// The choice for the process, made once from XTALK_KERNELS.
inline const KernelChoice &kernel_choice()
{
   static const KernelChoice choice = choose_kernels(std::getenv("XTALK_KERNELS"));
   return choice;
}

/// The set a reader takes for `best`; throws std::invalid_argument if XTALK_KERNELS chooses none.
inline const KernelSet &default_kernels()
{
   const KernelChoice &choice = kernel_choice();
   if (!choice.set)
      throw std::invalid_argument(choice.error);
   return *choice.set;
}

/// Whether this processor can take `path` (`plain` and `best` are always there).
inline bool path_available(ReadPath path)
{
   if (path == ReadPath::plain || path == ReadPath::best)
      return true;
   const KernelSet *k = kernels_of(path);
   return k && k->supported();
}

/// The kernels a reader asked for `path` takes: none for plain; for `best`,
/// or a set this processor does not run, default_kernels() (which may throw).
inline const KernelSet *kernels_for(ReadPath path)
{
   if (path == ReadPath::plain)
      return nullptr;
   const KernelSet *k = path == ReadPath::best ? nullptr : kernels_of(path);
   return k && k->supported() ? k : &default_kernels();
}

/// The path a reader asked for `path` takes, as kernels_for: never `best`.
inline ReadPath resolve_path(ReadPath path)
{
   const KernelSet *k = kernels_for(path);
   return k ? k->path : ReadPath::plain;
}

} // namespace xtalk_core

#endif
