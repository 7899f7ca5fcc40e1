// libFuzzer target: the reader against `std::istream >> int`.
//
// The first byte of the input chooses the block size (so that values fall
// across block boundaries; the window paths need more than 128 bytes, a first
// byte of 43 or more); the rest is the text. The plain reader and every
// kernel set of the registry that the processor runs must give
// the values that `std::istream >> int` gives, in the classic locale, and end
// the data at the same byte: the first byte of the value that could not be
// read (after its white space), or the end of the text, and at the same line
// and column. Any difference aborts.

#include "reading.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace xtalk_core;
using xtalk_tests::Reading;

[[noreturn]] void differ(const char *path, const Reading &want, const Reading &got)
{
   std::fprintf(stderr,
                "%s path: %zu values ending at byte %lld (line %lld, column %lld); "
                "istream: %zu values ending at byte %lld (line %lld, column %lld)\n",
                path, got.values.size(), got.end, got.line, got.column, want.values.size(), want.end, want.line,
                want.column);
   for (std::size_t i = 0; i < want.values.size() && i < got.values.size(); ++i)
      if (want.values[i] != got.values[i]) {
         std::fprintf(stderr, "first difference at value %zu: %d, istream %d\n", i, got.values[i], want.values[i]);
         break;
      }
   std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
   if (size == 0)
      return 0;
   const int block_size = 1 + data[0] * 3; // 1 to 766 bytes
   const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   const Reading want = xtalk_tests::read_with_istream(text);
   static const std::vector<xtalk_tests::PathCase> paths = [] {
      std::vector<xtalk_tests::PathCase> all = xtalk_tests::read_paths(), available;
      for (const auto &p : all)
         if (p.available())
            available.push_back(p);
      return available;
   }();
   for (const auto &p : paths) {
      for (int block : {block_size, p.block_size}) {
         const Reading got = xtalk_tests::read_with_reader(text, p.path, block);
         if (!(got == want))
            differ(p.name.c_str(), want, got);
      }
   }
   return 0;
}
