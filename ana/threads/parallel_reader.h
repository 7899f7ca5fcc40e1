/// \file
/// The analysis of a regular file on several threads, with the same tables,
/// counts, checks and end of data as one SampleReader over the whole file.
///
/// The file is cut into pieces of about `piece_size` bytes, each cut at the
/// first white space at or after its nominal offset, so no value is split.
/// A round takes a few pieces per thread through three parallel steps, each
/// followed by a short sequential one:
///
///   1. every piece is parsed by its own SampleReader into values, with a
///      bit for each value that is low and one for each that is 0;
///      then the value counts fix where each piece's samples start (the
///      values of a sample that runs on into the next piece move there);
///   2. every sample is classified (zero line, gap line) from those bits;
///      then one TrainFollower walks the classes of all pieces in order and
///      leaves each sample's role in place of its classes, while the
///      workers parse the next round;
///   3. every piece sums its pulse and pedestal samples as 64-bit integers
///      (and an observer's trains that ended in it are measured);
///      then the pieces' sums are added up.
///
/// The statistics' observer adds the trains measured in a round during the
/// next one, in ranges of its slots on the workers, each slot in train order.
///
/// The sums are SampleSums, as on one thread: exact, so the tables are bit
/// for bit those of one SampleReader over the whole file.
/// Memory: each piece's text, values and classes, whatever the file's size.
/// Nothing here depends on ROOT.

#ifndef XTALK_PARALLEL_READER_H
#define XTALK_PARALLEL_READER_H

#include "../input/file_input.h"
#include "../text/sample_reader.h"
#include "../trains/line_bits.h"
#include "../trains/pulse_train.h"
#include "../trains/train_batches.h"
#include "file_pieces.h"
#include "held_interrupt.h"
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <csignal>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xtalk_core {

/// The analysis of the regular file open on `fd` on `threads` threads; as
/// accumulate_trains, except that the sums come out as they are (SampleSums).
class ParallelAnalysis {
public:
   static constexpr std::int64_t default_piece_size = 1 << 20;

   /// `path` is resolved here, on the caller's thread: for `best`, a choice
   /// of XTALK_KERNELS that names no kernel set this processor runs throws.
   ParallelAnalysis(int threads, std::int64_t piece_size = default_piece_size, ReadPath path = fastest_path)
      : pool_(threads), piece_size_(std::max<std::int64_t>(piece_size, 1)), path_(resolve_path(path))
   {
      // Two pieces for each worker, its own tasks (the caller takes what is left).
      for (auto &set : pieces_)
         set.resize(2 * std::max(pool_.workers(), 1));
   }

   /// Reads the whole file, or up to the round in which `*stop` is set (a
   /// read error EINTR then); `observer` hears of every train in order, as
   /// from accumulate_trains. Returns the counts; the sums and the end of
   /// the data are then in sums and data_end.
   template <class Observer = NoTrainObserver>
   TrainCounts run(int fd, Observer &&observer = Observer(), const volatile std::sig_atomic_t *stop = nullptr)
   {
      sums = SampleSums();
      follower_ = TrainFollower();
      file_size_ = file_size(fd);
      BatchSteps<std::remove_reference_t<Observer>> batches(observer);
      batches.begin();
      data_end = DataEndInfo();
      carry_n_ = 0;
      newlines_before_ = 0;
      line_start_ = 0;
      // Two sets of pieces: while the workers parse the next round, this
      // thread follows the trains of the round before.
      const int npieces = static_cast<int>(pieces_[0].size());
      const std::int64_t round_bytes = npieces * piece_size_;
      // The trains measured in the round before are added to the statistics,
      // in parts, by the last tasks of the next parsing round.
      constexpr int commit_tasks = decltype(batches)::commit_parts;
      auto parse_round = [this, fd, npieces, round_bytes, &batches](std::vector<Piece> *set, std::int64_t round) {
         Piece *const pieces = set ? set->data() : nullptr;
         const int parsed = set ? npieces : 0;
         const std::int64_t begin = round * round_bytes;
         // The parts after the pieces: short, they fill the threads that
         // end their pieces first, instead of holding a piece back.
         pool_.start(parsed + commit_tasks, [this, fd, pieces, parsed, begin, &batches](int i) {
            if (i < parsed)
               parse(fd, pieces[i], begin + i * piece_size_);
            else
               batches.commit_part(i - parsed);
         });
      };
      parse_round(&pieces_[0], 0);
      pool_.finish();
      int used = join_pieces(pieces_[0]);
      pool_.run(used, [this](int i) { classify(pieces_[0][i]); });
      for (std::int64_t round = 0;; ++round) {
         std::vector<Piece> &current = pieces_[round % 2], &next = pieces_[(round + 1) % 2];
         const bool more = data_end.end_ == DataEnd::not_yet;
         // While the next round is parsed and the trains of the round before
         // are added, this thread follows this round's.
         const bool parallel_step = more || batches.active;
         if (parallel_step)
            parse_round(more ? &next : nullptr, round + 1);
         for (int i = 0; i < used; ++i) {
            follow(current[i], observer);
            current[i].trains_end = batches.pending();
         }
         if (parallel_step)
            pool_.finish();
         batches.end_commit();
         const int next_used = more ? join_pieces(next) : 0;
         Piece *const cur = current.data(), *const nxt = next.data();
         batches.prepare();
         pool_.run(used + next_used, [this, cur, nxt, used, &batches](int i) {
            if (i >= used) {
               classify(nxt[i - used]);
               return;
            }
            sum(cur[i]);
            // The trains that ended in this piece, whose samples mostly lie
            // in it: measured while the sum has left them in this core's cache.
            for (int t = i > 0 ? cur[i - 1].trains_end : 0; t < cur[i].trains_end; ++t)
               batches.measure(t);
         });
         batches.seal();
         for (int i = 0; i < used; ++i)
            sums.add(current[i].sums);
         if (!more)
            break;
         used = next_used;
         if (stop && *stop) {
            data_end.end_ = DataEnd::read_error; // broken off: what was read is not the whole file
            data_end.read_errno_ = EINTR;
            break;
         }
      }
      if (batches.active) { // the last batch's parts
         pool_.run(commit_tasks, [&batches](int part) { batches.commit_part(part); });
         batches.end_commit();
      }
      follower_.finish();
      if (follower_.train_ended)
         observer.train_end(follower_.ended_flags, follower_.ended_complete);
      data_end.unfinished_values_ = carry_n_;
      return follower_.counts;
   }

   SampleSums sums;
   DataEndInfo data_end;

private:
   static constexpr int headroom = nchan; // room before a piece's values for those of a sample begun earlier

   // values: from index `first`, whole samples, then at most nchan - 1
   // more. Made once, for the most values a piece can hold, and touched only
   // as far as values come, so memory does not depend on the file. Bit i of
   // low_bits, zero_bits: values[i] is low, or 0, set as the values are parsed
   // (those carried from the piece before, as they are joined), so that
   // classifying the samples reads 2 bits a value, not 32.
   struct Piece : PieceMemory {
      Piece() = default;
      Piece(Piece &&) = default;
      ~Piece()
      {
         if (values)
            keep(std::move(*this)); // the threads are joined: the pool ends before the pieces
      }
      int first = headroom;
      std::int64_t nvalues = 0;
      std::int64_t nsamples = 0;
      std::int64_t begin = 0; // file offset of its first byte
      bool reaches_file_end = false;
      int trains_end = 0; // an observer's pending trains once this piece is followed
      DataEndInfo end; // where its reader's data ended, within the piece
      SampleSums sums;
   };

   void parse(int fd, Piece &p, std::int64_t nominal_begin)
   {
      p.reaches_file_end = nominal_begin + piece_size_ >= file_size_;
      FilePiece text(fd, nominal_begin, p.reaches_file_end ? INT64_MAX : nominal_begin + piece_size_);
      p.begin = text.begin();
      std::istream in(&text);
      // One block per thread for all its pieces: a block allocated and freed
      // for each piece made the threads' malloc arenas grow and shrink, and
      // their peak rose with the number of pieces a file has.
      thread_local const std::unique_ptr<char[]> block(new char[SampleReader::default_block_size]);
      SampleReader reader(in, block.get(), path_);
      std::size_t n = headroom, marked = headroom;
      for (;;) {
         if (p.capacity < n + SampleReader::value_batch)
            grow(p, std::max<std::size_t>(max_piece_values(), 2 * p.capacity));
         const int got = reader.read_values(p.values.get() + n, SampleReader::value_batch);
         if (got == 0)
            break;
         n += got;
         const std::size_t whole_words = n / 64 * 64; // while the values are still in this core's cache
         if (whole_words > marked) {
            mark_values(p.values.get(), marked, whole_words, p.low_bits.data(), p.zero_bits.data());
            marked = whole_words;
         }
      }
      mark_values(p.values.get(), marked, n, p.low_bits.data(), p.zero_bits.data());
      p.nvalues = static_cast<std::int64_t>(n) - headroom;
      p.end = static_cast<const DataEndInfo &>(reader);
   }

   /// A piece of n bytes holds at most (n + 1) / 2 values; one more may start
   /// at its nominal end and run on past it. Room for a batch more keeps
   /// the reads whole.
   std::size_t max_piece_values() const
   {
      return headroom + static_cast<std::size_t>((piece_size_ + 1) / 2 + 1) + SampleReader::value_batch;
   }

   static void grow(Piece &p, std::size_t capacity)
   {
      PieceMemory bigger = PieceMemory::take(capacity);
      if (p.values) {
         std::memcpy(bigger.values.get(), p.values.get(), sizeof(int) * p.capacity);
         std::copy(p.low_bits.begin(), p.low_bits.end(), bigger.low_bits.begin());
         std::copy(p.zero_bits.begin(), p.zero_bits.end(), bigger.zero_bits.begin());
      }
      static_cast<PieceMemory &>(p) = std::move(bigger);
   }

   static std::int64_t file_size(int fd)
   {
      struct stat st;
      return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
   }

   /// Moves each piece's values of an unfinished sample into the next piece,
   /// and finds where the data ends. Returns how many pieces hold data.
   int join_pieces(std::vector<Piece> &pieces)
   {
      int used = 0;
      for (Piece &p : pieces) {
         ++used;
         p.first = headroom - carry_n_;
         std::memcpy(p.values.get() + p.first, carry_, sizeof(int) * carry_n_);
         mark_values(p.values.get(), p.first, headroom, p.low_bits.data(), p.zero_bits.data());
         const std::int64_t n = carry_n_ + p.nvalues;
         p.nsamples = n / nchan;
         carry_n_ = static_cast<int>(n % nchan);
         std::memcpy(carry_, p.values.get() + p.first + p.nsamples * nchan, sizeof(int) * carry_n_);
         data_end.samples_read_ += p.nsamples;
         // Line and column: those within the piece, counted on from the pieces before.
         const DataEndInfo &e = p.end;
         const bool has_newline = e.end_column() != e.end_offset() + 1;
         if (e.end() != DataEnd::end_of_input || p.reaches_file_end) {
            data_end.end_ = e.end();
            data_end.end_offset_ = p.begin + e.end_offset();
            data_end.end_line_ = newlines_before_ + e.end_line();
            data_end.end_column_ = has_newline ? e.end_column() : data_end.end_offset_ - line_start_ + 1;
            data_end.end_text_ = e.end_text();
            data_end.read_errno_ = e.read_errno();
            data_end.read_error_text_ = e.read_error_text();
            break;
         }
         newlines_before_ += e.end_line() - 1;
         if (has_newline)
            line_start_ = p.begin + e.end_offset() - (e.end_column() - 1);
      }
      return used;
   }

   /// A sample's classes, as is_zero_line and is_gap_line give them, from the
   /// bits of its values.
   void classify(Piece &p)
   {
      for (std::int64_t s = 0; s < p.nsamples; ++s) {
         const std::size_t i = static_cast<std::size_t>(p.first + s * nchan);
         p.roles[s] = static_cast<signed char>(classes_of_bits(p.low_bits.data(), p.zero_bits.data(), i));
      }
   }

   struct StoredClasses {
      signed char bits;
      bool zero_line() const { return bits & 1; }
      bool gap_line() const { return bits & 2; }
   };

   template <class Observer>
   void follow(Piece &p, Observer &observer)
   {
      // A local copy, whose state the stores of the roles (chars, which may
      // alias anything) do not force back to memory at every sample.
      TrainFollower follower = follower_;
      const int *v = p.values.get() + p.first;
      signed char *const roles = p.roles.get();
      const std::int64_t nsamples = p.nsamples;
      constexpr bool placed_trains = batches_trains<Observer>;
      // The samples inside a train go through the follower's table at once
      // where the observer needs no call for each: it ignores them, or it
      // knows that the whole train lies in this piece.
      constexpr bool no_sample_calls = std::is_same<Observer, NoTrainObserver>::value;
      bool in_place = false;
      for (std::int64_t s = 0; s < nsamples; ++s, v += nchan) {
         if (no_sample_calls || in_place) {
            const std::int64_t taken = follower.step_inside_train(roles + s, nsamples - s);
            s += taken;
            v += taken * nchan;
            if (s == nsamples)
               break;
         }
         const int role = follower.step(StoredClasses{roles[s]});
         roles[s] = static_cast<signed char>(role);
         if (follower.train_ended) {
            observer.train_end(follower.ended_flags, follower.ended_complete);
            in_place = false;
         }
         if (role == role_none) {
            if constexpr (!no_sample_calls)
               if (follower.waiting)
                  observer.wait(*reinterpret_cast<const int(*)[nchan]>(v));
            continue;
         }
         const int(&sample)[nchan] = *reinterpret_cast<const int(*)[nchan]>(v);
         if (role == role_pedestal) {
            observer.pedestal(sample);
         } else {
            if (follower.train_started) {
               observer.train_start(follower.train_first);
               if constexpr (placed_trains) {
                  // All its used samples follow in this piece, one after the other.
                  if (nsamples - s >= train_used_samples) {
                     observer.train_in_place(sample);
                     in_place = true;
                     continue;
                  }
               }
            }
            observer.pulse(role, sample);
         }
      }
      follower_ = follower;
   }

   void sum(Piece &p)
   {
      p.sums = SampleSums();
      const int *v = p.values.get() + p.first;
      for (std::int64_t s = 0; s < p.nsamples; ++s, v += nchan) {
         const int role = p.roles[s];
         if (role == role_none)
            continue;
         SampleSums::add(role == role_pedestal ? p.sums.ped : p.sums.pk[role],
                         *reinterpret_cast<const int(*)[nchan]>(v));
      }
   }

   std::vector<Piece> pieces_[2];
   WorkerPool pool_; // after the pieces: its end waits for tasks that use them
   const std::int64_t piece_size_;
   const ReadPath path_;
   std::int64_t file_size_ = 0; // when the analysis began; the last piece reads on to the real end
   TrainFollower follower_;
   int carry_[nchan];
   int carry_n_ = 0;
   std::int64_t newlines_before_ = 0; // line feeds before the pieces still to join
   std::int64_t line_start_ = 0;      // file offset just after the last of them
};

/// A regular file to be read on several threads: what run_analysis hands to
/// an analysis instead of a SampleReader when it has threads to use.
struct ParallelFile : DataEndInfo { // where the data ended, once read
   ParallelFile(int fd, int threads) : fd(fd), threads(threads) {}

   int fd;
   int threads;
};


/// accumulate_trains for a file read on several threads: the same counts,
/// checks, observer calls and sums. Ctrl-C, held while the threads run (by
/// run_analysis's hold, or this one's when called alone), stops them within
/// a round; the data then ends with a read error EINTR.
template <class Observer = NoTrainObserver>
TrainCounts accumulate_trains(ParallelFile &file, double (&ped)[nchan], double (&pk)[npeaks][nchan],
                              Observer &&observer = Observer())
{
   TrainCounts counts;
   {
      HeldInterrupt held;
      ParallelAnalysis analysis(file.threads);
      counts = analysis.run(file.fd, observer, HeldInterrupt::flag());
      analysis.sums.add_to(ped, pk);
      static_cast<DataEndInfo &>(file) = analysis.data_end;
   } // the threads are joined
   return counts;
}

} // namespace xtalk_core

#endif
