/// \file
/// Publication of a report folder: all of it or nothing, one writer at a time,
/// and nothing removed or overwritten that a report did not write. Nothing
/// here depends on ROOT.
///
/// A report into DIR is written into a staging folder made for this run only,
/// `.DIR.xtalk-stage-XXXXXX/report` beside DIR (so on DIR's file system), and
/// then takes DIR's place in one rename: a reader sees the whole old report or
/// the whole new one. When DIR already holds a report, the two folders are
/// exchanged atomically (`renameat2` with RENAME_EXCHANGE) and the old one is
/// removed afterwards, file by file.
///
/// - What a report wrote is recorded in its folder: the hidden file
///   `.xtalk-report-manifest.json` lists each file it published with its size
///   and SHA-256. It is written into the staging folder with the report, and
///   published with it in the same rename; being a file, it stays with the
///   folder wherever it is copied (`cp -r`) and on any file system. It is what
///   tells an earlier report from files of the user's: DIR must be new, empty,
///   or hold a manifest as a report writes it and nothing else but files that
///   are still as it lists them. A file of the user's, even one named as a
///   report file, is refused, never replaced; so is a DIR that holds the
///   recording itself.
/// - A lock file `.DIR.xtalk-lock` beside DIR (flock) keeps a second report
///   into the same DIR out while one is written. It appears already locked and
///   holding `lock_text`, and only the run that holds it removes it: a run
///   refused by it touches nothing. A file of that name that is not such a lock
///   is the user's: refused, kept.
/// - An interrupt (SIGINT, SIGTERM, SIGHUP) before publication removes the
///   staging folder and the lock and exits with 128 + the signal number; once
///   the report is in place, it is too late to undo and the run completes. A
///   staging folder that a killed run (SIGKILL) left is removed by the next
///   run into DIR, holding the lock: only one that is marked as a report's.
/// - An existing DIR keeps its permissions; a new one gets those of the umask.
/// - The user's paths are only ever handed to system calls, never expanded:
///   the report's files are named through the staging folder's descriptor.

#ifndef XTALK_REPORT_FOLDER_H
#define XTALK_REPORT_FOLDER_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "../ana/xtalk.h"
#include "json_text.h"

namespace report_folder {

/// Every file a report folder holds.
inline const std::vector<std::string> &report_file_names()
{
   static const std::vector<std::string> names = [] {
      std::vector<std::string> n = {"cross_talk_even.txt", "cross_talk_odd.txt", "summary.json",
                                    "cross_talk.csv",      "xtalk.root",         "report.pdf",
                                    "amp_all.pdf",         "headline.png",       "overview.png",
                                    "stability.png",       "pedestal_noise.png", "report.html"};
      for (int c = 0; c < nchan; ++c) {
         char name[16];
         std::snprintf(name, sizeof name, "amp_ch%02d.png", c);
         n.push_back(name);
      }
      return n;
   }();
   return names;
}

inline bool is_report_file_name(const std::string &name)
{
   for (const auto &n : report_file_names())
      if (n == name)
         return true;
   return false;
}

/// Marks a staging folder as one of ours, for the cleanup after a killed run.
constexpr const char *stage_marker = ".xtalk-stage";
constexpr const char *stage_marker_text = "a staging folder of an xtalk report\n";
/// The marker's name once the stage may hold the earlier DIR (from just before
/// the exchange): a later run then removes only what that report's manifest
/// vouches for, never files taken for an unfinished report of its own.
constexpr const char *stage_marker_exchanged = ".xtalk-stage-exchanged";
/// Where the two-step exchange (file systems without RENAME_EXCHANGE) keeps the
/// earlier DIR between its two renames.
constexpr const char *stage_earlier = "earlier";
constexpr const char *stage_report = "report";
/// What the lock file holds: how an abandoned lock of a killed run is told from a file of the user's.
constexpr const char *lock_text = "the lock of an xtalk report into the folder beside it\n";
/// The file of a report folder that lists the files the report wrote, and
/// the version of its format.
constexpr const char *manifest_name = ".xtalk-report-manifest.json";
constexpr int manifest_version = 1;
/// A manifest lists 44 files in 5 kB: a larger file of its name is no manifest, and is not read.
constexpr long long manifest_size_limit = 1 << 20;

inline std::string errno_text(int err)
{
   return std::strerror(err);
}

namespace detail {
constexpr std::uint32_t sha256_k[64] = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
   0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
   0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
   0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
   0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
   0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
   0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline std::uint32_t rotr(std::uint32_t x, int n)
{
   return x >> n | x << (32 - n);
}

/// The compression of `blocks` 64-byte blocks into `h`, in plain C++.
inline void sha256_blocks_portable(std::uint32_t h[8], const unsigned char *data, std::size_t blocks)
{
   for (; blocks > 0; --blocks, data += 64) {
      std::uint32_t w[64];
      for (int i = 0; i < 16; ++i)
         w[i] = std::uint32_t(data[4 * i]) << 24 | std::uint32_t(data[4 * i + 1]) << 16 |
                std::uint32_t(data[4 * i + 2]) << 8 | data[4 * i + 3];
      for (int i = 16; i < 64; ++i) {
         const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
         const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
         w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
      for (int i = 0; i < 64; ++i) {
         const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
         const std::uint32_t t1 = hh + s1 + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
         const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
         const std::uint32_t t2 = s0 + ((a & b) ^ (a & c) ^ (b & c));
         hh = g;
         g = f;
         f = e;
         e = d + t1;
         d = c;
         c = b;
         b = a;
         a = t1 + t2;
      }
      h[0] += a;
      h[1] += b;
      h[2] += c;
      h[3] += d;
      h[4] += e;
      h[5] += f;
      h[6] += g;
      h[7] += hh;
   }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
/// The same with the processor's SHA instructions (x86 SHA extensions), about
/// ten times as fast: a report's xtalk.root is hashed when it is published and
/// when a later report replaces it.
__attribute__((target("sha,sse4.1"))) inline void sha256_blocks_sha_ni(std::uint32_t h[8], const unsigned char *data,
                                                                        std::size_t blocks)
{
   const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
   __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
   __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
   __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
   __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
   for (; blocks > 0; --blocks, data += 64) {
      const __m128i abef_before = abef, cdgh_before = cdgh;
      __m128i m[4]; // the message schedule, four words a group, the last four groups
      for (int g = 0; g < 16; ++g) {
         if (g < 4) {
            m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), byte_order);
         } else {
            const __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g - 3) & 3]),
                                            _mm_alignr_epi8(m[(g - 1) & 3], m[(g - 2) & 3], 4));
            m[g & 3] = _mm_sha256msg2_epu32(x, m[(g - 1) & 3]);
         }
         __m128i words =
            _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha256_k + 4 * g)));
         cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
         words = _mm_shuffle_epi32(words, 0x0E);
         abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
      }
      abef = _mm_add_epi32(abef, abef_before);
      cdgh = _mm_add_epi32(cdgh, cdgh_before);
   }
   const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
   const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
   _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(feba, dchg, 0xF0));
   _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

inline bool has_sha_ni()
{
   static const bool has = [] {
      unsigned a, b, c, d;
      if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29))) // SHA
         return false;
      return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19)); // SSE4.1
   }();
   return has;
}
#else
inline bool has_sha_ni()
{
   return false;
}
#endif
} // namespace detail

/// SHA-256 (FIPS 180-4), for the manifest of the files a report wrote: with
/// the processor's SHA instructions where it has them (unless `portable`).
class Sha256 {
public:
   explicit Sha256(bool portable = false) : fast_(!portable && detail::has_sha_ni()) {}
   void add(const char *data, std::size_t n)
   {
      auto p = reinterpret_cast<const unsigned char *>(data);
      length_ += n;
      if (fill_ > 0) {
         const std::size_t take = std::min(n, sizeof block_ - fill_);
         std::memcpy(block_ + fill_, p, take);
         fill_ += take;
         p += take;
         n -= take;
         if (fill_ < sizeof block_)
            return;
         compress(block_, 1);
         fill_ = 0;
      }
      compress(p, n / 64);
      p += n / 64 * 64;
      std::memcpy(block_, p, n % 64);
      fill_ = n % 64;
   }
   /// The digest in hex; the object is spent.
   std::string hex()
   {
      const std::uint64_t bits = length_ * 8;
      const char one = '\x80', zero = 0;
      add(&one, 1);
      while (fill_ != 56)
         add(&zero, 1);
      for (int shift = 56; shift >= 0; shift -= 8) {
         const char byte = static_cast<char>(bits >> shift & 0xff);
         add(&byte, 1);
      }
      std::string out;
      for (std::uint32_t word : h_)
         for (int shift = 28; shift >= 0; shift -= 4)
            out += "0123456789abcdef"[word >> shift & 0xf];
      return out;
   }

private:
   void compress(const unsigned char *data, std::size_t blocks)
   {
      if (blocks == 0)
         return;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
      if (fast_)
         return detail::sha256_blocks_sha_ni(h_, data, blocks);
#endif
      detail::sha256_blocks_portable(h_, data, blocks);
   }
   const bool fast_;
   std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
   unsigned char block_[64];
   std::size_t fill_ = 0;
   std::uint64_t length_ = 0;
};

/// One file of a report's manifest: its name, size and the SHA-256 of its content, in hex.
struct FileRecord {
   std::string name;
   long long size = -1;
   std::string hash;
   bool operator==(const FileRecord &o) const { return name == o.name && size == o.size && hash == o.hash; }
};

/// The record of the regular file `name` in `dir_fd` as it is now (read
/// through a descriptor that follows no link); its size stays -1 when it
/// cannot be read, or is larger than `limit` (when one is given: EFBIG).
/// `text`, when given, receives the content.
inline FileRecord record_of(int dir_fd, const std::string &name, std::string *text = nullptr, int *err = nullptr,
                            long long limit = -1)
{
   FileRecord r;
   r.name = name;
   const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   struct stat st;
   const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
   if (!regular || (limit >= 0 && st.st_size > limit)) {
      if (err)
         *err = fd < 0 ? errno : !regular ? EINVAL : EFBIG;
      if (fd >= 0)
         close(fd);
      return r;
   }
   Sha256 sha;
   long long size = 0;
   char buf[65536];
   ssize_t n;
   while ((n = read(fd, buf, sizeof buf)) > 0) {
      sha.add(buf, n);
      size += n;
      if (text)
         text->append(buf, n);
   }
   if (n < 0 && err)
      *err = errno;
   close(fd);
   if (n == 0) {
      r.size = size;
      r.hash = sha.hex();
   }
   return r;
}

/// The manifest of a report folder, as it is read from the folder.
struct Manifest {
   bool present = false;          ///< the folder has an entry of the manifest's name
   std::string problem;           ///< why that is not a report's manifest; empty when it is one
   std::vector<FileRecord> files; ///< the files it lists, when it is one
   bool valid() const { return present && problem.empty(); }
};

/// The manifest of the files `files`: ASCII, each file a line.
inline std::string manifest_text(const std::vector<FileRecord> &files)
{
   std::string text =
      "{\n \"program\": \"xtalk-report\",\n \"version\": " + std::to_string(manifest_version) + ",\n \"files\": [";
   for (std::size_t i = 0; i < files.size(); ++i)
      text += std::string(i ? "," : "") + "\n  {\"name\": " + json_text::quote(files[i].name, true) +
              ", \"size\": " + std::to_string(files[i].size) + ", \"sha256\": \"" + files[i].hash + "\"}";
   return text + "\n ]\n}\n";
}

/// What is wrong with the manifest `text`, or an empty text when it is one as
/// a report writes it: of this version, listing only report files, each once,
/// with a size and a SHA-256 (`files` receives them). Anything else, even
/// valid JSON, is a file of the user's.
inline std::string manifest_problem(const std::string &text, std::vector<FileRecord> &files)
{
   files.clear();
   json_text::Value top;
   if (!json_text::parse(text, top))
      return "not valid JSON";
   const auto only = [](const json_text::Value &v, std::vector<std::string> names) {
      if (v.kind != json_text::Value::object || v.members.size() != names.size())
         return false;
      for (const auto &n : names)
         if (!v.member(n))
            return false;
      return true;
   };
   const auto natural = [](const json_text::Value *v) {
      return v->kind == json_text::Value::number && v->text.find_first_not_of("0123456789") == std::string::npos &&
             v->text.size() <= 18;
   };
   if (!only(top, {"program", "version", "files"}) || top.member("program")->kind != json_text::Value::string ||
       top.member("program")->text != "xtalk-report" || top.member("files")->kind != json_text::Value::array)
      return "not the manifest of an xtalk report";
   if (!natural(top.member("version")) || top.member("version")->text != std::to_string(manifest_version))
      return "a manifest of another version (" + top.member("version")->text + ")";
   for (const auto &item : top.member("files")->items) {
      if (!only(item, {"name", "size", "sha256"}) || item.member("name")->kind != json_text::Value::string ||
          !natural(item.member("size")) || item.member("sha256")->kind != json_text::Value::string ||
          item.member("sha256")->text.size() != 64 ||
          item.member("sha256")->text.find_first_not_of("0123456789abcdef") != std::string::npos)
         return "a damaged list of files";
      const std::string &name = item.member("name")->text;
      if (!is_report_file_name(name))
         return "it lists " + name + ", which is not a file of a report";
      for (const auto &f : files)
         if (f.name == name)
            return "it lists " + name + " twice";
      files.push_back({name, std::stoll(item.member("size")->text), item.member("sha256")->text});
   }
   return "";
}

/// Why a report file in a folder without a manifest is not taken as a report's.
constexpr const char *not_written = " (not written by an xtalk report)";

/// The manifest of the folder `dir_fd`, read through a descriptor that follows no link.
inline Manifest read_manifest(int dir_fd)
{
   Manifest m;
   std::string text;
   int err = 0;
   const FileRecord r = record_of(dir_fd, manifest_name, &text, &err, manifest_size_limit);
   m.present = r.size >= 0 || err != ENOENT;
   if (r.size < 0)
      m.problem = err == EINVAL ? "not a regular file" : err == EFBIG ? "too large for a manifest" : errno_text(err);
   else
      m.problem = manifest_problem(text, m.files);
   if (!m.problem.empty())
      m.files.clear();
   return m;
}

/// A file that must stay where it is whatever the report does: the recording.
struct Keep {
   bool set = false;
   dev_t dev = 0;
   ino_t ino = 0;
   bool is(const struct stat &st) const { return set && st.st_dev == dev && st.st_ino == ino; }
};

/// The file that `path` names (links followed), when it is one.
inline Keep keep_of(const std::string &path)
{
   Keep keep;
   struct stat st;
   if (!path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      keep.set = true;
      keep.dev = st.st_dev;
      keep.ino = st.st_ino;
   }
   return keep;
}

/// The names in the folder `dir_fd`, but "." and "..". System calls only, so
/// that the interrupt handler can use it too (`on_entry` must be as safe).
template <class OnEntry>
bool for_each_entry(int dir_fd, OnEntry on_entry)
{
   const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0)
      return false;
   alignas(8) char buf[8192];
   long n;
   while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0)
      for (long off = 0; off < n;) {
         const char *entry = buf + off;
         unsigned short reclen;
         std::memcpy(&reclen, entry + 16, sizeof reclen); // d_ino (8), d_off (8), d_reclen, d_type, d_name
         const char *name = entry + 19;
         off += reclen;
         if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            on_entry(name);
      }
   close(fd);
   return n == 0;
}

/// Why the entry `name` of a report folder is not a file its report wrote and
/// left as it was (per its `manifest`), or an empty text when it is one: the
/// manifest itself, when it is one, or a regular file it lists, of the size
/// and SHA-256 it lists.
inline std::string not_own_file(int dir_fd, const std::string &name, const Manifest &manifest, const Keep &keep)
{
   struct stat st;
   if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return name + " (" + errno_text(errno) + ")";
   if (keep.is(st))
      return name + " (the recording itself)";
   if (name == manifest_name)
      return manifest.valid() ? "" : name + " (" + manifest.problem + ")";
   if (!S_ISREG(st.st_mode))
      return name + " (not a regular file)";
   for (const auto &r : manifest.files)
      if (r.name == name)
         return r.size == st.st_size && record_of(dir_fd, name) == r ? "" : name + " (changed since a report wrote it)";
   return name + (is_report_file_name(name) ? not_written : "");
}

/// The names in the folder `dir_fd`, its manifest last; false when it cannot be listed.
inline bool entries_of(int dir_fd, std::vector<std::string> &names)
{
   names.clear();
   const bool listed = for_each_entry(dir_fd, [&](const char *name) { names.push_back(name); });
   std::stable_partition(names.begin(), names.end(), [](const std::string &n) { return n != manifest_name; });
   return listed;
}

/// The entries of a folder that its `manifest` does not vouch for, each with
/// why (the manifest's own problem first); empty when it is an earlier report,
/// as that report wrote it, or empty.
inline std::vector<std::string> foreign_entries(int dir_fd, const Manifest &manifest, const Keep &keep = {})
{
   std::vector<std::string> names, foreign;
   if (!entries_of(dir_fd, names))
      foreign.push_back("(it cannot be listed: " + errno_text(errno) + ")");
   for (const auto &name : names) {
      const std::string why = not_own_file(dir_fd, name, manifest, keep);
      if (!why.empty())
         foreign.insert(name == manifest_name ? foreign.begin() : foreign.end(), why);
   }
   return foreign;
}

/// Removes the folder `name` in `parent_fd` when everything in it is vouched
/// for by its manifest; `unfinished`: a folder without a manifest is a report
/// that was being written, whose report files (and a manifest cut short) go.
/// A folder that holds anything else (or `keep`) stays whole. The manifest
/// goes last, so that a removal cut short leaves a folder it still vouches
/// for. Returns whether the folder is gone.
inline bool remove_own_folder(int parent_fd, const char *name, const Keep &keep, bool unfinished)
{
   const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0)
      return errno == ENOENT;
   const Manifest manifest = read_manifest(fd);
   std::vector<std::string> names;
   bool own = entries_of(fd, names);
   for (const auto &n : names) {
      struct stat st;
      const bool being_written = unfinished && !manifest.valid() && (is_report_file_name(n) || n == manifest_name) &&
                                 fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                                 !keep.is(st);
      own = own && (being_written || not_own_file(fd, n, manifest, keep).empty());
   }
   if (own)
      for (const auto &n : names)
         unlinkat(fd, n.c_str(), 0);
   close(fd);
   return own && (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

/// What is wrong with a PNG, or an empty text: after its signature, chunks of
/// length, type, data and CRC-32 (each checked), the last one IEND at the end.
inline std::string png_problem(const std::string &text)
{
   if (text.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
      return "not a PNG file";
   static const auto crc_table = [] {
      std::array<std::uint32_t, 256> table{};
      for (std::uint32_t n = 0; n < 256; ++n) {
         std::uint32_t c = n;
         for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
         table[n] = c;
      }
      return table;
   }();
   const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
   const auto word = [&](std::size_t i) {
      return std::uint32_t(byte(i)) << 24 | std::uint32_t(byte(i + 1)) << 16 | byte(i + 2) << 8 | byte(i + 3);
   };
   std::size_t at = 8;
   while (at + 12 <= text.size()) {
      const std::size_t length = word(at);
      if (length > text.size() - at - 12)
         break;
      std::uint32_t crc = 0xffffffffu; // over the type and the data
      for (std::size_t i = at + 4; i < at + 8 + length; ++i)
         crc = crc_table[(crc ^ byte(i)) & 0xff] ^ (crc >> 8);
      const std::string type = text.substr(at + 4, 4);
      if ((crc ^ 0xffffffffu) != word(at + 8 + length))
         return "its " + type + " chunk is damaged";
      at += 12 + length;
      if (type == "IEND")
         return at == text.size() ? "" : "data after the end of the image";
   }
   return "the image is cut short (" + std::to_string(text.size()) + " bytes)";
}

/// What is wrong with the structure of a PDF, or an empty text. It must end
/// with `startxref`, the offset of its cross-reference table and %%EOF; the
/// table must be at that offset, every object in use where the table puts it
/// and ended by `endobj`, and the trailer must name the catalog: a PDF cut
/// short, or with a piece lost inside, fails here as it would in a reader.
inline std::string pdf_problem(const std::string &text)
{
   const auto npos = std::string::npos;
   if (text.compare(0, 5, "%PDF-") != 0)
      return "not a PDF file";
   const std::size_t eof = text.rfind("%%EOF");
   if (eof == npos || text.find_first_not_of("\r\n", eof + 5) != npos)
      return "the PDF is cut short (" + std::to_string(text.size()) + " bytes, no %%EOF at its end)";
   const std::size_t startxref = text.rfind("startxref", eof);
   const char *digits = text.c_str() + (startxref == npos ? 0 : startxref + 9);
   char *after = nullptr;
   const unsigned long long xref = startxref == npos ? 0 : std::strtoull(digits, &after, 10);
   if (startxref == npos || after == digits || text.find_first_not_of(" \r\n", after - text.c_str()) != eof ||
       xref >= startxref || text.compare(xref, 4, "xref") != 0)
      return "the PDF's startxref does not lead to its cross-reference table";
   // Subsections "FIRST COUNT" of 20-byte entries "OFFSET GENERATION n|f".
   std::vector<std::pair<unsigned long long, unsigned long>> objects; // (offset, number) of those in use
   unsigned long size = 0;
   std::size_t at = text.find_first_not_of(" \r\n", xref + 4);
   while (at < startxref && text[at] >= '0' && text[at] <= '9') {
      unsigned long first, count;
      if (std::sscanf(text.c_str() + at, "%lu %lu", &first, &count) != 2)
         return "the PDF's cross-reference table is damaged";
      at = text.find('\n', at);
      if (at == npos || at + 1 + 20 * count > startxref)
         return "the PDF's cross-reference table is cut short";
      ++at;
      for (unsigned long i = 0; i < count; ++i, at += 20) {
         const char kind = text[at + 17];
         if ((kind != 'n' && kind != 'f') || text[at + 10] != ' ' || text[at + 16] != ' ')
            return "the PDF's cross-reference table has a damaged entry";
         if (kind == 'n')
            objects.emplace_back(std::strtoull(text.c_str() + at, nullptr, 10), first + i);
      }
      size = std::max(size, first + count);
      at = text.find_first_not_of(" \r\n", at);
   }
   const std::size_t trailer = at < startxref && text.compare(at, 7, "trailer") == 0 ? at : npos;
   const std::string dict = trailer == npos ? "" : text.substr(trailer, startxref - trailer);
   if (trailer == npos || dict.find("/Root") == npos || dict.find("/Size") == npos ||
       std::strtoul(dict.c_str() + dict.find("/Size") + 5, nullptr, 10) != size)
      return "the PDF has no complete trailer after its cross-reference table";
   std::sort(objects.begin(), objects.end());
   for (std::size_t i = 0; i < objects.size(); ++i) {
      const auto [offset, number] = objects[i];
      const std::size_t end = i + 1 < objects.size() ? objects[i + 1].first : xref;
      unsigned long got, generation;
      char head[4] = {};
      if (offset >= end || std::sscanf(text.c_str() + offset, "%lu %lu %3s", &got, &generation, head) != 3 ||
          got != number || std::strcmp(head, "obj") != 0)
         return "the PDF's object " + std::to_string(number) + " is not where its cross-reference table puts it";
      const std::string object = text.substr(offset, end - offset);
      if (object.find("endobj") == npos)
         return "the PDF's object " + std::to_string(number) + " is cut short";
      // A stream of a direct /Length holds exactly that many bytes before its endstream.
      const std::size_t stream = object.find("stream"), length = object.find("/Length");
      if (stream == npos || length == npos || length > stream)
         continue;
      char *after_length = nullptr;
      const unsigned long long bytes = std::strtoull(object.c_str() + length + 7, &after_length, 10);
      unsigned long length_generation;
      char r;
      if (std::sscanf(after_length, " %lu %c", &length_generation, &r) == 2 && r == 'R')
         continue; // an indirect length: "/Length 12 0 R"
      const std::size_t data = stream + 6 + (object.compare(stream + 6, 2, "\r\n") == 0 ? 2 : 1);
      const std::size_t data_end = data + bytes;
      const std::size_t endstream = data_end > object.size() ? npos : object.find("endstream", data_end);
      if (endstream == npos || object.find_first_not_of("\r\n", data_end) != endstream)
         return "the PDF's object " + std::to_string(number) + " does not hold the stream its length says";
   }
   return objects.empty() ? "the PDF holds no object" : "";
}

/// Checks one finished file of the staging folder: a regular file, not empty,
/// of the shape its kind must have when complete (a PNG to its IEND chunk, a
/// PDF by its structure, a table of 16 lines, JSON whole and valid, a page to
/// its </html>), and on
/// the disk (fsync). Returns what is wrong, or an empty text;
/// `record` receives the file's record.
inline std::string incomplete_file(int dir_fd, const std::string &name, FileRecord *record = nullptr)
{
   std::string text;
   int err = 0;
   const FileRecord r = record_of(dir_fd, name, &text, &err);
   if (r.size < 0)
      return name + ": " + (err == EINVAL ? "not a regular file" : errno_text(err));
   const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0 || fsync(fd) != 0) {
      const std::string problem = name + ": " + errno_text(errno);
      if (fd >= 0)
         close(fd);
      return problem;
   }
   close(fd);
   if (record)
      *record = r;
   if (text.empty())
      return name + ": empty";
   auto kind = [&](const std::string &suffix) {
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
   };
   if (kind(".png")) {
      const std::string problem = png_problem(text);
      return problem.empty() ? "" : name + ": " + problem;
   }
   if (kind(".pdf")) {
      const std::string problem = pdf_problem(text);
      return problem.empty() ? "" : name + ": " + problem;
   }
   if (kind(".root") && text.compare(0, 4, "root") != 0)
      return name + ": not a ROOT file";
   if (kind(".csv") && (text.compare(0, 7, "parity,") != 0 || text.back() != '\n'))
      return name + ": the table is cut short (" + std::to_string(text.size()) + " bytes)";
   static const std::string html_end = "</html>\n";
   if (kind(".html") && (text.size() < html_end.size() ||
                         text.compare(text.size() - html_end.size(), html_end.size(), html_end) != 0))
      return name + ": cut short (" + std::to_string(text.size()) + " bytes)";
   json_text::Value json;
   if (kind(".json") && text.compare(text.size() >= 2 ? text.size() - 2 : 0, 2, "}\n") != 0)
      return name + ": cut short (" + std::to_string(text.size()) + " bytes)";
   if (kind(".json") && !json_text::parse(text, json))
      return name + ": not valid JSON";
   if (kind(".txt")) {
      std::size_t lines = 0;
      for (char c : text)
         lines += c == '\n';
      if (lines != 16 || text.back() != '\n')
         return name + ": the table has " + std::to_string(lines) + " complete lines, not 16";
   }
   return "";
}

namespace detail {
// What the interrupt handler needs, in a form it can use without allocating.
struct ActiveStage {
   volatile std::sig_atomic_t locked = 0;    ///< this run holds the lock file
   volatile std::sig_atomic_t armed = 0;     ///< a stage exists and is not yet published
   /// Who has the stage: nobody (idle), a step that a signal must not cut in
   /// two (deferring), or the handler removing it (cleaning). Signals may come
   /// on any thread: each side takes it from idle with one atomic exchange,
   /// lock-free and so safe in a handler.
   std::atomic<int> owner{0};
   volatile std::sig_atomic_t pending = 0;   ///< the signal that came meanwhile
   volatile std::sig_atomic_t published = 0;  ///< the new report is in place: too late to undo
   int parent_fd = -1;
   int stage_fd = -1;
   char stage_name[256] = {};
   char lock_name[256] = {};

   /// Back to no stage and no lock, keeping `published`.
   void forget()
   {
      locked = armed = pending = 0;
      owner.store(0);
      parent_fd = stage_fd = -1;
      stage_name[0] = lock_name[0] = '\0';
   }
};
inline ActiveStage active;
constexpr int idle = 0, deferring = 1, cleaning = 2;
static_assert(std::atomic<int>::is_always_lock_free, "the handler takes the stage with a lock-free exchange");

/// Removes every file of the folder `fd`; what the run itself put there.
inline void remove_entries(int fd)
{
   for_each_entry(fd, [fd](const char *name) { unlinkat(fd, name, 0); });
}

/// Async-signal-safe: removes the staging folder of this run and exits.
inline void on_interrupt(int sig)
{
   if (active.published)
      return; // the new report is complete and in place; let the run finish
   int was = idle;
   if (!active.owner.compare_exchange_strong(was, cleaning)) {
      if (was == deferring)
         active.pending = sig; // acted on when the step is over
      return;                  // or another thread's handler is removing the stage
   }
   if (active.armed) {
      const int report_fd = openat(active.stage_fd, stage_report, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (report_fd >= 0) {
         remove_entries(report_fd);
         close(report_fd);
      }
      unlinkat(active.stage_fd, stage_report, AT_REMOVEDIR);
      unlinkat(active.stage_fd, stage_marker, 0);
      unlinkat(active.stage_fd, stage_marker_exchanged, 0);
      unlinkat(active.parent_fd, active.stage_name, AT_REMOVEDIR);
   }
   if (active.locked)
      unlinkat(active.parent_fd, active.lock_name, 0); // still held: no other run has this file
   _exit(128 + sig);
}
/// Runs `step` with interrupts held back until it is over. Signals may reach
/// any thread of the process (ROOT has several), so masking them in this one
/// would not do. A signal that came meanwhile is acted on afterwards, or
/// ignored if the step published the report.
template <class Step>
void without_interrupts(Step step)
{
   int was = idle;
   if (!active.owner.compare_exchange_strong(was, deferring))
      for (;;)
         pause(); // a handler on another thread is removing the stage, and ends the process
   step();
   active.owner.store(idle);
   if (active.pending)
      on_interrupt(active.pending);
}
} // namespace detail
/// While alive: SIGINT, SIGTERM and SIGHUP end the process with 128 + the
/// signal after removing the active staging folder and lock; once the report
/// is in place they are ignored. SIGPIPE is ignored (the report does not
/// depend on its terminal output). The previous dispositions come back at the
/// end, unless the process ends with the report (`ends_process`): then a
/// signal between a published report and the exit must not turn its success
/// into "interrupted".
class InterruptGuard {
public:
   explicit InterruptGuard(bool ends_process = false) : restore(!ends_process)
   {
      struct sigaction sa = {};
      sa.sa_handler = detail::on_interrupt;
      sigemptyset(&sa.sa_mask);
      for (int i = 0; i < 3; ++i)
         sigaction(signals[i], &sa, &saved[i]);
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &ignore, &saved[3]);
   }
   ~InterruptGuard()
   {
      if (!restore)
         return;
      for (int i = 0; i < 3; ++i)
         sigaction(signals[i], &saved[i], nullptr);
      sigaction(SIGPIPE, &saved[3], nullptr);
   }
   InterruptGuard(const InterruptGuard &) = delete;
   InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
   static constexpr int signals[3] = {SIGINT, SIGTERM, SIGHUP};
   const bool restore;
   struct sigaction saved[4];
};

/// The publication of one report: open() checks DIR, takes its lock and makes
/// the staging folder; the report's files go into stage_report_fd(); publish()
/// checks them and puts them in DIR's place. Destroyed unpublished, it removes
/// its staging folder and leaves DIR as it was.
class ReportFolder {
public:
   ReportFolder() = default;
   ReportFolder(const ReportFolder &) = delete;
   ReportFolder &operator=(const ReportFolder &) = delete;
   ~ReportFolder() { discard(); }

   /// Why open() or publish() failed; `bad_target` when DIR itself is not usable.
   const std::string &error() const { return error_; }
   bool bad_target() const { return bad_target_; }
   /// Something publish() could not tidy up, for a warning (the report is in place).
   const std::string &note() const { return note_; }

   int stage_report_fd() const { return report_fd_; }
   /// A path of the file `name` in the staging folder that holds nothing of the
   /// user's paths: libraries such as ROOT expand `$` and `~` in the paths they
   /// are given, and a path is data.
   std::string stage_file(const std::string &name) const
   {
      return "/proc/self/fd/" + std::to_string(report_fd_) + "/" + name;
   }
   std::string stage_report_path() const { return parent_ + "/" + stage_name_ + "/" + stage_report; }
   /// DIR as it will be reached: its real folder, symbolic links resolved.
   std::string target_path() const { return parent_ + "/" + name_; }

   /// `recording`: the file the report is made from, which DIR must not hold
   /// (replacing DIR would remove it).
   bool open(const std::string &target, const std::string &recording = "")
   {
      keep_ = keep_of(recording);
      std::string path = target;
      while (path.size() > 1 && path.back() == '/')
         path.pop_back();
      if (path.empty())
         return refuse("no output folder given");

      struct stat st;
      if (lstat(path.c_str(), &st) == 0) {
         if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
            return refuse(path + " is a symbolic link to nothing (" + errno_text(errno) + ")");
         if (!S_ISDIR(st.st_mode))
            return refuse(path + " exists and is not a folder");
         char *real = realpath(path.c_str(), nullptr);
         if (!real)
            return fail("cannot resolve " + path + ": " + errno_text(errno));
         path = real;
         std::free(real);
         exists_ = true;
      } else if (errno != ENOENT) {
         return fail("cannot look at " + path + ": " + errno_text(errno));
      }
      const std::size_t slash = path.rfind('/');
      name_ = slash == std::string::npos ? path : path.substr(slash + 1);
      parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      if (name_.empty() || name_ == "." || name_ == "..")
         return refuse(target + " cannot be replaced as a whole: name a folder of its own");
      if (!exists_ && !make_folders(parent_))
         return false;

      parent_fd_ = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (parent_fd_ < 0)
         return fail("cannot open the folder " + parent_ + ": " + errno_text(errno));
      if (exists_ && !examine_earlier())
         return false;

      if (!lock())
         return false;
      // A killed run may have left the earlier report in its stage, and DIR
      // missing: once back, it is examined as any earlier report.
      if (remove_stale_stages() && !exists_) {
         exists_ = true;
         if (!examine_earlier())
            return false;
      }

      return make_stage();
   }

   /// A new staging folder for the next report into DIR, the lock still held,
   /// so that no other run comes in between (the reports of a recording still
   /// being written, one after another). The stage of a report not published
   /// goes with what it holds; after a publication DIR is examined again, as
   /// an earlier report: a file of the user's put into it meanwhile is refused.
   bool open_next()
   {
      if (lock_fd_ < 0)
         return fail("the report's folder is not open");
      const bool was_published = published_;
      if (stage_fd_ >= 0)
         remove_stage();
      error_.clear();
      note_.clear();
      if (was_published) {
         published_ = false;
         exists_ = true;
         if (!examine_earlier())
            return false;
      }
      return make_stage();
   }

private:
   /// The staging folder `.DIR.xtalk-stage-XXXXXX/report`, armed for the interrupt handler.
   bool make_stage()
   {
      // No interrupt between the folder's creation and the handler knowing of it.
      char templ[4096];
      std::snprintf(templ, sizeof templ, "%s/.%s.xtalk-stage-XXXXXX", parent_.c_str(), name_.c_str());
      bool made = false;
      int made_errno = 0;
      detail::without_interrupts([&] {
         made = mkdtemp(templ) != nullptr;
         made_errno = errno;
         if (made) {
            stage_name_ = std::strrchr(templ, '/') + 1;
            stage_fd_ = openat(parent_fd_, stage_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (stage_fd_ >= 0 && stage_name_.size() < sizeof detail::active.stage_name)
               arm();
         }
      });
      if (!made)
         return fail("cannot create a staging folder in " + parent_ + ": " + errno_text(made_errno));
      if (!detail::active.armed)
         return fail("cannot open the staging folder " + std::string(templ) + ": " + errno_text(errno));
      if (!write_new_file(stage_fd_, stage_marker, stage_marker_text) || mkdirat(stage_fd_, stage_report, 0777) != 0)
         return fail("cannot write in the staging folder " + std::string(templ) + ": " + errno_text(errno));
      report_fd_ = openat(stage_fd_, stage_report, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (report_fd_ < 0)
         return fail("cannot open the staging folder " + std::string(templ) + ": " + errno_text(errno));
      return true;
   }

public:
   /// Checks every file of the staged report (incomplete_file) and that it
   /// holds nothing else, lists them in its manifest (checked as they are),
   /// gives it DIR's permissions, and puts it in DIR's place in one step. On
   /// failure DIR is as it was.
   bool publish()
   {
      std::vector<FileRecord> record;
      for (const auto &name : report_file_names()) {
         record.emplace_back();
         const std::string problem = incomplete_file(report_fd_, name, &record.back());
         if (!problem.empty())
            return fail(problem);
      }
      std::vector<std::string> extra;
      for_each_entry(report_fd_, [&](const char *name) {
         if (!is_report_file_name(name))
            extra.push_back(name);
      });
      if (!extra.empty())
         return fail("the staging folder holds " + extra.front() + ", which is not a file of a report");
      if (!write_new_file(report_fd_, manifest_name, manifest_text(record).c_str()))
         return fail(std::string("cannot write ") + manifest_name +
                     ", the list of the report's files: " + errno_text(errno));
      const std::string problem = incomplete_file(report_fd_, manifest_name); // whole, valid JSON, on the disk
      if (!problem.empty())
         return fail(problem);
      if (exists_ && fchmod(report_fd_, mode_) != 0)
         return fail("cannot give the report the permissions of " + target_path() + ": " + errno_text(errno));
      if (fsync(report_fd_) != 0)
         return fail("cannot write the report to the disk: " + errno_text(errno));
      int err = 0;
      bool exchanged = false;
      detail::without_interrupts([&] {
         // Once exchanged, the stage holds the earlier DIR, with whatever came
         // into it meanwhile: should this run be killed before it cleans up, a
         // later run must treat it as a finished report, not an unfinished one.
         if (exists_)
            renameat(stage_fd_, stage_marker, stage_fd_, stage_marker_exchanged);
         if (renameat2(stage_fd_, stage_report, parent_fd_, name_.c_str(), RENAME_NOREPLACE) == 0) {
         } else if (errno == EEXIST && exists_) {
            exchanged = renameat2(stage_fd_, stage_report, parent_fd_, name_.c_str(), RENAME_EXCHANGE) == 0;
            if (!exchanged && errno == EINVAL) {
               err = exchange_in_two_steps();
               exchanged = err == 0;
            } else if (!exchanged) {
               err = errno;
            }
         } else if (errno == EINVAL && !exists_) { // a file system without renameat2's flags (NFS)
            err = renameat(stage_fd_, stage_report, parent_fd_, name_.c_str()) == 0 ? 0 : errno;
         } else if (errno == EINVAL && exists_) { // the same, with an earlier report in place
            err = exchange_in_two_steps();
            exchanged = err == 0;
         } else {
            err = errno;
         }
         if (!err)
            detail::active.published = 1;
      });
      if (err)
         return fail("cannot move the report into " + target_path() + ": " + errno_text(err) +
                     (err == EEXIST ? " (it appeared while the report was written)" : ""));
      published_ = true;
      fsync(parent_fd_);
      // The stage now holds the earlier report, if there was one: what it wrote goes.
      if (exchanged && !remove_own_folder(stage_fd_, stage_report, keep_, false))
         note_ += std::string(note_.empty() ? "" : "; ") +
                  "the earlier report's folder held files that it did not write; they are kept in " + parent_ + "/" +
                  stage_name_ + "/" + stage_report;
      else
         remove_stage();
      return true;
   }

private:
   bool refuse(const std::string &why)
   {
      bad_target_ = true;
      return fail(why);
   }
   bool fail(const std::string &why)
   {
      error_ = why;
      return false;
   }

   bool make_folders(const std::string &path)
   {
      struct stat st;
      if (stat(path.c_str(), &st) == 0)
         return S_ISDIR(st.st_mode) ? true : refuse(path + " exists and is not a folder");
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash)))
         return false;
      if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
         return fail("cannot create the folder " + path + ": " + errno_text(errno));
      return true;
   }

   /// Makes the file `name` in `dir_fd`, holding `text`; false with errno set when it cannot.
   static bool write_new_file(int dir_fd, const char *name, const char *text)
   {
      const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0)
         return false;
      const std::size_t n = std::strlen(text);
      errno = EIO; // what a short write leaves
      const bool written = write(fd, text, n) == ssize_t(n);
      const int err = errno;
      if (close(fd) != 0)
         return false;
      errno = err;
      return written;
   }

   /// A new lock file, holding lock_text and locked, with no name yet (or,
   /// where the file system makes no nameless files, a name of its own in
   /// `temporary`): it gets the lock's name only once it is a lock.
   int new_lock_file(std::string &temporary)
   {
      temporary.clear();
      int fd = openat(parent_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
      if (fd < 0) {
         if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return -1;
         std::string templ = parent_ + "/" + lock_name_ + "-XXXXXX";
         fd = mkostemp(&templ[0], O_CLOEXEC);
         if (fd < 0)
            return -1;
         temporary = templ.substr(templ.rfind('/') + 1);
      }
      const std::size_t n = std::strlen(lock_text);
      errno = EIO; // what a short write leaves
      if (write(fd, lock_text, n) != ssize_t(n) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
         const int err = errno;
         if (!temporary.empty())
            unlinkat(parent_fd_, temporary.c_str(), 0);
         close(fd);
         errno = err;
         return -1;
      }
      return fd;
   }

   /// Gives the new lock file `fd` the lock's name, unless something has it; errno says why not.
   bool name_lock_file(int fd, const std::string &temporary)
   {
      if (temporary.empty()) {
         const std::string self = "/proc/self/fd/" + std::to_string(fd);
         return linkat(AT_FDCWD, self.c_str(), parent_fd_, lock_name_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }
      const bool named = linkat(parent_fd_, temporary.c_str(), parent_fd_, lock_name_.c_str(), 0) == 0;
      const int err = errno;
      unlinkat(parent_fd_, temporary.c_str(), 0);
      errno = err;
      return named;
   }

   /// Takes the lock `.DIR.xtalk-lock` beside DIR, or says who has it. Only
   /// the run that holds it removes it (at its end), and one that a killed
   /// run left behind (holding lock_text, locked by no one) is removed by the
   /// next; a file of that name that is not a lock is the user's: refused.
   bool lock()
   {
      lock_name_ = "." + name_ + ".xtalk-lock";
      const std::string lock_path = parent_ + "/" + lock_name_;
      const std::string why_here = " (a report replaces its folder in one rename, so it needs to write in the "
                                   "folder around it)";
      if (lock_name_.size() >= sizeof detail::active.lock_name)
         return refuse(target_path() + ": the name is too long for the report's lock file");
      for (int attempt = 0; attempt < 100; ++attempt) {
         std::string temporary;
         const int fd = new_lock_file(temporary);
         if (fd < 0)
            return fail("cannot create the lock file " + lock_path + ": " + errno_text(errno) + why_here);
         bool named = false;
         int err = 0;
         detail::without_interrupts([&] { // no interrupt between the lock's name and the handler knowing of it
            named = name_lock_file(fd, temporary);
            err = errno;
            if (named) {
               lock_fd_ = fd;
               std::strcpy(detail::active.lock_name, lock_name_.c_str());
               detail::active.parent_fd = parent_fd_;
               detail::active.locked = 1;
            }
         });
         if (named)
            return true;
         close(fd);
         if (err != EEXIST)
            return fail("cannot create the lock file " + lock_path + ": " + errno_text(err) + why_here);

         // A file has the name: another run's lock, one that a killed run left, or the user's.
         const int held = openat(parent_fd_, lock_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
         if (held < 0 && errno == ENOENT)
            continue; // its run has just removed it
         struct stat st;
         if (held < 0 || fstat(held, &st) != 0 || !S_ISREG(st.st_mode)) {
            const int open_errno = errno;
            if (held >= 0)
               close(held);
            if (held < 0 && open_errno != ELOOP)
               return fail("cannot open the lock file " + lock_path + ": " + errno_text(open_errno));
            return refuse(lock_path + " is not the lock file of an xtalk report; the report needs that name for its "
                                      "lock, and keeps the file: move it away");
         }
         if (flock(held, LOCK_EX | LOCK_NB) != 0) {
            const int lock_errno = errno;
            close(held);
            return fail(lock_errno == EWOULDBLOCK ? "another xtalk report is being written into " + target_path() +
                                                       "; run this one when it has finished"
                                                  : "cannot lock " + lock_path + ": " + errno_text(lock_errno));
         }
         // Locked by no one. Still under the name (not one its run just removed)?
         struct stat named_st;
         const bool current = fstatat(parent_fd_, lock_name_.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              named_st.st_ino == st.st_ino && named_st.st_dev == st.st_dev;
         char text[256];
         const ssize_t n = current ? pread(held, text, sizeof text, 0) : 0;
         const bool abandoned = n == ssize_t(std::strlen(lock_text)) && std::memcmp(text, lock_text, n) == 0 &&
                                st.st_uid == geteuid();
         if (current && abandoned)
            unlinkat(parent_fd_, lock_name_.c_str(), 0); // we hold its lock: no one else removes it meanwhile
         close(held);
         if (current && !abandoned)
            return refuse(lock_path + " is not the lock file of an xtalk report; the report needs that name for its "
                                      "lock, and keeps the file: move it away");
      }
      return fail("cannot take the lock " + lock_path + ": it keeps changing hands");
   }

   /// For file systems without RENAME_EXCHANGE: the earlier report moves into
   /// the stage, then the new one into its place. A reader may find no DIR
   /// for that moment, but never a mix. Returns 0 or the errno.
   int exchange_in_two_steps()
   {
      if (renameat(parent_fd_, name_.c_str(), stage_fd_, stage_earlier) != 0)
         return errno;
      if (renameat(stage_fd_, stage_report, parent_fd_, name_.c_str()) != 0) {
         const int err = errno;
         renameat(stage_fd_, stage_earlier, parent_fd_, name_.c_str());
         return err;
      }
      renameat(stage_fd_, stage_earlier, stage_fd_, stage_report); // where the cleanup looks for it
      return 0;
   }

   /// DIR exists: it may be replaced only when it is an earlier report, as the
   /// report wrote it, on the same file system as its parent. Keeps its mode.
   bool examine_earlier()
   {
      const int fd = openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat parent_st, dir_st;
      if (fd < 0 || fstat(fd, &dir_st) != 0 || fstat(parent_fd_, &parent_st) != 0) {
         const int err = errno;
         if (fd >= 0)
            close(fd);
         return fail("cannot open " + target_path() + ": " + errno_text(err));
      }
      mode_ = dir_st.st_mode & 07777;
      const Manifest manifest = read_manifest(fd);
      const std::vector<std::string> foreign = foreign_entries(fd, manifest, keep_);
      close(fd);
      // Report files and no manifest: maybe a report of an xtalk that listed its files in an extended attribute.
      const bool earlier_kind =
         !manifest.present && std::all_of(foreign.begin(), foreign.end(), [](const std::string &f) {
            return f.size() > std::strlen(not_written) &&
                   f.compare(f.size() - std::strlen(not_written), std::string::npos, not_written) == 0;
         });
      if (dir_st.st_dev != parent_st.st_dev)
         return refuse(target_path() + " is a mount point, which the report cannot replace in one step; "
                              "give a folder inside it");
      if (!foreign.empty())
         return refuse(target_path() + " holds files that an xtalk report did not write, or that changed since (" +
                       foreign.front() +
                       (foreign.size() > 1 ? ", and " + std::to_string(foreign.size() - 1) + " more" : "") +
                       "); the report replaces its folder as a whole, so it touches none of them: give a new "
                       "folder" +
                       (earlier_kind ? std::string(" (it has no ") + manifest_name +
                                          ": if it is a report of an earlier xtalk, which listed its files in an "
                                          "extended attribute of the folder instead, it may be removed by hand)"
                                     : ""));
      return true;
   }

   void arm()
   {
      detail::active.pending = 0;
      std::strcpy(detail::active.stage_name, stage_name_.c_str());
      detail::active.parent_fd = parent_fd_;
      detail::active.stage_fd = stage_fd_;
      detail::active.published = 0;
      detail::active.armed = 1;
   }

   /// Staging folders of runs into the same DIR that were killed: this run
   /// holds DIR's lock, so no other run is writing one. Only folders named as
   /// mkdtemp names them, of this user, holding the marker's text; in them,
   /// only what remove_own_folder removes (a file of anyone else's keeps the
   /// folder). Returns whether it moved an earlier report back into DIR.
   bool remove_stale_stages()
   {
      bool restored = false;
      const std::string prefix = "." + name_ + ".xtalk-stage-";
      std::vector<std::string> stale;
      for_each_entry(parent_fd_, [&](const char *name) {
         if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0 && std::strlen(name) == prefix.size() + 6)
            stale.push_back(name);
      });
      for (const auto &s : stale) {
         const int sfd = openat(parent_fd_, s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
         if (sfd < 0)
            continue;
         struct stat st;
         std::string marker;
         const bool exchanged = record_of(sfd, stage_marker_exchanged, &marker).size >= 0;
         const bool ours = fstat(sfd, &st) == 0 && st.st_uid == geteuid() &&
                           (exchanged || record_of(sfd, stage_marker, &marker).size >= 0) &&
                           marker == stage_marker_text;
         // Killed between the two steps of an exchange: DIR is missing and the
         // earlier report is here; it goes back, as the run never published.
         if (ours && exchanged && put_back_earlier(sfd))
            restored = true;
         if (ours && remove_own_folder(sfd, stage_report, keep_, !exchanged) &&
             remove_own_folder(sfd, stage_earlier, keep_, false)) {
            unlinkat(sfd, exchanged ? stage_marker_exchanged : stage_marker, 0);
            unlinkat(parent_fd_, s.c_str(), AT_REMOVEDIR);
         }
         close(sfd);
      }
      return restored;
   }

   /// Moves a stage's earlier report back to DIR, if DIR is missing.
   bool put_back_earlier(int stage_fd)
   {
      if (renameat2(stage_fd, stage_earlier, parent_fd_, name_.c_str(), RENAME_NOREPLACE) == 0)
         return true;
      if (errno != EINVAL) // EINVAL: no flags here (NFS); the lock keeps other runs out
         return false;
      struct stat st;
      return fstatat(parent_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
             renameat(stage_fd, stage_earlier, parent_fd_, name_.c_str()) == 0;
   }

   void remove_stage()
   {
      detail::active.armed = 0;
      if (report_fd_ >= 0) {
         if (!published_)
            detail::remove_entries(report_fd_);
         close(report_fd_);
         report_fd_ = -1;
      }
      if (stage_fd_ >= 0) {
         if (!published_)
            unlinkat(stage_fd_, stage_report, AT_REMOVEDIR);
         unlinkat(stage_fd_, stage_marker, 0);
         unlinkat(stage_fd_, stage_marker_exchanged, 0);
         unlinkat(parent_fd_, stage_name_.c_str(), AT_REMOVEDIR);
         close(stage_fd_);
         stage_fd_ = -1;
      }
   }

   void discard()
   {
      if (!published_ || stage_fd_ >= 0)
         remove_stage();
      if (lock_fd_ >= 0) { // only the run that holds the lock gets here with it
         struct stat held, named;
         if (fstat(lock_fd_, &held) == 0 && fstatat(parent_fd_, lock_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
             held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            unlinkat(parent_fd_, lock_name_.c_str(), 0);
         detail::active.locked = 0;
         close(lock_fd_);
      }
      if (parent_fd_ >= 0)
         close(parent_fd_);
      lock_fd_ = parent_fd_ = -1;
      detail::active.forget(); // but whether it published: a signal now must not undo the success
   }

   std::string parent_, name_, stage_name_, lock_name_;
   Keep keep_;
   mode_t mode_ = 0;
   bool exists_ = false;
   bool published_ = false;
   bool bad_target_ = false;
   int parent_fd_ = -1, lock_fd_ = -1, stage_fd_ = -1, report_fd_ = -1;
   std::string error_, note_;
};

} // namespace report_folder

#endif
