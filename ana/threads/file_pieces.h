/// \file
/// A regular file read in pieces, one a thread, and the memory that a piece
/// keeps from one analysis to the next; where and why the data ended, in the
/// whole file's terms.
/// Nothing here depends on ROOT.

#ifndef XTALK_FILE_PIECES_H
#define XTALK_FILE_PIECES_H

#include "../text/sample_reader.h"
#include "worker_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace xtalk_core {

/// The bytes of a file from the cut at `nominal_begin` to the cut at
/// `nominal_end`, read with pread. The cut at x is x itself at 0, else the
/// first white space at or after x (or the end of the file); a piece ending at
/// the end of the file has nominal_end INT64_MAX and reads until read gives nothing.
/// A read error makes the stream bad, with errno set.
class FilePiece : public DirectInput {
public:
   FilePiece(int fd, std::int64_t nominal_begin, std::int64_t nominal_end)
      : fd_(fd), next_(nominal_begin), nominal_end_(nominal_end)
   {
      if (nominal_begin > 0)
         skip_to_white_space();
      begin_ = next_;
   }

   /// File offset of the piece's first byte.
   std::int64_t begin() const { return begin_; }

private:
   std::streamsize read_some(char *to, std::streamsize n) override
   {
      if (done_)
         return 0;
      std::int64_t got = read_at(next_, to, n);
      if (next_ + got > nominal_end_) {
         // Past the nominal end, the piece ends before the first white space.
         const std::int64_t from = std::max<std::int64_t>(0, nominal_end_ - next_);
         for (std::int64_t i = from; i < got; ++i)
            if (SampleReader::is_space(to[i])) {
               got = i;
               done_ = true;
               break;
            }
      }
      if (got == 0)
         done_ = true;
      next_ += got;
      return got;
   }

   /// Reads up to `n` bytes at `offset` into `to`; 0 at the end of the file.
   /// Throws on a read error, which the istream turns into badbit (errno stays set).
   std::int64_t read_at(std::int64_t offset, char *to, std::int64_t n)
   {
      for (;;) {
         const ssize_t got = pread(fd_, to, static_cast<std::size_t>(n), offset);
         if (got >= 0)
            return got;
         if (errno != EINTR) {
            const int saved = errno;
            done_ = true;
            errno = saved;
            throw std::ios_base::failure("read error");
         }
      }
   }

   void skip_to_white_space()
   {
      char buffer[1 << 12];
      for (;;) {
         std::int64_t got;
         try {
            got = read_at(next_, buffer, sizeof buffer);
         } catch (const std::ios_base::failure &) {
            return; // the first read of the piece fails again, and is reported then
         }
         if (got == 0)
            return;
         for (std::int64_t i = 0; i < got; ++i)
            if (SampleReader::is_space(buffer[i])) {
               next_ += i;
               return;
            }
         next_ += got;
      }
   }

   const int fd_;
   std::int64_t next_;   ///< file offset of the next read
   const std::int64_t nominal_end_;
   std::int64_t begin_ = 0;
   bool done_ = false;
};

/// A piece's values and bits, kept from one analysis on threads for the
/// next one in this process (at most four pieces' worth per core, what one
/// analysis uses): a page the process touches for the first time costs a
/// fault, and the threads of the first call on all cores, taking those of
/// 60 MB at once, spent a quarter of a gigabyte's analysis on them; memory
/// taken again costs none.
struct PieceMemory {
   std::unique_ptr<int[]> values;
   std::size_t capacity = 0;                       ///< values
   std::vector<std::uint64_t> low_bits, zero_bits; ///< capacity / 64 + 2 words each
   /// Per whole sample (capacity / nchan): first its classes, then its role.
   /// Made for the most samples at once: grown as pieces came, it grew with
   /// the number of pieces, and so with the file.
   std::unique_ptr<signed char[]> roles;

   /// Memory for `capacity` values: kept memory of that size, else new.
   static PieceMemory take(std::size_t capacity)
   {
      {
         std::lock_guard<std::mutex> lock(mutex());
         std::vector<PieceMemory> &k = kept();
         for (std::size_t i = 0; i < k.size(); ++i)
            if (k[i].capacity == capacity) {
               PieceMemory m = std::move(k[i]);
               k[i] = std::move(k.back());
               k.pop_back();
               return m;
            }
      }
      PieceMemory m;
      m.values.reset(new int[capacity]); // not zeroed: pages are touched as values come
      m.capacity = capacity;
      m.low_bits.resize(capacity / 64 + 2);
      m.zero_bits.resize(capacity / 64 + 2);
      m.roles.reset(new signed char[capacity / nchan]);
      return m;
   }

   /// Keeps `m` for a later analysis, or frees it when enough is kept.
   static void keep(PieceMemory &&m)
   {
      std::lock_guard<std::mutex> lock(mutex());
      if (kept().size() < 4 * static_cast<std::size_t>(available_cores()))
         kept().push_back(std::move(m));
   }

private:
   static std::mutex &mutex()
   {
      static std::mutex m;
      return m;
   }
   static std::vector<PieceMemory> &kept()
   {
      static std::vector<PieceMemory> k;
      return k;
   }
};

} // namespace xtalk_core

#endif
