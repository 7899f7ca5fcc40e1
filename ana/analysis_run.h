/// \file
/// One read of a recording, with what the user is told: opens the file, hands
/// the reader to an analysis (the tables alone for analyse_tree, the tables and
/// the statistics for the report and Python), and says through ROOT's Error
/// and Warning why the data ended early, why there is no data, and which
/// trains failed a check. A compressed recording (compressed_input.h) is
/// decoded on the way, whatever its name.

#ifndef XTALK_ANALYSIS_RUN_H
#define XTALK_ANALYSIS_RUN_H

#include "input/compressed_input.h"
#include "input/file_input.h"
#include "input/remote_input.h"
#include "text/sample_reader.h"
#include "threads/parallel_reader.h"
#include "trains/pulse_train.h"

#include "TError.h"
#include "TString.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xtalk_core {

/// What a run of an analysis over one recording came to.
struct AnalysisRun {
   bool opened = false;
   int open_errno = 0;     ///< why it could not be opened
   DataEnd end = DataEnd::not_yet;
   int read_errno = 0;     ///< the reason of a read error
   std::int64_t samples_read = 0;
   TrainCounts counts;
   bool interrupted = false; ///< broken off by Ctrl-C, whose own action let the run go on: the results are partial
};

/// Says where and why the data of `fname` ended, unless it simply ran out
/// after a complete sample. `reader`: a SampleReader or a DataEndInfo (a
/// ParallelFile). The byte offsets are those of the text, decompressed when
/// `format` says the file is compressed.
template <class Reader>
void report_data_end(const char *where, const char *fname, const Reader &reader, Compression format = Compression::none)
{
   const long long sample = static_cast<long long>(reader.samples_read()) + 1; // for printf's %lld
   const int dropped = reader.unfinished_values();
   switch (reader.end()) {
   case DataEnd::not_yet:
   case DataEnd::end_of_input:
      if (dropped > 0)
         Warning(where, "%s ends inside sample %lld after %d of its %d values; that sample is not used", fname, sample,
                 dropped, nchan);
      break;
   case DataEnd::not_a_number:
   case DataEnd::out_of_range: {
      const TString found = reader.end() == DataEnd::not_a_number
                               ? TString::Format("found \"%s\" where a number was expected", reader.end_text().c_str())
                               : TString::Format("the number %s is outside the 32-bit range", reader.end_text().c_str());
      Warning(where,
              "%s: the data ends at line %lld, column %lld (byte %lld): %s; "
              "%d %s of sample %lld %s dropped, everything after is ignored",
              fname, static_cast<long long>(reader.end_line()), static_cast<long long>(reader.end_column()),
              static_cast<long long>(reader.end_offset()), found.Data(), dropped,
              dropped == 1 ? "value" : "values", sample, dropped == 1 ? "is" : "are");
      break;
   }
   case DataEnd::read_error: {
      const TString of_text =
         format == Compression::none ? TString() : TString::Format(" of the %s-decompressed text", compression_name(format));
      Error(where, "error reading %s after byte %lld%s: %s; the data ends there", fname,
            static_cast<long long>(reader.end_offset()), of_text.Data(),
            reader.read_error_text().empty() ? std::strerror(reader.read_errno()) : reader.read_error_text().c_str());
      break;
   }
   }
}

/// Records how the data ended and says what the user must know.
template <class Reader>
void finish_run(AnalysisRun &run, const char *where, const char *fname, const Reader &reader,
                Compression format = Compression::none)
{
   run.end = reader.end();
   run.read_errno = reader.end() == DataEnd::read_error ? (reader.read_errno() ? reader.read_errno() : EIO) : 0;
   run.samples_read = reader.samples_read();
   report_data_end(where, fname, reader, format);
   // After a read error, the Error above says why there is no data.
   if (reader.end() != DataEnd::read_error) {
      if (!run.counts.gap_reached)
         Warning(where, "%s: no gap (a zero line followed by a line of zeros) in %lld samples; the tables are NaN", fname,
                 static_cast<long long>(reader.samples_read()));
      else if (run.counts.trains == 0)
         Warning(where, "%s: no pulse train after the gap; the tables are NaN", fname);
   }
   if (run.counts.checks.failed_trains > 0)
      Warning(where, "%s: %lld of %lld trains do not look as a train should, and the tables hold them as read: %s",
              fname, static_cast<long long>(run.counts.checks.failed_trains),
              static_cast<long long>(run.counts.trains), describe_checks(run.counts.checks).c_str());
}

/// Fewer threads than this read a regular file on one.
constexpr int min_parallel_threads = 3;
/// A regular file gets a thread for each this many bytes at most: a thread
/// costs its start and the first touch of the megabytes of memory its
/// pieces take, which a few megabytes of text to read do not pay back.
/// XTALK_FILE_BYTES_PER_THREAD (a number of bytes) sets another, so that
/// tests can read their small files on threads.
constexpr std::int64_t file_bytes_per_thread = std::int64_t(8) << 20;

inline std::int64_t bytes_per_thread()
{
   const char *setting = std::getenv("XTALK_FILE_BYTES_PER_THREAD");
   if (!setting || !*setting)
      return file_bytes_per_thread;
   char *end = nullptr;
   errno = 0;
   const long long bytes = std::strtoll(setting, &end, 10);
   return *end == '\0' && errno == 0 && bytes > 0 ? bytes : file_bytes_per_thread;
}

/// The threads that pay for a regular file of `bytes`, of the `threads` asked for.
inline int threads_for_file(std::int64_t bytes, int threads, std::int64_t per_thread = bytes_per_thread())
{
   return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, bytes / per_thread)));
}
/// Bytes of a read() of a regular file on one thread: a quarter of the calls
/// of SampleReader's usual block, which read 3 to 5 % slower. The threads keep
/// that smaller block, which stays in their cores' caches beside the values.
constexpr int one_thread_file_block = 1 << 19;

/// Runs `analyse` over `raw` read in order, decoded first when its first
/// bytes are those of a compressed format, and reports under `where`, unless
/// `stop` (Ctrl-C, held by run_analysis) ended the input: then the run is
/// broken off and nothing is said. `block_size`: the bytes a read takes of
/// text that is not compressed.
template <class Analyse>
void analyse_in_order(AnalysisRun &run, std::streambuf &raw_input, const char *where, const char *fname,
                      Analyse &analyse, const volatile std::sig_atomic_t *stop,
                      int block_size = SampleReader::default_block_size)
{
   PeekedInput raw(raw_input);
   const Compression format = raw.compression();
   if (format == Compression::none) {
      std::istream text(&raw);
      SampleReader reader(text, fastest_path, block_size);
      run.counts = analyse(reader);
      if (!*stop)
         finish_run(run, where, fname, reader);
      return;
   }
   DataEndInfo end;
   {
      // The decoder runs on a thread of its own, and ends the input at once on `stop`.
      DecompressingBuffer decoded(raw, format, stop);
      std::istream text(&decoded);
      SampleReader reader(text);
      run.counts = analyse(reader);
      end = static_cast<const DataEndInfo &>(reader);
      // Text that is not a number may be what a corrupt stream decodes to
      // before its check fails: the rest of the stream tells.
      if ((end.end() == DataEnd::not_a_number || end.end() == DataEnd::out_of_range) && !decoded.rest_is_sound()) {
         end.end_ = DataEnd::read_error;
         end.read_errno_ = decoded.failure_errno();
         end.read_error_text_ = decoded.failure_text();
      }
   }
   if (!*stop)
      finish_run(run, where, fname, end, format);
}

namespace run_detail {

inline void could_not_open(AnalysisRun &run, const char *where, const char *fname, int err,
                           const char *reason = nullptr)
{
   run.open_errno = err ? err : ENOENT;
   Error(where, "cannot open %s: %s; the tables are NaN", fname,
         reason ? reason : err ? std::strerror(err) : "reason unknown");
}

/// A file written to while it is read gives part of its data, or old and new
/// bytes mixed: its size and modification time after the read (`fd` still
/// open) must be those of `before`. Otherwise the data ends in a read error
/// that says how it changed; a change of its status alone is a Warning.
inline void check_unchanged(AnalysisRun &run, const char *where, const char *fname, const FileState &before, int fd,
                            const volatile std::sig_atomic_t *stop)
{
   const FileState after = FileState::of(fd);
   const std::string change = describe_change(before, after);
   if (*stop)
      return;
   if (change.empty()) {
      if (status_changed(before, after))
         Warning(where,
                 "%s: its status changed while it was read (renamed, its mode or attributes changed, or "
                 "rewritten with its modification time set back); what was read is used",
                 fname);
      return;
   }
   Error(where,
         "%s changed while it was read (%s): what was read may be partial or mixed; analyse it again once it is "
         "complete",
         fname, change.c_str());
   run.end = DataEnd::read_error;
   run.read_errno = EIO;
}

/// The part of run_analysis under HeldInterrupt: everything but the opening of
/// what may wait long to open (`remote`, or `fd` of a pipe or device, when given).
template <class Analyse>
void read_recording(AnalysisRun &run, const char *fname, const char *where, Analyse &analyse, int threads,
                    std::unique_ptr<RemoteInput> remote, int fd)
{
   const volatile std::sig_atomic_t *stop = HeldInterrupt::flag();
   if (remote) {
      remote->stop_when(stop);
      run.opened = true;
      analyse_in_order(run, *remote, where, fname, analyse, stop);
      return;
   }
   int block_size = SampleReader::default_block_size;
   FileState before; // of a regular file, as it was opened
   if (fd < 0) { // a regular file
      errno = 0;
      fd = open(fname, O_RDONLY | O_CLOEXEC);
      if (fd < 0)
         return could_not_open(run, where, fname, errno);
      before = FileState::of(fd);
      // A compressed file cannot be cut into pieces, and is read in order.
      unsigned char head[compression_magic_size];
      const ssize_t n = pread(fd, head, sizeof head, 0);
      const bool plain = n < 0 || compression_of(head, static_cast<std::size_t>(n)) == Compression::none;
      // On two threads a file reads faster on one (the threaded path spends
      // about twice the CPU per byte), so threads start to pay from three.
      threads = threads_for_file(before.size, threads);
      if (plain && threads >= min_parallel_threads) {
         run.opened = true;
         ParallelFile file(fd, threads);
         run.counts = analyse(file);
         if (!*stop)
            finish_run(run, where, fname, file);
         check_unchanged(run, where, fname, before, fd, stop);
         close(fd);
         return;
      }
      // Otherwise read in order. Copied out of the page cache by read(), the
      // text is parsed where the core's cache holds it (mapping the file
      // instead took 1.02 to 1.3 times as long: the kernel's work on page
      // tables, and the parser waiting on memory).
      block_size = one_thread_file_block;
   }
   FileInput input(fd, stop);
   run.opened = true;
   analyse_in_order(run, input, where, fname, analyse, stop, block_size);
   check_unchanged(run, where, fname, before, fd, stop);
}

} // namespace run_detail

/// Opens `fname`, runs `analyse(source)`, which returns the TrainCounts, and
/// reports under `where`. The source is a SampleReader, or, when `threads`
/// is at least min_parallel_threads and `fname` is an uncompressed regular file, a
/// ParallelFile read on that many threads; `analyse` takes either (a generic
/// lambda) and gets the same results from both. An address
/// (is_remote_address: root://, http://, ...) is opened by RemoteInput and
/// read in order, decoded as a file is when compressed.
///
/// Ctrl-C is held from the opening of a local file to the last message, ends
/// the reading within 50 ms, and then has its own action, once the files are
/// closed and the threads joined: at the ROOT prompt that breaks off the
/// analysis. Should the action let the run go on, `interrupted` says that the
/// results are partial. A named pipe or a device is opened before, so that
/// Ctrl-C breaks off the wait for a pipe's writer; an address under a hold of
/// its own, which ends its open (RemoteInput) at once.
template <class Analyse>
AnalysisRun run_analysis(const char *fname, const char *where, Analyse analyse, int threads = 1)
{
   AnalysisRun run;
   if (!fname) {
      Error(where, "no file name given (null pointer); the tables are NaN");
      run.open_errno = EINVAL;
      return run;
   }
   // The readers would throw for a choice of kernels that is not there: said before anything is opened.
   if (!kernel_choice().set) {
      Error(where, "%s; %s is not read, the tables are NaN", kernel_choice().error.c_str(), fname);
      run.open_errno = EINVAL;
      return run;
   }
   std::unique_ptr<RemoteInput> remote;
   int fd = -1;
   struct stat st;
   // An address as the messages name it: without the password it may hold.
   const std::string shown = name_to_show(fname);
   if (is_remote_address(fname)) {
      {
         // Held, so that Ctrl-C ends the wait for the server within 50 ms, and
         // then has its own action, once RemoteInput's threads let go.
         HeldInterrupt held;
         remote = std::make_unique<RemoteInput>(fname, HeldInterrupt::flag());
         run.interrupted = HeldInterrupt::caught();
         if (run.interrupted)
            remote.reset();
      }
      if (run.interrupted) {
         raise(SIGINT);
         return run;
      }
      if (!remote->is_open()) {
         run_detail::could_not_open(run, where, shown.c_str(), remote->open_errno(), remote->error().c_str());
         return run;
      }
   } else if (stat(fname, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Pipes, FIFOs and devices are read once, in order; stat opens nothing.
      errno = 0;
      fd = open(fname, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         run_detail::could_not_open(run, where, fname, errno);
         return run;
      }
   }
   {
      HeldInterrupt held;
      run_detail::read_recording(run, remote ? shown.c_str() : fname, where, analyse, threads, std::move(remote), fd);
      run.interrupted = HeldInterrupt::caught();
   }
   if (run.interrupted)
      raise(SIGINT);
   return run;
}

} // namespace xtalk_core

#endif
