/// \file
/// Where the report's time goes: with XTALK_REPORT_PHASES naming a file, each
/// step of the report appends a line "STEP SECONDS" to it as it ends (the
/// wall clock, in seconds since the epoch), so that a benchmark can tell the
/// steps apart (bin/xtalk-report adds its own start and the start of ROOT).
/// Without it nothing is written. Nothing here depends on ROOT.

#ifndef XTALK_REPORT_PHASES_H
#define XTALK_REPORT_PHASES_H

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace report_phases {

/// Appends "step SECONDS" to the file XTALK_REPORT_PHASES names, if it names one.
inline void mark(const char *step)
{
   static const char *const path = std::getenv("XTALK_REPORT_PHASES");
   if (!path || !*path)
      return;
   timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   char line[128];
   const int n = std::snprintf(line, sizeof line, "%s %lld.%09ld\n", step, static_cast<long long>(now.tv_sec),
                               now.tv_nsec);
   const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0)
      return;
   if (n > 0 && ::write(fd, line, n) != n) {
      // a line lost only leaves that step out of the benchmark's figures
   }
   ::close(fd);
}

} // namespace report_phases

#endif
