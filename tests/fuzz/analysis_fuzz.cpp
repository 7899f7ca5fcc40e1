// libFuzzer target: the whole analysis on arbitrary bytes, built with
// AddressSanitizer and UndefinedBehaviorSanitizer.
//
// The first byte chooses the block size; the rest is the recording. Reads it
// on every path, averages the tables and writes both cross-talk tables. The
// tables must agree bit for bit between the paths, as must the counts, and
// the one pass with the statistics must give the same tables and counts.

#include "cross_talk_table.h"
#include "pulse_train.h"
#include "sample_reader.h"
#include "train_statistics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

using namespace xtalk_core;

struct Tables {
   double ped[nchan];
   double pk[npeaks][nchan];
   TrainCounts counts;
   long long samples;
};

void analyse(const std::string &text, ReadPath path, int block_size, Tables &t)
{
   std::istringstream in(text);
   SampleReader reader(in, path, block_size);
   t.counts = analyse_samples(reader, t.ped, t.pk);
   t.samples = reader.samples_read();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   if (size == 0)
      return 0;
   const int block_size = 1 + data[0] * 3;
   const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

   static Tables plain, fast;
   analyse(text, ReadPath::plain, block_size, plain);
   analyse(text, fastest_path, SampleReader::default_block_size, fast);
   if (std::memcmp(plain.ped, fast.ped, sizeof plain.ped) != 0 || std::memcmp(plain.pk, fast.pk, sizeof plain.pk) != 0 ||
       plain.counts.used_samples != fast.counts.used_samples || plain.counts.trains != fast.counts.trains ||
       plain.counts.gap_reached != fast.counts.gap_reached || plain.samples != fast.samples) {
      std::fprintf(stderr, "the tables differ between the read paths\n");
      std::abort();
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
