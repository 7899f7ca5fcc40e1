/// \file
/// A regular file parsed where it lies in the page cache, mapped a window at
/// a time, instead of copied out of it by read(): on one core the copy is a
/// third of the time of an analysis of a file in the page cache, mapping its
/// pages about half of that.
///
/// Windows are of a fixed size and unmapped when the next is mapped, so
/// memory stays bounded whatever the file's size (the mapped pages count in
/// the resident memory while they are). A window is mapped only where the file
/// holds all of it, and the reader is handed all of it but its last page, so
/// nothing it reads ahead can fall off the mapping: the last bytes of the file,
/// less than a window, are read with read() as any other input.
///
/// A file that shrinks while it is read would raise SIGBUS at the pages past
/// its new end. While windows are mapped, a handler puts a page of zeros in
/// their place and marks the window: a zero byte at or past the file's current
/// size is then the end of the input, where read() would have ended, and one
/// before it in a marked window a read error (the page could not be read).
/// SIGBUS anywhere else goes to the handler that was there before.
///
/// Nothing here depends on ROOT.

#ifndef XTALK_MAPPED_FILE_H
#define XTALK_MAPPED_FILE_H

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xtalk_core {

namespace mapped_detail {

/// A window mapped at this moment, for the SIGBUS handler; `end` 0: a free slot.
struct WindowSlot {
   std::atomic<std::uintptr_t> begin{0}, end{0};
   std::atomic<bool> faulted{false}; ///< a page of the window was replaced by zeros
};
constexpr int max_windows = 64;
inline WindowSlot window_slots[max_windows];
inline std::uintptr_t page_mask = 0; ///< set before the handler is installed
constexpr std::uintptr_t claimed = 1; ///< `end` of a slot taken with no window in it

inline std::mutex handler_mutex;
inline int handler_users = 0;
inline struct sigaction handler_before = {};

inline void on_sigbus(int sig, siginfo_t *info, void *context)
{
   const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
   for (WindowSlot &w : window_slots) {
      if (at >= w.begin.load(std::memory_order_acquire) && at < w.end.load(std::memory_order_acquire)) {
         w.faulted.store(true, std::memory_order_release);
         if (mmap(reinterpret_cast<void *>(at & ~page_mask), page_mask + 1, PROT_READ,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return; // the access runs again, on the zeros
         break;
      }
   }
   // Not a window of ours: the handler before takes it (the access runs again
   // and raises SIGBUS again under the default action).
   if (handler_before.sa_flags & SA_SIGINFO)
      handler_before.sa_sigaction(sig, info, context);
   else if (handler_before.sa_handler != SIG_IGN && handler_before.sa_handler != SIG_DFL)
      handler_before.sa_handler(sig);
   else
      signal(SIGBUS, SIG_DFL);
}

/// Installs the handler while some MappedWindows holds it.
inline void hold_handler()
{
   std::lock_guard<std::mutex> lock(handler_mutex);
   if (handler_users++ > 0)
      return;
   page_mask = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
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

/// The regular file open on `fd` (which it does not close), mapped a window at a time.
class MappedWindows {
public:
   /// Bytes of a window, unless told otherwise.
   static constexpr std::int64_t default_window = std::int64_t(4) << 20;

   /// `window` is for tests, which make it a few pages so that values fall
   /// across windows; it is rounded up to whole pages, at least three. `stop`,
   /// when given, ends the input at the next window once set.
   explicit MappedWindows(int fd, const volatile std::sig_atomic_t *stop = nullptr,
                          std::int64_t window = default_window)
      : fd_(fd), stop_(stop), page_(sysconf(_SC_PAGESIZE))
   {
      window_ = window < 3 * page_ ? 3 * page_ : (window + page_ - 1) / page_ * page_;
      for (mapped_detail::WindowSlot &s : mapped_detail::window_slots) {
         std::uintptr_t free = 0;
         if (s.end.compare_exchange_strong(free, mapped_detail::claimed)) {
            slot_ = &s;
            break;
         }
      }
      if (slot_)
         mapped_detail::hold_handler();
   }
   MappedWindows(const MappedWindows &) = delete;
   MappedWindows &operator=(const MappedWindows &) = delete;
   ~MappedWindows()
   {
      unmap();
      if (slot_) {
         slot_->end.store(0, std::memory_order_release);
         mapped_detail::release_handler();
      }
   }

   /// A mapped window: the file's bytes from `offset` on lie at `begin`, and
   /// those before `end` are the reader's.
   struct Window {
      const char *begin;
      const char *end;
      std::int64_t offset;
   };

   /// Maps the window of the page of `offset`, and then unmaps the one before.
   /// False, with nothing mapped, once the file from there holds less than a
   /// window, when it cannot be mapped (some file systems cannot), and when
   /// `stop` is set (stopped() says which): the caller reads on from `offset`.
   bool map_from(std::int64_t offset, Window &w)
   {
      const std::int64_t start = offset - offset % page_;
      struct stat st;
      void *at = MAP_FAILED;
      stopped_ = stop_ && *stop_;
      if (slot_ && !stopped_ && fstat(fd_, &st) == 0 && st.st_size - start >= window_)
         at = mmap(nullptr, static_cast<std::size_t>(window_), PROT_READ, MAP_PRIVATE, fd_, start);
      if (at == MAP_FAILED) {
         unmap();
         return false;
      }
      madvise(at, static_cast<std::size_t>(window_), MADV_SEQUENTIAL);
      char *const old = map_;
      map_ = static_cast<char *>(at);
      slot_->faulted.store(false, std::memory_order_relaxed);
      slot_->begin.store(reinterpret_cast<std::uintptr_t>(map_), std::memory_order_release);
      slot_->end.store(reinterpret_cast<std::uintptr_t>(map_) + static_cast<std::uintptr_t>(window_),
                       std::memory_order_release);
      if (old)
         munmap(old, static_cast<std::size_t>(window_));
      w = {map_, map_ + window_ - page_, start};
      return true;
   }

   /// Unmaps the last window, and sets the file's offset to `offset`, for
   /// read() to go on from there; false if it cannot.
   bool read_on_from(std::int64_t offset)
   {
      unmap();
      return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
   }

   /// Whether map_from stopped on `stop`.
   bool stopped() const { return stopped_; }

   /// What a zero byte at `offset` of the window mapped now is: the end of
   /// the input (0), at or past the file's current size; a page that could
   /// not be read (-1), in a window whose pages the handler replaced; or a
   /// zero byte of the file (1).
   int zero_byte_at(std::int64_t offset) const
   {
      struct stat st;
      if (fstat(fd_, &st) == 0 && offset >= st.st_size)
         return 0;
      return slot_ && slot_->faulted.load(std::memory_order_acquire) ? -1 : 1;
   }

private:
   void unmap()
   {
      if (!map_)
         return;
      slot_->begin.store(0, std::memory_order_release);
      slot_->end.store(mapped_detail::claimed, std::memory_order_release);
      munmap(map_, static_cast<std::size_t>(window_));
      map_ = nullptr;
   }

   const int fd_;
   const volatile std::sig_atomic_t *const stop_;
   const std::int64_t page_;
   std::int64_t window_;
   mapped_detail::WindowSlot *slot_ = nullptr;
   char *map_ = nullptr;
   bool stopped_ = false;
};

} // namespace xtalk_core

#endif
