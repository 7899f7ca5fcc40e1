// A local file or pipe read in order (FileInput), and Ctrl-C held while an
// analysis runs (HeldInterrupt): the reader gets every byte however the reads
// come, a pipe that waits for its writer still ends once the stop flag is set,
// a read error keeps its errno, and a hold leaves SIGINT as it found it;
// a file read where it is mapped ends where it now ends when it shrinks.
//
// Needs XTALK_SOURCE_DIR (the repository).

#include "file_input.h"
#include "reading.h"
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

// A file that shrinks while it is read where it is mapped: the pages past its
// new end, in the window mapped now, read as its end (as read() would end
// there), whether the end falls inside a page or on a page's first byte.
TEST(MappedWindows, AFileThatShrinksWhileMappedEndsWhereItNowEnds)
{
   const std::string text = test_inputs::slurp(test_inputs::source_file("data/example.txt"));
   const long page = sysconf(_SC_PAGESIZE);
   constexpr long window = 1 << 18;
   ASSERT_GT(text.size(), 2u * window);
   for (const long cut : {window / 2 + 1234, window / 2 + 13 * page}) {
      const test_inputs::ScratchFile file(text);
      const int fd = open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      FileInput input(fd);
      MappedWindows windows(fd, nullptr, window);
      std::istream in(&input);
      SampleReader reader(in, windows);
      xtalk_tests::Reading got;
      int v;
      ASSERT_TRUE(reader.read_value(v)); // maps the first window, and parses a batch far before the cut
      got.values.push_back(v);
      ASSERT_EQ(ftruncate(file.fd(), cut), 0);
      while (reader.read_value(v))
         got.values.push_back(v);
      got.end = reader.end_offset();
      got.line = reader.end_line();
      got.column = reader.end_column();
      EXPECT_EQ(got, xtalk_tests::read_with_istream(text.substr(0, cut))) << "cut at " << cut;
      EXPECT_EQ(reader.end(), DataEnd::end_of_input) << "cut at " << cut;
   }
}

// The stop flag ends a mapped read as it ends a read(): as a read error, EINTR.
TEST(MappedWindows, StopEndsTheReading)
{
   const test_inputs::ScratchFile file(test_inputs::slurp(test_inputs::source_file("data/example.txt")));
   const int fd = open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   volatile std::sig_atomic_t stop = 1;
   FileInput input(fd, &stop);
   MappedWindows windows(fd, &stop, 3 * sysconf(_SC_PAGESIZE));
   std::istream in(&input);
   SampleReader reader(in, windows);
   int v;
   EXPECT_FALSE(reader.read_value(v));
   EXPECT_EQ(reader.end(), DataEnd::read_error);
   EXPECT_EQ(reader.read_errno(), EINTR);
}

int bus_errors_seen = 0;
void on_bus_error(int) { ++bus_errors_seen; }

// While windows are mapped, SIGBUS that is not of their pages reaches the
// handler that was there before; afterwards that handler is back in place.
TEST(MappedWindows, ASigbusElsewhereGoesToTheHandlerBefore)
{
   struct sigaction own = {}, before = {}, seen = {};
   own.sa_handler = on_bus_error;
   sigemptyset(&own.sa_mask);
   ASSERT_EQ(sigaction(SIGBUS, &own, &before), 0);
   const test_inputs::ScratchFile file(std::string(1 << 16, ' '));
   {
      MappedWindows windows(file.fd(), nullptr, 3 * sysconf(_SC_PAGESIZE));
      MappedWindows::Window w;
      ASSERT_TRUE(windows.map_from(0, w));
      ASSERT_EQ(sigaction(SIGBUS, nullptr, &seen), 0);
      EXPECT_NE(seen.sa_handler, own.sa_handler);
      raise(SIGBUS);
      EXPECT_EQ(bus_errors_seen, 1);
   }
   ASSERT_EQ(sigaction(SIGBUS, nullptr, &seen), 0);
   EXPECT_EQ(seen.sa_handler, own.sa_handler);
   ASSERT_EQ(sigaction(SIGBUS, &before, nullptr), 0);
}

} // namespace
