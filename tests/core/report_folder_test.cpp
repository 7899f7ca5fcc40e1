// The report folder: which files count as complete, and how a folder is
// staged, refused, locked and replaced, on a real file system.

#include "report_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/types.h>

namespace {
namespace fs = std::filesystem;
using report_folder::ReportFolder;

std::string slurp(const fs::path &p)
{
   std::ifstream in(p, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

void spit(const fs::path &p, const std::string &text)
{
   std::ofstream(p, std::ios::binary) << text;
}

std::string chunk(const std::string &type, const std::string &data)
{
   std::string c;
   for (int shift : {24, 16, 8, 0})
      c += static_cast<char>(data.size() >> shift & 0xff);
   return c + type + data + std::string(4, '\0'); // the CRC is not checked
}

std::string png_with(const std::string &tag)
{
   return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) + chunk("IDAT", tag + "pixels") +
          chunk("IEND", "");
}

/// A small PDF laid out as ROOT writes one: objects, one classic cross-reference table, trailer.
std::string pdf_with(const std::string &tag)
{
   std::string pdf = "%PDF-1.4\n";
   std::vector<std::size_t> offsets;
   for (const std::string &body :
        {std::string("<<\n/Type /Catalog\n/Pages 2 0 R\n>>"), "<<\n/Type /Pages\n/Kids []\n/Count 0\n/Tag (" + tag + ")\n>>",
         "<</Length " + std::to_string(tag.size() + 10) + "/Filter/None>>\nstream\n" + tag + " in bytes\nendstream"}) {
      offsets.push_back(pdf.size());
      pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
   }
   const std::size_t xref = pdf.size();
   pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
   for (std::size_t o : offsets) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
      pdf += entry;
   }
   return pdf + "trailer\n<<\n/Size " + std::to_string(offsets.size() + 1) + "\n/Root 1 0 R\n>>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
}

std::string table_with(const std::string &tag)
{
   std::string t = tag + "\n";
   for (int i = 1; i < 16; ++i)
      t += "line " + std::to_string(i) + "\n";
   return t;
}

/// A complete file of the kind `name` names, holding `tag`.
std::string complete_file(const std::string &name, const std::string &tag)
{
   const std::string kind = fs::path(name).extension();
   if (kind == ".png")
      return png_with(tag);
   if (kind == ".pdf")
      return pdf_with(tag);
   if (kind == ".txt")
      return table_with(tag);
   if (kind == ".csv")
      return "parity,pulse,channel,ratio,error\n" + tag + "\n";
   if (kind == ".json")
      return "{\"tag\": \"" + tag + "\"}\n";
   return "root" + tag; // xtalk.root: only its start is checked here; ROOT reads it back in the report
}

/// Every entry under `dir` with its content (a folder's as "folder", a link's
/// target) and permissions: to compare a folder before and after.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
   std::map<std::string, std::string> tree;
   for (const auto &e : fs::recursive_directory_iterator(dir)) {
      const auto rel = fs::relative(e.path(), dir).string();
      const auto perms = std::to_string(static_cast<int>(fs::symlink_status(e.path()).permissions()));
      if (e.is_symlink())
         tree[rel] = "link " + fs::read_symlink(e.path()).string();
      else if (e.is_directory())
         tree[rel] = "folder " + perms;
      else
         tree[rel] = perms + " " + (e.is_regular_file() ? slurp(e.path()) : "special");
   }
   return tree;
}

/// A fresh folder for each test, removed after it.
class ReportFolderTest : public ::testing::Test {
protected:
   fs::path top;
   void SetUp() override
   {
      char templ[] = "/tmp/xtalk_report_folder_test.XXXXXX";
      top = mkdtemp(templ);
   }
   void TearDown() override { fs::remove_all(top); }

   /// Every name in `dir`, hidden ones too.
   static std::set<std::string> names(const fs::path &dir)
   {
      std::set<std::string> n;
      for (const auto &e : fs::directory_iterator(dir))
         n.insert(e.path().filename());
      return n;
   }

   /// Writes a whole report, each file complete and holding `tag`, through the folder's stage.
   static void stage_report(const ReportFolder &folder, const std::string &tag)
   {
      for (const auto &name : report_folder::report_file_names())
         spit(folder.stage_file(name), complete_file(name, tag));
   }

   /// A report into `dir` as a report run writes it; false (and why) when it fails.
   static ::testing::AssertionResult publish_report(const fs::path &dir, const std::string &tag)
   {
      ReportFolder folder;
      if (!folder.open(dir.string()))
         return ::testing::AssertionFailure() << "open: " << folder.error();
      stage_report(folder, tag);
      if (!folder.publish())
         return ::testing::AssertionFailure() << "publish: " << folder.error();
      return ::testing::AssertionSuccess();
   }
};

std::string problem_with(const fs::path &dir, const std::string &name, const std::string &text)
{
   spit(dir / name, text);
   const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
   const std::string problem = report_folder::incomplete_file(fd, name);
   close(fd);
   return problem;
}

TEST(Sha256, KnownAnswers)
{
   struct Case {
      std::string text, digest;
   };
   for (const Case &c :
        {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
         Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
         Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
         Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}}) {
      report_folder::Sha256 sha;
      // In pieces that straddle the 64-byte blocks.
      for (std::size_t at = 0; at < c.text.size(); at += 37)
         sha.add(c.text.data() + at, std::min<std::size_t>(37, c.text.size() - at));
      EXPECT_EQ(sha.hex(), c.digest) << c.text.size() << " bytes";
   }
}

TEST_F(ReportFolderTest, CompleteFilesPassAndEveryCutIsCaught)
{
   struct Case {
      std::string name, text;
   };
   for (const Case &c : {Case{"a.png", png_with("x")}, Case{"a.pdf", pdf_with("x")}, Case{"a.txt", table_with("x")}}) {
      EXPECT_EQ(problem_with(top, c.name, c.text), "") << c.name;
      for (std::size_t cut = 0; cut < c.text.size(); ++cut) {
         // A PDF cut in its trailing line feed still ends with %%EOF: complete.
         if (c.name == "a.pdf" && cut == c.text.size() - 1)
            continue;
         EXPECT_NE(problem_with(top, c.name, c.text.substr(0, cut)), "") << c.name << " cut to " << cut << " bytes";
      }
   }
   // Pieces lost or damaged inside a file whose end is whole.
   const std::string pdf = pdf_with("a longer tag, so that a piece of it can go");
   const std::size_t tag = pdf.find("a longer");
   struct Damage {
      const char *what;
      std::string name, text;
   };
   for (const Damage &d : {
           Damage{"data after IEND", "b.png", png_with("x") + "x"},
           Damage{"17 lines", "c.txt", table_with("x") + "one more\n"},
           Damage{"not a PNG", "d.png", "GIF89a" + png_with("x").substr(6)},
           Damage{"a PNG with a chunk lost", "e.png", png_with("x").erase(33, 25)},
           Damage{"a PDF with bytes lost inside an object", "f.pdf", std::string(pdf).erase(tag, 10)},
           Damage{"a PDF with bytes lost inside a stream", "l.pdf",
                  std::string(pdf).erase(pdf.find(" in bytes\nendstream") - 5, 5)},
           Damage{"a PDF with bytes added inside a stream", "m.pdf",
                  std::string(pdf).insert(pdf.find(" in bytes\nendstream"), "more")},
           Damage{"a PDF with an object's end lost", "g.pdf", std::string(pdf).replace(pdf.find("endobj", tag), 6, "xxxxxx")},
           Damage{"a PDF without its table", "h.pdf", std::string(pdf).replace(pdf.find("xref\n0"), 4, "xxxx")},
           Damage{"a PDF whose table is cut", "i.pdf",
                  std::string(pdf).erase(pdf.find("trailer") - 20, 20)},
           Damage{"a PDF without a trailer", "j.pdf", std::string(pdf).replace(pdf.find("/Root"), 5, "/Roof")},
           Damage{"a PDF whose startxref points elsewhere", "k.pdf",
                  std::string(pdf).replace(pdf.rfind("startxref\n") + 10, std::to_string(pdf.find("xref\n0")).size(),
                                           std::to_string(pdf.find("xref\n0") + 1))},
        })
      EXPECT_NE(problem_with(top, d.name, d.text), "") << d.what;
   const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
   EXPECT_NE(report_folder::incomplete_file(fd, "missing.png"), "");
   close(fd);
}

TEST_F(ReportFolderTest, NewFolderAppearsWholeAndNothingElseStays)
{
   const fs::path dir = top / "new" / "deeper" / "report";
   {
      ReportFolder folder;
      ASSERT_TRUE(folder.open(dir.string() + "/")) << folder.error();
      EXPECT_FALSE(fs::exists(dir)) << "nothing is in place before publication";
      stage_report(folder, "new");
      ASSERT_TRUE(folder.publish()) << folder.error();
   }
   EXPECT_EQ(names(dir).size(), report_folder::report_file_names().size());
   EXPECT_EQ(slurp(dir / "overview.png"), png_with("new"));
   EXPECT_EQ(names(dir.parent_path()), std::set<std::string>{"report"}) << "no stage or lock is left beside it";
}

TEST_F(ReportFolderTest, EarlierReportIsReplacedAsAWhole)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "earlier"));
   {
      ReportFolder folder;
      ASSERT_TRUE(folder.open(dir.string())) << folder.error();
      stage_report(folder, "new");
      EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), table_with("earlier")) << "the earlier report stays until publication";
      ASSERT_TRUE(folder.publish()) << folder.error();
   }
   EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), table_with("new"));
   EXPECT_EQ(slurp(dir / "amp_ch07.png"), png_with("new"));
   EXPECT_EQ(names(dir).size(), report_folder::report_file_names().size());
   EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << "the earlier report is gone, and no stage or lock is left";
}

TEST_F(ReportFolderTest, IncompleteStagedFileIsNotPublished)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "earlier"));
   const auto before = snapshot(top);
   for (const std::string name : {"report.pdf", "amp_ch13.png", "summary.json", "cross_talk_even.txt", "xtalk.root"}) {
      {
         ReportFolder folder;
         ASSERT_TRUE(folder.open(dir.string())) << folder.error();
         stage_report(folder, "new");
         const std::string whole = complete_file(name, "new");
         spit(folder.stage_file(name), whole.substr(0, name == "xtalk.root" ? 2 : whole.size() / 2));
         EXPECT_FALSE(folder.publish()) << name << " cut in half is published";
         EXPECT_NE(folder.error().find(name), std::string::npos) << folder.error();
      }
      EXPECT_EQ(snapshot(top), before) << name << ": the folder and what is beside it are as they were";
   }
   ReportFolder folder; // a file more than a report's
   ASSERT_TRUE(folder.open(dir.string())) << folder.error();
   stage_report(folder, "new");
   spit(folder.stage_file("stray.txt"), "not a report file");
   EXPECT_FALSE(folder.publish()) << "a stage holding more than a report's files is published";
}

TEST_F(ReportFolderTest, UnpublishedReportLeavesTheFolderAsItWas)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "earlier"));
   const auto before = snapshot(top);
   {
      ReportFolder folder;
      ASSERT_TRUE(folder.open(dir.string())) << folder.error();
      stage_report(folder, "new");
   } // a failure: destroyed without publish()
   EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << "the staging folder and the lock are gone";
   EXPECT_EQ(snapshot(top), before);
}

TEST_F(ReportFolderTest, FoldersItMayNotReplaceAreRefusedAndKept)
{
   fs::create_directories(top / "recordings");
   spit(top / "recordings" / "run42.txt", "1 2 3");
   spit(top / "recordings" / "overview.png", "a report file beside a recording");
   fs::create_directories(top / "nested" / "sub");
   spit(top / "a_file", "data");
   fs::create_directory_symlink(top / "nowhere", top / "dangling");
   for (const std::string target : {"recordings", "nested", "a_file", "dangling", "recordings/run42.txt"}) {
      ReportFolder folder;
      EXPECT_FALSE(folder.open((top / target).string())) << target;
      EXPECT_TRUE(folder.bad_target()) << target << ": " << folder.error();
   }
   EXPECT_EQ(slurp(top / "recordings" / "run42.txt"), "1 2 3");
   EXPECT_EQ(names(top / "recordings").size(), 2u);
   EXPECT_EQ(names(top), (std::set<std::string>{"recordings", "nested", "a_file", "dangling"}))
      << "no stage or lock is made for a refused folder";
}

/// Files of the user's under the names a report writes, or changed since a
/// report wrote them, and the recording itself: the folder is refused, and
/// nothing in it or beside it changes.
TEST_F(ReportFolderTest, FilesItDidNotWriteAreNeverReplaced)
{
   struct Case {
      const char *what;
      bool earlier_report;             // DIR holds a report published before
      std::vector<std::pair<std::string, std::string>> files; // then written into DIR (name, text)
      std::string recording;           // the recording, by its name in DIR ("" for one elsewhere)
      const char *link_recording = ""; // a hard link to the recording under this name in DIR
   };
   const std::string run = "1 2 3 4\n";
   const std::vector<Case> cases = {
      {"a recording copied to a table's name", false, {{"cross_talk_odd.txt", run}}, "cross_talk_odd.txt"},
      {"a recording named summary.json", false, {{"summary.json", run}}, "summary.json"},
      {"a PDF of the user's named report.pdf", false, {{"report.pdf", pdf_with("mine")}}, ""},
      {"every report file, each written by hand", false, {}, ""},
      {"an earlier report whose table the user edited", true, {{"cross_talk_even.txt", table_with("edited")}}, ""},
      {"an earlier report whose PNG is the user's, of the same size", true, {{"headline.png", png_with("mine")}}, ""},
      {"an earlier report with a file of the user's beside", true, {{"notes.txt", "mine\n"}}, ""},
      {"an earlier report holding the recording itself", true, {}, "cross_talk_odd.txt"},
      {"an earlier report with the recording linked under a report file's name", true, {}, "", "overview.png"},
   };
   for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case &c = cases[i];
      const fs::path base = top / std::to_string(i), dir = base / "o";
      fs::create_directories(base);
      if (c.earlier_report) {
         ASSERT_TRUE(publish_report(dir, "earlier")) << c.what;
      }
      fs::create_directories(dir);
      std::vector<std::pair<std::string, std::string>> files = c.files;
      if (std::string(c.what).rfind("every report file", 0) == 0)
         for (const auto &name : report_folder::report_file_names())
            files.emplace_back(name, complete_file(name, "by hand"));
      for (const auto &[name, text] : files)
         spit(dir / name, text);
      fs::path recording = c.recording.empty() ? base / "run.txt" : dir / c.recording;
      if (c.recording.empty())
         spit(recording, run);
      if (*c.link_recording) {
         fs::remove(dir / c.link_recording);
         fs::create_hard_link(recording, dir / c.link_recording);
      }
      const auto before = snapshot(base);
      ReportFolder folder;
      EXPECT_FALSE(folder.open(dir.string(), recording.string())) << c.what;
      EXPECT_TRUE(folder.bad_target()) << c.what << ": " << folder.error();
      EXPECT_NE(folder.error().find("did not write"), std::string::npos) << c.what << ": " << folder.error();
      EXPECT_EQ(snapshot(base), before) << c.what << ": nothing in the folder or beside it changes";
   }
}

TEST_F(ReportFolderTest, ExistingFolderKeepsItsPermissions)
{
   const mode_t umask_was = umask(022);
   struct Case {
      mode_t mode;
      bool earlier_report;
   };
   int i = 0;
   for (const Case &c : {Case{0700, false}, Case{0700, true}, Case{0750, true}, Case{0755, true}, Case{02770, true},
                         Case{0777, false}}) {
      const fs::path dir = top / std::to_string(i++);
      if (c.earlier_report) {
         ASSERT_TRUE(publish_report(dir, "earlier"));
      }
      fs::create_directories(dir);
      ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
      ASSERT_TRUE(publish_report(dir, "new")) << std::oct << c.mode;
      struct stat st;
      ASSERT_EQ(stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << "a folder of mode " << c.mode << " became " << (st.st_mode & 07777);
   }
   ASSERT_TRUE(publish_report(top / "new", "new"));
   struct stat st;
   ASSERT_EQ(stat((top / "new").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0755u) << "a new folder has the umask's mode";
   umask(umask_was);
}

TEST_F(ReportFolderTest, SymbolicLinkIsFollowedToTheFolderItNames)
{
   fs::create_directories(top / "elsewhere" / "real");
   fs::create_directory_symlink(top / "elsewhere" / "real", top / "link");
   ReportFolder folder;
   ASSERT_TRUE(folder.open((top / "link").string())) << folder.error();
   stage_report(folder, "new");
   ASSERT_TRUE(folder.publish()) << folder.error();
   EXPECT_TRUE(fs::is_symlink(top / "link"));
   EXPECT_EQ(slurp(top / "elsewhere" / "real" / "amp_all.pdf"), pdf_with("new"));
}

TEST_F(ReportFolderTest, SecondWriterIntoTheSameFolderIsKeptOutAndLeavesTheLock)
{
   const fs::path dir = top / "rep", lock = top / ".rep.xtalk-lock";
   ReportFolder first, other;
   ASSERT_TRUE(first.open(dir.string())) << first.error();
   struct stat held;
   ASSERT_EQ(stat(lock.c_str(), &held), 0) << "the lock file is there while the first report is written";
   for (int refused = 0; refused < 3; ++refused) {
      ReportFolder second;
      EXPECT_FALSE(second.open(dir.string()));
      EXPECT_FALSE(second.bad_target());
      EXPECT_NE(second.error().find("another xtalk report"), std::string::npos) << second.error();
      EXPECT_EQ(names(top).size(), 2u) << "nothing beside DIR but the first one's lock and stage";
   } // each refused one destroyed: it must leave the first one's lock as it is
   struct stat still;
   ASSERT_EQ(stat(lock.c_str(), &still), 0) << "a refused report removed the lock it was refused by";
   EXPECT_EQ(still.st_ino, held.st_ino);
   EXPECT_TRUE(other.open((top / "other").string())) << "another folder beside it is not locked: " << other.error();
   stage_report(first, "first");
   ASSERT_TRUE(first.publish()) << first.error();
}

TEST_F(ReportFolderTest, ReportsInTurnEachSucceed)
{
   const fs::path dir = top / "rep";
   for (const std::string tag : {"one", "two", "three"}) {
      ASSERT_TRUE(publish_report(dir, tag)) << tag;
      EXPECT_EQ(slurp(dir / "summary.json"), complete_file("summary.json", tag));
      EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << tag << ": no stage or lock is left";
   }
}

/// What may already have the lock's name: an abandoned lock of a killed run
/// goes; anything else is the user's, refused and kept.
TEST_F(ReportFolderTest, LockNameTakenByAFile)
{
   struct Case {
      const char *what;
      int kind; // 0: a file of this text, 1: a folder, 2: a link to a file, 3: a FIFO
      std::string text;
      bool usable;
   };
   for (const Case &c : {Case{"a lock that a killed report left", 0, report_folder::lock_text, true},
                         Case{"the user's file", 0, "1 2 3\n", false}, Case{"an empty file", 0, "", false},
                         Case{"a folder", 1, "", false}, Case{"a link to the user's file", 2, "", false},
                         Case{"a FIFO", 3, "", false}}) {
      fs::remove_all(top);
      fs::create_directories(top);
      const fs::path lock = top / ".rep.xtalk-lock";
      switch (c.kind) {
      case 0: spit(lock, c.text); break;
      case 1: fs::create_directories(lock / "sub"); break;
      case 2: spit(top / "mine.txt", "mine"); fs::create_symlink("mine.txt", lock); break;
      case 3: ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); break;
      }
      const auto before = snapshot(top);
      {
         ReportFolder folder;
         const bool opened = folder.open((top / "rep").string());
         EXPECT_EQ(opened, c.usable) << c.what << ": " << folder.error();
         if (opened) {
            stage_report(folder, "new");
            EXPECT_TRUE(folder.publish()) << folder.error();
         } else {
            EXPECT_TRUE(folder.bad_target()) << c.what << ": " << folder.error();
            EXPECT_EQ(snapshot(top), before) << c.what << ": kept as it was, nothing made";
         }
      }
      if (c.usable) {
         EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << c.what << ": the old lock is gone, as is this run's";
      }
   }
}

TEST_F(ReportFolderTest, StagesOfKilledRunsGoButOnlyTheirOwn)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "earlier"));
   struct Stage {
      const char *name, *marker;
      std::vector<std::pair<std::string, std::string>> files; // under report/
      bool removed;
   };
   const std::vector<Stage> stages = {
      {".rep.xtalk-stage-AAAAAA", report_folder::stage_marker_text, {{"amp_ch00.png", "half"}}, true},
      {".rep.xtalk-stage-BBBBBB", nullptr, {{"notes.txt", "mine"}}, false},
      {".rep.xtalk-stage-CCCCCC", "", {{"amp_ch00.png", "a marker without its text"}}, false},
      {".rep.xtalk-stage-DDDDDD", report_folder::stage_marker_text, {{"amp_ch00.png", "half"}, {"notes.txt", "mine"}}, false},
      {".rep.xtalk-stage-mine", report_folder::stage_marker_text, {{"amp_ch00.png", "not named as mkdtemp names"}}, false},
      {".other.xtalk-stage-EEEEEE", report_folder::stage_marker_text, {{"amp_ch00.png", "another folder's"}}, false},
   };
   for (const Stage &s : stages) {
      fs::create_directories(top / s.name / "report");
      if (s.marker)
         spit(top / s.name / report_folder::stage_marker, s.marker);
      for (const auto &[name, text] : s.files)
         spit(top / s.name / "report" / name, text);
   }
   // A killed run's stage after the exchange: it holds the earlier report, recorded.
   const fs::path exchanged = top / ".rep.xtalk-stage-FFFFFF";
   ASSERT_TRUE(publish_report(exchanged / "report", "exchanged"));
   spit(exchanged / report_folder::stage_marker, report_folder::stage_marker_text);
   std::map<std::string, std::map<std::string, std::string>> kept;
   for (const Stage &s : stages)
      if (!s.removed)
         kept[s.name] = snapshot(top / s.name);
   ASSERT_TRUE(publish_report(dir, "new"));
   for (const Stage &s : stages) {
      if (s.removed) {
         EXPECT_FALSE(fs::exists(top / s.name)) << s.name;
      } else {
         EXPECT_EQ(snapshot(top / s.name), kept[s.name]) << s.name << " is not a killed run's stage, or holds more";
      }
   }
   EXPECT_FALSE(fs::exists(exchanged)) << "the earlier report a killed run left in its stage";
}

} // namespace
