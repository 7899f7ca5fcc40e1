/// \file
/// Inputs that hand whole blocks straight to the reader (DirectInput), and
/// FileInput: a local file, pipe or device read in order, for an analysis on
/// one thread. A flag, set by Ctrl-C while HeldInterrupt holds it, ends the input
/// at the next read, also while a pipe waits for its writer: such inputs are
/// waited on with select(2) in slices of 50 ms before each read.

#ifndef XTALK_FILE_INPUT_H
#define XTALK_FILE_INPUT_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <csignal>
#include <cstring>
#include <ios>
#include <streambuf>
#include <system_error>

#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xtalk_core {

/// A stream buffer for a reader that asks for whole blocks: they go straight
/// from read_some into its memory, and a small buffer serves single characters.
class DirectInput : public std::streambuf {
protected:
   /// Up to `n` bytes into `to`; 0 at the end of the input, and at every call after.
   virtual std::streamsize read_some(char *to, std::streamsize n) = 0;

   std::streamsize xsgetn(char *s, std::streamsize n) override
   {
      std::streamsize taken = 0;
      if (gptr() < egptr()) { // what underflow read and was not taken yet
         taken = std::min<std::streamsize>(n, egptr() - gptr());
         std::memcpy(s, gptr(), static_cast<std::size_t>(taken));
         gbump(static_cast<int>(taken));
      }
      while (taken < n) {
         const std::streamsize got = read_some(s + taken, n - taken);
         if (got == 0)
            break;
         taken += got;
      }
      return taken;
   }

   int_type underflow() override
   {
      if (gptr() < egptr())
         return traits_type::to_int_type(*gptr());
      const std::streamsize got = read_some(buffer_, sizeof buffer_);
      if (got == 0)
         return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(buffer_[0]);
   }

private:
   char buffer_[1 << 12];
};

/// What tells whether an open regular file is still as it was when it was
/// opened: its size and the time of its last change of content, and the time
/// of its last change of status (a rewrite that keeps the size and sets the
/// modification time back moves it too, but so do a rename, a chmod and a
/// new attribute, which leave the content as it was).
struct FileState {
   bool known = false;
   std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;

   static FileState of(int fd)
   {
      FileState s;
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
         return s;
      s.known = true;
      s.size = st.st_size;
      s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      s.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
      return s;
   }
};

/// How a file's content went from `before` to `after` while it was read:
/// empty when its size and modification time stayed (or either state is unknown).
inline std::string describe_change(const FileState &before, const FileState &after)
{
   if (!before.known || !after.known)
      return "";
   if (after.size != before.size)
      return (after.size < before.size ? "it shrank from " : "it grew from ") + std::to_string(before.size) +
             " to " + std::to_string(after.size) + " bytes";
   if (after.mtime_ns != before.mtime_ns)
      return "it was written to, keeping its size of " + std::to_string(after.size) + " bytes";
   return "";
}

/// Whether only the file's status changed while it was read (renamed, its
/// mode or attributes changed, or rewritten with its time set back).
inline bool status_changed(const FileState &before, const FileState &after)
{
   return before.known && after.known && describe_change(before, after).empty() && after.ctime_ns != before.ctime_ns;
}

class FileInput : public DirectInput {
public:
   /// Reads `fd`, which it closes at its end; `stop`, when given, ends the input once set.
   FileInput(int fd, const volatile std::sig_atomic_t *stop = nullptr) : fd_(fd), stop_(stop)
   {
      struct stat st;
      wait_for_data_ = fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
   }
   ~FileInput() override { ::close(fd_); }
   FileInput(const FileInput &) = delete;
   FileInput &operator=(const FileInput &) = delete;

private:
   /// A read error, or the stop flag, throws as std::filebuf does (the
   /// istream's badbit, with the error's errno in the exception and in errno).
   std::streamsize read_some(char *to, std::streamsize n) override
   {
      for (;;) {
         if (stop_ && *stop_)
            fail(EINTR, "interrupted");
         if (wait_for_data_ && !readable_within_50ms())
            continue; // nothing yet: the flag first
         const ssize_t got = ::read(fd_, to, static_cast<std::size_t>(n));
         if (got >= 0)
            return got;
         if (errno != EINTR)
            fail(errno, "error reading the file");
      }
   }

   /// Whether a read would not block now or within 50 ms (data, the end, or
   /// an error to read). An fd beyond select's range is read as it comes.
   bool readable_within_50ms() const
   {
      if (fd_ >= FD_SETSIZE)
         return true;
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      timeval wait = {0, 50000};
      const int ready = select(fd_ + 1, &set, nullptr, nullptr, &wait);
      return ready > 0 || (ready < 0 && errno != EINTR);
   }

   [[noreturn]] static void fail(int e, const char *what)
   {
      errno = e;
      throw std::ios_base::failure(what, std::error_code(e, std::system_category()));
   }

   int fd_;
   const volatile std::sig_atomic_t *stop_;
   bool wait_for_data_ = false;
};

} // namespace xtalk_core

#endif
