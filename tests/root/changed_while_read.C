/// A recording written to while it is read (the DAQ still writing it, or a
/// copy over it): the read ends in an error that says how the file changed,
/// on one thread and on several, and a file that stays as it was reads as it
/// always does. The writer acts inside the analysis, after the data is read
/// and before the file is looked at again, so every case is certain.
///
/// Compiled with ACLiC (`tests/root/changed_while_read.C+`): it runs the
/// library's own reading code with an analysis of its own. Its dictionary
/// needs only the entry point: rootcling skips the rest.

void changed_while_read();

#ifndef __ROOTCLING__

#include "check.h"

#include "../../ana/analysis_run.h"
#include "../../ana/trains/pulse_train.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct Change {
   const char *what;
   void (*act)(const std::string &path);
   const char *says; // in the error; null: no error
   int level;        // of the one message; -1: none
};

void append_line(const std::string &path)
{
   std::FILE *f = std::fopen(path.c_str(), "a");
   std::fputs("1 2 3\n", f);
   std::fclose(f);
}

void truncate_half(const std::string &path)
{
   struct stat st;
   ::stat(path.c_str(), &st);
   ::truncate(path.c_str(), st.st_size / 2);
}


// The same bytes count, one value changed.
void rewrite_same_size_now(const std::string &path)
{
   struct stat st;
   ::stat(path.c_str(), &st);
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   const int fd = ::open(path.c_str(), O_WRONLY);
   ::pwrite(fd, "9", 1, st.st_size / 2);
   ::close(fd);
}

// The same, with the modification time set back as `touch -r` does.
void rewrite_same_size(const std::string &path)
{
   struct stat st;
   ::stat(path.c_str(), &st);
   rewrite_same_size_now(path);
   const timespec times[2] = {st.st_atim, st.st_mtim};
   ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// As a DAQ moves a finished recording.
void move_away_and_back(const std::string &path)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   std::rename(path.c_str(), (path + ".done").c_str());
   std::rename((path + ".done").c_str(), path.c_str());
}

} // namespace

void changed_while_read()
{
   const std::string dir = scratch_dir("changed_while_read");
   const std::string good = read_text("tests/fixtures/two_trains.txt");
   const Change changes[] = {
      {"left alone", [](const std::string &) {}, nullptr, -1},
      {"appended to", append_line, "grew from", kError},
      {"truncated", truncate_half, "shrank from", kError},
      {"rewritten", rewrite_same_size_now, "keeping its size", kError},
      // What was read is whole, or looks it: used, with a Warning.
      {"rewritten with its time set back", rewrite_same_size, "its status changed", kWarning},
      {"moved away and back", move_away_and_back, "its status changed", kWarning},
   };
   for (const int threads : {1, 4}) {
      for (const Change &c : changes) {
         const std::string what = std::string(c.what) + " on " + std::to_string(threads) + " thread(s)";
         const std::string path = dir + "/recording.txt";
         write_text(path, good);
         xtalk_core::AnalysisRun run;
         capture_messages([&] {
            run = xtalk_core::run_analysis(
               path.c_str(), "changed_while_read",
               [&](auto &source) {
                  double ped[nchan], pk[npeaks][nchan];
                  xtalk_core::clear_tables(ped, pk);
                  const xtalk_core::TrainCounts counts = xtalk_core::accumulate_trains(source, ped, pk);
                  c.act(path);
                  return counts;
               },
               threads);
         });
         check(run.opened && run.counts.trains == 2, what + ": the two trains read" + describe_messages());
         if (c.level != kError) {
            check(run.read_errno == 0 && run.end == xtalk_core::DataEnd::end_of_input,
                  what + ": read as always" + describe_messages());
            const bool said = c.says ? recorded.size() == 1 && recorded[0].level == c.level &&
                                          recorded[0].text.find(c.says) != std::string::npos
                                     : recorded.empty();
            check(said, what + (c.says ? ": one Warning" : ": nothing said") + describe_messages());
            continue;
         }
         check(run.read_errno == EIO && run.end == xtalk_core::DataEnd::read_error,
               what + ": ends in a read error" + describe_messages());
         const bool said = recorded.size() == 1 && recorded[0].level == kError &&
                           recorded[0].text.find("changed while it was read") != std::string::npos &&
                           recorded[0].text.find(c.says) != std::string::npos;
         check(said, what + ": one Error saying how it changed" + describe_messages());
      }
   }
   finish("changed_while_read");
}

#endif
