/// \file
/// Recordings at an address that ROOT's own file access reads: root:// and
/// xroot:// (XRootD), http:// and https://.
///
/// RemoteInput opens the file raw with TFile::Open and is a plain
/// std::streambuf over it, so SampleReader, or any streambuf stacked on top,
/// reads it as it reads a stream. The file is read front to back in large
/// blocks, one request each; while the caller parses one block the next is
/// already being fetched on a thread of its own, so the wait on the network
/// and the parsing overlap (for which ROOT is switched to its thread-safe
/// mode, ROOT::EnableThreadSafety). Exactly as many bytes as the server gave as the
/// file's size are read: a read that fails or comes back short is a read
/// error, never the end of the data.
///
/// ROOT says what went wrong through its error handler. While a RemoteInput
/// is open, the messages of level Error and above that ROOT gives inside its
/// own open and reads are kept as the reason instead of printed (all others
/// go on as before), so that the caller can say it once, with the address:
/// "cannot open ADDRESS: REASON", "error reading ADDRESS after byte N: REASON".
/// A read error reaches the istream as an exception from underflow, which it
/// turns into badbit.

#ifndef XTALK_REMOTE_INPUT_H
#define XTALK_REMOTE_INPUT_H

#include "sample_reader.h"

#include "TDirectory.h"
#include "TError.h"
#include "TFile.h"
#include "TPluginManager.h"
#include "TROOT.h"
#include "TString.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <ios>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>

#include <strings.h>

namespace xtalk_core {

/// Whether `name` is an address for ROOT's file access rather than a path.
inline bool is_remote_address(const char *name)
{
   for (const char *scheme : {"root://", "xroot://", "http://", "https://"})
      if (name && strncasecmp(name, scheme, std::strlen(scheme)) == 0)
         return true;
   return false;
}

namespace remote_detail {

/// Where the ROOT messages of this thread go while it is inside ROOT for a
/// RemoteInput; null: to the handler that was in place.
inline thread_local std::string *kept_messages = nullptr;
inline ErrorHandlerFunc_t previous_handler = nullptr;
inline int handler_users = 0;
inline std::mutex handler_mutex;

inline void keeping_handler(int level, Bool_t abort, const char *location, const char *msg)
{
   if (kept_messages && level >= kError && !abort) {
      std::string text = msg ? msg : "";
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
         text.pop_back();
      // Each reason once: ROOT may say the same at each retry.
      if (!text.empty() && kept_messages->find(text) == std::string::npos)
         *kept_messages += (kept_messages->empty() ? "" : "; ") + text;
      return;
   }
   (previous_handler ? previous_handler : DefaultErrorHandler)(level, abort, location, msg);
}

/// Puts keeping_handler in place for as long as one RemoteInput is open.
class KeepingHandler {
public:
   KeepingHandler()
   {
      std::lock_guard<std::mutex> lock(handler_mutex);
      if (handler_users++ == 0)
         previous_handler = SetErrorHandler(keeping_handler);
   }
   ~KeepingHandler()
   {
      std::lock_guard<std::mutex> lock(handler_mutex);
      if (--handler_users == 0 && GetErrorHandler() == keeping_handler)
         SetErrorHandler(previous_handler);
   }
   KeepingHandler(const KeepingHandler &) = delete;
   KeepingHandler &operator=(const KeepingHandler &) = delete;
};

/// Keeps the ROOT messages of this thread in `into` while it lives.
class KeepMessages {
public:
   explicit KeepMessages(std::string &into) : before_(kept_messages) { kept_messages = &into; }
   ~KeepMessages() { kept_messages = before_; }
   KeepMessages(const KeepMessages &) = delete;
   KeepMessages &operator=(const KeepMessages &) = delete;

private:
   std::string *before_;
};

/// ROOT 6.40 moved TWebFile into ROOT::Deprecated, and its plugin handler
/// still names the constructor by the qualified name, which the plugin manager
/// does not find ("method ROOT::Deprecated::TWebFile not found"), so that
/// TFile::Open of an http address fails. The handler is given again with the
/// constructor's own name; other versions and other handlers are left as they are.
inline void repair_web_file_handler(const char *address)
{
   TPluginHandler *handler = gPluginMgr ? gPluginMgr->FindHandler("TFile", address) : nullptr;
   if (handler && std::strcmp(handler->GetClass(), "ROOT::Deprecated::TWebFile") == 0)
      gPluginMgr->AddHandler("TFile", "^http[s]?:", "ROOT::Deprecated::TWebFile", "Net",
                             "TWebFile(const char*,Option_t*)");
}

} // namespace remote_detail

class RemoteInput : public std::streambuf, public InputFailure {
public:
   /// Bytes asked for in one request: large, so that the time of a request
   /// is that of its bytes.
   static constexpr int block_size = 8 << 20;

   /// Opens `address` (see is_remote_address); is_open() says whether that
   /// worked, and error() why not.
   explicit RemoteInput(const char *address) : current_(new char[block_size]), spare_(new char[block_size])
   {
      remote_detail::repair_web_file_handler(address);
      std::string url = address;
      url += url.find('?') == std::string::npos ? "?filetype=raw" : "&filetype=raw"; // the bytes, not a ROOT file
      {
         remote_detail::KeepMessages keep(error_);
         // TFile::Open makes the file the current directory; the caller's stays.
         TDirectory::TContext caller_directory;
         file_.reset(TFile::Open(url.c_str(), "READ"));
         if (file_ && !file_->IsZombie())
            size_ = file_->GetSize();
      }
      if (!file_ || file_->IsZombie() || size_ < 0) {
         // ROOT names the file as it was asked for it; the caller names the address.
         for (std::size_t at; (at = error_.find(url)) != std::string::npos;)
            error_.replace(at, url.size(), address);
         if (error_.empty())
            error_ = file_ ? "the server did not give the file's size" : "ROOT could not open it";
         close();
         return;
      }
      opened_ = true;
      // The reads run on a thread of their own, and ROOT's own code on it
      // (TObject::Error, for one, which may reach the interpreter) is safe
      // beside the caller's only once ROOT takes its locks.
      ROOT::EnableThreadSafety();
      if (size_ > 0)
         fetch(0);
   }
   ~RemoteInput() override { close(); }
   RemoteInput(const RemoteInput &) = delete;
   RemoteInput &operator=(const RemoteInput &) = delete;

   bool is_open() const { return opened_; }
   /// Why the open or a read failed, as ROOT said it; empty when nothing failed.
   const std::string &error() const { return error_; }
   /// The errno that stands for the failed open: ENOENT or EACCES when ROOT's reason says so, else EIO.
   int open_errno() const
   {
      const TString reason = error_.c_str();
      if (reason.Contains("no such file", TString::kIgnoreCase) || reason.Contains("not found", TString::kIgnoreCase) ||
          reason.Contains("does not exist", TString::kIgnoreCase))
         return ENOENT;
      if (reason.Contains("permission denied", TString::kIgnoreCase) ||
          reason.Contains("not authorized", TString::kIgnoreCase) || reason.Contains("forbidden", TString::kIgnoreCase))
         return EACCES;
      return EIO;
   }
   /// The file's size as the server gave it.
   std::int64_t size() const { return size_; }

   /// Ends the input at the next block, once `stop` is set (Ctrl-C held by run_analysis).
   void stop_when(const volatile std::sig_atomic_t *stop) { stop_ = stop; }

   int failure_errno() const override { return failure_errno_; }
   const std::string &failure_text() const override { return error_; }

protected:
   int_type underflow() override
   {
      if (gptr() < egptr())
         return traits_type::to_int_type(*gptr());
      if (!pending_.valid())
         return traits_type::eof(); // all read, or failed before
      while (pending_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
         if (stop_ && *stop_) {
            error_ = "interrupted";
            failure_errno_ = EINTR;
            errno = EINTR;
            throw std::ios_base::failure(error_);
         }
      }
      const Fetched fetched = pending_.get();
      if (!fetched.ok) {
         error_ = fetched.reason.empty() ? "ROOT reported no reason" : fetched.reason;
         failure_errno_ = EIO;
         errno = EIO;
         throw std::ios_base::failure(error_);
      }
      std::swap(current_, spare_);
      const std::int64_t end = fetched.offset + fetched.bytes;
      if (end < size_)
         fetch(end);
      setg(current_.get(), current_.get(), current_.get() + fetched.bytes);
      return traits_type::to_int_type(*gptr());
   }

private:
   struct Fetched {
      std::int64_t offset = 0;
      int bytes = 0;
      bool ok = false;
      std::string reason;
   };

   /// Starts reading the block at `offset` into spare_, on a thread of its own.
   void fetch(std::int64_t offset)
   {
      const int bytes = static_cast<int>(std::min<std::int64_t>(block_size, size_ - offset));
      pending_ = std::async(std::launch::async, [file = file_.get(), into = spare_.get(), offset, bytes] {
         Fetched fetched;
         fetched.offset = offset;
         fetched.bytes = bytes;
         remote_detail::KeepMessages keep(fetched.reason);
         // ReadBuffer reads all bytes or reports an error (kTRUE).
         fetched.ok = !file->ReadBuffer(into, offset, bytes);
         return fetched;
      });
   }

   void close()
   {
      if (pending_.valid())
         pending_.wait();
      if (file_) {
         // Closing a file that was only read has nothing to tell.
         remote_detail::KeepMessages keep(close_messages_);
         TDirectory::TContext caller_directory;
         file_.reset();
      }
   }

   remote_detail::KeepingHandler handler_; // first in, last out: in place while anything below calls ROOT
   std::unique_ptr<char[]> current_;       ///< the block the caller reads
   std::unique_ptr<char[]> spare_;         ///< the block being fetched
   std::unique_ptr<TFile> file_;
   std::int64_t size_ = -1;
   bool opened_ = false;
   int failure_errno_ = 0; ///< EIO after a failed read, EINTR once stopped
   const volatile std::sig_atomic_t *stop_ = nullptr;
   std::future<Fetched> pending_;
   std::string error_;
   std::string close_messages_;
};

} // namespace xtalk_core

#endif
