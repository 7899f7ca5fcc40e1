/// \file
/// Ctrl-C held back while the analysis has files, memory or threads under way.
/// Nothing here depends on ROOT.

#ifndef XTALK_HELD_INTERRUPT_H
#define XTALK_HELD_INTERRUPT_H

#include <atomic>
#include <csignal>

#include <signal.h>

namespace xtalk_core {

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

} // namespace xtalk_core

#endif
