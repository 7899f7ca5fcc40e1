/// \file
/// Compressed recordings, read as the text they hold.
///
/// A recording compressed with gzip, bzip2, xz or zstd is recognised by its
/// first bytes (never by its name) and decoded on the way to the reader, with
/// the members, streams or frames of a concatenated file read one after the
/// other as zcat, bzcat, xzcat and zstdcat read them. Everything here reads
/// from a std::streambuf (a file, a pipe, standard input, or any other raw
/// input), so the decoder can be put on top of any of them:
///
///     PeekedInput raw(*file.rdbuf());            // the first bytes, given back
///     if (raw.compression() != Compression::none) {
///        DecompressingBuffer text(raw, raw.compression());
///        std::istream in(&text);                 // what SampleReader reads
///
/// The decoding is done by the usual libraries (ISA-L's inflate or else zlib,
/// libbz2, liblzma, libzstd), each loaded with dlopen the first time its format is met: loading
/// the xtalk library pulls in none of them, and building it needs only their
/// headers. A format whose header was missing at build time, or whose library
/// cannot be loaded, fails with a reason that says what to install, as does a
/// stream that is truncated or corrupt (the library's own message where it
/// has one): the reader then ends the data with a read error (InputFailure).
///
/// The decoding runs on a thread of its own, a few fixed blocks ahead of the
/// reader, so that decoding and parsing overlap: memory does not grow with the
/// file. Where a file is made of parts that decode on their own, every core
/// decodes them: the blocks of an xz file written by `xz -T` (liblzma's
/// threaded decoder), the frames of a zstd file written by pzstd, and the
/// streams of a bzip2 file written by pbzip2, or of files concatenated. decoder_name() says which library decodes a format, and on
/// how many threads. Nothing here depends on ROOT.

#ifndef XTALK_COMPRESSED_INPUT_H
#define XTALK_COMPRESSED_INPUT_H

#include "../text/sample_reader.h"
#include "../threads/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dlfcn.h>

#if __has_include(<zlib.h>)
#include <zlib.h>
#define XTALK_HAVE_ZLIB_H 1
#endif
// ISA-L's inflate reads gzip about three times as fast as zlib; without its
// header (Debian's libisal-dev), or XTALK_WITHOUT_ISAL defined, zlib reads it.
#if __has_include(<isa-l/igzip_lib.h>) && !defined(XTALK_WITHOUT_ISAL)
#include <isa-l/igzip_lib.h>
#define XTALK_HAVE_ISAL_H 1
#endif
#if __has_include(<bzlib.h>)
#include <bzlib.h>
#define XTALK_HAVE_BZLIB_H 1
#endif
#if __has_include(<lzma.h>)
#include <lzma.h>
#define XTALK_HAVE_LZMA_H 1
#endif
#if __has_include(<zstd.h>)
#include <zstd.h>
#define XTALK_HAVE_ZSTD_H 1
#endif

namespace xtalk_core {

enum class Compression { none, gzip, bzip2, xz, zstd };

/// The bytes that tell the formats apart: the longest magic number (xz's).
constexpr int compression_magic_size = 6;

/// The format whose magic number `head` (the first `n` bytes of a file) starts with.
inline Compression compression_of(const unsigned char *head, std::size_t n)
{
   auto starts_with = [&](const char *magic, std::size_t len) {
      return n >= len && std::memcmp(head, magic, len) == 0;
   };
   if (starts_with("\x1f\x8b", 2))
      return Compression::gzip;
   if (starts_with("BZh", 3))
      return Compression::bzip2;
   if (starts_with("\xfd\x37\x7a\x58\x5a\x00", 6))
      return Compression::xz;
   if (starts_with("\x28\xb5\x2f\xfd", 4))
      return Compression::zstd;
   // A skippable frame (magic 0x184D2A50 to 0x184D2A5F), as pzstd writes before each frame.
   if (n >= 4 && (head[0] & 0xf0) == 0x50 && std::memcmp(head + 1, "\x2a\x4d\x18", 3) == 0)
      return Compression::zstd;
   return Compression::none;
}

inline const char *compression_name(Compression c)
{
   switch (c) {
   case Compression::gzip:
      return "gzip";
   case Compression::bzip2:
      return "bzip2";
   case Compression::xz:
      return "xz";
   case Compression::zstd:
      return "zstd";
   case Compression::none:
      break;
   }
   return "uncompressed";
}

/// A failure to hand on through InputFailure: errno and the reason in words.
struct InputError {
   int errno_value = 0;
   std::string text;
   void set(int e, std::string why)
   {
      if (errno_value == 0) {
         errno_value = e ? e : EIO;
         text = std::move(why);
      }
   }
};

/// A raw input with its first bytes read ahead, to tell its format, and given
/// back first. An exception from the buffer below (std::filebuf throws on a
/// failed read(2)) becomes a short read whose reason it keeps.
class PeekedInput : public std::streambuf, public InputFailure {
public:
   explicit PeekedInput(std::streambuf &raw) : raw_(raw)
   {
      head_size_ = static_cast<int>(guarded_read(head_, compression_magic_size));
      setg(head_, head_, head_ + head_size_);
   }

   /// The format that the first bytes name.
   Compression compression() const
   {
      return compression_of(reinterpret_cast<const unsigned char *>(head_), static_cast<std::size_t>(head_size_));
   }

   int failure_errno() const override { return error_.errno_value; }
   const std::string &failure_text() const override { return error_.text; }

protected:
   std::streamsize xsgetn(char *s, std::streamsize n) override
   {
      std::streamsize got = 0;
      if (gptr() < egptr()) {
         got = std::min<std::streamsize>(n, egptr() - gptr());
         std::memcpy(s, gptr(), static_cast<std::size_t>(got));
         gbump(static_cast<int>(got));
      }
      return got < n ? got + guarded_read(s + got, n - got) : got;
   }
   int_type underflow() override
   {
      if (gptr() < egptr())
         return traits_type::to_int_type(*gptr());
      const std::streamsize got = guarded_read(head_, 1);
      if (got <= 0)
         return traits_type::eof();
      setg(head_, head_, head_ + 1);
      return traits_type::to_int_type(head_[0]);
   }

private:
   std::streamsize guarded_read(char *s, std::streamsize n)
   {
      if (error_.errno_value)
         return 0;
      std::streamsize got = 0;
      errno = 0;
      try {
         // sgetn may return less than asked only at the end of the input.
         got = raw_.sgetn(s, n);
      } catch (const std::ios_base::failure &e) {
         const bool system = e.code().category() == std::system_category();
         if (!take_failure_below())
            error_.set(system ? e.code().value() : errno, "");
      } catch (const std::exception &e) {
         if (!take_failure_below())
            error_.set(errno, e.what());
      }
      return got > 0 ? got : 0;
   }

   /// Keeps the reason of the buffer below, when it can say why it failed
   /// (an address read through ROOT); false if it cannot.
   bool take_failure_below()
   {
      const auto *below = dynamic_cast<const InputFailure *>(&raw_);
      if (!below || !below->failure_errno())
         return false;
      error_.set(below->failure_errno(), below->failure_text());
      return true;
   }

   std::streambuf &raw_;
   char head_[compression_magic_size];
   int head_size_ = 0;
   InputError error_;
};

namespace compressed_detail {

/// dlopen's flags. RTLD_DEEPBIND makes a library call its own functions
/// rather than copies of them that the process already has (ROOT's libCore
/// exports a zstd of its own, a different version from the system's); the
/// sanitizers' runtimes do not allow it, and their test programs hold no such copies.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XTALK_DLOPEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define XTALK_DLOPEN_SANITIZED 1
#endif
#endif
#if defined(RTLD_DEEPBIND) && !defined(XTALK_DLOPEN_SANITIZED)
constexpr int dlopen_flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#else
constexpr int dlopen_flags = RTLD_NOW | RTLD_LOCAL;
#endif

/// A shared library opened once, the first time it is asked for.
class SharedLibrary {
public:
   SharedLibrary(const char *soname, const char *package) : soname_(soname), package_(package)
   {
      handle_ = dlopen(soname, dlopen_flags);
      if (!handle_) {
         const char *why = dlerror();
         error_ =
            std::string("cannot load ") + soname + " (" + (why ? why : "reason unknown") + "); install " + package_;
      }
   }
   /// The function `name`, or null (and error() says why).
   template <class F>
   F function(const char *name)
   {
      if (!handle_)
         return nullptr;
      void *f = dlsym(handle_, name);
      if (!f && error_.empty())
         error_ = std::string(soname_) + " has no function " + name + "; install a current " + package_;
      return reinterpret_cast<F>(f);
   }
   /// The function `name`, or null without an error: for what a newer
   /// version of the library adds, which an older one goes without.
   template <class F>
   F optional_function(const char *name)
   {
      return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
   }
   /// Empty when the library and every function asked for were found.
   const std::string &error() const { return error_; }

private:
   const char *soname_;
   const char *package_;
   void *handle_ = nullptr;
   std::string error_;
};

/// What one decoding step came to.
enum class Step {
   ok,         ///< went on (or could not, for want of input or room)
   member_end, ///< a gzip member, bzip2 stream, xz file or zstd frame is complete
   failed      ///< the data is corrupt or the library failed: error() says why
};

/// One format's decoder: moves `in` and `out` on as it consumes and produces.
/// `input_ends`: the bytes up to in_end are the last of the input.
class FormatDecoder {
public:
   virtual ~FormatDecoder() = default;
   virtual Step step(const unsigned char *&in, const unsigned char *in_end, char *&out, char *out_end,
                     bool input_ends) = 0;
   /// Ready for the next member after member_end; false (error() says why) if not.
   virtual bool restart() = 0;
   const std::string &error() const { return error_; }

protected:
   bool fail(std::string why)
   {
      if (error_.empty())
         error_ = std::move(why);
      return false;
   }
   std::string error_;
};

/// A part of a compressed file that decodes on its own (a zstd frame, a
/// bzip2 stream), its compressed bytes and the text they decode to.
struct Part {
   std::vector<unsigned char> compressed;
   std::int64_t offset = 0;    ///< of its first byte in the compressed data
   std::size_t text_bound = 0; ///< zstd: the most text it can hold; bzip2: a first guess
   std::unique_ptr<char[]> text;
   std::size_t text_size = 0;
   std::string error; ///< why it is not a whole part, or is corrupt
   bool done = false;
};

/// Decodes whole parts, one after the other, on one thread.
class PartDecoder {
public:
   virtual ~PartDecoder() = default;
   virtual void decode(Part &part) = 0;
};

/// The most text of a part decoded in parallel; a larger one is read by the streaming decoder.
constexpr std::size_t max_part_text = std::size_t(64) << 20;

/// Threads that decode whole parts, each into its own buffer, in the order given.
class PartPool {
public:
   PartPool(const std::function<std::unique_ptr<PartDecoder>()> &make_decoder, int threads)
   {
      for (int t = 0; t < threads; ++t)
         threads_.emplace_back([this, decoder = make_decoder()] { work(*decoder); });
   }
   ~PartPool()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         quit_ = true;
      }
      changed_.notify_all();
      for (auto &t : threads_)
         t.join();
   }
   PartPool(const PartPool &) = delete;
   PartPool &operator=(const PartPool &) = delete;

   void add(std::shared_ptr<Part> part)
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         todo_.push_back(std::move(part));
      }
      changed_.notify_all();
   }
   void wait(const Part &part)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return part.done; });
   }

private:
   void work(PartDecoder &decoder)
   {
      for (;;) {
         std::shared_ptr<Part> part;
         {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return quit_ || !todo_.empty(); });
            if (quit_)
               break;
            part = std::move(todo_.front());
            todo_.pop_front();
         }
         try {
            decoder.decode(*part);
         } catch (const std::bad_alloc &) {
            part->error = "out of memory";
         }
         {
            std::lock_guard<std::mutex> lock(mutex_);
            part->done = true;
         }
         done_.notify_all();
      }
   }

   std::mutex mutex_;
   std::condition_variable changed_, done_;
   std::deque<std::shared_ptr<Part>> todo_;
   bool quit_ = false;
   std::vector<std::thread> threads_;
};

/// Where the next part ends in `have` bytes from its start: its size; 0 when
/// more bytes are needed to tell; -1 when they are no whole part that can be
/// decoded on its own (the streaming decoder then reads them). `ended`: no
/// more bytes follow. `text_bound` as in Part.
using PartFinder =
   std::function<std::int64_t(const unsigned char *p, std::size_t have, bool ended, std::size_t &text_bound)>;

/// The threads that decode the frames of a zstd file, or the streams of a bzip2 file: every core.
inline int part_threads()
{
   return available_cores();
}

/// The formats of a build without the header a library's types come from.
class MissingHeader : public FormatDecoder {
public:
   MissingHeader(Compression format, const char *header, const char *package)
   {
      fail(std::string("this build of xtalk cannot read ") + compression_name(format) + ": the header " + header +
           " was missing when it was built; install " + package + " and build the library again");
   }
   Step step(const unsigned char *&, const unsigned char *, char *&, char *, bool) override { return Step::failed; }
   bool restart() override { return false; }
};

#ifdef XTALK_HAVE_ZLIB_H
struct Zlib {
   SharedLibrary lib{"libz.so.1", "zlib1g"};
   decltype(&::inflateInit2_) init = lib.function<decltype(init)>("inflateInit2_");
   decltype(&::inflate) inflate = lib.function<decltype(inflate)>("inflate");
   decltype(&::inflateReset) reset = lib.function<decltype(reset)>("inflateReset");
   decltype(&::inflateEnd) end = lib.function<decltype(end)>("inflateEnd");
};

class GzipDecoder : public FormatDecoder {
public:
   GzipDecoder()
   {
      static Zlib api;
      if (!api.lib.error().empty()) {
         fail("reading gzip needs zlib: " + api.lib.error());
         return;
      }
      z_ = &api;
      // 15 + 16: a window of up to 32 KiB, and a gzip header and trailer (CRC-32, size).
      if (z_->init(&s_, 15 + 16, ZLIB_VERSION, static_cast<int>(sizeof s_)) != Z_OK) {
         fail(std::string("zlib could not start: ") + (s_.msg ? s_.msg : "out of memory?"));
         z_ = nullptr;
      }
   }
   ~GzipDecoder() override
   {
      if (z_)
         z_->end(&s_);
   }
   Step step(const unsigned char *&in, const unsigned char *in_end, char *&out, char *out_end, bool) override
   {
      if (!z_)
         return Step::failed;
      s_.next_in = const_cast<Bytef *>(in);
      s_.avail_in = static_cast<uInt>(in_end - in);
      s_.next_out = reinterpret_cast<Bytef *>(out);
      s_.avail_out = static_cast<uInt>(out_end - out);
      const int ret = z_->inflate(&s_, Z_NO_FLUSH);
      in = s_.next_in;
      out = reinterpret_cast<char *>(s_.next_out);
      switch (ret) {
      case Z_OK:
      case Z_BUF_ERROR:
         return Step::ok; // no progress possible: the caller sees why
      case Z_STREAM_END:
         return Step::member_end;
      case Z_NEED_DICT:
         fail("the gzip data asks for a preset dictionary");
         return Step::failed;
      case Z_MEM_ERROR:
         fail("zlib ran out of memory");
         return Step::failed;
      default:
         fail(s_.msg ? s_.msg : "the gzip data is corrupt");
         return Step::failed;
      }
   }
   bool restart() override { return z_ && z_->reset(&s_) == Z_OK ? true : fail("zlib could not start again"); }

private:
   Zlib *z_ = nullptr;
   z_stream s_ = {};
};
#endif

#ifdef XTALK_HAVE_ISAL_H
struct Isal {
   SharedLibrary lib{"libisal.so.2", "libisal2"};
   decltype(&::isal_inflate_init) init = lib.function<decltype(init)>("isal_inflate_init");
   decltype(&::isal_inflate_reset) reset = lib.function<decltype(reset)>("isal_inflate_reset");
   decltype(&::isal_inflate) inflate = lib.function<decltype(inflate)>("isal_inflate");
};

/// ISA-L, when its library loads; null otherwise (zlib then reads gzip).
inline Isal *isal()
{
   static Isal api;
   return api.lib.error().empty() ? &api : nullptr;
}

/// gzip through ISA-L's inflate: each member's header parsed, and its CRC-32
/// and size checked, by ISA-L (ISAL_GZIP), as igzip -d reads them.
class IsalGzipDecoder : public FormatDecoder {
public:
   explicit IsalGzipDecoder(Isal &api) : api_(api), s_(new inflate_state)
   {
      api_.init(s_.get());
      s_->crc_flag = ISAL_GZIP;
   }
   Step step(const unsigned char *&in, const unsigned char *in_end, char *&out, char *out_end, bool) override
   {
      // Both sizes are 32 bits: the blocks here are far smaller.
      s_->next_in = const_cast<std::uint8_t *>(in);
      s_->avail_in = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(in_end - in, UINT32_MAX));
      s_->next_out = reinterpret_cast<std::uint8_t *>(out);
      s_->avail_out = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(out_end - out, UINT32_MAX));
      const int ret = api_.inflate(s_.get());
      in = s_->next_in;
      out = reinterpret_cast<char *>(s_->next_out);
      switch (ret) {
      case ISAL_DECOMP_OK:
      case ISAL_END_INPUT:
      case ISAL_OUT_OVERFLOW:
         // The member ends once its trailer is checked and every byte written.
         return s_->block_state == ISAL_BLOCK_FINISH ? Step::member_end : Step::ok;
      case ISAL_NEED_DICT:
         fail("the gzip data asks for a preset dictionary");
         break;
      case ISAL_INVALID_WRAPPER:
         fail("incorrect header check (ISA-L: ISAL_INVALID_WRAPPER)");
         break;
      case ISAL_UNSUPPORTED_METHOD:
         fail("unknown compression method (ISA-L: ISAL_UNSUPPORTED_METHOD)");
         break;
      case ISAL_INCORRECT_CHECKSUM:
         fail("incorrect data check (ISA-L: ISAL_INCORRECT_CHECKSUM)");
         break;
      case ISAL_INVALID_BLOCK:
      case ISAL_INVALID_SYMBOL:
      case ISAL_INVALID_LOOKBACK:
         fail("invalid deflate data (ISA-L: error " + std::to_string(ret) + ")");
         break;
      default:
         fail("ISA-L failed with code " + std::to_string(ret));
         break;
      }
      return Step::failed;
   }
   bool restart() override
   {
      api_.reset(s_.get());
      s_->crc_flag = ISAL_GZIP; // the reset keeps no wrapper of its own
      return true;
   }

private:
   Isal &api_;
   std::unique_ptr<inflate_state> s_; ///< about 44 KiB: on the heap
};
#endif

#ifdef XTALK_HAVE_BZLIB_H
struct Bzip2 {
   SharedLibrary lib{"libbz2.so.1.0", "libbz2-1.0"};
   decltype(&::BZ2_bzDecompressInit) init = lib.function<decltype(init)>("BZ2_bzDecompressInit");
   decltype(&::BZ2_bzDecompress) decompress = lib.function<decltype(decompress)>("BZ2_bzDecompress");
   decltype(&::BZ2_bzDecompressEnd) end = lib.function<decltype(end)>("BZ2_bzDecompressEnd");
};

inline Bzip2 &bzip2_library()
{
   static Bzip2 api;
   return api;
}

class Bzip2Decoder : public FormatDecoder {
public:
   Bzip2Decoder()
   {
      Bzip2 &api = bzip2_library();
      if (!api.lib.error().empty()) {
         fail("reading bzip2 needs libbz2: " + api.lib.error());
         return;
      }
      api_ = &api;
      restart();
   }
   ~Bzip2Decoder() override { stop(); }
   Step step(const unsigned char *&in, const unsigned char *in_end, char *&out, char *out_end, bool) override
   {
      if (!started_)
         return Step::failed;
      s_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
      s_.avail_in = static_cast<unsigned>(in_end - in);
      s_.next_out = out;
      s_.avail_out = static_cast<unsigned>(out_end - out);
      const int ret = api_->decompress(&s_);
      in = reinterpret_cast<const unsigned char *>(s_.next_in);
      out = s_.next_out;
      switch (ret) {
      case BZ_OK:
         return Step::ok;
      case BZ_STREAM_END:
         return Step::member_end;
      case BZ_DATA_ERROR:
         fail("data integrity (CRC) error in the bzip2 data (BZ_DATA_ERROR)");
         break;
      case BZ_DATA_ERROR_MAGIC:
         fail("a bzip2 stream does not start with its magic number (BZ_DATA_ERROR_MAGIC)");
         break;
      case BZ_MEM_ERROR:
         fail("libbz2 ran out of memory (BZ_MEM_ERROR)");
         break;
      default:
         fail("libbz2 failed with code " + std::to_string(ret));
         break;
      }
      return Step::failed;
   }
   bool restart() override
   {
      stop();
      if (!api_)
         return false;
      s_ = bz_stream();
      started_ = api_->init(&s_, 0, 0) == BZ_OK;
      return started_ ? true : fail("libbz2 could not start");
   }

private:
   void stop()
   {
      if (started_)
         api_->end(&s_);
      started_ = false;
   }
   Bzip2 *api_ = nullptr;
   bz_stream s_ = {};
   bool started_ = false;
};

/// Whole bzip2 streams, each with its blocks' and its own CRC checked by
/// libbz2; zero bytes may follow one. Anything else is an error, and the
/// streaming decoder then reads from that stream on.
class Bzip2PartDecoder : public PartDecoder {
public:
   explicit Bzip2PartDecoder(Bzip2 &api) : api_(api) {}
   void decode(Part &part) override
   {
      bz_stream s = {};
      if (api_.init(&s, 0, 0) != BZ_OK) {
         part.error = "libbz2 could not start";
         return;
      }
      std::size_t room = std::max<std::size_t>(part.text_bound, std::size_t(1) << 20);
      part.text.reset(new char[room]);
      s.next_in = reinterpret_cast<char *>(part.compressed.data());
      s.avail_in = static_cast<unsigned>(part.compressed.size());
      for (;;) {
         s.next_out = part.text.get() + part.text_size;
         s.avail_out = static_cast<unsigned>(room - part.text_size);
         const int ret = api_.decompress(&s);
         part.text_size = static_cast<std::size_t>(s.next_out - part.text.get());
         if (ret == BZ_STREAM_END)
            break;
         if (ret != BZ_OK) {
            part.error = "libbz2 failed with code " + std::to_string(ret);
            break;
         }
         if (s.avail_out == 0) {
            if (room >= max_part_text) {
               part.error = "more text than a part may hold";
               break;
            }
            room = std::min(room * 2, max_part_text);
            std::unique_ptr<char[]> more(new char[room]);
            std::memcpy(more.get(), part.text.get(), part.text_size);
            part.text = std::move(more);
         } else if (s.avail_in == 0) {
            part.error = "the stream is truncated";
            break;
         }
      }
      if (part.error.empty() && !std::all_of(s.next_in, s.next_in + s.avail_in, [](char c) { return c == 0; }))
         part.error = "bytes after the stream";
      api_.end(&s);
   }

private:
   Bzip2 &api_;
};

/// Whether a bzip2 stream starts at `p`: "BZh", the block size, then the
/// magic number of a block or of the stream's end.
inline bool bzip2_stream_starts(const unsigned char *p)
{
   return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
          (std::memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
           std::memcmp(p + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0);
}

/// The streams of a bzip2 file written by pbzip2 (one for each block) or
/// concatenated: a stream ends where the next starts. A stream's start found
/// by chance inside another only costs speed: both parts then fail to decode,
/// and the streaming decoder reads on from there.
inline std::int64_t bzip2_stream(const unsigned char *p, std::size_t have, bool ended, std::size_t read_ahead,
                                 std::size_t &text_bound)
{
   constexpr std::size_t head = 10;
   if (have < head)
      return ended ? -1 : 0;
   if (!bzip2_stream_starts(p))
      return -1;
   const unsigned char *const last = p + (have - head); // the last place where a stream's start fits
   for (const unsigned char *q = p + head; q <= last; ++q) {
      q = static_cast<const unsigned char *>(std::memchr(q, 'B', static_cast<std::size_t>(last - q) + 1));
      if (!q)
         break;
      if (bzip2_stream_starts(q)) {
         // A first guess: a block of the stream's size (pbzip2 writes one), or more for more.
         text_bound = std::max(8 * static_cast<std::size_t>(q - p), std::size_t(p[3] - '0') * 100000 + 4096);
         return q - p;
      }
   }
   if (ended) {
      text_bound = 8 * have;
      return static_cast<std::int64_t>(have);
   }
   return have < read_ahead ? 0 : -1;
}
#endif

#ifdef XTALK_HAVE_LZMA_H
struct Lzma {
   SharedLibrary lib{"liblzma.so.5", "liblzma5"};
   decltype(&::lzma_stream_decoder) decoder = lib.function<decltype(decoder)>("lzma_stream_decoder");
   decltype(&::lzma_code) code = lib.function<decltype(code)>("lzma_code");
   decltype(&::lzma_end) end = lib.function<decltype(end)>("lzma_end");
#if LZMA_VERSION >= 50040000
   // liblzma 5.4 and later: the blocks of a file decoded on several threads.
   decltype(&::lzma_stream_decoder_mt) decoder_mt =
      lib.optional_function<decltype(decoder_mt)>("lzma_stream_decoder_mt");
#endif
   decltype(&::lzma_physmem) physmem = lib.optional_function<decltype(physmem)>("lzma_physmem");
};

inline Lzma &lzma_library()
{
   static Lzma api;
   return api;
}

/// The threads that decode the blocks of an xz file: every core.
inline int xz_threads()
{
   return available_cores();
}

class XzDecoder : public FormatDecoder {
public:
   XzDecoder()
   {
      Lzma &api = lzma_library();
      if (!api.lib.error().empty()) {
         fail("reading xz needs liblzma: " + api.lib.error());
         return;
      }
      // LZMA_CONCATENATED: the streams of a concatenated file, and the padding between them, as xzcat reads them.
      if (!start_threaded(api) && api.decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
         fail("liblzma could not start");
         return;
      }
      api_ = &api;
   }
   /// Whether the blocks are decoded on several threads.
   bool threaded() const { return threaded_; }
   ~XzDecoder() override
   {
      if (api_)
         api_->end(&s_);
   }
   Step step(const unsigned char *&in, const unsigned char *in_end, char *&out, char *out_end, bool input_ends) override
   {
      if (!api_)
         return Step::failed;
      s_.next_in = in;
      s_.avail_in = static_cast<std::size_t>(in_end - in);
      s_.next_out = reinterpret_cast<std::uint8_t *>(out);
      s_.avail_out = static_cast<std::size_t>(out_end - out);
      const lzma_ret ret = api_->code(&s_, input_ends ? LZMA_FINISH : LZMA_RUN);
      in = s_.next_in;
      out = reinterpret_cast<char *>(s_.next_out);
      switch (ret) {
      case LZMA_OK:
         return Step::ok;
      case LZMA_STREAM_END:
         return Step::member_end; // the last stream, with LZMA_CONCATENATED
      case LZMA_BUF_ERROR:
         return Step::ok; // no progress: at the end of the input, a truncated stream
      case LZMA_FORMAT_ERROR:
         fail("not in the xz format (LZMA_FORMAT_ERROR)");
         break;
      case LZMA_OPTIONS_ERROR:
         fail("unsupported xz options (LZMA_OPTIONS_ERROR)");
         break;
      case LZMA_DATA_ERROR:
         fail("the xz data is corrupt (LZMA_DATA_ERROR)");
         break;
      case LZMA_MEM_ERROR:
         fail("liblzma ran out of memory (LZMA_MEM_ERROR)");
         break;
      case LZMA_MEMLIMIT_ERROR:
         fail("liblzma's memory limit was reached (LZMA_MEMLIMIT_ERROR)");
         break;
      default:
         fail("liblzma failed with code " + std::to_string(static_cast<int>(ret)));
         break;
      }
      return Step::failed;
   }
   bool restart() override { return api_ != nullptr; } // liblzma goes on to the next stream itself

private:
   /// liblzma's threaded decoder, as `xz -d -T0` runs it: the blocks of a file
   /// that xz -T wrote in several (each with its sizes in its header) are
   /// decoded on several threads, in order; a file of one block is decoded as
   /// by the plain decoder. The threads hold a block each, at most a quarter of
   /// the memory together (xz's default), beyond which fewer run.
   bool start_threaded(Lzma &api)
   {
#if LZMA_VERSION >= 50040000
      const int threads = xz_threads();
      if (!api.decoder_mt || threads < 2)
         return false;
      lzma_mt mt = {};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = static_cast<std::uint32_t>(threads);
      mt.timeout = 0; // lzma_code waits for the threads rather than return with nothing
      const std::uint64_t memory = api.physmem ? api.physmem() : 0;
      mt.memlimit_threading = memory > 0 ? memory / 4 : std::uint64_t(1) << 30;
      mt.memlimit_stop = UINT64_MAX;
      threaded_ = api.decoder_mt(&s_, &mt) == LZMA_OK;
      return threaded_;
#else
      (void)api;
      return false;
#endif
   }
   Lzma *api_ = nullptr;
   lzma_stream s_ = LZMA_STREAM_INIT;
   bool threaded_ = false;
};
#endif

#ifdef XTALK_HAVE_ZSTD_H
struct Zstd {
   SharedLibrary lib{"libzstd.so.1", "libzstd1"};
   decltype(&::ZSTD_createDStream) create = lib.function<decltype(create)>("ZSTD_createDStream");
   decltype(&::ZSTD_freeDStream) free = lib.function<decltype(free)>("ZSTD_freeDStream");
   decltype(&::ZSTD_decompressStream) decompress = lib.function<decltype(decompress)>("ZSTD_decompressStream");
   decltype(&::ZSTD_isError) is_error = lib.function<decltype(is_error)>("ZSTD_isError");
   decltype(&::ZSTD_getErrorName) error_name = lib.function<decltype(error_name)>("ZSTD_getErrorName");
   // For the frames decoded in parallel (libzstd 1.4 and later).
   decltype(&::ZSTD_findFrameCompressedSize) frame_size =
      lib.optional_function<decltype(frame_size)>("ZSTD_findFrameCompressedSize");
   // ZSTD_decompressBound: declared only for static linking, exported all the same.
   using TextBound = unsigned long long (*)(const void *, std::size_t);
   TextBound text_bound = lib.optional_function<TextBound>("ZSTD_decompressBound");
   decltype(&::ZSTD_decompressDCtx) decompress_frame =
      lib.optional_function<decltype(decompress_frame)>("ZSTD_decompressDCtx");
   /// Whether frames can be found and decoded whole, each on its own.
   bool decodes_frames() const { return frame_size && text_bound && decompress_frame; }
};

inline Zstd &zstd_library()
{
   static Zstd api;
   return api;
}

/// Whole zstd frames, with the frame's checksum, when it has one, checked by libzstd.
class ZstdPartDecoder : public PartDecoder {
public:
   explicit ZstdPartDecoder(Zstd &api) : api_(api), context_(api.create()) {} // a ZSTD_DStream is a ZSTD_DCtx
   ~ZstdPartDecoder() override
   {
      if (context_)
         api_.free(context_);
   }
   void decode(Part &part) override
   {
      if (!context_) {
         part.error = "libzstd could not start";
         return;
      }
      part.text.reset(new char[std::max<std::size_t>(part.text_bound, 1)]);
      const std::size_t got = api_.decompress_frame(context_, part.text.get(), part.text_bound, part.compressed.data(),
                                                    part.compressed.size());
      if (api_.is_error(got))
         part.error = api_.error_name(got);
      else
         part.text_size = got;
   }

private:
   Zstd &api_;
   ZSTD_DCtx *context_;
};

/// The zstd frames that are whole in the bytes read ahead, and hold at most max_part_text of text.
inline std::int64_t zstd_frame(const unsigned char *p, std::size_t have, bool ended, std::size_t read_ahead,
                               std::size_t &text_bound)
{
   Zstd &api = zstd_library();
   const std::size_t size = api.frame_size(p, have);
   if (api.is_error(size))
      return !ended && have < read_ahead ? 0 : -1; // the frame goes on after these bytes, or they are none
   const unsigned long long bound = api.text_bound(p, size);
   if (bound == ZSTD_CONTENTSIZE_ERROR || bound > max_part_text)
      return -1;
   text_bound = static_cast<std::size_t>(bound);
   return static_cast<std::int64_t>(size);
}

class ZstdDecoder : public FormatDecoder {
public:
   ZstdDecoder()
   {
      Zstd &api = zstd_library();
      if (!api.lib.error().empty()) {
         fail("reading zstd needs libzstd: " + api.lib.error());
         return;
      }
      s_ = api.create();
      if (!s_) {
         fail("libzstd could not start");
         return;
      }
      api_ = &api;
   }
   ~ZstdDecoder() override
   {
      if (api_)
         api_->free(s_);
   }
   Step step(const unsigned char *&in, const unsigned char *in_end, char *&out, char *out_end, bool) override
   {
      if (!api_)
         return Step::failed;
      ZSTD_inBuffer input = {in, static_cast<std::size_t>(in_end - in), 0};
      ZSTD_outBuffer output = {out, static_cast<std::size_t>(out_end - out), 0};
      const std::size_t ret = api_->decompress(s_, &output, &input);
      in += input.pos;
      out += output.pos;
      if (api_->is_error(ret)) {
         fail(std::string("zstd: ") + api_->error_name(ret));
         return Step::failed;
      }
      return ret == 0 ? Step::member_end : Step::ok; // 0: a frame is complete and flushed
   }
   bool restart() override { return api_ != nullptr; } // the next frame starts by itself

private:
   Zstd *api_ = nullptr;
   ZSTD_DStream *s_ = nullptr;
};
#endif

inline std::unique_ptr<FormatDecoder> make_decoder(Compression format)
{
   switch (format) {
   case Compression::gzip:
#ifdef XTALK_HAVE_ISAL_H
      if (Isal *api = isal())
         return std::make_unique<IsalGzipDecoder>(*api);
#endif
#ifdef XTALK_HAVE_ZLIB_H
      return std::make_unique<GzipDecoder>();
#else
      return std::make_unique<MissingHeader>(format, "zlib.h", "zlib1g-dev");
#endif
   case Compression::bzip2:
#ifdef XTALK_HAVE_BZLIB_H
      return std::make_unique<Bzip2Decoder>();
#else
      return std::make_unique<MissingHeader>(format, "bzlib.h", "libbz2-dev");
#endif
   case Compression::xz:
#ifdef XTALK_HAVE_LZMA_H
      return std::make_unique<XzDecoder>();
#else
      return std::make_unique<MissingHeader>(format, "lzma.h", "liblzma-dev");
#endif
   case Compression::zstd:
#ifdef XTALK_HAVE_ZSTD_H
      return std::make_unique<ZstdDecoder>();
#else
      return std::make_unique<MissingHeader>(format, "zstd.h", "libzstd-dev");
#endif
   case Compression::none:
      break;
   }
   return nullptr;
}

} // namespace compressed_detail

/// What decodes `format` in this build on this machine, in words for a log:
/// which library, and on how many threads.
inline std::string decoder_name(Compression format)
{
   using namespace compressed_detail;
   switch (format) {
   case Compression::gzip:
#ifdef XTALK_HAVE_ISAL_H
      if (isal())
         return "ISA-L (libisal.so.2)";
#endif
#ifdef XTALK_HAVE_ZLIB_H
      return "zlib (libz.so.1)";
#else
      return "nothing: no zlib.h at build time";
#endif
   case Compression::bzip2:
#ifdef XTALK_HAVE_BZLIB_H
      if (part_threads() > 1)
         return "libbz2 (libbz2.so.1.0), the streams on " + std::to_string(part_threads()) + " threads";
      return "libbz2 (libbz2.so.1.0), one thread";
#else
      return "nothing: no bzlib.h at build time";
#endif
   case Compression::xz:
#ifdef XTALK_HAVE_LZMA_H
#if LZMA_VERSION >= 50040000
      if (lzma_library().decoder_mt && xz_threads() > 1)
         return "liblzma (liblzma.so.5), the blocks on " + std::to_string(xz_threads()) + " threads";
#endif
      return "liblzma (liblzma.so.5), one thread";
#else
      return "nothing: no lzma.h at build time";
#endif
   case Compression::zstd:
#ifdef XTALK_HAVE_ZSTD_H
      if (zstd_library().decodes_frames() && part_threads() > 1)
         return "libzstd (libzstd.so.1), the frames on " + std::to_string(part_threads()) + " threads";
      return "libzstd (libzstd.so.1), one thread";
#else
      return "nothing: no zstd.h at build time";
#endif
   case Compression::none:
      break;
   }
   return "nothing";
}

/// The text of a compressed input, decoded on a thread of its own into a few
/// fixed blocks ahead of the reader. Its end is the end of the last member;
/// what cannot be decoded ends it early, with the reason (InputFailure).
/// `stop`, when given, is polled while the reader waits: once it is set the
/// input ends at once with EINTR (Ctrl-C held by run_analysis).
class DecompressingBuffer : public std::streambuf, public InputFailure {
public:
   static constexpr std::size_t default_block_size = std::size_t(2) << 20;
   static constexpr int blocks = 3;
   static constexpr std::size_t input_size = std::size_t(256) << 10;
   /// Parts decoded in parallel (zstd frames, bzip2 streams): at most this
   /// many compressed bytes each, and this much text decoded ahead together.
   static constexpr std::size_t part_read_ahead = std::size_t(32) << 20;
   static constexpr std::size_t parts_text_in_flight = std::size_t(192) << 20;

   DecompressingBuffer(std::streambuf &source, Compression format, const volatile std::sig_atomic_t *stop = nullptr,
                       std::size_t block_size = default_block_size)
      : source_(source),
        format_(format),
        stop_(stop),
        block_size_(block_size > 0 ? block_size : 1)
   {
      for (auto &b : block_)
         b.data.reset(new char[block_size_]);
      input_.reset(new unsigned char[input_size]);
      decoder_thread_ = std::thread([this] { decode_all(); });
   }
   ~DecompressingBuffer() override
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         quit_ = true;
      }
      changed_.notify_all();
      // A decoder blocked in a read of a pipe ends when that read returns.
      decoder_thread_.join();
   }
   DecompressingBuffer(const DecompressingBuffer &) = delete;
   DecompressingBuffer &operator=(const DecompressingBuffer &) = delete;

   Compression format() const { return format_; }

   /// Decodes the rest of the input without handing it out: whether it is
   /// sound to its end (else failure_text() says why).
   bool rest_is_sound()
   {
      setg(eback(), egptr(), egptr());
      while (!traits_type::eq_int_type(underflow(), traits_type::eof()))
         setg(eback(), egptr(), egptr());
      return error_.errno_value == 0;
   }

   int failure_errno() const override { return error_.errno_value; }
   const std::string &failure_text() const override { return error_.text; }

protected:
   std::streamsize xsgetn(char *s, std::streamsize n) override
   {
      std::streamsize got = 0;
      while (got < n) {
         if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof()))
            break;
         const std::streamsize take = std::min<std::streamsize>(n - got, egptr() - gptr());
         std::memcpy(s + got, gptr(), static_cast<std::size_t>(take));
         gbump(static_cast<int>(take));
         got += take;
      }
      return got;
   }

   /// Hands the block read to its end back to the decoder and takes the next.
   int_type underflow() override
   {
      if (gptr() < egptr())
         return traits_type::to_int_type(*gptr());
      if (error_.errno_value)
         return traits_type::eof();
      std::unique_lock<std::mutex> lock(mutex_);
      if (holding_) {
         holding_ = false;
         ++released_;
         changed_.notify_all();
      }
      for (;;) {
         if (stop_ && *stop_) {
            error_.set(EINTR, "interrupted");
            return traits_type::eof();
         }
         if (produced_ > released_ || finished_)
            break;
         if (stop_)
            changed_.wait_for(lock, std::chrono::milliseconds(50));
         else
            changed_.wait(lock);
      }
      if (produced_ == released_) {
         // Every block is read: the decoder's end, and its reason if it failed.
         if (decode_error_.errno_value)
            error_.set(decode_error_.errno_value, decode_error_.text);
         return traits_type::eof();
      }
      Block &b = block_[released_ % blocks];
      holding_ = true;
      setg(b.data.get(), b.data.get(), b.data.get() + b.size);
      return traits_type::to_int_type(*gptr());
   }

private:
   struct Block {
      std::unique_ptr<char[]> data;
      std::size_t size = 0;
   };

   /// The decoder thread: fills the blocks in turn until the input ends or fails.
   void decode_all()
   {
      InputError failure;
      try {
         decode_into_blocks(failure);
      } catch (const std::exception &e) {
         failure.set(ENOMEM, std::string("decoding failed: ") + e.what());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      decode_error_ = failure;
      finished_ = true;
      changed_.notify_all();
   }

   /// Waits for a free block; null once the reader is gone.
   Block *free_block()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return quit_ || produced_ - released_ < blocks; });
      return quit_ ? nullptr : &block_[produced_ % blocks];
   }
   void publish(Block &b, std::size_t size)
   {
      if (size == 0)
         return;
      b.size = size;
      std::lock_guard<std::mutex> lock(mutex_);
      ++produced_;
      changed_.notify_all();
   }

   /// Reads more of the compressed input after the bytes not yet decoded;
   /// false (with the reason in `failure`) if the input below failed.
   bool read_input(InputError &failure)
   {
      const std::size_t keep = static_cast<std::size_t>(in_end_ - in_);
      std::memmove(input_.get(), in_, keep);
      in_ = input_.get();
      in_end_ = in_ + keep;
      const std::streamsize wanted = static_cast<std::streamsize>(input_size - keep);
      std::streamsize got = 0;
      if (pending_at_ < pending_.size()) {
         // What the frame decoder read ahead comes first.
         got = std::min<std::streamsize>(wanted, static_cast<std::streamsize>(pending_.size() - pending_at_));
         std::memcpy(input_.get() + keep, pending_.data() + pending_at_, static_cast<std::size_t>(got));
         pending_at_ += static_cast<std::size_t>(got);
         if (pending_at_ == pending_.size()) {
            pending_ = std::vector<unsigned char>();
            pending_at_ = 0;
         }
      }
      if (got < wanted) {
         const std::streamsize more = source_.sgetn(reinterpret_cast<char *>(input_.get() + keep + got), wanted - got);
         if (more > 0)
            got += more;
      }
      if (got > 0) {
         in_end_ += got;
         compressed_read_ += got;
      }
      input_ended_ = got < wanted;
      const InputFailure *below = dynamic_cast<const InputFailure *>(&source_);
      if (input_ended_ && below && below->failure_errno()) {
         const int e = below->failure_errno();
         failure.set(e, "reading the compressed data failed: " +
                           (below->failure_text().empty() ? std::string(std::strerror(e)) : below->failure_text()));
         return false;
      }
      return true;
   }

   void decode_into_blocks(InputError &failure)
   {
      using compressed_detail::Step;
      const std::string format = compression_name(format_);
      std::unique_ptr<compressed_detail::FormatDecoder> decoder = compressed_detail::make_decoder(format_);
      if (!decoder->error().empty()) {
         failure.set(EIO, decoder->error());
         return;
      }
      in_ = in_end_ = input_.get();
      bool between_members = false; // after a member's end: zero bytes (padding), or the next member
      Block *b = free_block();
      std::size_t filled = 0;
      if (b && !decode_in_parts(failure, b, filled)) {
         if (b)
            publish(*b, filled);
         return;
      }
      while (b && !quit_) {
         if (in_ == in_end_ && !input_ended_) {
            if (!read_input(failure))
               break;
            continue;
         }
         if (between_members) {
            while (in_ < in_end_ && *in_ == 0)
               ++in_;
            if (in_ == in_end_) {
               if (input_ended_)
                  break; // the clean end: every member complete
               continue;
            }
            if (!decoder->restart()) {
               failure.set(EIO, decoder->error());
               break;
            }
            between_members = false;
         }
         const unsigned char *const in_before = in_;
         char *const out_before = b->data.get() + filled;
         char *out = out_before;
         const Step step = decoder->step(in_, in_end_, out, b->data.get() + block_size_, input_ended_);
         filled += static_cast<std::size_t>(out - out_before);
         if (step == Step::failed) {
            failure.set(EIO, decoder->error() + " (in the first " + std::to_string(compressed_read_) +
                                " bytes of the " + format + " data)");
            break;
         }
         if (step == Step::member_end)
            between_members = true;
         if (filled == block_size_) {
            publish(*b, filled);
            filled = 0;
            b = free_block();
         } else if (step == Step::ok && in_ == in_before && out == out_before) {
            // No progress with room to write: the decoder needs more input than is here.
            if (!input_ended_ && in_end_ - in_ < static_cast<std::ptrdiff_t>(input_size)) {
               if (!read_input(failure))
                  break;
               continue;
            }
            failure.set(EIO, in_ == in_end_
                                ? "the " + format + " stream is truncated (its " + std::to_string(compressed_read_) +
                                     " bytes end inside it)"
                                : "the " + format + " decoder made no progress after byte " +
                                     std::to_string(compressed_read_ - (in_end_ - in_)) + " of the compressed data");
            break;
         }
      }
      if (b)
         publish(*b, filled);
   }

   /// The parts of a file that decode on their own (zstd frames, bzip2
   /// streams) decoded on several threads, while each is whole in the
   /// compressed bytes read ahead (at most part_read_ahead) and holds at most
   /// max_part_text of text, and their text copied into the blocks in order.
   /// False once the decoding is over (the end, a failure, or the reader
   /// gone); true when the rest is for the streaming decoder: a single large
   /// part (zstd -T0 and bzip2 write one), or what is not a whole part (a
   /// truncated or corrupt one, which that decoder then reports), with the
   /// bytes read ahead in pending_.
   bool decode_parts(InputError &failure, Block *&b, std::size_t &filled,
                     const std::function<std::unique_ptr<compressed_detail::PartDecoder>()> &make_decoder,
                     const compressed_detail::PartFinder &next_part)
   {
      using namespace compressed_detail;
      const int threads = part_threads();
      if (threads < 2)
         return true;
      constexpr std::size_t read_size = std::size_t(4) << 20;
      // Parts decoded or being decoded ahead of the reader: enough that a thread held up by the
      // machine's other work (the part the reader waits for) does not leave the others idle.
      const std::size_t in_flight = 3 * static_cast<std::size_t>(threads);
      std::vector<unsigned char> window; // the compressed bytes from window_offset on
      std::int64_t window_offset = 0;
      std::size_t start = 0; // in window: the next part's first byte
      bool ended = false, to_stream = false;
      std::unique_ptr<PartPool> pool;
      std::deque<std::shared_ptr<Part>> parts;
      std::size_t text_in_flight = 0;

      auto read_more = [&] {
         window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(start));
         window_offset += static_cast<std::int64_t>(start);
         start = 0;
         const std::size_t old = window.size();
         window.resize(old + read_size);
         const std::streamsize got =
            source_.sgetn(reinterpret_cast<char *>(window.data() + old), static_cast<std::streamsize>(read_size));
         window.resize(old + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
         ended = got < static_cast<std::streamsize>(read_size);
         const InputFailure *below = dynamic_cast<const InputFailure *>(&source_);
         if (ended && below && below->failure_errno()) {
            const int e = below->failure_errno();
            failure.set(e, "reading the compressed data failed: " +
                              (below->failure_text().empty() ? std::string(std::strerror(e)) : below->failure_text()));
            return false;
         }
         return true;
      };
      // From `part` on, the streaming decoder reads: its bytes, those of the
      // parts after it, then the window's.
      auto hand_over = [&](const std::shared_ptr<Part> &part) {
         std::vector<unsigned char> rest = std::move(part->compressed);
         for (const auto &later : parts)
            rest.insert(rest.end(), later->compressed.begin(), later->compressed.end());
         compressed_read_ = part->offset;
         pool.reset(); // the parts after it are not used
         rest.insert(rest.end(), window.begin() + static_cast<std::ptrdiff_t>(start), window.end());
         pending_ = std::move(rest);
         pending_at_ = 0;
      };

      for (;;) {
         while (!to_stream && !quit_ && parts.size() < in_flight && text_in_flight < parts_text_in_flight) {
            while (start < window.size() && window[start] == 0) // padding between parts
               ++start;
            if (start == window.size()) {
               if (ended)
                  break; // every part is whole: the clean end
               if (!read_more())
                  return false;
               continue;
            }
            std::size_t text_bound = 0;
            const std::int64_t size = next_part(window.data() + start, window.size() - start, ended, text_bound);
            if (size == 0) {
               if (!read_more())
                  return false;
               continue;
            }
            if (size < 0) {
               to_stream = true;
               break;
            }
            auto part = std::make_shared<Part>();
            part->compressed.assign(window.begin() + static_cast<std::ptrdiff_t>(start),
                                    window.begin() + static_cast<std::ptrdiff_t>(start) + size);
            part->offset = window_offset + static_cast<std::int64_t>(start);
            part->text_bound = text_bound;
            start += static_cast<std::size_t>(size);
            if (!pool)
               pool = std::make_unique<PartPool>(make_decoder, threads);
            pool->add(part);
            parts.push_back(part);
            text_in_flight += part->text_bound;
         }
         if (parts.empty() || quit_)
            break;
         const std::shared_ptr<Part> part = std::move(parts.front());
         parts.pop_front();
         pool->wait(*part);
         text_in_flight -= part->text_bound;
         if (!part->error.empty()) {
            hand_over(part);
            return true;
         }
         for (std::size_t at = 0; at < part->text_size;) {
            const std::size_t take = std::min(part->text_size - at, block_size_ - filled);
            std::memcpy(b->data.get() + filled, part->text.get() + at, take);
            filled += take;
            at += take;
            if (filled == block_size_) {
               publish(*b, filled);
               filled = 0;
               b = free_block();
               if (!b)
                  return false; // the reader is gone
            }
         }
      }
      if (!to_stream || quit_)
         return false;
      pending_ = std::move(window);
      pending_at_ = start;
      compressed_read_ = window_offset + static_cast<std::int64_t>(start);
      return true;
   }

   /// The formats whose parts decode on their own, when their library can;
   /// true when the streaming decoder reads the rest, as decode_parts.
   bool decode_in_parts(InputError &failure, Block *&b, std::size_t &filled)
   {
      using namespace compressed_detail;
      switch (format_) {
#ifdef XTALK_HAVE_ZSTD_H
      case Compression::zstd: {
         Zstd &api = zstd_library();
         if (!api.lib.error().empty() || !api.decodes_frames())
            return true;
         return decode_parts(
            failure, b, filled, [&api] { return std::make_unique<ZstdPartDecoder>(api); },
            [](const unsigned char *p, std::size_t have, bool ended, std::size_t &bound) {
               return zstd_frame(p, have, ended, part_read_ahead, bound);
            });
      }
#endif
#ifdef XTALK_HAVE_BZLIB_H
      case Compression::bzip2: {
         Bzip2 &api = bzip2_library();
         if (!api.lib.error().empty())
            return true;
         return decode_parts(
            failure, b, filled, [&api] { return std::make_unique<Bzip2PartDecoder>(api); },
            [](const unsigned char *p, std::size_t have, bool ended, std::size_t &bound) {
               return bzip2_stream(p, have, ended, part_read_ahead, bound);
            });
      }
#endif
      default:
         return true;
      }
   }

   std::streambuf &source_;
   const Compression format_;
   const volatile std::sig_atomic_t *const stop_;
   const std::size_t block_size_;

   // The decoder thread's own: the compressed bytes [in_, in_end_) not yet decoded.
   std::unique_ptr<unsigned char[]> input_;
   const unsigned char *in_ = nullptr;
   const unsigned char *in_end_ = nullptr;
   bool input_ended_ = false;
   std::int64_t compressed_read_ = 0;   ///< bytes taken from the source
   std::vector<unsigned char> pending_; ///< read ahead by the frame decoder, from pending_at_ on: decoded first
   std::size_t pending_at_ = 0;

   // Shared under mutex_: blocks [released_, produced_) are decoded and not yet
   // given back; the reader holds block released_ while holding_.
   std::mutex mutex_;
   std::condition_variable changed_;
   Block block_[blocks];
   std::int64_t produced_ = 0;
   std::int64_t released_ = 0;
   bool holding_ = false;
   bool finished_ = false;
   std::atomic<bool> quit_{false}; ///< the reader is gone: the decoder stops
   InputError decode_error_;

   InputError error_; ///< the reader's: set once it has read everything the decoder made
   std::thread decoder_thread_;
};

} // namespace xtalk_core

#endif
