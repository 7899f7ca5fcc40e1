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
