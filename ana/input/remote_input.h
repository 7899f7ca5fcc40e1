/// \file
/// Recordings at an address: root:// and xroot:// (XRootD, through ROOT's
/// TNetXNGFile), http:// and https:// (an HTTP/1.1 client of this library's
/// own, on POSIX sockets; TLS from the system's OpenSSL, loaded when an https
/// address is first met).
///
/// RemoteInput is a plain std::streambuf over the file, so SampleReader, or
/// any streambuf stacked on top, reads it as it reads a stream. The file is
/// read front to back in large blocks, one request each; while the caller
/// parses one block the next is already being fetched on a thread of its own,
/// so the wait on the network and the parsing overlap. Exactly as many bytes
/// as the server gave as the file's size are read: a read that fails or comes
/// back short is a read error, never the end of the data.
///
/// The address is passed on as written: nothing in it is expanded (TFile::Open
/// would expand `$VAR` and `~`, sending the values of the environment to the
/// server), so an XRootD file is made by ROOT's plugin handler directly.
///
/// Every wait on a server is bounded: over HTTP a connection, a request or a
/// body that gives no byte for XTALK_REMOTE_TIMEOUT seconds (30 by default)
/// fails, and so does, over XRootD, a request whose answer does not come within
/// that time (XRootD's client's own settings, XRD_REQUESTTIMEOUT and the
/// others, go first when set). Error statuses fail the open with the status,
/// redirects are followed up to max_redirects times. The caller's thread only
/// waits, in steps of 50 ms, and the `stop` flag (Ctrl-C, held by
/// run_analysis) ends the open or the read at once: an HTTP request is broken
/// off, an XRootD one left to end on its thread, which owns what it uses.
///
/// ROOT says what went wrong with XRootD through its error handler. While a
/// RemoteInput is open, the messages of level Error and above that ROOT gives
/// inside its own open and reads are kept as the reason instead of printed (all
/// others go on as before), so that the caller can say it once, with the
/// address: "cannot open ADDRESS: REASON", "error reading ADDRESS after byte
/// N: REASON". A read error reaches the istream as an exception from
/// underflow, which it turns into badbit.

#ifndef XTALK_REMOTE_INPUT_H
#define XTALK_REMOTE_INPUT_H

#include "../text/sample_reader.h"
#include "addresses.h"
#include "compressed_input.h"

#include "Compression.h"
#include "TDirectory.h"
#include "TEnv.h"
#include "TError.h"
#include "TFile.h"
#include "TPluginManager.h"
#include "TROOT.h"
#include "TString.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xtalk_core {

/// `address` as messages show it: the user and password in it, if any, as "***".
inline std::string redacted_address(const std::string &address)
{
   const std::size_t scheme = address.find("://");
   if (scheme == std::string::npos)
      return address;
   const std::size_t start = scheme + 3, end = std::min(address.find_first_of("/?#", start), address.size());
   const std::size_t at = address.rfind('@', end - 1);
   if (at == std::string::npos || at < start || end == start)
      return address;
   return address.substr(0, start) + "***" + address.substr(at);
}

/// A recording's name as messages and files show it: an address without the
/// password it may hold, a path as it is.
inline std::string name_to_show(const char *name)
{
   return is_remote_address(name) ? redacted_address(name) : std::string(name);
}

namespace remote_detail {

/// Seconds without a byte from the server, or without the answer to an
/// XRootD request, after which the open or the read fails.
constexpr double default_timeout = 30;
/// Redirects followed for one request; one more fails it.
constexpr int max_redirects = 5;

/// The longest wait XTALK_REMOTE_TIMEOUT may ask for: a day (waits go to
/// the system in milliseconds, as an int).
constexpr double max_timeout = 86400;

/// XTALK_REMOTE_TIMEOUT in seconds, default_timeout when unset; false (and
/// `error` says why) when it is not a number above 0 and up to max_timeout.
inline bool remote_timeout(double &seconds, std::string &error)
{
   seconds = default_timeout;
   const char *text = std::getenv("XTALK_REMOTE_TIMEOUT");
   if (!text || !*text)
      return true;
   char *end = nullptr;
   const double value = std::strtod(text, &end);
   if (end == text || *end || !(value > 0) || !(value <= max_timeout)) {
      error = std::string("XTALK_REMOTE_TIMEOUT is \"") + text + "\", not a number of seconds above 0 and up to " +
              std::to_string(static_cast<int>(max_timeout));
      return false;
   }
   seconds = value;
   return true;
}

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

/// What RemoteInput reads: one kind of server. open() and read() run on a
/// thread of their own, one at a time; cancel() comes from the caller's.
class RemoteFile {
public:
   virtual ~RemoteFile() = default;
   /// Sets size(); false, with `error` set, when the file cannot be read.
   virtual bool open(std::string &error) = 0;
   /// Reads exactly `bytes` bytes at `offset` into `into`; false, with `error` set, if not.
   virtual bool read(char *into, std::int64_t offset, int bytes, std::string &error) = 0;
   /// Makes a waiting open() or read() fail soon, and every later one at once;
   /// false when this kind of server cannot be broken off.
   virtual bool cancel() = 0;
   std::int64_t size() const { return size_; }

protected:
   std::int64_t size_ = -1;
};

// ---------------------------------------------------------------- XRootD

/// An XRootD file through TNetXNGFile, made by ROOT's plugin handler as
/// TFile::Open would make it, but from the address as written.
class XRootDFile : public RemoteFile {
public:
   XRootDFile(std::string url, double timeout) : url_(std::move(url))
   {
      // The client's settings that bound a wait for a server that has gone or
      // stalled, unless the user's .rootrc gives them; TNetXNGFile hands them
      // to the client, where the XRD_* variables, when set, still go first.
      static std::mutex settings_mutex;
      static std::string ours[3]; // the values this code set last
      const std::string seconds = std::to_string(std::max(1, static_cast<int>(std::ceil(timeout))));
      const char *names[3] = {"NetXNG.RequestTimeout", "NetXNG.ConnectionWindow", "NetXNG.TimeoutResolution"};
      const std::string values[3] = {seconds, seconds, "1"}; // timeouts checked each second, not each 15
      std::lock_guard<std::mutex> lock(settings_mutex);
      for (int i = 0; i < 3; ++i) {
         const std::string current = gEnv->GetValue(names[i], "");
         if (current.empty() || current == ours[i]) {
            gEnv->SetValue(names[i], values[i].c_str());
            ours[i] = values[i];
         }
      }
   }
   ~XRootDFile() override
   {
      if (file_) {
         // Closing a file that was only read has nothing to tell.
         std::string ignored;
         KeepMessages keep(ignored);
         TDirectory::TContext caller_directory;
         file_.reset();
      }
   }

   bool open(std::string &error) override
   {
      KeepMessages keep(error);
      // Making the file makes it the current directory; the caller's stays.
      TDirectory::TContext caller_directory;
      TPluginHandler *handler = gPluginMgr ? gPluginMgr->FindHandler("TFile", url_.c_str()) : nullptr;
      if (!handler || handler->LoadPlugin() != 0) {
         if (error.empty())
            error = "ROOT has no XRootD client (TNetXNGFile)";
         return false;
      }
      file_.reset(reinterpret_cast<TFile *>(handler->ExecPlugin(
         6, url_.c_str(), "READ", "", static_cast<Int_t>(ROOT::RCompressionSetting::EDefaults::kUseCompiledDefault), 0,
         kFALSE)));
      if (!file_ || file_->IsZombie())
         return false;
      size_ = file_->GetSize();
      if (size_ < 0 && error.empty())
         error = "the server did not give the file's size";
      return size_ >= 0;
   }
   bool read(char *into, std::int64_t offset, int bytes, std::string &error) override
   {
      KeepMessages keep(error);
      // ReadBuffer reads all bytes or reports an error (kTRUE).
      return !file_->ReadBuffer(into, offset, bytes);
   }
   bool cancel() override { return false; }

private:
   std::string url_;
   std::unique_ptr<TFile> file_;
};

// ---------------------------------------------------------------- TLS

/// The functions of the system's OpenSSL that a TLS client needs, loaded once.
/// The server's certificate must be signed by an authority the system trusts
/// (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR set) and
/// name the host.
struct OpenSsl {
   using Method = const void *(*)();
   using CtxNew = void *(*)(const void *);
   using New = void *(*)(void *);
   using Free = void (*)(void *);
   using SetFd = int (*)(void *, int);
   using Connect = int (*)(void *);
   using Io = int (*)(void *, void *, int);
   using WriteIo = int (*)(void *, const void *, int);
   using GetError = int (*)(const void *, int);
   using Ctrl = long (*)(void *, int, long, void *);
   using SetVerify = void (*)(void *, int, void *);
   using DefaultPaths = int (*)(void *);
   using SetHost = int (*)(void *, const char *);
   using Param = void *(*)(void *);
   using SetIp = int (*)(void *, const char *);
   using VerifyResult = long (*)(const void *);

   static constexpr int want_read = 2, want_write = 3, zero_return = 6; // SSL_ERROR_*
   static constexpr int set_host_name = 55, host_name = 0;              // SSL_CTRL_SET_TLSEXT_HOSTNAME
   static constexpr int verify_peer = 1;                                // SSL_VERIFY_PEER

   OpenSsl()
   {
      for (const char *soname : {"libssl.so.3", "libssl.so.1.1", "libssl.so"}) {
         library = std::make_unique<compressed_detail::SharedLibrary>(soname, "libssl (OpenSSL)");
         if (library->error().empty())
            break;
      }
      method = library->function<Method>("TLS_client_method");
      ctx_new = library->function<CtxNew>("SSL_CTX_new");
      ssl_new = library->function<New>("SSL_new");
      ssl_free = library->function<Free>("SSL_free");
      set_fd = library->function<SetFd>("SSL_set_fd");
      connect = library->function<Connect>("SSL_connect");
      read = library->function<Io>("SSL_read");
      write = library->function<WriteIo>("SSL_write");
      get_error = library->function<GetError>("SSL_get_error");
      ctrl = library->function<Ctrl>("SSL_ctrl");
      set_verify = library->function<SetVerify>("SSL_CTX_set_verify");
      default_paths = library->function<DefaultPaths>("SSL_CTX_set_default_verify_paths");
      set_host = library->function<SetHost>("SSL_set1_host");
      param = library->function<Param>("SSL_get0_param");
      set_ip = library->function<SetIp>("X509_VERIFY_PARAM_set1_ip_asc"); // libcrypto's, found through libssl
      verify_result = library->function<VerifyResult>("SSL_get_verify_result");
      if (library->error().empty())
         context = ctx_new(method());
      if (context) {
         default_paths(context);
         set_verify(context, verify_peer, nullptr);
      }
   }
   /// Has `ssl` check that the certificate names `host` (a name or an IP address).
   bool expect_host(void *ssl, const std::string &host) const
   {
      in6_addr ip;
      const bool literal = inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
      return literal ? set_ip(param(ssl), host.c_str()) == 1 : set_host(ssl, host.c_str()) == 1;
   }
   /// Empty when TLS can be used.
   std::string error() const
   {
      return !library->error().empty() ? library->error() : context ? "" : "OpenSSL could not make a TLS context";
   }
   static OpenSsl &get()
   {
      static OpenSsl ssl;
      return ssl;
   }

   std::unique_ptr<compressed_detail::SharedLibrary> library;
   Method method = nullptr;
   CtxNew ctx_new = nullptr;
   New ssl_new = nullptr;
   Free ssl_free = nullptr;
   SetFd set_fd = nullptr;
   Connect connect = nullptr;
   Io read = nullptr;
   WriteIo write = nullptr;
   GetError get_error = nullptr;
   Ctrl ctrl = nullptr;
   SetVerify set_verify = nullptr;
   DefaultPaths default_paths = nullptr;
   SetHost set_host = nullptr;
   Param param = nullptr;
   SetIp set_ip = nullptr;
   VerifyResult verify_result = nullptr;
   void *context = nullptr;
};

// ---------------------------------------------------------------- HTTP

/// The parts of an http:// or https:// address, as written.
struct WebAddress {
   bool tls = false;
   std::string host;      ///< without the brackets of an IPv6 address
   std::string authority; ///< host[:port], for the Host header
   std::string port;
   std::string target; ///< path and query, from the first '/' on
   std::string user;   ///< user:password, for Basic authentication

   /// False (and `error` says why) for an address that is not one. Nothing
   /// of an address parsed before stays (its user and password above all).
   bool parse(const std::string &address, std::string &error)
   {
      *this = WebAddress();
      const std::size_t scheme_end = address.find("://");
      const std::string scheme = scheme_end == std::string::npos ? "" : address.substr(0, scheme_end);
      if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
         error = "not an http:// or https:// address";
         return false;
      }
      tls = strcasecmp(scheme.c_str(), "https") == 0;
      const std::size_t start = scheme_end + 3;
      std::size_t end = address.find_first_of("/?#", start);
      if (end == std::string::npos)
         end = address.size();
      authority = address.substr(start, end - start);
      target = address.substr(end);
      target = target.substr(0, target.find('#'));
      if (target.empty() || target[0] != '/')
         target = "/" + target;
      const std::size_t at = authority.rfind('@');
      if (at != std::string::npos) {
         user = authority.substr(0, at);
         authority = authority.substr(at + 1);
      }
      std::string rest = authority;
      if (!rest.empty() && rest[0] == '[') {
         const std::size_t close = rest.find(']');
         if (close == std::string::npos) {
            error = "the host's address has no closing ']'";
            return false;
         }
         host = rest.substr(1, close - 1);
         rest = rest.substr(close + 1);
         port = !rest.empty() && rest[0] == ':' ? rest.substr(1) : "";
      } else {
         const std::size_t colon = rest.find(':');
         host = rest.substr(0, colon);
         port = colon == std::string::npos ? "" : rest.substr(colon + 1);
      }
      if (port.empty())
         port = tls ? "443" : "80";
      if (host.empty()) {
         error = "the address names no host";
         return false;
      }
      return true;
   }

   /// The address a Location header leads to from this one.
   std::string resolve(const std::string &location) const
   {
      const std::size_t scheme = location.find("://");
      if (scheme != std::string::npos && scheme > 0 &&
          location.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == scheme)
         return location;
      const std::string origin =
         std::string(tls ? "https://" : "http://") + (user.empty() ? "" : user + "@") + authority;
      if (location.rfind("//", 0) == 0)
         return std::string(tls ? "https:" : "http:") + location;
      if (!location.empty() && location[0] == '/')
         return origin + location;
      const std::string path = target.substr(0, target.find('?'));
      return origin + path.substr(0, path.rfind('/') + 1) + location;
   }
};

inline std::string base64(const std::string &text)
{
   static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
   std::string out;
   for (std::size_t i = 0; i < text.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, text.size() - i);
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 3; ++k)
         v = v << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0);
      for (std::size_t k = 0; k < 4; ++k)
         out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
   }
   return out;
}

/// One connection to a server, plain or TLS, whose every wait ends after
/// `timeout` seconds without progress, or at once when `wake` (a pipe's
/// read end) becomes readable.
class Connection {
public:
   Connection(double timeout, int wake) : timeout_ms_(static_cast<int>(std::ceil(timeout * 1000))), wake_(wake) {}
   ~Connection() { close(); }
   Connection(const Connection &) = delete;
   Connection &operator=(const Connection &) = delete;

   bool is_open() const { return fd_ >= 0; }
   /// Whether the last wait ended for the timeout or the wake, not for the server.
   bool gave_up() const { return gave_up_; }

   bool open(const WebAddress &to, std::string &error)
   {
      close();
      gave_up_ = false;
      addrinfo *found = look_up(to.host, to.port, error);
      if (!found)
         return false;
      error = "cannot connect to " + to.authority;
      for (addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
         fd_ = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
         if (fd_ < 0)
            continue;
         if (connect(fd_, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = "cannot connect to " + to.authority + ": " + std::strerror(errno);
            close();
            continue;
         }
         int failure = 0;
         socklen_t length = sizeof failure;
         if (!wait(true, error) || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure) {
            if (failure)
               error = "cannot connect to " + to.authority + ": " + std::strerror(failure);
            close();
         }
      }
      freeaddrinfo(found);
      if (fd_ < 0)
         return false;
      if (to.tls && !start_tls(to.host, error)) {
         close();
         return false;
      }
      return true;
   }

   /// The addresses of host:port (for freeaddrinfo), or null and `error`
   /// says why. Looked up on a thread of its own, so that a resolver that does
   /// not answer is given up after the timeout, as a server is; the lookup
   /// left behind ends on its own and frees what it found.
   addrinfo *look_up(const std::string &host, const std::string &port, std::string &error)
   {
      struct Lookup {
         std::mutex mutex;
         std::condition_variable changed;
         bool done = false, abandoned = false;
         int status = 0;
         addrinfo *found = nullptr;
      };
      auto lookup = std::make_shared<Lookup>();
      std::thread([lookup, host, port] {
         addrinfo hints = {};
         hints.ai_socktype = SOCK_STREAM;
         addrinfo *found = nullptr;
         const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
         std::lock_guard<std::mutex> lock(lookup->mutex);
         if (lookup->abandoned) {
            if (status == 0)
               freeaddrinfo(found);
            return;
         }
         lookup->status = status;
         lookup->found = status == 0 ? found : nullptr;
         lookup->done = true;
         lookup->changed.notify_all();
      }).detach();
      std::unique_lock<std::mutex> lock(lookup->mutex);
      if (!lookup->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms_), [&] { return lookup->done; })) {
         lookup->abandoned = true;
         gave_up_ = true;
         char seconds[32];
         std::snprintf(seconds, sizeof seconds, "%g", timeout_ms_ / 1000.0);
         error = "cannot find the host " + host + ": no answer from the resolver within " + seconds + " s";
         return nullptr;
      }
      if (lookup->status != 0)
         error = "cannot find the host " + host + ": " + gai_strerror(lookup->status);
      return lookup->found;
   }

   /// Bytes read into `to` (at most `n`), 0 at the end of the stream, -1 on an error.
   long read_some(char *to, std::size_t n, std::string &error)
   {
      for (;;) {
         if (ssl_) {
            OpenSsl &s = OpenSsl::get();
            const int got = s.read(ssl_, to, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            if (got > 0)
               return got;
            const int why = s.get_error(ssl_, got);
            if (why == OpenSsl::want_read || why == OpenSsl::want_write) {
               if (!wait(why == OpenSsl::want_write, error))
                  return -1;
               continue;
            }
            if (why == OpenSsl::zero_return)
               return 0;
            // OpenSSL 3 takes an end without TLS's own closing message for an error.
            error = "the TLS connection ended or failed";
            return -1;
         }
         const ssize_t got = recv(fd_, to, n, 0);
         if (got >= 0)
            return got;
         if (errno == EINTR)
            continue;
         if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::string("error receiving from the server: ") + std::strerror(errno);
            return -1;
         }
         if (!wait(false, error))
            return -1;
      }
   }

   bool write_all(const std::string &text, std::string &error)
   {
      std::size_t done = 0;
      while (done < text.size()) {
         if (ssl_) {
            OpenSsl &s = OpenSsl::get();
            const int put = s.write(ssl_, text.data() + done, static_cast<int>(text.size() - done));
            if (put > 0) {
               done += static_cast<std::size_t>(put);
               continue;
            }
            const int why = s.get_error(ssl_, put);
            if ((why != OpenSsl::want_read && why != OpenSsl::want_write)) {
               error = "TLS error sending to the server";
               return false;
            }
            if (!wait(why == OpenSsl::want_write, error))
               return false;
            continue;
         }
         const ssize_t put = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
         if (put >= 0) {
            done += static_cast<std::size_t>(put);
            continue;
         }
         if (errno == EINTR)
            continue;
         if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::string("error sending to the server: ") + std::strerror(errno);
            return false;
         }
         if (!wait(true, error))
            return false;
      }
      return true;
   }

   void close()
   {
      if (ssl_)
         OpenSsl::get().ssl_free(ssl_);
      ssl_ = nullptr;
      if (fd_ >= 0)
         ::close(fd_);
      fd_ = -1;
   }

private:
   /// Whether the socket is ready for reading (or `for_writing`) before the
   /// timeout and before a wake (select(2), as FileInput waits).
   bool wait(bool for_writing, std::string &error)
   {
      if (fd_ >= FD_SETSIZE || wake_ >= FD_SETSIZE) {
         error = "too many files open to wait for the server";
         return false;
      }
      for (;;) {
         fd_set readable, writable;
         FD_ZERO(&readable);
         FD_ZERO(&writable);
         FD_SET(wake_, &readable);
         FD_SET(fd_, for_writing ? &writable : &readable);
         timeval limit = {timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
         const int ready = select(std::max(fd_, wake_) + 1, &readable, &writable, nullptr, &limit);
         if (ready < 0 && errno == EINTR)
            continue;
         if (ready > 0 && FD_ISSET(wake_, &readable)) {
            error = "interrupted";
            gave_up_ = true;
            return false;
         }
         if (ready > 0)
            return true;
         gave_up_ = ready == 0;
         if (ready == 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeout_ms_ / 1000.0);
            error = std::string("no data from the server for ") + seconds + " s (XTALK_REMOTE_TIMEOUT)";
         } else
            error = std::string("select failed: ") + std::strerror(errno);
         return false;
      }
   }

   bool start_tls(const std::string &host, std::string &error)
   {
      OpenSsl &s = OpenSsl::get();
      error = s.error();
      if (!error.empty())
         return false;
      ssl_ = s.ssl_new(s.context);
      if (!ssl_ || s.set_fd(ssl_, fd_) != 1) {
         error = "OpenSSL could not start a TLS connection";
         return false;
      }
      s.ctrl(ssl_, OpenSsl::set_host_name, OpenSsl::host_name, const_cast<char *>(host.c_str()));
      if (!s.expect_host(ssl_, host)) {
         error = "OpenSSL could not be asked to check the certificate of " + host;
         return false;
      }
      for (;;) {
         const int done = s.connect(ssl_);
         if (done == 1)
            return true;
         const int why = s.get_error(ssl_, done);
         if (why != OpenSsl::want_read && why != OpenSsl::want_write) {
            const long verified = s.verify_result(ssl_);
            error = verified != 0 ? "the certificate of " + host + " is not one to trust (OpenSSL's verify code " +
                                       std::to_string(verified) +
                                       "); SSL_CERT_FILE may name a file of the certificates to trust"
                                  : "the TLS handshake with " + host + " failed";
            return false;
         }
         if (!wait(why == OpenSsl::want_write, error))
            return false;
      }
   }

   int timeout_ms_;
   int wake_;
   int fd_ = -1;
   void *ssl_ = nullptr;
   bool gave_up_ = false;
};

/// The status line and the headers of an answer that matter here.
struct WebAnswer {
   int status = 0;
   std::string status_text; ///< "404 Not Found"
   std::int64_t content_length = -1;
   std::int64_t range_first = -1, range_last = -1, range_total = -1;
   std::string location;
   bool keeps_connection = true;
   bool chunked = false;
};

/// A file over HTTP/1.1: a GET of a byte range for each block, on one
/// connection kept open between them.
class WebFile : public RemoteFile {
public:
   /// `first_block`: the most bytes the first read() asks for, which the open asks for already.
   WebFile(std::string address, double timeout, int first_block)
      : address_(std::move(address)),
        timeout_(timeout),
        first_block_(first_block)
   {
      if (pipe2(wake_, O_CLOEXEC) != 0)
         wake_[0] = wake_[1] = -1;
   }
   ~WebFile() override
   {
      connection_.reset();
      for (int fd : wake_)
         if (fd >= 0)
            ::close(fd);
   }

   bool open(std::string &error) override
   {
      if (wake_[0] < 0) {
         error = std::string("cannot make a pipe: ") + std::strerror(errno);
         return false;
      }
      if (!where_.parse(address_, error) || !choose_proxy(error))
         return false;
      connection_ = std::make_unique<Connection>(timeout_, wake_[0]);
      // The GET of the first block, not a HEAD: its answer gives the size, and
      // a server that signs each method (a presigned address) answers GET alone.
      if (!request("GET", 0, first_block_, first_, error))
         return false;
      const int status = first_.status;
      if (status == 206 && first_.range_total >= 0)
         size_ = first_.range_total;
      else if (status == 200 && first_.content_length >= 0 && !first_.chunked)
         size_ = first_.content_length;
      else if (status == 416 && first_.range_total == 0)
         size_ = 0; // the range of an empty file is not satisfiable
      else if (status == 404 || status == 410)
         error = "the file does not exist (the server answered " + first_.status_text + ")";
      else if (status >= 200 && status < 300)
         error = "the server did not give the file's size (it answered " + first_.status_text + ")";
      else
         error = "the server answered " + first_.status_text;
      first_waits_ = size_ > 0; // its body, for the first read()
      if (!first_waits_)
         connection_->close();
      return size_ >= 0;
   }

   bool read(char *into, std::int64_t offset, int bytes, std::string &error) override
   {
      WebAnswer answer;
      if (first_waits_ && offset == 0) {
         answer = first_; // its body is next on the connection
      } else {
         if (first_waits_)
            connection_->close(); // a body not read
         if (!request("GET", offset, bytes, answer, error))
            return false;
      }
      first_waits_ = false;
      const std::int64_t last = offset + bytes - 1;
      if (answer.chunked) {
         error = "the server answered in chunks to a request of a byte range";
      } else if (answer.status == 206) {
         if (answer.range_first != offset || answer.range_last != last || answer.content_length != bytes)
            error = "the server sent bytes " + std::to_string(answer.range_first) + "-" +
                    std::to_string(answer.range_last) + " (" + std::to_string(answer.content_length) +
                    " bytes) where bytes " + std::to_string(offset) + "-" + std::to_string(last) + " were asked for";
      } else if (answer.status == 200) {
         // The whole file, byte ranges or not: of use for the first block.
         if (offset != 0 || answer.content_length < bytes)
            error = "the server ignores byte ranges (it answered " + answer.status_text + " with " +
                    std::to_string(answer.content_length) + " bytes)";
         else if (answer.content_length > bytes)
            answer.keeps_connection = false; // the rest of the body is not read
      } else {
         error = "the server answered " + answer.status_text;
      }
      if (!error.empty()) {
         connection_->close();
         return false;
      }
      std::int64_t got = std::min<std::int64_t>(bytes, static_cast<std::int64_t>(buffered_.size()));
      std::memcpy(into, buffered_.data(), static_cast<std::size_t>(got));
      buffered_.erase(0, static_cast<std::size_t>(got));
      while (got < bytes) {
         const long n = connection_->read_some(into + got, static_cast<std::size_t>(bytes - got), error);
         if (n <= 0) {
            if (n == 0)
               error = "the server sent " + std::to_string(got) + " of the " + std::to_string(bytes) +
                       " bytes it announced, then closed the connection";
            connection_->close();
            return false;
         }
         got += n;
      }
      if (!answer.keeps_connection)
         connection_->close();
      return true;
   }

   bool cancel() override
   {
      // Were the pipe full, it would be readable already.
      [[maybe_unused]] const ssize_t put = wake_[1] >= 0 ? write(wake_[1], "x", 1) : 0;
      return true;
   }

private:
   /// Sends `method` for the bytes offset to offset + bytes - 1 (GET) and
   /// reads the answer's head, following redirects; the body is left on the
   /// connection (and its first bytes in buffered_).
   bool request(const char *method, std::int64_t offset, int bytes, WebAnswer &answer, std::string &error)
   {
      for (int redirects = 0;; ++redirects) {
         // Through a proxy the request names the whole address.
         const std::string target = proxy_.host.empty() ? where_.target : "http://" + where_.authority + where_.target;
         std::string text = std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + where_.authority +
                            "\r\nUser-Agent: xtalk\r\nAccept-Encoding: identity\r\n";
         if (!where_.user.empty())
            text += "Authorization: Basic " + base64(where_.user) + "\r\n";
         if (bytes > 0)
            text += "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + bytes - 1) + "\r\n";
         text += "\r\n";
         if (!exchange(text, answer, error))
            return false;
         const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                               answer.status == 307 || answer.status == 308;
         if (!redirect || answer.location.empty())
            return true;
         // The body of a redirect is not wanted, and the next server may be another.
         connection_->close();
         buffered_.clear();
         const std::string next = where_.resolve(answer.location);
         if (redirects == max_redirects) {
            error = "more than " + std::to_string(max_redirects) + " redirects, the last to " + redacted_address(next);
            return false;
         }
         const bool was_secure = where_.tls;
         if (!where_.parse(next, error) || !choose_proxy(error)) {
            error = "a redirect to " + redacted_address(next) + ": " + error;
            return false;
         }
         // What was asked over TLS (a password, a signed address) goes on over TLS only.
         if (was_secure && !where_.tls) {
            error = "a redirect from https:// to " + redacted_address(next) + " is not followed";
            return false;
         }
      }
   }

   /// Sends `text` and reads the head of the answer, on the open connection
   /// or a new one; once more on a new one if a kept connection was closed
   /// by the server meanwhile.
   bool exchange(const std::string &text, WebAnswer &answer, std::string &error)
   {
      for (int attempt = 0;; ++attempt) {
         const bool reused = connection_->is_open();
         buffered_.clear();
         if (!reused && !connection_->open(proxy_.host.empty() ? where_ : proxy_, error))
            return false;
         std::string head;
         const int got = connection_->write_all(text, error) ? read_head(head, error) : -1;
         if (got > 0)
            return parse_head(head, answer, error);
         connection_->close();
         if (!reused || attempt > 0 || connection_->gave_up())
            return false;
      }
   }

   /// Reads up to the blank line that ends a head: 1, or 0 when the
   /// connection ended first (error says why), -1 on an error.
   int read_head(std::string &head, std::string &error)
   {
      char chunk[16384];
      for (;;) {
         const std::size_t end = buffered_.find("\r\n\r\n");
         if (end != std::string::npos) {
            head = buffered_.substr(0, end + 2);
            buffered_.erase(0, end + 4);
            return 1;
         }
         if (buffered_.size() > (1 << 20)) {
            error = "the server's answer has no end of its headers";
            return -1;
         }
         const long n = connection_->read_some(chunk, sizeof chunk, error);
         if (n <= 0) {
            if (n == 0)
               error = "the server closed the connection without an answer";
            return n;
         }
         buffered_.append(chunk, static_cast<std::size_t>(n));
      }
   }

   static bool parse_head(const std::string &head, WebAnswer &answer, std::string &error)
   {
      answer = WebAnswer();
      std::size_t at = head.find("\r\n");
      const std::string status_line = head.substr(0, at);
      if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
         error = "the server's answer is not HTTP: \"" + status_line.substr(0, 80) + "\"";
         return false;
      }
      answer.status = std::atoi(status_line.c_str() + 9);
      answer.status_text = status_line.substr(9);
      answer.keeps_connection = status_line.rfind("HTTP/1.1", 0) == 0;
      while (at != std::string::npos && at + 2 < head.size()) {
         const std::size_t next = head.find("\r\n", at + 2);
         const std::string line = head.substr(at + 2, next - at - 2);
         at = next;
         const std::size_t colon = line.find(':');
         if (colon == std::string::npos)
            continue;
         const std::string name = line.substr(0, colon);
         std::string value = line.substr(colon + 1);
         value.erase(0, value.find_first_not_of(" \t"));
         value.erase(value.find_last_not_of(" \t") + 1);
         if (strcasecmp(name.c_str(), "Content-Length") == 0)
            answer.content_length = std::strtoll(value.c_str(), nullptr, 10);
         else if (strcasecmp(name.c_str(), "Location") == 0)
            answer.location = value;
         else if (strcasecmp(name.c_str(), "Connection") == 0)
            answer.keeps_connection = strcasecmp(value.c_str(), "close") != 0 &&
                                      (answer.keeps_connection || strcasecmp(value.c_str(), "keep-alive") == 0);
         else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0)
            answer.chunked = strcasecmp(value.c_str(), "identity") != 0;
         else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
            long long first = -1, last = -1, total = -1;
            if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3) {
               answer.range_first = first;
               answer.range_last = last;
               answer.range_total = total;
            } else if (std::sscanf(value.c_str(), "bytes */%lld", &total) == 1) {
               answer.range_total = total; // with 416: no byte of the range is there
            }
         }
      }
      return true;
   }

   std::string address_;
   double timeout_;
   int first_block_;
   WebAnswer first_;          ///< the answer to the open's request
   bool first_waits_ = false; ///< whether its body is still to be read
   int wake_[2] = {-1, -1};   ///< a byte in it breaks off every wait of the connection
   /// The proxy of an http:// address: http_proxy, unless no_proxy names the
   /// host (a name, a domain it ends in, or *). False, with `error`, for a
   /// proxy address that is not one.
   bool choose_proxy(std::string &error)
   {
      proxy_ = WebAddress();
      const char *proxy = std::getenv("http_proxy");
      if (where_.tls || !proxy || !*proxy)
         return true;
      const std::string excluded = std::getenv("no_proxy") ? std::getenv("no_proxy") : "";
      for (std::size_t at = 0; at <= excluded.size();) {
         std::size_t end = excluded.find(',', at);
         end = end == std::string::npos ? excluded.size() : end;
         std::string name = excluded.substr(at, end - at);
         name.erase(0, name.find_first_not_of(" ."));
         name.erase(name.find_last_not_of(' ') + 1);
         const std::string &host = where_.host;
         if (name == "*" || (!name.empty() && host.size() >= name.size() &&
                             strcasecmp(host.c_str() + host.size() - name.size(), name.c_str()) == 0 &&
                             (host.size() == name.size() || host[host.size() - name.size() - 1] == '.')))
            return true;
         at = end + 1;
      }
      const std::string proxy_address = std::strstr(proxy, "://") ? proxy : std::string("http://") + proxy;
      if (!proxy_.parse(proxy_address, error) || proxy_.tls) {
         error = "http_proxy is \"" + redacted_address(proxy) + "\", not an http:// address";
         proxy_ = WebAddress();
         return false;
      }
      return true;
   }

   WebAddress where_;
   WebAddress proxy_; ///< its host empty: none
   std::unique_ptr<Connection> connection_;
   std::string buffered_; ///< bytes read past an answer's head
};

/// One open() or read() of a RemoteFile on a thread of its own. The thread
/// owns, with the caller, the file and the block it reads into, so that the
/// caller may leave it behind (an XRootD request that cannot be broken off):
/// it then ends on its own, and frees them.
struct Job {
   std::shared_ptr<RemoteFile> file;
   std::shared_ptr<char[]> into;
   std::int64_t offset = 0;
   int bytes = 0;
   bool opens = false;

   std::mutex mutex;
   std::condition_variable changed;
   bool done = false;
   bool ok = false;
   std::string reason;

   static std::shared_ptr<Job> start(std::shared_ptr<Job> job)
   {
      std::thread([job] {
         // Signals are for the caller's thread, whose hold acts on them.
         sigset_t interrupts;
         sigemptyset(&interrupts);
         for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&interrupts, sig);
         pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
         std::string reason;
         const bool ok =
            job->opens ? job->file->open(reason) : job->file->read(job->into.get(), job->offset, job->bytes, reason);
         // Let go of the file and the block before the caller hears of the
         // end: while it waits, it frees them itself, on its own thread.
         job->file.reset();
         job->into.reset();
         std::lock_guard<std::mutex> lock(job->mutex);
         job->ok = ok;
         job->reason = std::move(reason);
         job->done = true;
         job->changed.notify_all();
      }).detach();
      return job;
   }

   /// Waits for the end, in steps of 50 ms, until `stop` is set or, when
   /// given, `limit` has passed; whether it ended.
   bool wait(const volatile std::sig_atomic_t *stop, std::chrono::milliseconds limit = std::chrono::milliseconds(-1))
   {
      const auto until = std::chrono::steady_clock::now() + limit;
      std::unique_lock<std::mutex> lock(mutex);
      while (!done && !(stop && *stop) && (limit.count() < 0 || std::chrono::steady_clock::now() < until))
         changed.wait_for(lock, std::chrono::milliseconds(50));
      return done;
   }
};

} // namespace remote_detail

class RemoteInput : public std::streambuf, public InputFailure {
public:
   /// Bytes asked for in one request: large, so that the time of a request
   /// is that of its bytes.
   static constexpr int block_size = 8 << 20;

   /// Opens `address` (see is_remote_address); is_open() says whether that
   /// worked, and error() why not. `stop` (see stop_when) ends the wait for the server.
   explicit RemoteInput(const char *address, const volatile std::sig_atomic_t *stop = nullptr)
      : stop_(stop),
        current_(new char[block_size]),
        spare_(new char[block_size])
   {
      using namespace remote_detail;
      double timeout = default_timeout;
      if (!remote_timeout(timeout, error_))
         return;
      if (strncasecmp(address, "http", 4) == 0) {
         file_ = std::make_shared<WebFile>(address, timeout, block_size);
      } else {
         // ROOT's code on the reading thread (TObject::Error, for one, which
         // may reach the interpreter) is safe beside the caller's only once
         // ROOT takes its locks.
         ROOT::EnableThreadSafety();
         std::string url = address;
         url += url.find('?') == std::string::npos ? "?filetype=raw" : "&filetype=raw"; // the bytes, not a ROOT file
         file_ = std::make_shared<XRootDFile>(url, timeout);
         opened_url_ = url;
      }
      auto job = std::make_shared<Job>();
      job->file = file_;
      job->opens = true;
      pending_ = Job::start(job);
      if (!finish_job()) {
         // ROOT names the file as it was asked for it; the caller names the address.
         if (!opened_url_.empty())
            for (std::size_t at; (at = error_.find(opened_url_)) != std::string::npos;)
               error_.replace(at, opened_url_.size(), address);
         if (error_.empty())
            error_ = "ROOT could not open it";
         close();
         return;
      }
      size_ = file_->size();
      opened_ = true;
      if (size_ > 0)
         fetch(0);
   }
   ~RemoteInput() override { close(); }
   RemoteInput(const RemoteInput &) = delete;
   RemoteInput &operator=(const RemoteInput &) = delete;

   bool is_open() const { return opened_; }
   /// Why the open or a read failed; empty when nothing failed.
   const std::string &error() const { return error_; }
   /// The errno that stands for the failed open: ENOENT or EACCES when the reason says so, EINTR when stopped, else EIO.
   int open_errno() const
   {
      const TString reason = error_.c_str();
      if (failure_errno_ == EINTR)
         return EINTR;
      if (reason.Contains("no such file", TString::kIgnoreCase) || reason.Contains("not found", TString::kIgnoreCase) ||
          reason.Contains("does not exist", TString::kIgnoreCase))
         return ENOENT;
      if (reason.Contains("permission denied", TString::kIgnoreCase) ||
          reason.Contains("not authorized", TString::kIgnoreCase) ||
          reason.Contains("forbidden", TString::kIgnoreCase) || reason.Contains("unauthorized", TString::kIgnoreCase))
         return EACCES;
      return EIO;
   }
   /// The file's size as the server gave it.
   std::int64_t size() const { return size_; }

   /// Ends the input at once, once `stop` is set (Ctrl-C held by run_analysis).
   void stop_when(const volatile std::sig_atomic_t *stop) { stop_ = stop; }

   int failure_errno() const override { return failure_errno_; }
   const std::string &failure_text() const override { return error_; }

protected:
   int_type underflow() override
   {
      if (gptr() < egptr())
         return traits_type::to_int_type(*gptr());
      if (!pending_)
         return traits_type::eof(); // all read, or failed before
      const std::int64_t offset = pending_->offset;
      const int bytes = pending_->bytes;
      if (!finish_job()) {
         errno = failure_errno_;
         throw std::ios_base::failure(error_);
      }
      std::swap(current_, spare_);
      const std::int64_t end = offset + bytes;
      if (end < size_)
         fetch(end);
      setg(current_.get(), current_.get(), current_.get() + bytes);
      return traits_type::to_int_type(*gptr());
   }

private:
   /// Starts reading the block at `offset` into spare_, on a thread of its own.
   void fetch(std::int64_t offset)
   {
      auto job = std::make_shared<remote_detail::Job>();
      job->file = file_;
      job->into = spare_;
      job->offset = offset;
      job->bytes = static_cast<int>(std::min<std::int64_t>(block_size, size_ - offset));
      pending_ = remote_detail::Job::start(job);
   }

   /// Waits for the pending job; false, with error_ and failure_errno_ set, when it failed or `stop` came first.
   bool finish_job()
   {
      const bool done = pending_->wait(stop_);
      if (!done) {
         error_ = "interrupted";
         failure_errno_ = EINTR;
         return false;
      }
      const bool ok = pending_->ok;
      if (!ok) {
         error_ = pending_->reason.empty() ? "ROOT reported no reason" : pending_->reason;
         failure_errno_ = EIO;
      }
      pending_.reset();
      return ok;
   }

   void close()
   {
      if (pending_ && file_) {
         // An HTTP request is broken off, and ends at once. An XRootD one ends
         // within XRootD's timeouts, or, after Ctrl-C, is left to end on its
         // thread, which frees what it uses.
         if (file_->cancel() || !pending_->wait(stop_))
            pending_->wait(nullptr, std::chrono::milliseconds(500));
      }
      pending_.reset();
      file_.reset();
   }

   remote_detail::KeepingHandler handler_; // first in, last out: in place while anything below calls ROOT
   const volatile std::sig_atomic_t *stop_ = nullptr;
   std::shared_ptr<char[]> current_; ///< the block the caller reads
   std::shared_ptr<char[]> spare_;   ///< the block being fetched
   std::shared_ptr<remote_detail::RemoteFile> file_;
   std::shared_ptr<remote_detail::Job> pending_;
   std::string opened_url_; ///< the URL ROOT was given, which its messages name
   std::int64_t size_ = -1;
   bool opened_ = false;
   int failure_errno_ = 0; ///< EIO after a failed read, EINTR once stopped
   std::string error_;
};

} // namespace xtalk_core

#endif
