// Reading a file in the page cache with read() (into a block, as the reader
// does) against mapping it (mmap with MADV_SEQUENTIAL, a window at a time,
// unmapped behind, as the reader once did on one thread), on one thread and on
// several, each byte then touched a cache line at a time and nothing more.
// Prints the seconds, the user and system CPU, the MB/s and the peak resident
// memory of each way (the resident memory counts the mapped file pages while
// they are mapped): what the copy read() makes costs against the kernel's
// mapping of the page cache's own pages, before any parsing.
//
//     page_cache_reads FILE [THREADS ...]
//
// The file should be in the page cache (`fincore FILE`); the share of its
// pages that are is printed first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t block_size = 1 << 19;  // the reader's block for a file on one thread
constexpr std::int64_t window_size = 4 << 20; // a mapped window of one reader
constexpr std::int64_t piece_size = 1 << 20;  // a piece of the reading on threads

/// What a parser does with the bytes, at the least: it reads every cache line.
std::uint64_t touch(const unsigned char *p, std::int64_t n)
{
   std::uint64_t sum = 0;
   for (std::int64_t i = 0; i < n; i += 64)
      sum += p[i];
   return sum;
}

double seconds(const timeval &t)
{
   return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Figures {
   double wall, user, sys;
};

/// The chunks of `chunk` bytes taken in turn from `next`, each read or mapped, and touched.
std::uint64_t read_chunks(int fd, std::int64_t size, std::int64_t chunk, bool mapped, std::atomic<std::int64_t> &next)
{
   // 64-byte aligned, as malloc's blocks are not: a destination a few bytes
   // above its source makes the kernel's copy several times slower here.
   std::unique_ptr<unsigned char, decltype(&std::free)> block(
      static_cast<unsigned char *>(mapped ? nullptr : std::aligned_alloc(64, static_cast<std::size_t>(chunk))),
      &std::free);
   std::uint64_t sum = 0;
   for (std::int64_t i; (i = next.fetch_add(1)) * chunk < size;) {
      const std::int64_t offset = i * chunk, n = std::min(chunk, size - offset);
      if (mapped) {
         void *at = mmap(nullptr, static_cast<std::size_t>(n), PROT_READ, MAP_PRIVATE, fd, offset);
         if (at == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
         }
         madvise(at, static_cast<std::size_t>(n), MADV_SEQUENTIAL);
         sum += touch(static_cast<const unsigned char *>(at), n);
         munmap(at, static_cast<std::size_t>(n));
      } else {
         const ssize_t got = pread(fd, block.get(), static_cast<std::size_t>(n), offset);
         if (got != n) {
            std::perror("pread");
            std::exit(1);
         }
         sum += touch(block.get(), n);
      }
   }
   return sum;
}

Figures measure(int fd, std::int64_t size, int threads, bool mapped, std::uint64_t &sum)
{
   const std::int64_t chunk = threads == 1 ? (mapped ? window_size : block_size) : piece_size;
   std::atomic<std::int64_t> next{0};
   std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
   rusage before, after;
   getrusage(RUSAGE_SELF, &before);
   const auto start = std::chrono::steady_clock::now();
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] { sums[static_cast<std::size_t>(t)] = read_chunks(fd, size, chunk, mapped, next); });
   for (auto &w : workers)
      w.join();
   const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   getrusage(RUSAGE_SELF, &after);
   sum = 0;
   for (std::uint64_t s : sums)
      sum += s;
   return {wall, seconds(after.ru_utime) - seconds(before.ru_utime),
           seconds(after.ru_stime) - seconds(before.ru_stime)};
}

double resident_share(int fd, std::int64_t size)
{
   void *at = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
   if (at == MAP_FAILED)
      return -1;
   const long page = sysconf(_SC_PAGESIZE);
   std::vector<unsigned char> in_core(static_cast<std::size_t>((size + page - 1) / page));
   double share = -1;
   if (mincore(at, static_cast<std::size_t>(size), in_core.data()) == 0)
      share =
         static_cast<double>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; })) /
         static_cast<double>(in_core.size());
   munmap(at, static_cast<std::size_t>(size));
   return share;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc < 2) {
      std::fprintf(stderr, "usage: %s FILE [THREADS ...]\n", argv[0]);
      return 2;
   }
   const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      std::fprintf(stderr, "%s: %s is no readable, non-empty regular file\n", argv[0], argv[1]);
      return 2;
   }
   std::vector<int> thread_counts;
   for (int i = 2; i < argc; ++i)
      thread_counts.push_back(std::max(1, std::atoi(argv[i])));
   if (thread_counts.empty())
      thread_counts = {1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
   const std::int64_t size = st.st_size;
   std::printf("page cache reads of %s: %.1f MB, %.1f %% of its pages in the page cache\n", argv[1], size / 1e6,
               100 * resident_share(fd, size));
   std::printf("one thread: read() in blocks of %lld KiB, mapped in windows of %lld MiB; on threads: pieces of "
               "%lld MiB either way; medians of 5, every cache line touched\n",
               static_cast<long long>(block_size >> 10), static_cast<long long>(window_size >> 20),
               static_cast<long long>(piece_size >> 20));
   std::printf("%8s %8s %9s %9s %9s %9s %15s\n", "threads", "way", "seconds", "user s", "sys s", "MB/s",
               "peak RSS MiB");
   for (int threads : thread_counts) {
      std::uint64_t sums[2] = {};
      for (bool mapped : {false, true}) {
         std::vector<Figures> runs;
         for (int r = 0; r < 5; ++r)
            runs.push_back(measure(fd, size, threads, mapped, sums[mapped]));
         std::sort(runs.begin(), runs.end(), [](const Figures &a, const Figures &b) { return a.wall < b.wall; });
         const Figures &m = runs[runs.size() / 2];
         rusage ru;
         getrusage(RUSAGE_SELF, &ru);
         std::printf("%8d %8s %9.3f %9.3f %9.3f %9.0f %15.1f\n", threads, mapped ? "mmap" : "read()", m.wall, m.user,
                     m.sys, size / m.wall / 1e6, ru.ru_maxrss / 1024.0);
      }
      if (sums[0] != sums[1]) {
         std::fprintf(stderr, "%s: the two ways read different bytes\n", argv[0]);
         return 1;
      }
   }
   std::printf("(peak RSS is the process's so far: it counts the mapped file pages while they are mapped)\n");
   return 0;
}
