// Reads a recording with one SampleReader, as the report reads it on one
// thread, and prints how many values it read, a checksum of them, and the
// reading speed: for comparing the kernel sets (XTALK_KERNELS chooses one)
// with each other and with the plain reader. A compressed recording is
// decoded on the way, as the report decodes it: the speed is then that of its
// text, and the line names the decoder.
//
//   read_speed FILE [plain]

#include "input/compressed_input.h"
#include "text/sample_reader.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

int main(int argc, char **argv)
{
   using namespace xtalk_core;
   if (argc < 2 || (argc > 2 && std::strcmp(argv[2], "plain") != 0)) {
      std::fprintf(stderr, "usage: %s FILE [plain]\n", argv[0]);
      return 2;
   }
   std::ifstream in(argv[1], std::ios::binary);
   if (!in) {
      std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
      return 1;
   }
   const ReadPath path = argc > 2 ? ReadPath::plain : fastest_path;
   const char *name = "plain";
   try {
      if (const KernelSet *k = kernels_for(path))
         name = k->name;
   } catch (const std::invalid_argument &e) {
      std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
      return 2;
   }
   PeekedInput raw(*in.rdbuf());
   std::unique_ptr<DecompressingBuffer> decoded;
   std::istream text(&raw);
   if (raw.compression() != Compression::none) {
      decoded = std::make_unique<DecompressingBuffer>(raw, raw.compression());
      text.rdbuf(decoded.get());
      std::printf("%s decoded by %s\n", compression_name(raw.compression()), decoder_name(raw.compression()).c_str());
   }
   SampleReader reader(text, path);
   static int values[1 << 14];
   long long count = 0;
   unsigned long long sum = 0;
   const auto start = std::chrono::steady_clock::now();
   for (int got; (got = reader.read_values(values, 1 << 14)) > 0;) {
      count += got;
      for (int i = 0; i < got; ++i)
         sum += static_cast<unsigned>(values[i]) * (count - got + i + 1);
   }
   const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   const double bytes = static_cast<double>(reader.end_offset());
   if (reader.end() == DataEnd::read_error) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], reader.read_error_text().c_str());
      return 1;
   }
   std::printf("%s: %lld values, checksum %016llx, %.3f s, %.0f MB/s\n", name, count, sum, seconds,
               bytes / seconds / 1e6);
   return 0;
}
