/// \file
/// ROOT's messages (Info, Warning, Error, ...) taken in while a report is made:
/// counted, kept as text, or held back. The report counts its errors with it
/// (an error while a file is written fails the report), --follow holds those
/// of a report of a recording cut short, and the Python package keeps the
/// lines of a report for its caller.

#ifndef XTALK_ROOT_MESSAGES_H
#define XTALK_ROOT_MESSAGES_H

#include "TError.h"

#include <mutex>
#include <string>
#include <vector>

namespace root_messages {

/// A `keep_from` above every level: a collector that only counts and passes on.
constexpr int keep_none = kFatal + 1;

struct Message {
   int level;
   Bool_t abort;
   std::string location, text;

   /// As ROOT prints it: "Error in <where>: text".
   std::string line() const
   {
      const char *kind = level >= kFatal      ? "Fatal"
                         : level >= kSysError ? "SysError"
                         : level >= kError    ? "Error"
                         : level >= kWarning  ? "Warning"
                                              : "Info";
      return std::string(kind) + " in <" + location + ">: " + text;
   }
};

/// Takes in ROOT's messages from its making to stop() (or its end).
/// Collectors nest, the last one made innermost; each message is counted
/// by every collector it reaches, kept as a line by each from level
/// `keep_from` on, and passed on outwards, to the collector or handler that
/// was there before, unless a collector holds it (Mode::hold): then it goes
/// on only when show() is called. An error that is held is counted all the
/// way out all the same, so that a failure cannot hide behind a hold.
/// Messages from other threads (the reading threads) are taken one at a time.
class Collector {
public:
   enum class Mode { pass_on, hold };

   explicit Collector(Mode mode = Mode::pass_on, int keep_from = kWarning) : mode_(mode), keep_from_(keep_from)
   {
      std::lock_guard<std::mutex> lock(one_at_a_time());
      outer_ = innermost();
      innermost() = this;
      previous_ = SetErrorHandler(&handler);
   }
   ~Collector() { stop(); }
   Collector(const Collector &) = delete;
   Collector &operator=(const Collector &) = delete;

   /// Puts back the collector or handler that was there before; only the
   /// innermost collector may stop.
   void stop()
   {
      std::lock_guard<std::mutex> lock(one_at_a_time());
      if (stopped_ || innermost() != this)
         return;
      stopped_ = true;
      innermost() = outer_;
      SetErrorHandler(previous_);
   }

   /// Messages of level Error and above it has taken in, held ones included.
   int errors() const { return errors_; }
   /// Those of level `keep_from` and above, as ROOT prints them.
   const std::vector<std::string> &lines() const { return lines_; }

   /// Passes the held messages on, in their order, and forgets them.
   void show()
   {
      std::vector<Message> held;
      {
         std::lock_guard<std::mutex> lock(one_at_a_time());
         held.swap(held_);
      }
      for (const Message &m : held)
         pass_outwards(m);
   }

   /// The errors that the innermost collector has taken in (0 without one).
   static int errors_now()
   {
      std::lock_guard<std::mutex> lock(one_at_a_time());
      return innermost() ? innermost()->errors_ : 0;
   }

private:
   static Collector *&innermost()
   {
      static Collector *collector = nullptr;
      return collector;
   }
   static std::mutex &one_at_a_time()
   {
      static std::mutex mutex;
      return mutex;
   }

   static void handler(int level, Bool_t abort, const char *location, const char *text)
   {
      Message m{level, abort, location ? location : "", text ? text : ""};
      Collector *taker;
      {
         std::lock_guard<std::mutex> lock(one_at_a_time());
         taker = innermost();
         if (!taker) { // only a collector stopped out of turn leaves this handler in place
            DefaultErrorHandler(level, abort, location, text);
            return;
         }
         if (level >= kError)
            for (Collector *c = taker; c; c = c->outer_)
               ++c->errors_;
         if (!taker->take(m))
            return;
      }
      taker->pass_outwards(m);
   }

   /// Keeps the message's line; false when it is held here.
   bool take(const Message &m)
   {
      if (m.level >= keep_from_)
         lines_.push_back(m.line());
      if (mode_ == Mode::hold) {
         held_.push_back(m);
         return false;
      }
      return true;
   }

   /// On to the collector outside this one (which keeps and maybe holds it:
   /// it was counted already), or to the handler that was there before.
   void pass_outwards(const Message &m)
   {
      Collector *outer;
      {
         std::lock_guard<std::mutex> lock(one_at_a_time());
         for (outer = outer_; outer; outer = outer->outer_)
            if (!outer->take(m))
               return;
      }
      // The handler before the outermost collector: ROOT's own, or one of
      // another copy of this code (the interpreter's and a library's).
      Collector *outermost = this;
      while (outermost->outer_)
         outermost = outermost->outer_;
      (outermost->previous_ ? outermost->previous_ : DefaultErrorHandler)(m.level, m.abort, m.location.c_str(),
                                                                          m.text.c_str());
   }

   Mode mode_;
   int keep_from_;
   Collector *outer_ = nullptr;
   ErrorHandlerFunc_t previous_ = nullptr;
   bool stopped_ = false;
   int errors_ = 0;
   std::vector<std::string> lines_;
   std::vector<Message> held_;
};

} // namespace root_messages

#endif
