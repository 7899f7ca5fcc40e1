// A local file or pipe read in order (FileInput), and Ctrl-C held while an
// analysis runs (HeldInterrupt): the reader gets every byte however the reads
// come, a pipe that waits for its writer still ends once the stop flag is set,
// a read error keeps its errno, and a hold leaves SIGINT as it found it.
//
// Needs XTALK_SOURCE_DIR (the repository).

#include "file_input.h"
#include "parallel_reader.h"
#include "pulse_train.h"
#include "test_inputs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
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
