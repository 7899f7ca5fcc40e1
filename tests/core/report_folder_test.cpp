// The report folder: which files count as complete, and how a folder is
// staged, refused, locked and replaced, on a real file system.

#include "report_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) +
                        chunk("IDAT", std::string(40, '\2')) + chunk("IEND", "");
const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
const std::string table = [] {
   std::string t;
   for (int i = 0; i < 16; ++i)
      t += "line " + std::to_string(i) + "\n";
   return t;
}();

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

   /// Writes a whole report, each file holding `tag`, through the folder's stage.
   static void stage_report(const ReportFolder &folder, const std::string &tag)
   {
      for (const auto &name : report_folder::report_file_names())
         spit(folder.stage_file(name), tag);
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

TEST_F(ReportFolderTest, CompleteFilesPassAndEveryCutIsCaught)
{
   struct Case {
      std::string name, text;
   };
   for (const Case &c : {Case{"a.png", png}, Case{"a.pdf", pdf}, Case{"a.txt", table}}) {
      EXPECT_EQ(problem_with(top, c.name, c.text), "") << c.name;
      for (std::size_t cut = 0; cut < c.text.size(); ++cut) {
         // A PDF cut in its trailing line feed still ends with %%EOF: complete.
         if (c.name == "a.pdf" && cut == c.text.size() - 1)
            continue;
         EXPECT_NE(problem_with(top, c.name, c.text.substr(0, cut)), "") << c.name << " cut to " << cut << " bytes";
      }
   }
   EXPECT_NE(problem_with(top, "b.png", png + "x"), "") << "data after IEND";
   EXPECT_NE(problem_with(top, "c.txt", table + "one more\n"), "") << "17 lines";
   EXPECT_NE(problem_with(top, "d.png", "GIF89a" + png.substr(6)), "") << "not a PNG";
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
   EXPECT_EQ(slurp(dir / "overview.png"), "new");
   EXPECT_EQ(names(dir.parent_path()), std::set<std::string>{"report"}) << "no stage or lock is left beside it";
}

TEST_F(ReportFolderTest, EarlierReportIsReplacedAsAWhole)
{
   const fs::path dir = top / "rep";
   fs::create_directory(dir);
   spit(dir / "cross_talk_odd.txt", "an earlier table");
   spit(dir / "amp_ch07.png", "an earlier graph");
   ReportFolder folder;
   ASSERT_TRUE(folder.open(dir.string())) << folder.error();
   stage_report(folder, "new");
   EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), "an earlier table") << "the earlier report stays until publication";
   ASSERT_TRUE(folder.publish()) << folder.error();
   EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), "new");
   EXPECT_EQ(slurp(dir / "amp_ch07.png"), "new");
   EXPECT_EQ(names(dir).size(), report_folder::report_file_names().size());
}

TEST_F(ReportFolderTest, UnpublishedReportLeavesTheFolderAsItWas)
{
   const fs::path dir = top / "rep";
   fs::create_directory(dir);
   spit(dir / "overview.png", "earlier");
   {
      ReportFolder folder;
      ASSERT_TRUE(folder.open(dir.string())) << folder.error();
      stage_report(folder, "new");
   } // a failure: destroyed without publish()
   EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << "the staging folder and the lock are gone";
   EXPECT_EQ(names(dir), std::set<std::string>{"overview.png"});
   EXPECT_EQ(slurp(dir / "overview.png"), "earlier");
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

TEST_F(ReportFolderTest, SymbolicLinkIsFollowedToTheFolderItNames)
{
   fs::create_directories(top / "elsewhere" / "real");
   fs::create_directory_symlink(top / "elsewhere" / "real", top / "link");
   ReportFolder folder;
   ASSERT_TRUE(folder.open((top / "link").string())) << folder.error();
   stage_report(folder, "new");
   ASSERT_TRUE(folder.publish()) << folder.error();
   EXPECT_TRUE(fs::is_symlink(top / "link"));
   EXPECT_EQ(slurp(top / "elsewhere" / "real" / "amp_all.pdf"), "new");
}

TEST_F(ReportFolderTest, SecondWriterIntoTheSameFolderIsKeptOut)
{
   const fs::path dir = top / "rep";
   ReportFolder first, second, other;
   ASSERT_TRUE(first.open(dir.string())) << first.error();
   EXPECT_FALSE(second.open(dir.string()));
   EXPECT_FALSE(second.bad_target());
   EXPECT_NE(second.error().find("another xtalk report"), std::string::npos) << second.error();
   EXPECT_TRUE(other.open((top / "other").string())) << "another folder beside it is not locked: " << other.error();
   stage_report(first, "first");
   ASSERT_TRUE(first.publish()) << first.error();
}

TEST_F(ReportFolderTest, StagesOfKilledRunsGoButOnlyTheirOwn)
{
   const fs::path dir = top / "rep";
   const fs::path killed = top / ".rep.xtalk-stage-AAAAAA";
   fs::create_directories(killed / "report");
   spit(killed / report_folder::stage_marker, "");
   spit(killed / "report" / "amp_ch00.png", "half");
   const fs::path unmarked = top / ".rep.xtalk-stage-BBBBBB"; // not made by a report: kept
   fs::create_directories(unmarked);
   spit(unmarked / "notes.txt", "mine");
   ReportFolder folder;
   ASSERT_TRUE(folder.open(dir.string())) << folder.error();
   EXPECT_FALSE(fs::exists(killed));
   EXPECT_EQ(slurp(unmarked / "notes.txt"), "mine");
}

} // namespace
