/// ROOT's messages through root_messages::Collector, in a real ROOT: a
/// collector counts and keeps what it takes in and passes it on; one nested
/// inside another that holds keeps the messages from the outer one until
/// show(), but its errors are counted outside at once; stop() puts back the
/// handler that was there before.
///
///    root -l -b -q tests/root/collected_messages.C

#include "check.h"

#include "../../macros/root_messages.h"

#include <string>
#include <vector>

namespace {
std::vector<std::string> reached; // what got past every collector, to the handler before them
void last_handler(int level, Bool_t, const char *location, const char *text)
{
   reached.push_back(std::to_string(level) + " " + location + ": " + text);
}
} // namespace

void collected_messages()
{
   using root_messages::Collector;
   const ErrorHandlerFunc_t before = SetErrorHandler(last_handler);
   {
      Collector outer; // Warning and above as lines
      Info("where", "an info");
      Warning("where", "a warning");
      check(outer.lines() == std::vector<std::string>{"Warning in <where>: a warning"},
            "a collector keeps the lines from its level on, as ROOT prints them");
      check(reached.size() == 2, "a collector passes every message on");
      {
         Collector held(Collector::Mode::hold, kInfo);
         Error("inner", "an error");
         check(held.errors() == 1 && outer.errors() == 1, "a held error is counted inside and outside at once");
         check(Collector::errors_now() == 1, "errors_now is the innermost collector's count");
         check(outer.lines().size() == 1 && reached.size() == 2, "a held message goes no further before show()");
         held.show();
         check(outer.lines().back() == "Error in <inner>: an error" && reached.size() == 3,
               "show() passes the held messages on, to the collector outside and beyond");
         held.show();
         check(reached.size() == 3, "show() passes each held message on once");
         Error("inner", "held, then forgotten");
      }
      check(reached.size() == 3, "what a collector still holds at its end is forgotten");
      check(outer.errors() == 2, "the errors it held were counted outside all the same");
      outer.stop();
      Warning("where", "after the stop");
      check(outer.lines().size() == 2 && reached.size() == 4, "stop() puts back the handler that was there before");
   }
   check(GetErrorHandler() == last_handler, "the handler before the collectors is in place after them");
   SetErrorHandler(before);
   finish("collected messages");
}
