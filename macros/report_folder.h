/// \file
/// Publication of a report folder: all of it or nothing, one writer at a time,
/// and nothing removed that a report did not write. Nothing here depends on ROOT.
///
/// A report into DIR is written into a staging folder made for this run only,
/// `.DIR.xtalk-stage-XXXXXX/report` beside DIR (so on DIR's file system), and
/// then takes DIR's place in one rename: a reader sees the whole old report or
/// the whole new one. When DIR already holds a report, the two folders are
/// exchanged atomically (`renameat2` with RENAME_EXCHANGE) and the old one is
/// removed afterwards, file by known file.
///
/// - DIR must be new, empty, or hold nothing but report files (an earlier
///   report): a folder of the user's own files is refused, never replaced.
/// - A lock file `.DIR.xtalk-lock` beside DIR (flock, removed when the run
///   ends) keeps a second report into the same DIR out while one is written.
/// - An interrupt (SIGINT, SIGTERM, SIGHUP) before publication removes the
///   staging folder and the lock and exits with 128 + the signal number; once
///   the report is in place, it is too late to undo and the run completes. A
///   staging folder that a killed run (SIGKILL) left is removed by the next
///   run into DIR.
/// - The user's paths are only ever handed to system calls, never expanded:
///   the report's files are named through the staging folder's descriptor.

#ifndef XTALK_REPORT_FOLDER_H
#define XTALK_REPORT_FOLDER_H

#include <cerrno>
#include <csignal>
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

#include "../ana/xtalk.h"

namespace report_folder {

/// Every file a report folder holds.
inline const std::vector<std::string> &report_file_names()
{
   static const std::vector<std::string> names = [] {
      std::vector<std::string> n = {"cross_talk_even.txt", "cross_talk_odd.txt", "summary.json",
                                    "cross_talk.csv",      "xtalk.root",         "report.pdf",
                                    "amp_all.pdf",         "headline.png",       "overview.png",
                                    "stability.png",       "pedestal_noise.png"};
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
constexpr const char *stage_report = "report";

inline std::string errno_text(int err)
{
   return std::strerror(err);
}

/// Removes the report files of the folder `name` in `parent_fd`, then the
/// folder if that leaves it empty. Returns false when it holds anything else,
/// which stays.
inline bool remove_report_folder(int parent_fd, const char *name)
{
   const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0)
      return errno == ENOENT;
   for (const auto &n : report_file_names())
      unlinkat(fd, n.c_str(), 0);
   close(fd);
   return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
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

/// Names in a folder other than report files; empty when it is an earlier report or empty.
inline std::vector<std::string> foreign_entries(int dir_fd)
{
   std::vector<std::string> foreign;
   const bool listed = for_each_entry(dir_fd, [&](const char *name) {
      struct stat st;
      if (!is_report_file_name(name) || fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
         foreign.push_back(name);
   });
   if (!listed)
      foreign.push_back("(it cannot be listed: " + errno_text(errno) + ")");
   return foreign;
}

namespace detail {
// What the interrupt handler needs, in a form it can use without allocating.
struct ActiveStage {
   volatile std::sig_atomic_t locked = 0;    ///< this run holds the lock file
   volatile std::sig_atomic_t armed = 0;     ///< a stage exists and is not yet published
   volatile std::sig_atomic_t deferring = 0; ///< a step is under way that a signal must not cut in two
   volatile std::sig_atomic_t pending = 0;   ///< the signal that came meanwhile
   volatile std::sig_atomic_t published = 0;  ///< the new report is in place: too late to undo
   int parent_fd = -1;
   int stage_fd = -1;
   char stage_name[256] = {};
   char lock_name[256] = {};
};
inline ActiveStage active;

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
   if (active.deferring) {
      active.pending = sig; // acted on when the step is over
      return;
   }
   if (active.armed) {
      const int report_fd = openat(active.stage_fd, stage_report, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (report_fd >= 0) {
         remove_entries(report_fd);
         close(report_fd);
      }
      unlinkat(active.stage_fd, stage_report, AT_REMOVEDIR);
      unlinkat(active.stage_fd, stage_marker, 0);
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
   active.deferring = 1;
   step();
   active.deferring = 0;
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

/// Checks one finished file of the staging folder: present, not empty, of the
/// shape its kind must have when complete (a PNG to its IEND chunk, a PDF to
/// its %%EOF, a table of 16 lines, the summary to its closing brace), and on
/// the disk (fsync). Returns what is
/// wrong, or an empty text.
inline std::string incomplete_file(int dir_fd, const std::string &name)
{
   const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0)
      return name + ": " + errno_text(errno);
   std::string text;
   char buf[65536];
   ssize_t n;
   while ((n = read(fd, buf, sizeof buf)) > 0)
      text.append(buf, n);
   const int read_errno = n < 0 ? errno : 0;
   const int sync_errno = fsync(fd) != 0 ? errno : 0;
   close(fd);
   if (read_errno)
      return name + ": " + errno_text(read_errno);
   if (sync_errno)
      return name + ": " + errno_text(sync_errno);
   if (text.empty())
      return name + ": empty";
   auto kind = [&](const std::string &suffix) {
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
   };
   if (kind(".png")) {
      // Signature, then chunks of length, type, data and CRC, the last one IEND.
      if (text.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
         return name + ": not a PNG file";
      std::size_t at = 8;
      while (at + 12 <= text.size()) {
         const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
         const std::size_t length = std::size_t(byte(at)) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
         const std::string type = text.substr(at + 4, 4);
         at += 12 + length;
         if (type == "IEND")
            return at == text.size() ? "" : name + ": data after the end of the image";
      }
      return name + ": the image is cut short (" + std::to_string(text.size()) + " bytes)";
   }
   if (kind(".pdf")) {
      const std::size_t end = text.rfind("%%EOF");
      if (text.compare(0, 5, "%PDF-") != 0 || end == std::string::npos || text.find_first_not_of("\r\n", end + 5) != std::string::npos)
         return name + ": the PDF is cut short (" + std::to_string(text.size()) + " bytes)";
      return "";
   }
   if (kind(".root") && text.compare(0, 4, "root") != 0)
      return name + ": not a ROOT file";
   if (kind(".csv") && (text.compare(0, 7, "parity,") != 0 || text.back() != '\n'))
      return name + ": the table is cut short (" + std::to_string(text.size()) + " bytes)";
   if (kind(".json") && text.compare(text.size() >= 2 ? text.size() - 2 : 0, 2, "}\n") != 0)
      return name + ": the summary is cut short (" + std::to_string(text.size()) + " bytes)";
   if (kind(".txt")) {
      std::size_t lines = 0;
      for (char c : text)
         lines += c == '\n';
      if (lines != 16 || text.back() != '\n')
         return name + ": the table has " + std::to_string(lines) + " complete lines, not 16";
   }
   return "";
}

/// The publication of one report: open() checks DIR, takes its lock and makes
/// the staging folder; the report's files go into stage_report_fd(); publish()
/// puts them in DIR's place. Destroyed unpublished, it removes its staging
/// folder and leaves DIR as it was.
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

   bool open(const std::string &target)
   {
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
      if (exists_) {
         const int fd = openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
         struct stat parent_st, dir_st;
         if (fd < 0 || fstat(fd, &dir_st) != 0 || fstat(parent_fd_, &parent_st) != 0) {
            const int err = errno;
            if (fd >= 0)
               close(fd);
            return fail("cannot open " + path + ": " + errno_text(err));
         }
         const std::vector<std::string> foreign = foreign_entries(fd);
         close(fd);
         if (dir_st.st_dev != parent_st.st_dev)
            return refuse(path + " is a mount point, which the report cannot replace in one step; "
                                 "give a folder inside it");
         if (!foreign.empty())
            return refuse(path + " holds files that are not part of an xtalk report (" + foreign.front() +
                          (foreign.size() > 1 ? ", ..." : "") +
                          "); the report replaces its folder as a whole, so give a new folder");
      }

      if (!lock())
         return false;
      remove_stale_stages();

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
      const int marker = openat(stage_fd_, stage_marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (marker < 0 || close(marker) != 0 || mkdirat(stage_fd_, stage_report, 0777) != 0)
         return fail("cannot write in the staging folder " + std::string(templ) + ": " + errno_text(errno));
      report_fd_ = openat(stage_fd_, stage_report, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (report_fd_ < 0)
         return fail("cannot open the staging folder " + std::string(templ) + ": " + errno_text(errno));
      return true;
   }

   /// Puts the staged report in DIR's place in one step. On failure DIR is as it was.
   bool publish()
   {
      if (fsync(report_fd_) != 0)
         return fail("cannot write the report to the disk: " + errno_text(errno));
      int err = 0;
      bool exchanged = false;
      detail::without_interrupts([&] {
         if (renameat2(stage_fd_, stage_report, parent_fd_, name_.c_str(), RENAME_NOREPLACE) == 0) {
         } else if (errno == EEXIST && exists_) {
            exchanged = renameat2(stage_fd_, stage_report, parent_fd_, name_.c_str(), RENAME_EXCHANGE) == 0;
            if (!exchanged && errno == EINVAL) {
               err = exchange_in_two_steps();
               exchanged = err == 0;
            } else if (!exchanged) {
               err = errno;
            }
         } else if (errno == EINVAL && !exists_) { // a file system without renameat2's flags
            err = renameat(stage_fd_, stage_report, parent_fd_, name_.c_str()) == 0 ? 0 : errno;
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
      // The stage now holds the earlier report, if there was one.
      if (exchanged && !remove_report_folder(stage_fd_, stage_report))
         note_ = "the earlier report held files that are not part of a report; they are kept in " + parent_ + "/" +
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

   /// Takes the lock file `.DIR.xtalk-lock` beside DIR, or says who has it.
   /// The file is removed when the run ends; a lock taken on a file that
   /// another run removed meanwhile is not the lock, so that is tried again.
   bool lock()
   {
      lock_name_ = "." + name_ + ".xtalk-lock";
      for (;;) {
         lock_fd_ = openat(parent_fd_, lock_name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
         if (lock_fd_ < 0)
            return fail("cannot create the lock file " + parent_ + "/" + lock_name_ + ": " + errno_text(errno) +
                        " (a report replaces its folder in one rename, so it needs to write in the folder around it)");
         if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
            return fail(errno == EWOULDBLOCK ? "another xtalk report is being written into " + target_path() +
                                                  "; run this one when it has finished"
                                             : "cannot lock " + parent_ + "/" + lock_name_ + ": " + errno_text(errno));
         struct stat held, named;
         if (fstat(lock_fd_, &held) == 0 && fstatat(parent_fd_, lock_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
             held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            if (lock_name_.size() < sizeof detail::active.lock_name) {
               std::strcpy(detail::active.lock_name, lock_name_.c_str());
               detail::active.parent_fd = parent_fd_;
               detail::active.locked = 1;
            }
            return true;
         }
         close(lock_fd_);
         lock_fd_ = -1;
      }
   }

   /// For file systems without RENAME_EXCHANGE: the earlier report moves into
   /// the stage, then the new one into its place. A reader may find no DIR
   /// for that moment, but never a mix. Returns 0 or the errno.
   int exchange_in_two_steps()
   {
      const char *earlier = "earlier";
      if (renameat(parent_fd_, name_.c_str(), stage_fd_, earlier) != 0)
         return errno;
      if (renameat(stage_fd_, stage_report, parent_fd_, name_.c_str()) != 0) {
         const int err = errno;
         renameat(stage_fd_, earlier, parent_fd_, name_.c_str());
         return err;
      }
      renameat(stage_fd_, earlier, stage_fd_, stage_report); // where the cleanup looks for it
      return 0;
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

   /// Staging folders of runs into the same DIR that were killed: only those,
   /// since this run holds DIR's lock, and only with their marker.
   void remove_stale_stages()
   {
      const std::string prefix = "." + name_ + ".xtalk-stage-";
      std::vector<std::string> stale;
      for_each_entry(parent_fd_, [&](const char *name) {
         if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0)
            stale.push_back(name);
      });
      for (const auto &s : stale) {
         const int sfd = openat(parent_fd_, s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
         if (sfd < 0)
            continue;
         if (faccessat(sfd, stage_marker, F_OK, AT_SYMLINK_NOFOLLOW) == 0 && remove_report_folder(sfd, stage_report)) {
            unlinkat(sfd, stage_marker, 0);
            unlinkat(parent_fd_, s.c_str(), AT_REMOVEDIR);
         }
         close(sfd);
      }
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
         unlinkat(parent_fd_, stage_name_.c_str(), AT_REMOVEDIR);
         close(stage_fd_);
         stage_fd_ = -1;
      }
   }

   void discard()
   {
      if (!published_ || stage_fd_ >= 0)
         remove_stage();
      if (lock_fd_ >= 0) {
         unlinkat(parent_fd_, lock_name_.c_str(), 0); // still locked: no other run holds this file
         detail::active.locked = 0;
         close(lock_fd_);
      }
      if (parent_fd_ >= 0)
         close(parent_fd_);
      lock_fd_ = parent_fd_ = -1;
      const std::sig_atomic_t published = detail::active.published; // a signal now must not undo the success
      detail::active = {};
      detail::active.published = published;
   }

   std::string parent_, name_, stage_name_, lock_name_;
   bool exists_ = false;
   bool published_ = false;
   bool bad_target_ = false;
   int parent_fd_ = -1, lock_fd_ = -1, stage_fd_ = -1, report_fd_ = -1;
   std::string error_, note_;
};

} // namespace report_folder

#endif
