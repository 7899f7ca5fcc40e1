/// \file
/// Work shared out to child processes of this one: ROOT's drawing is not safe
/// on threads, but forked copies of the process each draw their own canvases
/// as the process would, at the same time. Nothing here depends on ROOT.

#ifndef XTALK_CHILD_PROCESSES_H
#define XTALK_CHILD_PROCESSES_H

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace child_processes {

/// Runs `job(0)` ... `job(jobs - 1)` (each returns whether it went well) in up
/// to `processes` forked child processes, job i in child i % processes (none:
/// all of them here, after `meanwhile`), while
/// this process runs `meanwhile()`; returns once every child has ended,
/// whether every job went well. Children leave with _exit: nothing of this
/// process (open files, buffers, exit handlers) is done twice. They die with
/// this process, and of SIGINT, SIGTERM and SIGHUP at once, whatever this
/// process does with those: it is this process that acts on them. Jobs that
/// no child could be forked for run here, after `meanwhile`.
template <class Job, class Meanwhile>
bool run(int jobs, int processes, Job job, Meanwhile meanwhile)
{
   std::fflush(nullptr); // what is buffered goes out once, from here
   const pid_t parent = getpid();
   std::vector<pid_t> pids;
   const bool children = processes > 0 && jobs > 0;
   processes = std::max(1, std::min(processes, jobs)); // the share of a child that is not forked runs here
   int forked = 0;
   for (; children && forked < processes; ++forked) {
      const pid_t pid = fork();
      if (pid < 0)
         break;
      if (pid == 0) {
         for (int sig : {SIGINT, SIGTERM, SIGHUP})
            std::signal(sig, SIG_DFL);
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         if (getppid() != parent) // the parent ended before the line above
            _exit(1);
         bool ok = true;
         for (int i = forked; i < jobs; i += processes)
            ok = job(i) && ok;
         std::fflush(nullptr);
         _exit(ok ? 0 : 1);
      }
      pids.push_back(pid);
   }
   meanwhile();
   bool ok = true;
   // The jobs of the children that could not be forked.
   for (int c = forked; c < processes; ++c)
      for (int i = c; i < jobs; i += processes)
         ok = job(i) && ok;
   for (pid_t pid : pids) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0)
         if (errno != EINTR) {
            status = -1;
            break;
         }
      ok = ok && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   }
   return ok;
}

} // namespace child_processes

#endif
