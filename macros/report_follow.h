#ifndef XTALK_REPORT_FOLLOW_H
#define XTALK_REPORT_FOLLOW_H

/// \file
/// The report of a recording that is still being written (`bin/xtalk-report
/// --follow`): a regular file that grows, or a pipe. A thread reads what the
/// writer has written so far and keeps it in a copy (a file without a name,
/// beside the report's folder), whole lines only: a line the writer is midway
/// through waits for its end. Every few seconds the report is made again from
/// the copy and published; a pipe cannot be read twice, and a file's last line
/// may be half written, so the report never reads the recording itself. The
/// recording ends at the end of a pipe, or once a regular file has not grown
/// for the idle time; the last report is then made of every byte, the last
/// line too, and so is the report of the finished recording.
///
/// A compressed recording cannot be cut at its lines: its copy takes every
/// byte, and the reports of it still being written are those its decoder can
/// read (usually none before its end).

#include "../ana/input/compressed_input.h"
#include "report_folder.h"
#include "root_messages.h"

#include "TError.h"
#include "TString.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace report_follow {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t)
{
   return std::chrono::duration<double>(Clock::now() - t).count();
}

/// The recording as it has been written so far, copied into a file of its own.
class GrowingCopy {
public:
   GrowingCopy() = default;
   GrowingCopy(const GrowingCopy &) = delete;
   GrowingCopy &operator=(const GrowingCopy &) = delete;
   ~GrowingCopy()
   {
      stop_reading();
      if (source_ >= 0)
         close(source_);
      if (copy_ >= 0)
         close(copy_);
   }

   const std::string &error() const { return error_; }

   /// Opens `recording` ("-": standard input; a named pipe waits for its
   /// writer, as long as no interrupt comes: `interrupted` then) and makes the
   /// copy in the folder `beside`.
   bool open(const char *recording, const std::string &beside, const volatile std::sig_atomic_t &interrupted)
   {
      if (std::strcmp(recording, "-") == 0) {
         source_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
      } else {
         do
            source_ = ::open(recording, O_RDONLY | O_CLOEXEC);
         while (source_ < 0 && errno == EINTR && !interrupted);
      }
      if (source_ < 0)
         return fail(std::string("cannot open the recording: ") + std::strerror(errno));
      struct stat st;
      if (fstat(source_, &st) != 0)
         return fail(std::string("cannot look at the recording: ") + std::strerror(errno));
      if (S_ISDIR(st.st_mode))
         return fail("the recording is a folder");
      regular_ = S_ISREG(st.st_mode);
      // A file without a name, on the report's file system: nothing to remove however the run ends.
      copy_ = ::open(beside.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (copy_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
         std::string templ = beside + "/.xtalk-follow-XXXXXX";
         copy_ = mkostemp(&templ[0], O_CLOEXEC);
         if (copy_ >= 0)
            unlink(templ.c_str());
      }
      if (copy_ < 0)
         return fail("cannot make the copy of the recording in " + beside + ": " + std::strerror(errno));
      last_growth_ = Clock::now();
      reader_ = std::thread([this] { read_on(); });
      return true;
   }

   /// The copy, to be read as a file while held.
   std::string path() const { return "/proc/self/fd/" + std::to_string(copy_); }
   bool regular() const { return regular_; }

   /// While held, the copy does not change: what the reader reads meanwhile waits in memory.
   void hold() { copy_mutex_.lock(); }
   void release() { copy_mutex_.unlock(); }
   long long copied() const { return copied_.load(); }
   long long read_so_far() const { return read_.load(); }

   /// Whether the recording has ended: a pipe at its end, a regular file not
   /// grown for `idle` seconds, or a read error (error() says which).
   bool ended(double idle) const
   {
      if (at_end_.load() || failed_.load())
         return true;
      std::lock_guard<std::mutex> lock(growth_mutex_);
      return regular_ && seconds_since(last_growth_) >= idle;
   }
   bool failed() const { return failed_.load(); }

   /// Once ended: the reader stops, and the copy takes every byte, a last line without its end too.
   bool finish()
   {
      stop_reading();
      if (!failed_ && regular_) // what came since the reader's last look
         for (;;) {
            const ssize_t n = read(source_, buffer_, sizeof buffer_);
            if (n > 0) {
               pending_.append(buffer_, n);
               read_ += n;
            } else if (n == 0 || errno != EINTR) {
               if (n < 0)
                  read_failed(errno);
               break;
            }
         }
      std::lock_guard<std::mutex> lock(copy_mutex_);
      return write_out(pending_.size()) && !failed_;
   }

private:
   bool fail(const std::string &why)
   {
      error_ = why;
      return false;
   }

   void read_failed(int err)
   {
      std::lock_guard<std::mutex> lock(growth_mutex_);
      error_ = std::string("reading the recording failed: ") + std::strerror(err);
      failed_ = true;
   }

   void stop_reading()
   {
      quit_ = true;
      if (reader_.joinable())
         reader_.join();
   }

   /// Appends the first `n` bytes of what waits to the copy; the copy's lock is held.
   bool write_out(std::size_t n)
   {
      std::size_t done = 0;
      while (done < n) {
         const ssize_t w = pwrite(copy_, pending_.data() + done, n - done, copied_.load() + done);
         if (w < 0 && errno == EINTR)
            continue;
         if (w <= 0) {
            std::lock_guard<std::mutex> lock(growth_mutex_);
            error_ = std::string("writing the copy of the recording failed: ") + std::strerror(w < 0 ? errno : ENOSPC);
            failed_ = true;
            return false;
         }
         done += w;
      }
      pending_.erase(0, n);
      copied_ += n;
      return true;
   }

   /// Whole lines into the copy, when no report reads it. The first bytes
   /// tell a compressed recording, whose bytes all go.
   void copy_lines()
   {
      if (pending_.empty() || !copy_mutex_.try_lock())
         return;
      if (!decided_ && pending_.size() >= 8) {
         decided_ = true;
         cut_lines_ = xtalk_core::compression_of(reinterpret_cast<const unsigned char *>(pending_.data()), 8) ==
                      xtalk_core::Compression::none;
      }
      const std::size_t end = !decided_ ? 0 : !cut_lines_ ? pending_.size() : pending_.rfind('\n') + 1;
      if (end > 0)
         write_out(end);
      copy_mutex_.unlock();
   }

   /// The reader's thread: a pipe is read as its data comes (waited on in
   /// slices of 100 ms, to see the end of the run), a regular file to its end every 50 ms.
   void read_on()
   {
      while (!quit_ && !failed_) {
         if (!regular_) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(source_, &set);
            timeval wait = {0, 100000};
            const int ready = select(source_ + 1, &set, nullptr, nullptr, &wait);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
               copy_lines();
               continue;
            }
         }
         const ssize_t n = read(source_, buffer_, sizeof buffer_);
         if (n > 0) {
            pending_.append(buffer_, n);
            read_ += n;
            {
               std::lock_guard<std::mutex> lock(growth_mutex_);
               last_growth_ = Clock::now();
            }
            copy_lines();
         } else if (n == 0 && !regular_) {
            at_end_ = true;
         } else if (n == 0) {
            copy_lines();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
         } else if (errno != EINTR && errno != EAGAIN) {
            read_failed(errno);
         }
         if (at_end_)
            break;
      }
   }

   int source_ = -1, copy_ = -1;
   bool regular_ = false;
   std::thread reader_;
   std::atomic<bool> quit_{false}, at_end_{false}, failed_{false};
   std::atomic<long long> copied_{0}, read_{0};
   std::mutex copy_mutex_;
   mutable std::mutex growth_mutex_;
   Clock::time_point last_growth_;
   std::string pending_; // read, not yet in the copy: the reader's, or the finisher's once it is joined
   bool decided_ = false, cut_lines_ = true;
   char buffer_[1 << 16];
   std::string error_;
};

/// The interrupts (SIGINT, SIGTERM, SIGHUP) while a recording is followed.
/// While a report is staged, they do what they do to any report
/// (report_folder's handler: the stage goes, the process ends with 128 + the
/// signal); between two reports, they only set `caught`, and the loop ends
/// at once with the last report in place. The earlier handlers come back at the end.
class FollowInterrupts {
public:
   static inline volatile std::sig_atomic_t caught = 0;

   FollowInterrupts()
   {
      caught = 0;
      struct sigaction sa = {};
      sa.sa_handler = on_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0; // no SA_RESTART: the wait for a pipe's writer ends
      for (int i = 0; i < 3; ++i)
         sigaction(signals[i], &sa, &saved_[i]);
   }
   ~FollowInterrupts()
   {
      for (int i = 0; i < 3; ++i)
         sigaction(signals[i], &saved_[i], nullptr);
   }
   FollowInterrupts(const FollowInterrupts &) = delete;
   FollowInterrupts &operator=(const FollowInterrupts &) = delete;

private:
   static void on_signal(int sig)
   {
      auto &active = report_folder::detail::active;
      if (active.armed && !active.published)
         report_folder::detail::on_interrupt(sig);
      else
         caught = sig;
   }
   static constexpr int signals[3] = {SIGINT, SIGTERM, SIGHUP};
   struct sigaction saved_[3];
};

/// "2027-01-01T01:47:00Z"
inline std::string utc_now()
{
   const std::time_t t = std::time(nullptr);
   char text[32];
   std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
   return text;
}

/// How often a report is published (`every`) and how long a regular file
/// must not grow to have ended (`idle`), in seconds.
struct Options {
   double every = 3;
   double idle = 10;
};

/// Follows `copy` to its end: `round(final, live)` makes and publishes one
/// report of the copy (held meanwhile) and returns its status; `live` is the
/// member that the summary of a report made before the end takes (empty for
/// the last one). The reports before the end that find too little (status 1)
/// or cannot read a compressed recording cut short (4) are passed over, and
/// their messages with them; one that cannot be published (2, 3) ends the run.
/// Returns the status of the last report, 4 on a read error, or 128 + the
/// signal when interrupted between two reports.
template <class Round>
int follow(GrowingCopy &copy, const Options &options, Round round)
{
   long long reported = 0; // the copy's size at the last report
   int reports = 0;
   Clock::time_point next = Clock::now();
   while (!copy.ended(options.idle)) {
      if (FollowInterrupts::caught)
         return 128 + FollowInterrupts::caught;
      if (Clock::now() >= next && copy.copied() > reported) {
         const Clock::time_point start = Clock::now();
         copy.hold();
         const long long size = copy.copied();
         int status;
         {
            // Held: the messages of a report of a recording cut short (a
            // train half written) say nothing about the recording.
            root_messages::Collector held(root_messages::Collector::Mode::hold);
            status = round(false,
                           Form("{\"report\": %d, \"every\": %g, \"idle\": %g, \"bytes\": %lld, \"time\": \"%s\"}",
                                reports + 1, options.every, options.idle, size, utc_now().c_str()));
            if (status != 0 && status != 1 && status != 4)
               held.show();
         }
         copy.release();
         if (status != 0 && status != 1 && status != 4)
            return status;
         reports += status == 0;
         reported = size;
         next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.every));
      }
      if (FollowInterrupts::caught)
         return 128 + FollowInterrupts::caught;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   if (FollowInterrupts::caught)
      return 128 + FollowInterrupts::caught;
   if (!copy.finish()) {
      Error("xtalk_report", "%s; the last report published stays", copy.error().c_str());
      return 4;
   }
   copy.hold();
   const int status = round(true, "");
   copy.release();
   return status;
}

} // namespace report_follow

#endif
