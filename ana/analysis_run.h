/// \file
/// One read of a recording, with what the user is told: opens the file, hands
/// the reader to an analysis (the tables alone for analyse_tree, the tables and
/// the statistics for the report and Python), and says through ROOT's Error
/// and Warning why the data ended early, why there is no data, and which
/// trains failed a check.

#ifndef XTALK_ANALYSIS_RUN_H
#define XTALK_ANALYSIS_RUN_H

#include "parallel_reader.h"
#include "pulse_train.h"
#include "sample_reader.h"

#include "TError.h"
#include "TString.h"

#include <cerrno>
#include <cstring>
#include <fstream>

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
/// after a complete sample. `reader`: a SampleReader or a ParallelFile.
template <class Reader>
void report_data_end(const char *where, const char *fname, const Reader &reader)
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
   case DataEnd::read_error:
      Error(where, "error reading %s after byte %lld: %s; the data ends there", fname,
            static_cast<long long>(reader.end_offset()), std::strerror(reader.read_errno()));
      break;
   }
}

/// Records how the data ended and says what the user must know.
template <class Reader>
void finish_run(AnalysisRun &run, const char *where, const char *fname, const Reader &reader)
{
   run.end = reader.end();
   run.read_errno = reader.end() == DataEnd::read_error ? (reader.read_errno() ? reader.read_errno() : EIO) : 0;
   run.samples_read = reader.samples_read();
   report_data_end(where, fname, reader);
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

/// Opens `fname`, runs `analyse(source)`, which returns the TrainCounts, and
/// reports under `where`. The source is a SampleReader, or, when `threads`
/// is at least min_parallel_threads and `fname` is a regular file, a
/// ParallelFile read on that many threads; `analyse` takes either (a generic
/// lambda) and gets the same results from both.
template <class Analyse>
AnalysisRun run_analysis(const char *fname, const char *where, Analyse analyse, int threads = 1)
{
   AnalysisRun run;
   if (!fname) {
      Error(where, "no file name given (null pointer); the tables are NaN");
      run.open_errno = EINVAL;
      return run;
   }
   auto could_not_open = [&](int err) {
      run.open_errno = err ? err : ENOENT;
      Error(where, "cannot open %s: %s; the tables are NaN", fname, err ? std::strerror(err) : "reason unknown");
      return run;
   };
   // Pipes, FIFOs and devices are read once, in order; stat opens nothing.
   // On two threads a file reads faster on one (the threaded path spends
   // about twice the CPU per byte), so threads start to pay from three.
   struct stat st;
   if (threads >= min_parallel_threads && stat(fname, &st) == 0 && S_ISREG(st.st_mode)) {
      errno = 0;
      const int fd = open(fname, O_RDONLY | O_CLOEXEC);
      if (fd < 0)
         return could_not_open(errno);
      run.opened = true;
      ParallelFile file(fd, threads);
      run.counts = analyse(file);
      close(fd);
      if (file.interrupted) {
         // Ctrl-C, held while the threads ran: now its own action, which at
         // the ROOT prompt breaks off the analysis. Should it let the run go
         // on, the results are partial and not to be used.
         run.interrupted = true;
         raise(SIGINT);
         return run;
      }
      finish_run(run, where, fname, file);
      return run;
   }
   std::ifstream in;
   errno = 0;
   in.open(fname);
   if (!in.is_open())
      return could_not_open(errno);
   run.opened = true;
   SampleReader reader(in);
   run.counts = analyse(reader);
   in.close();
   finish_run(run, where, fname, reader);
   return run;
}

} // namespace xtalk_core

#endif
