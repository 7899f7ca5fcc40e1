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
/// The integer sums are exact; one SampleReader's double sums are exact too
/// as long as each stays below 2^53, which any recording of fewer than 2^21
/// samples per ADC count of its largest value keeps, so the tables are bit for bit the
/// same. Beyond that the integer sums are the exact ones (up to 2^63).
/// Memory: each piece's text, values and classes, whatever the file's size.
/// Nothing here depends on ROOT.

#ifndef XTALK_PARALLEL_READER_H
#define XTALK_PARALLEL_READER_H

#include "file_input.h"
#include "pulse_train.h"
#include "sample_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <csignal>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xtalk_core {

/// Threads that run tasks fn(0) ... fn(tasks - 1), spread over the threads
/// and the caller: `run` returns when all are done; `start` returns at once,
/// so the caller can do other work, and `finish` then helps and waits.
///
/// Task t is first worker t % workers()'s: tasks that work on the same
/// memory step after step (a piece's text, values and sums) then run on the
/// same core, whose cache still holds it. Taken by whichever thread came
/// first, each of the caller's pieces went through the caches of two or three
/// cores, and the analysis on all cores took half as long again. A worker
/// that has run its own tasks takes those of the others that nobody has
/// taken, last first, as the caller does in finish(): a late thread holds up
/// none.
///
/// A round of the analysis hands out tasks twice, about a millisecond apart,
/// and a thread asleep on a condition variable takes tens of microseconds to
/// be woken (more under a hypervisor, which may halt an idle core): so the
/// threads and the waiting caller first spin for a while (`spin_time`), and
/// only then sleep. Half a millisecond bridged nearly every wait here;
/// spinning for 5 ms made the analysis slower (the spinning cores take from
/// the working ones what the machine shares between them).
class WorkerPool {
public:
   explicit WorkerPool(int threads)
   {
      for (int i = 1; i < threads; ++i)
         workers_.emplace_back([this, worker = i - 1] { work(worker); });
   }
   WorkerPool(const WorkerPool &) = delete;
   WorkerPool &operator=(const WorkerPool &) = delete;
   ~WorkerPool()
   {
      // Also when the caller is unwinding from an exception: no new task is
      // taken, and those under way end before their data goes away.
      for (int t = 0; t < tasks_; ++t)
         claimed_[t].store(true);
      wait();
      {
         std::lock_guard<std::mutex> lock(mutex_);
         quit_ = true;
      }
      wake_.notify_all();
      for (auto &w : workers_)
         w.join();
   }

   /// The threads besides the caller.
   int workers() const { return static_cast<int>(workers_.size()); }

   /// `fn` is kept by value: it may capture only what outlives finish().
   void start(int tasks, std::function<void(int)> fn)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         fn_ = std::move(fn);
         if (tasks > room_) { // no thread looks at the flags between finish() and start()
            room_ = std::max(tasks, 2 * room_);
            claimed_.reset(new std::atomic<bool>[static_cast<std::size_t>(room_)]);
         }
         for (int t = 0; t < tasks; ++t)
            claimed_[t].store(false, std::memory_order_relaxed);
         tasks_ = tasks;
         busy_ = workers();
         generation_.fetch_add(1, std::memory_order_release); // after the task, for the spinning threads
      }
      wake_.notify_all();
   }

   void finish()
   {
      take_tasks(-1);
      wait();
   }

   void run(int tasks, std::function<void(int)> fn)
   {
      start(tasks, std::move(fn));
      finish();
   }

private:
   static constexpr std::chrono::microseconds spin_time{500};

   /// Worker `worker`'s own tasks (none for the caller, -1), then the others' left.
   void take_tasks(int worker)
   {
      auto claim = [this](int t) {
         return !claimed_[t].load(std::memory_order_relaxed) && !claimed_[t].exchange(true, std::memory_order_acquire);
      };
      if (worker >= 0)
         for (int t = worker; t < tasks_; t += workers())
            if (claim(t))
               fn_(t);
      for (int t = tasks_ - 1; t >= 0; --t)
         if (claim(t))
            fn_(t);
   }

   /// Spins until `done()` or spin_time has passed; returns done().
   template <class Done>
   static bool spin_until(Done done)
   {
      const auto until = std::chrono::steady_clock::now() + spin_time;
      for (;;) {
         for (int i = 0; i < 64; ++i) {
            if (done())
               return true;
            pause();
         }
         if (std::chrono::steady_clock::now() >= until)
            return done();
      }
   }

   static void pause()
   {
#if defined(__SSE2__)
      _mm_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
   }

   void wait()
   {
      if (spin_until([this] { return busy_.load(std::memory_order_acquire) == 0; }))
         return;
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
   }

   void work(int worker)
   {
      std::uint64_t seen = 0;
      for (;;) {
         if (!spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || generation_.load(std::memory_order_relaxed) != seen; });
            if (quit_)
               return;
         }
         seen = generation_.load(std::memory_order_acquire);
         take_tasks(worker);
         // The last one out tells the caller, under the lock, so that a
         // caller just going to sleep on done_ is not missed.
         if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
         }
      }
   }

   std::vector<std::thread> workers_;
   std::mutex mutex_;
   std::condition_variable wake_, done_;
   std::function<void(int)> fn_;
   int tasks_ = 0;
   std::unique_ptr<std::atomic<bool>[]> claimed_; ///< [t]: task t is taken
   int room_ = 0;                                 ///< tasks claimed_ has room for
   std::atomic<int> busy_{0};
   std::atomic<std::uint64_t> generation_{0};
   bool quit_ = false;
};

/// The cores this process may run on (its CPU affinity), at least 1.
inline int available_cores()
{
   cpu_set_t set;
   if (sched_getaffinity(0, sizeof set, &set) == 0)
      return std::max(1, CPU_COUNT(&set));
   return std::max(1u, std::thread::hardware_concurrency());
}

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

/// Where and why the data ended, in the whole file's terms: what
/// report_data_end and the callers read off a SampleReader.
struct DataEndInfo {
   DataEnd end_ = DataEnd::not_yet;
   std::int64_t end_offset_ = 0, end_line_ = 0, end_column_ = 0;
   std::string end_text_;
   int read_errno_ = 0;
   std::string read_error_text_;
   int unfinished_values_ = 0;
   std::int64_t samples_read_ = 0;

   DataEnd end() const { return end_; }
   std::int64_t end_offset() const { return end_offset_; }
   std::int64_t end_line() const { return end_line_; }
   std::int64_t end_column() const { return end_column_; }
   const std::string &end_text() const { return end_text_; }
   int read_errno() const { return read_errno_; }
   const std::string &read_error_text() const { return read_error_text_; }
   int unfinished_values() const { return unfinished_values_; }
   std::int64_t samples_read() const { return samples_read_; }

   /// What `reader` (a SampleReader) says of the end of its data.
   template <class Reader>
   static DataEndInfo of(const Reader &reader)
   {
      DataEndInfo e;
      e.end_ = reader.end();
      e.end_offset_ = reader.end_offset();
      e.end_line_ = reader.end_line();
      e.end_column_ = reader.end_column();
      e.end_text_ = reader.end_text();
      e.read_errno_ = reader.read_errno();
      e.read_error_text_ = reader.read_error_text();
      e.unfinished_values_ = reader.unfinished_values();
      e.samples_read_ = reader.samples_read();
      return e;
   }
};

/// Sets bit i of `low` when v[i] is_low and of `zero` when it is_zero, for i
/// in [from, to), leaving the other bits as they are. (The SSE2 loop makes the
/// same two comparisons, four values at a time.)
inline void mark_values(const int *v, std::size_t from, std::size_t to, std::uint64_t *low, std::uint64_t *zero)
{
   auto mark_one = [v, low, zero](std::size_t i) {
      const std::uint64_t bit = std::uint64_t(1) << (i % 64);
      low[i / 64] = (low[i / 64] & ~bit) | (is_low(v[i]) ? bit : 0);
      zero[i / 64] = (zero[i / 64] & ~bit) | (is_zero(v[i]) ? bit : 0);
   };
   std::size_t i = from;
   for (; i < to && i % 64 != 0; ++i)
      mark_one(i);
   for (; i + 64 <= to; i += 64) {
      std::uint64_t l = 0, z = 0;
#if defined(__SSE2__)
      const __m128i limit = _mm_set1_epi32(low_threshold), zeros = _mm_setzero_si128();
      for (int k = 0; k < 16; ++k) {
         const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i + 4 * k));
         l |= std::uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(x, limit)))) << (4 * k);
         z |= std::uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, zeros)))) << (4 * k);
      }
#else
      for (int k = 0; k < 64; ++k) {
         l |= std::uint64_t(is_low(v[i + k])) << k;
         z |= std::uint64_t(is_zero(v[i + k])) << k;
      }
#endif
      low[i / 64] = l;
      zero[i / 64] = z;
   }
   for (; i < to; ++i)
      mark_one(i);
}

/// The classes of the sample of values [i, i + nchan), from their bits as
/// mark_values sets them: 1 when is_zero_line, plus 2 when is_gap_line. The
/// word after the one of bit i must be readable.
inline int classes_of_bits(const std::uint64_t *low, const std::uint64_t *zero, std::size_t i)
{
   static_assert(nchan == 32, "a sample's bits are one 32-bit word");
   auto bits_at = [i](const std::uint64_t *bits) {
      const unsigned b = i % 64;
      std::uint64_t x = bits[i / 64] >> b;
      if (b > 32)
         x |= bits[i / 64 + 1] << (64 - b);
      return static_cast<std::uint32_t>(x);
   };
   auto ones = [](std::uint32_t x) { // no popcnt instruction in the baseline x86-64
      x = x - ((x >> 1) & 0x55555555u);
      x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
      return static_cast<int>((((x + (x >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24);
   };
   return line_classes(ones(bits_at(low)), ones(bits_at(zero)));
}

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

/// Whether an observer can have its complete trains measured and added on the
/// threads (StatisticsObserver can: defer_trains(), pending_trains(), prepare_pending(),
/// measure_pending(i), seal_pending(), commit_part(p), end_commit(), train_in_place()).
template <class Observer, class = void>
struct defers_trains : std::false_type {};
template <class Observer>
struct defers_trains<Observer, std::void_t<decltype(std::declval<Observer &>().defer_trains())>> : std::true_type {};

/// The analysis of the regular file open on `fd` on `threads` threads; as
/// accumulate_trains, except that the sums come out as 64-bit integers.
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
   /// the data are then in sums_ped, sums_pk and data_end.
   template <class Observer = NoTrainObserver>
   TrainCounts run(int fd, Observer &&observer = Observer(), const volatile std::sig_atomic_t *stop = nullptr)
   {
      for (auto &s : sums_ped)
         s = 0;
      for (auto &row : sums_pk)
         for (auto &s : row)
            s = 0;
      follower_ = TrainFollower();
      file_size_ = file_size(fd);
      constexpr bool deferred = defers_trains<std::remove_reference_t<Observer>>::value;
      if constexpr (deferred)
         observer.defer_trains();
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
      constexpr int commit_tasks = [] {
         if constexpr (deferred)
            return std::remove_reference_t<Observer>::commit_parts;
         return 0;
      }();
      auto parse_round = [this, fd, npieces, round_bytes, &observer](std::vector<Piece> *set, std::int64_t round) {
         Piece *const pieces = set ? set->data() : nullptr;
         const int parsed = set ? npieces : 0;
         const std::int64_t begin = round * round_bytes;
         // The parts after the pieces: short, they fill the threads that
         // end their pieces first, instead of holding a piece back.
         pool_.start(parsed + commit_tasks, [this, fd, pieces, parsed, begin, &observer](int i) {
            if (i < parsed)
               parse(fd, pieces[i], begin + i * piece_size_);
            else if constexpr (deferred)
               observer.commit_part(i - parsed);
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
         if (more || deferred)
            parse_round(more ? &next : nullptr, round + 1);
         for (int i = 0; i < used; ++i) {
            follow(current[i], observer);
            if constexpr (deferred)
               current[i].trains_end = observer.pending_trains();
         }
         if (more || deferred)
            pool_.finish();
         if constexpr (deferred)
            observer.end_commit();
         const int next_used = more ? join_pieces(next) : 0;
         Piece *const cur = current.data(), *const nxt = next.data();
         if constexpr (deferred)
            observer.prepare_pending();
         pool_.run(used + next_used, [this, cur, nxt, used, &observer](int i) {
            if (i >= used) {
               classify(nxt[i - used]);
               return;
            }
            sum(cur[i]);
            // The trains that ended in this piece, whose samples mostly lie
            // in it: measured while the sum has left them in this core's cache.
            if constexpr (deferred)
               for (int t = i > 0 ? cur[i - 1].trains_end : 0; t < cur[i].trains_end; ++t)
                  observer.measure_pending(t);
         });
         if constexpr (deferred) {
            observer.copy_open_train(); // its samples' memory is parsed into next
            observer.seal_pending();
         }
         for (int i = 0; i < used; ++i)
            add_sums(current[i]);
         if (!more)
            break;
         used = next_used;
         if (stop && *stop) {
            data_end.end_ = DataEnd::read_error; // broken off: what was read is not the whole file
            data_end.read_errno_ = EINTR;
            break;
         }
      }
      if constexpr (deferred) {
         pool_.run(commit_tasks, [&observer](int part) { observer.commit_part(part); });
         observer.end_commit();
      }
      follower_.finish();
      if (follower_.train_ended)
         observer.train_end(follower_.ended_flags, follower_.ended_complete);
      data_end.unfinished_values_ = carry_n_;
      return follower_.counts;
   }

   std::int64_t sums_ped[nchan];
   std::int64_t sums_pk[npeaks][nchan];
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
      std::int64_t ped[nchan];
      std::int64_t pk[npeaks][nchan];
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
      p.end = DataEndInfo::of(reader);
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
      constexpr bool placed_trains = defers_trains<Observer>::value;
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
      std::memset(p.ped, 0, sizeof p.ped);
      std::memset(p.pk, 0, sizeof p.pk);
      const int *v = p.values.get() + p.first;
      for (std::int64_t s = 0; s < p.nsamples; ++s, v += nchan) {
         const int role = p.roles[s];
         if (role == role_none)
            continue;
         std::int64_t *row = role == role_pedestal ? p.ped : p.pk[role];
         for (int j = 0; j < nchan; ++j)
            row[j] += v[j];
      }
   }

   void add_sums(const Piece &p)
   {
      for (int j = 0; j < nchan; ++j) {
         sums_ped[j] += p.ped[j];
         for (int k = 0; k < npeaks; ++k)
            sums_pk[k][j] += p.pk[k][j];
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

/// While it lives, SIGINT only sets `caught`, whichever thread it reaches;
/// then its own action comes back. At the ROOT prompt that action breaks off
/// what runs by a jump out of it, which must not happen while the analysis
/// has files open, memory half allocated, a lock or a static's first
/// initialisation under way, or other threads working on its memory: those
/// would stay so for the rest of the session. Holds nest: the outermost one
/// holds. Where SIGINT is ignored (a job started in the background), it stays ignored.
class HeldInterrupt {
public:
   HeldInterrupt()
   {
      if (depth_++ > 0)
         return;
      caught_ = 0;
      if (sigaction(SIGINT, nullptr, &before_) != 0 ||
          (!(before_.sa_flags & SA_SIGINFO) && before_.sa_handler == SIG_IGN))
         return;
      struct sigaction hold = {};
      hold.sa_handler = [](int) { caught_ = 1; };
      sigemptyset(&hold.sa_mask);
      hold.sa_flags = SA_RESTART;
      installed_ = sigaction(SIGINT, &hold, nullptr) == 0;
   }
   ~HeldInterrupt()
   {
      if (--depth_ == 0 && installed_)
         sigaction(SIGINT, &before_, nullptr);
   }
   HeldInterrupt(const HeldInterrupt &) = delete;
   HeldInterrupt &operator=(const HeldInterrupt &) = delete;

   static bool caught() { return caught_ != 0; }
   static const volatile std::sig_atomic_t *flag() { return &caught_; }

private:
   static inline volatile std::sig_atomic_t caught_ = 0;
   static inline int depth_ = 0; // the holds alive, all on the thread that runs the analysis
   struct sigaction before_ = {};
   bool installed_ = false;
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
      for (int j = 0; j < nchan; ++j) {
         ped[j] += static_cast<double>(analysis.sums_ped[j]);
         for (int k = 0; k < npeaks; ++k)
            pk[k][j] += static_cast<double>(analysis.sums_pk[k][j]);
      }
      static_cast<DataEndInfo &>(file) = analysis.data_end;
   } // the threads are joined
   return counts;
}

} // namespace xtalk_core

#endif
