/// \file
/// Where the lines of a recording stop holding one sample each: the first
/// line whose number of values differs from that of the first line. The
/// analysis reads values regardless of lines; a readout writes a sample a
/// line, so a line with a value lost or added shifts every later value to
/// another channel. Looked for only once the statistics found trains out of
/// step (it reads the file again), and only in a regular, uncompressed file.
/// Nothing here depends on ROOT.

#ifndef XTALK_LINE_CHECK_H
#define XTALK_LINE_CHECK_H

#include "compressed_input.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace xtalk_core {

struct LineBreak {
   bool read = false;         ///< the file could be read to its end
   std::int64_t first_values = 0; ///< values on the first line
   std::int64_t line = 0;     ///< the first line holding another number of them, from 1 (0: none)
   std::int64_t values = 0;   ///< its values
};

/// Whether `path` is a regular file of plain (uncompressed) text, which find_line_break can look into.
inline bool plain_regular_file(const char *path)
{
   struct stat st;
   if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
      return false;
   const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0)
      return false;
   unsigned char head[8];
   const ssize_t n = ::read(fd, head, sizeof head);
   ::close(fd);
   return n >= 0 && compression_of(head, static_cast<std::size_t>(n)) == Compression::none;
}

/// Lines with no value (blank lines, the end of the file) are passed over,
/// and so is a last line that holds fewer or more values.
inline LineBreak find_line_break(const char *path)
{
   LineBreak b;
   const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0)
      return b;
   std::vector<char> block(1 << 20);
   std::int64_t line = 1, in_line = 0;
   bool in_value = false, first_done = false;
   // A line that differs is only found to break the lines when another line
   // with values follows it: the last one may be cut short, which the
   // analysis says itself (a sample not finished).
   std::int64_t odd_line = 0, odd_values = 0;
   auto end_line = [&] {
      if (in_line > 0) {
         if (odd_line != 0 && b.line == 0) {
            b.line = odd_line;
            b.values = odd_values;
         }
         if (!first_done) {
            b.first_values = in_line;
            first_done = true;
         } else if (in_line != b.first_values && odd_line == 0) {
            odd_line = line;
            odd_values = in_line;
         }
      }
      in_line = 0;
      in_value = false;
   };
   for (;;) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
         ::close(fd);
         return b;
      }
      if (n == 0)
         break;
      for (ssize_t i = 0; i < n && b.line == 0; ++i) {
         const char c = block[i];
         if (c == '\n') {
            end_line();
            ++line;
         } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            in_value = false;
         } else if (!in_value) {
            in_value = true;
            ++in_line;
         }
      }
      if (b.line != 0)
         break;
   }
   end_line();
   ::close(fd);
   b.read = true;
   return b;
}

} // namespace xtalk_core

#endif
