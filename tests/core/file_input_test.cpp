// A local file or pipe read in order (FileInput), and Ctrl-C held while an
// analysis runs (HeldInterrupt): the reader gets every byte however the reads
// come, a pipe that waits for its writer still ends once the stop flag is set,
// a read error keeps its errno, a hold leaves SIGINT as it found it, and a
// file written to while it was read is told from one that was not.
//
// Needs XTALK_SOURCE_DIR (the repository).

#include "input/file_input.h"
#include "test_inputs.h"
#include "threads/parallel_reader.h"
#include "trains/pulse_train.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace xtalk_core;

namespace {

struct Tables {
   double ped[nchan], pk[npeaks][nchan];
   DataEnd end = DataEnd::not_yet;
   int read_errno = 0;
};

Tables analysed(std::istream &in)
{
   Tables t;
   SampleReader reader(in);
   analyse_samples(reader, t.ped, t.pk);
   t.end = reader.end();
   t.read_errno = reader.read_errno();
   return t;
}

Tables analysed(int fd, const volatile std::sig_atomic_t *stop = nullptr)
{
   FileInput input(fd, stop);
   std::istream in(&input);
   return analysed(in);
}

void expect_same_tables(const Tables &got, const Tables &want)
{
   EXPECT_EQ(std::memcmp(got.ped, want.ped, sizeof got.ped), 0);
   EXPECT_EQ(std::memcmp(got.pk, want.pk, sizeof got.pk), 0);
   EXPECT_EQ(got.end, want.end);
}

TEST(FileInput, SameTablesFromAFileAndFromAPipeInSmallWrites)
{
   const std::string text = test_inputs::slurp(test_inputs::source_file("data/example.txt"));
   ASSERT_GT(text.size(), 100000u);
   std::istringstream whole(text);
   const Tables want = analysed(whole);
   ASSERT_EQ(want.end, DataEnd::end_of_input);

   char name[] = "/tmp/xtalk_file_input_XXXXXX";
   const int file = mkstemp(name);
   ASSERT_GE(file, 0);
   unlink(name);
   ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
   ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
   expect_same_tables(analysed(file), want);

   // The writer hands the text over in pieces of odd sizes, so that reads
   // return short and a wait falls inside values and samples.
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   std::thread writer([&] {
      for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 7 % 65521 + 1) {
         const std::size_t n = std::min(piece, text.size() - at);
         EXPECT_EQ(write(fds[1], text.data() + at, n), static_cast<ssize_t>(n));
         if (piece % 5 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      close(fds[1]);
   });
   expect_same_tables(analysed(fds[0]), want);
   writer.join();
}

TEST(FileInput, StopEndsAPipeThatWaitsForData)
{
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   ASSERT_EQ(write(fds[1], "1 2 3 ", 6), 6); // then nothing more, the writer stays open
   volatile std::sig_atomic_t stop = 0;
   std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = 1;
   });
   const Tables t = analysed(fds[0], &stop);
   stopper.join();
   EXPECT_EQ(t.end, DataEnd::read_error);
   EXPECT_EQ(t.read_errno, EINTR);
   close(fds[1]);
}

TEST(FileInput, ReadErrorKeepsItsErrno)
{
   const int dir = open(test_inputs::source_file("data").c_str(), O_RDONLY);
   ASSERT_GE(dir, 0);
   const Tables t = analysed(dir);
   EXPECT_EQ(t.end, DataEnd::read_error);
   EXPECT_EQ(t.read_errno, EISDIR);
}

// What a writer, or anyone, may do to a file while it is read, and what the
// reader tells of it: a change of its content (size or modification time),
// a change of its status alone, or nothing.
TEST(FileState, ChangedWhileOpen)
{
   struct Case {
      const char *what;
      void (*change)(const std::string &path, int fd);
      const char *says;    // in describe_change; null: no change of content
      bool status_changed; // and no more than its status changed
   };
   const Case cases[] = {
      {"left alone", [](const std::string &, int) {}, nullptr, false},
      {"read again", [](const std::string &, int fd) { char c; EXPECT_EQ(pread(fd, &c, 1, 0), 1); }, nullptr, false},
      {"appended to", [](const std::string &, int fd) { EXPECT_EQ(pwrite(fd, "1 2\n", 4, 1000), 4); },
       "grew from 1000 to 1004", false},
      {"truncated", [](const std::string &, int fd) { EXPECT_EQ(ftruncate(fd, 10), 0); }, "shrank from 1000 to 10",
       false},
      {"rewritten in place",
       [](const std::string &, int fd) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_EQ(pwrite(fd, "9", 1, 500), 1);
       },
       "written to, keeping its size of 1000", false},
      // The same size, its modification time set back as `touch -r` does:
      // the status change time still moves.
      {"rewritten in place, time set back",
       [](const std::string &path, int fd) {
          struct stat st;
          ASSERT_EQ(fstat(fd, &st), 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_EQ(pwrite(fd, "9", 1, 500), 1);
          const timespec times[2] = {st.st_atim, st.st_mtim};
          EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       nullptr, true},
      // Its mode or its name changed: the content read is whole.
      {"its mode changed",
       [](const std::string &path, int) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_EQ(chmod(path.c_str(), 0400), 0);
       },
       nullptr, true},
      {"moved to another name",
       [](const std::string &path, int) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_EQ(std::rename(path.c_str(), (path + ".done").c_str()), 0);
          EXPECT_EQ(std::rename((path + ".done").c_str(), path.c_str()), 0);
       },
       nullptr, true},
      // Replaced by a rename: the file that was opened is read whole and unchanged.
      {"replaced by another",
       [](const std::string &path, int) {
          const std::string other = path + ".new";
          std::FILE *f = std::fopen(other.c_str(), "w");
          ASSERT_NE(f, nullptr);
          std::fputs("other", f);
          std::fclose(f);
          EXPECT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       },
       nullptr, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const test_inputs::ScratchFile file(std::string(1000, '0'));
      const FileState before = FileState::of(file.fd());
      ASSERT_TRUE(before.known);
      c.change(file.path(), file.fd());
      const FileState after = FileState::of(file.fd());
      const std::string change = describe_change(before, after);
      if (c.says)
         EXPECT_NE(change.find(c.says), std::string::npos) << change;
      else
         EXPECT_EQ(change, "");
      EXPECT_EQ(status_changed(before, after), c.status_changed);
   }
   // A pipe has no state to compare: nothing is said of it.
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   EXPECT_FALSE(FileState::of(fds[0]).known);
   EXPECT_EQ(describe_change(FileState::of(fds[0]), FileState::of(fds[0])), "");
   EXPECT_FALSE(status_changed(FileState::of(fds[0]), FileState::of(fds[0])));
   close(fds[0]);
   close(fds[1]);
}

int handler_calls = 0;

TEST(HeldInterrupt, CatchesNestsAndGivesBackTheAction)
{
   struct sigaction own = {}, seen = {};
   own.sa_handler = [](int) { ++handler_calls; };
   sigemptyset(&own.sa_mask);
   ASSERT_EQ(sigaction(SIGINT, &own, nullptr), 0);
   handler_calls = 0;
   {
      HeldInterrupt outer;
      EXPECT_FALSE(HeldInterrupt::caught());
      raise(SIGINT);
      EXPECT_TRUE(HeldInterrupt::caught());
      {
         HeldInterrupt inner; // an inner hold neither forgets the catch nor gives the action back
         EXPECT_TRUE(HeldInterrupt::caught());
      }
      raise(SIGINT);
      EXPECT_EQ(handler_calls, 0);
   }
   ASSERT_EQ(sigaction(SIGINT, nullptr, &seen), 0);
   EXPECT_EQ(seen.sa_handler, own.sa_handler);
   raise(SIGINT);
   EXPECT_EQ(handler_calls, 1);

   // Ignored, as in a job started in the background: it stays ignored.
   ASSERT_NE(signal(SIGINT, SIG_IGN), SIG_ERR);
   {
      HeldInterrupt held;
      raise(SIGINT);
      EXPECT_FALSE(HeldInterrupt::caught());
   }
   ASSERT_EQ(sigaction(SIGINT, nullptr, &seen), 0);
   EXPECT_EQ(seen.sa_handler, SIG_IGN);
   signal(SIGINT, SIG_DFL);
}

} // namespace
