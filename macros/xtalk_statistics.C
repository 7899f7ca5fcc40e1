/// \file
/// The one-pass statistics of a recording as a compiled function, for Python
/// (`xtalk.analyse`) and for macros of one's own:
///
///     root [0] .L ana/xtalk.C+
///     root [1] .L macros/xtalk_statistics.C+
///     root [2] xtalk_core::OnePass pass;
///     root [3] xtalk_statistics("data/example.txt", pass)
///     root [4] pass.ratio_overall[1]
///
/// Reads the recording once, as analyse_tree does, with the same messages, and
/// fills `pass` (ana/trains/train_statistics.h). A regular file is read on `threads`
/// threads, all the process may use when 0; the results are the same. An
/// address (root://, http://, https://) is read through ROOT's file access.
/// Returns 0 when there are trains; the errno when the file cannot be opened
/// or read (EINTR when Ctrl-C broke it off); -1 when no gap is found; -2
/// when no train follows it; -3 when no train is usable (none complete, or
/// every one failed a check or has clipped values: `pass` says which). The
/// shared tables `pedestals` and `peaks` are not touched.

#include "../ana/analysis_run.h"
#include "../ana/xtalk_statistics.h"

int xtalk_statistics(const char *recording, xtalk_core::OnePass &pass, int threads)
{
   using namespace xtalk_core;
   const AnalysisRun run = run_analysis(
      recording, "xtalk_statistics", [&](auto &source) { return analyse_with_statistics(source, pass); },
      threads > 0 ? threads : available_cores());
   if (!run.opened)
      return run.open_errno;
   if (run.interrupted)
      return EINTR; // Ctrl-C, whose action let the run go on: pass is partial
   if (run.read_errno)
      return run.read_errno;
   if (!run.counts.gap_reached)
      return -1;
   if (run.counts.trains == 0)
      return -2;
   return pass.trains_used == 0 ? -3 : 0;
}
