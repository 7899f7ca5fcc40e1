// Checks for test macros that run in a real ROOT process. A failed check
// prints what failed; finish() ends the process, with exit code 1 if any check failed.

#include "TError.h"
#include "TSystem.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int check_failures = 0;

void check(bool ok, const std::string &what)
{
   if (!ok) {
      ++check_failures;
      std::printf("FAILED: %s\n", what.c_str());
   }
}

void finish(const char *test)
{
   std::printf("%s: %s\n", test, check_failures ? "FAILED" : "passed");
   gSystem->Exit(check_failures ? 1 : 0);
}

std::string read_text(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

void write_text(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

// A directory of its own for each test's files, in each process.
std::string scratch_dir(const char *test)
{
   const char *base = gSystem->Getenv("XTALK_TMP");
   // One folder per process: a macro run twice at once (with the library
   // loaded by ACLiC and by gSystem->Load) must not write the other's files.
   std::string dir = std::string(base ? base : "build/root_tests") + "/" + test + "_" + std::to_string(gSystem->GetPid());
   // Tests start at once: when another one makes the common parent first, the
   // recursive mkdir fails there, and a second one finds the parent in place.
   if (gSystem->mkdir(dir.c_str(), kTRUE) != 0)
      gSystem->mkdir(dir.c_str(), kTRUE);
   return dir;
}

// Messages that went through ROOT's error handler, recorded instead of printed.
struct RootMessage {
   int level;
   std::string location;
   std::string text;
};
std::vector<RootMessage> recorded;

void record_message(int level, Bool_t, const char *location, const char *text)
{
   recorded.push_back({level, location ? location : "", text ? text : ""});
}

// Runs `call` with ROOT's messages recorded in `recorded` instead of printed.
template <class Call>
void capture_messages(Call call)
{
   recorded.clear();
   SetErrorHandler(record_message);
   call();
   SetErrorHandler(DefaultErrorHandler);
}

std::string describe_messages()
{
   std::string all;
   for (const RootMessage &m : recorded)
      all += "\n   [" + std::to_string(m.level) + "] " + m.location + ": " + m.text;
   return all.empty() ? " (none)" : all;
}
