// libFuzzer target: the whole analysis on arbitrary bytes, built with
// AddressSanitizer and UndefinedBehaviorSanitizer.
//
// The first byte chooses the block size and the size of the pieces of the
// analysis on threads; the rest is the recording. Reads it on every path, and
// as a file on three threads, averages the tables and writes both cross-talk
// tables. The tables must agree bit for bit between the paths, as must the
// counts and the end of the data, and the one pass with the statistics must
// give the same tables and counts. The bytes go through the reading of a file
// of unknown format too: plain ones must read as above, compressed ones
// (gzip, bzip2, xz, zstd by their first bytes; the seeds hold some) are
// decoded to their end or to the failure that the decoder names.

#include "input/compressed_input.h"
#include "text/sample_reader.h"
#include "threads/parallel_reader.h"
#include "trains/cross_talk_table.h"
#include "trains/pulse_train.h"
#include "trains/train_statistics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace xtalk_core;

struct Tables {
   double ped[nchan];
   double pk[npeaks][nchan];
   TrainCounts counts;
   DataEndInfo end;
};

void analyse(const std::string &text, ReadPath path, int block_size, Tables &t)
{
   std::istringstream in(text);
   SampleReader reader(in, path, block_size);
   t.counts = analyse_samples(reader, t.ped, t.pk);
   t.end = static_cast<const DataEndInfo &>(reader);
}

/// The same text as a file (in memory), on three threads, in pieces of `piece_size` bytes.
void analyse_in_parallel(const std::string &text, int piece_size, Tables &t)
{
   const int fd = memfd_create("recording", 0);
   if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
   ParallelAnalysis analysis(3, piece_size);
   t.counts = analysis.run(fd);
   for (int j = 0; j < nchan; ++j) {
      t.ped[j] = static_cast<double>(analysis.sums.ped[j]);
      for (int k = 0; k < npeaks; ++k)
         t.pk[k][j] = static_cast<double>(analysis.sums.pk[k][j]);
   }
   average_tables(t.counts.used_samples, t.ped, t.pk);
   t.end = analysis.data_end;
   close(fd);
}

bool same(const Tables &a, const Tables &b)
{
   return std::memcmp(a.ped, b.ped, sizeof a.ped) == 0 && std::memcmp(a.pk, b.pk, sizeof a.pk) == 0 &&
          a.counts.used_samples == b.counts.used_samples && a.counts.trains == b.counts.trains &&
          a.counts.gap_reached == b.counts.gap_reached && a.end.samples_read() == b.end.samples_read() &&
          a.end.end() == b.end.end() && a.end.end_offset() == b.end.end_offset() &&
          a.end.end_line() == b.end.end_line() && a.end.end_column() == b.end.end_column() &&
          std::memcmp(&a.counts.checks, &b.counts.checks, sizeof a.counts.checks) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   if (size == 0)
      return 0;
   const int block_size = 1 + data[0] * 3;
   const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

   static Tables plain, fast, threads;
   analyse(text, ReadPath::plain, block_size, plain);
   analyse(text, fastest_path, SampleReader::default_block_size, fast);
   if (!same(plain, fast)) {
      std::fprintf(stderr, "the tables differ between the read paths\n");
      std::abort();
   }
   // Every kernel set the processor runs, with whole blocks and with the input's.
   for (const KernelSet &k : kernel_sets()) {
      if (!k.supported())
         continue;
      for (int block : {SampleReader::default_block_size, block_size}) {
         static Tables with_set;
         analyse(text, k.path, block, with_set);
         if (!same(plain, with_set)) {
            std::fprintf(stderr, "the tables of the %s kernels (blocks of %d bytes) differ from the plain reader's\n",
                         k.name, block);
            std::abort();
         }
      }
   }
   // A few pieces per thread, cut anywhere: every boundary case, still fast.
   analyse_in_parallel(text, 1 + data[0] % 97 + static_cast<int>(text.size() / 16), threads);
   if (!same(fast, threads)) {
      std::fprintf(stderr, "the analysis on threads differs from one reader's\n");
      std::abort();
   }

   std::istringstream file(text);
   PeekedInput raw(*file.rdbuf());
   if (raw.compression() == Compression::none) {
      std::istream in(&raw);
      static Tables peeked;
      SampleReader reader(in, fastest_path);
      peeked.counts = analyse_samples(reader, peeked.ped, peeked.pk);
      peeked.end = static_cast<const DataEndInfo &>(reader);
      if (!same(fast, peeked)) {
         std::fprintf(stderr, "plain bytes read through PeekedInput differ\n");
         std::abort();
      }
   } else {
      DecompressingBuffer decoded(raw, raw.compression(), nullptr, 1 + data[0] * 61);
      std::istream in(&decoded);
      static Tables unpacked;
      SampleReader reader(in, fastest_path, block_size);
      unpacked.counts = analyse_samples(reader, unpacked.ped, unpacked.pk);
      const bool failed = reader.end() == DataEnd::read_error;
      if ((failed && (reader.read_errno() == 0 || reader.read_error_text().empty())) ||
          (!decoded.rest_is_sound() && decoded.failure_text().empty())) {
         std::fprintf(stderr, "a compressed input ended without its reason\n");
         std::abort();
      }
   }

   static OnePass pass;
   std::istringstream again(text);
   SampleReader reader(again);
   std::int64_t streamed = 0;
   analyse_with_statistics(reader, pass, [&](const TrainRecord &) { ++streamed; });
   if (std::memcmp(pass.pedestals, fast.ped, sizeof fast.ped) != 0 || std::memcmp(pass.peaks, fast.pk, sizeof fast.pk) != 0 ||
       pass.counts.used_samples != fast.counts.used_samples || pass.counts.trains != fast.counts.trains || streamed > pass.counts.trains ||
       pass.trains_used > streamed) {
      std::fprintf(stderr, "the one pass with the statistics gives other tables or counts\n");
      std::abort();
   }

   std::FILE *sink = std::fopen("/dev/null", "w");
   if (sink) {
      write_cross_talk_table(sink, fast.pk, false);
      write_cross_talk_table(sink, fast.pk, true);
      std::fclose(sink);
   }
   return 0;
}
