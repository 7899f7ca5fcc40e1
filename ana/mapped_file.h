/// \file
/// A regular file read as memory mapped from the page cache, a window at a
/// time: the reader parses the page cache's own pages instead of a copy of
/// them, which read() makes (on one core about a third of the time of an
/// analysis of a file in the page cache).
///
/// Each window is mapped with MAP_POPULATE (its pages are entered at once, not
/// fault by fault) and MADV_SEQUENTIAL, and unmapped when the next is mapped,
/// so memory stays bounded by the window whatever the file's size (the mapped
/// pages count in the resident memory while they are mapped). Only what the
/// file holds when a window is mapped is mapped. A file that shrinks while it
/// is read would make the pages past its new end raise SIGBUS when touched:
/// while windows are mapped, a handler puts a page of zeros in place of such a
/// page, and the reader takes a zero byte at or past the file's current size
/// as its end, as read() would have ended there.
///
/// Nothing here depends on ROOT.

#ifndef XTALK_MAPPED_FILE_H
#define XTALK_MAPPED_FILE_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xtalk_core {

namespace mapped_detail {

/// The windows mapped at this moment, in all threads, for the SIGBUS handler.
struct WindowSlot {
   std::atomic<std::uintptr_t> begin{0}, end{0};
};
constexpr int max_windows = 256;
inline WindowSlot window_slots[max_windows];

inline std::mutex handler_mutex;
inline int handler_users = 0;
inline struct sigaction handler_before = {};

inline void on_sigbus(int sig, siginfo_t *info, void *context)
{
   const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
   for (WindowSlot &w : window_slots) {
      if (at >= w.begin.load(std::memory_order_acquire) && at < w.end.load(std::memory_order_acquire)) {
         // The file shrank under the window: zeros in place of the page.
         const std::uintptr_t page = at & ~static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
         if (mmap(reinterpret_cast<void *>(page), static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_READ,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
         break;
      }
   }
   // Not a window of ours: whatever handled SIGBUS before handles it (the
   // faulting access runs again and raises it again).
   if (handler_before.sa_flags & SA_SIGINFO)
      handler_before.sa_sigaction(sig, info, context);
   else if (handler_before.sa_handler != SIG_IGN && handler_before.sa_handler != SIG_DFL)
      handler_before.sa_handler(sig);
   else
      signal(SIGBUS, SIG_DFL);
}

/// Installs the handler for as long as some MappedFile lives.
inline void hold_handler()
{
   std::lock_guard<std::mutex> lock(handler_mutex);
   if (handler_users++ > 0)
      return;
   struct sigaction act = {};
   act.sa_sigaction = on_sigbus;
   act.sa_flags = SA_SIGINFO | SA_NODEFER;
   sigemptyset(&act.sa_mask);
   sigaction(SIGBUS, &act, &handler_before);
}

inline void release_handler()
{
   std::lock_guard<std::mutex> lock(handler_mutex);
   if (--handler_users == 0)
      sigaction(SIGBUS, &handler_before, nullptr);
}

} // namespace mapped_detail

/// The regular file open on `fd`, mapped a window at a time from a given offset on.
class MappedFile {
public:
   /// Bytes mapped ahead of the offset asked for, unless told otherwise.
   static constexpr std::int64_t default_window = std::int64_t(4) << 20;

   /// `window` (at least 1) is for tests, which make it small so that values
   /// fall across window boundaries.
   explicit MappedFile(int fd, std::int64_t window = default_window)
      : fd_(fd), window_(window > 0 ? window : 1), page_(sysconf(_SC_PAGESIZE))
   {
      for (int i = 0; i < mapped_detail::max_windows; ++i) {
         std::uintptr_t none = 0;
         if (mapped_detail::window_slots[i].end.compare_exchange_strong(none, 1)) { // claimed, still empty
            slot_ = &mapped_detail::window_slots[i];
            break;
         }
      }
      if (slot_)
         mapped_detail::hold_handler();
   }
   MappedFile(const MappedFile &) = delete;
   MappedFile &operator=(const MappedFile &) = delete;
   ~MappedFile()
   {
      unmap();
      if (slot_) {
         slot_->end.store(0, std::memory_order_release);
         mapped_detail::release_handler();
      }
   }

   /// Whether windows can be mapped at all: a slot for the SIGBUS handler, and
   /// a file that mmap takes (some file systems, /proc, do not). Otherwise the
   /// file is to be read another way.
   bool usable()
   {
      if (!slot_)
         return false;
      const char *begin;
      bool to_end;
      return map_from(0, begin, to_end) >= 0;
   }

   std::int64_t window() const { return window_; }

   /// Maps the file from `offset` on, `window` bytes or as many as the file
   /// holds now, and then unmaps the window before. Sets `begin` to the byte
   /// at `offset`, `to_end` to whether the file (as it is now) ends within the
   /// window, and returns how many bytes follow `begin`; 0 at the end of the
   /// file (the window before is unmapped); -1 when the file cannot be mapped
   /// (errno says why; the window before stays).
   std::int64_t map_from(std::int64_t offset, const char *&begin, bool &to_end)
   {
      struct stat st;
      if (fstat(fd_, &st) != 0)
         return -1;
      const std::int64_t size = st.st_size;
      if (offset >= size) {
         unmap();
         to_end = true;
         return 0;
      }
      const std::int64_t start = offset - offset % page_;
      const std::int64_t length = std::min(size, offset + window_) - start;
      void *at = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, start);
      if (at == MAP_FAILED)
         return -1;
      madvise(at, static_cast<std::size_t>(length), MADV_SEQUENTIAL);
      unmap();
      map_ = static_cast<char *>(at);
      map_length_ = length;
      slot_->begin.store(reinterpret_cast<std::uintptr_t>(map_), std::memory_order_release);
      slot_->end.store(reinterpret_cast<std::uintptr_t>(map_) + static_cast<std::uintptr_t>(length),
                       std::memory_order_release);
      begin = map_ + (offset - start);
      to_end = start + length >= size;
      return length - (offset - start);
   }

   /// The file's size now (-1 if unknown).
   std::int64_t current_size() const
   {
      struct stat st;
      return fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
   }

private:
   void unmap()
   {
      if (!map_)
         return;
      slot_->begin.store(0, std::memory_order_release);
      slot_->end.store(1, std::memory_order_release);
      munmap(map_, static_cast<std::size_t>(map_length_));
      map_ = nullptr;
      map_length_ = 0;
   }

   const int fd_;
   const std::int64_t window_;
   const std::int64_t page_;
   mapped_detail::WindowSlot *slot_ = nullptr;
   char *map_ = nullptr;
   std::int64_t map_length_ = 0;
};

} // namespace xtalk_core

#endif
