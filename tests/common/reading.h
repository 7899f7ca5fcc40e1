// What a text reads as, by `std::istream >> int` and by the project's reader:
// the values, and the byte at which the data ends (the first byte of the
// value that could not be read, after its white space, or the end of the
// text) with its line and column.
// Shared by the unit tests and the differential fuzzer.

#ifndef XTALK_TESTS_READING_H
#define XTALK_TESTS_READING_H

#include "text/sample_reader.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace xtalk_tests {

struct Reading {
   std::vector<int> values;
   long long end = 0;    ///< byte offset, from 0
   long long line = 0;   ///< of that byte, from 1
   long long column = 0; ///< of that byte, from 1
   bool operator==(const Reading &o) const
   {
      return values == o.values && end == o.end && line == o.line && column == o.column;
   }
};

inline Reading read_with_istream(const std::string &text)
{
   Reading r;
   std::istringstream in(text);
   for (;;) {
      in >> std::ws;
      const long long at = in.tellg(); // -1 once the white space ran to the end
      r.end = at < 0 ? static_cast<long long>(text.size()) : at;
      int v;
      if (!(in >> v))
         break;
      r.values.push_back(v);
   }
   const std::string before = text.substr(0, r.end);
   const std::size_t last_feed = before.rfind('\n');
   r.line = 1 + static_cast<long long>(std::count(before.begin(), before.end(), '\n'));
   r.column = r.end - (last_feed == std::string::npos ? 0 : static_cast<long long>(last_feed) + 1) + 1;
   return r;
}

/// Every value `reader` reads, and where and why its data ends.
inline Reading read_to_the_end(xtalk_core::SampleReader &reader, xtalk_core::DataEnd *why)
{
   Reading r;
   int v;
   while (reader.read_value(v))
      r.values.push_back(v);
   r.end = reader.end_offset();
   r.line = reader.end_line();
   r.column = reader.end_column();
   if (why)
      *why = reader.end();
   return r;
}

/// What the project's reader reads from `in`.
inline Reading read_stream_with_reader(std::istream &in, xtalk_core::ReadPath path, int block_size,
                                       xtalk_core::DataEnd *why = nullptr)
{
   xtalk_core::SampleReader reader(in, path, block_size);
   return read_to_the_end(reader, why);
}

inline Reading read_with_reader(const std::string &text, xtalk_core::ReadPath path, int block_size,
                                xtalk_core::DataEnd *why = nullptr)
{
   std::istringstream in(text);
   return read_stream_with_reader(in, path, block_size, why);
}

/// The plain reader (the reference) and every kernel set of the registry,
/// with whole blocks and with blocks of a few bytes. The window paths need
/// blocks of more than two chunks (128 bytes) to run at all, so theirs are of
/// 211. Sets the processor does not run (`available` false here) are listed
/// too: tests skip them and say so, the fuzzers leave them out.
struct PathCase {
   std::string name;
   xtalk_core::ReadPath path;
   int block_size;
   bool available() const { return xtalk_core::path_available(path); }
};

/// How googletest shows a case: by its name.
inline void PrintTo(const PathCase &p, std::ostream *os)
{
   *os << p.name;
}

inline std::vector<PathCase> read_paths()
{
   using xtalk_core::ReadPath;
   using xtalk_core::SampleReader;
   std::vector<PathCase> paths = {
      {"plain", ReadPath::plain, SampleReader::default_block_size},
      {"plain_blocks_of_3", ReadPath::plain, 3},
   };
   for (const xtalk_core::KernelSet &k : xtalk_core::kernel_sets()) {
      const int small = k.windows ? 211 : 97;
      paths.push_back({k.name, k.path, SampleReader::default_block_size});
      paths.push_back({std::string(k.name) + "_blocks_of_" + std::to_string(small), k.path, small});
   }
   return paths;
}

} // namespace xtalk_tests

#endif
