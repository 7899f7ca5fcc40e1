// The report folder: which files count as complete, and how a folder is
// staged, refused, locked and replaced, on a real file system.

#include "report_folder.h"

#include <cstdint>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <sys/xattr.h>

namespace {
namespace fs = std::filesystem;
using report_folder::ReportFolder;

// Reads byte for byte, in binary mode. A path that cannot be opened gives "" rather than an error,
// so a missing file shows up as a failed comparison with the expected content.
std::string slurp(const fs::path &p)
{
   std::ifstream in(p, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

// Creates the file or empties an existing one first, and follows a symbolic link. The parent
// folder must exist. The stream is a temporary, closed at the end of the statement, so the next
// call already sees the whole text on disk.
void spit(const fs::path &p, const std::string &text)
{
   std::ofstream(p, std::ios::binary) << text;
}

// Builds one PNG chunk: four bytes of length, the type, the data and four bytes of CRC. The length
// counts the data alone, while the CRC covers type and data. "IDAT" with 7 bytes of data therefore
// takes 4 + 4 + 7 + 4 = 19 bytes.
std::string chunk(const std::string &type, const std::string &data)
{
   std::string c;
   // Highest byte first, as PNG stores its numbers: 13 becomes 00 00 00 0d. The shift binds
   // tighter than the &, so each turn isolates one byte.
   for (int shift : {24, 16, 8, 0})
      c += static_cast<char>(data.size() >> shift & 0xff);
   std::uint32_t crc = 0xffffffff; // CRC-32 of the type and data, bit by bit
   // The bytes are taken as unsigned: a signed char of 0x80 or more would be widened with its sign
   // and flip the upper bits of crc too.
   for (unsigned char b : type + data) {
      crc ^= b;
      // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // mixed in for a set bit without a branch.
      for (int k = 0; k < 8; ++k)
         crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
   }
   // CRC-32 ends by inverting all the bits, and it is this inverted value that goes into the
   // chunk.
   crc = ~crc;
   c += type + data;
   for (int shift : {24, 16, 8, 0})
      c += static_cast<char>(crc >> shift & 0xff);
   return c;
}

// Gives the signature and three chunks with right lengths and CRCs. The pixels are no real image
// data, so this passes a check of the structure and not a decoder. With the tag "x" the sizes are
// 8 + 25 + 19 + 12 = 64 bytes.
std::string png_with(const std::string &tag)
{
   return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1')) + chunk("IDAT", tag + "pixels") +
          chunk("IEND", "");
}

/// A small PDF laid out as ROOT writes one: objects, one classic cross-reference table, trailer.
std::string pdf_with(const std::string &tag)
{
   std::string pdf = "%PDF-1.4\n";
   // Where each object starts, counted in bytes from the start of the file. The cross-reference
   // table below is written from these.
   std::vector<std::size_t> offsets;
   // The first body is spelled out as a std::string so that the braced list has one element type.
   // In the third, /Length is the tag plus 10 because " in bytes" and its line feed are 10 bytes:
   // the tag "x" gives 11.
   for (const std::string &body :
        {std::string("<<\n/Type /Catalog\n/Pages 2 0 R\n>>"), "<<\n/Type /Pages\n/Kids []\n/Count 0\n/Tag (" + tag + ")\n>>",
         "<</Length " + std::to_string(tag.size() + 10) + "/Filter/None>>\nstream\n" + tag + " in bytes\nendstream"}) {
      // The offset is noted before the object is appended, and the list's new size then serves as
      // the object's number. The first object is number 1 at offset 9, just after the header line.
      offsets.push_back(pdf.size());
      pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
   }
   // Taken before the table is appended, since startxref has to name the byte at which the word
   // xref begins.
   const std::size_t xref = pdf.size();
   // The count is one more than the objects because entry 0, the head of the free list, is part of
   // the table: three objects give "0 4".
   pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
   for (std::size_t o : offsets) {
      // An entry must be exactly 20 bytes, line end included, since readers find entry n by
      // multiplication. Offset 9 gives "0000000009 00000 n " and a line feed.
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
      pdf += entry;
   }
   return pdf + "trailer\n<<\n/Size " + std::to_string(offsets.size() + 1) + "\n/Root 1 0 R\n>>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
}

// Sixteen lines, the tag and fifteen numbered ones, each ended by a line feed. The count matters:
// the completeness test expects a table with a seventeenth line to be refused.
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
   // The extension keeps its dot and decides alone, so the tests may pass made-up names such as
   // "a.html" as well as a report's own.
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
   if (kind == ".html")
      return "<!DOCTYPE html>\n<p>" + tag + "</p>\n</html>\n";
   return "root" + tag; // xtalk.root: only its start is checked here; ROOT reads it back in the report
}

/// Every entry under `dir` with its content (a folder's as "folder", a link's
/// target) and permissions: to compare a folder before and after.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
   // Keyed by the path relative to dir, so that two snapshots compare equal exactly when the same
   // entries have the same recorded state. The permissions of dir itself and all time stamps are
   // left out.
   std::map<std::string, std::string> tree;
   for (const auto &e : fs::recursive_directory_iterator(dir)) {
      const auto rel = fs::relative(e.path(), dir).string();
      // symlink_status looks at the entry itself and not at what a link points to, so a dangling
      // link can be recorded too.
      const auto perms = std::to_string(static_cast<int>(fs::symlink_status(e.path()).permissions()));
      // The link test comes first because is_directory() and is_regular_file() follow links. What
      // is neither link, folder nor regular file is noted as "special" and not opened: reading a
      // FIFO without a writer would block the test.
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
   // The root of everything a test makes. Tests compare its entries to see whether a lock or a
   // stage was left beside the report folder.
   fs::path top;
   void SetUp() override
   {
      // mkdtemp writes the name it chose over the six X, so the template has to be a writable
      // array and not a literal.
      char templ[] = "/tmp/xtalk_report_folder_test.XXXXXX";
      top = mkdtemp(templ);
   }
   // Runs after the test body has ended, so a ReportFolder local to the body has been destroyed by
   // then. Links are removed and not followed.
   void TearDown() override { fs::remove_all(top); }

   /// Every name in `dir`, hidden ones too.
   static std::set<std::string> names(const fs::path &dir)
   {
      // One level deep, unlike snapshot(). Locks and stages have names that begin with a dot, and
      // the directory iterator returns those as well.
      std::set<std::string> n;
      for (const auto &e : fs::directory_iterator(dir))
         n.insert(e.path().filename());
      return n;
   }

   /// What a published report folder holds: the report's files and its manifest.
   static std::set<std::string> report_entries()
   {
      // begin() and end() come from two separate calls, so report_file_names() has to refer to the
      // same container both times.
      std::set<std::string> n(report_folder::report_file_names().begin(), report_folder::report_file_names().end());
      n.insert(report_folder::manifest_name);
      return n;
   }

   /// Writes a whole report, each file complete and holding `tag`, through the folder's stage.
   static void stage_report(const ReportFolder &folder, const std::string &tag)
   {
      // Needs a folder whose open() succeeded. A test that wants a damaged file calls this first
      // and then overwrites that one file in the stage.
      for (const auto &name : report_folder::report_file_names())
         spit(folder.stage_file(name), complete_file(name, tag));
   }

   /// A report into `dir` as a report run writes it; false (and why) when it fails.
   static ::testing::AssertionResult publish_report(const fs::path &dir, const std::string &tag)
   {
      // The folder is destroyed on return, success or not, so the caller can check at once that
      // neither lock nor stage remains. Returning an AssertionResult lets ASSERT_TRUE print which
      // step failed and why.
      ReportFolder folder;
      if (!folder.open(dir.string()))
         return ::testing::AssertionFailure() << "open: " << folder.error();
      stage_report(folder, tag);
      if (!folder.publish())
         return ::testing::AssertionFailure() << "publish: " << folder.error();
      return ::testing::AssertionSuccess();
   }
};

// Writes the file and returns what the completeness check says of it, "" meaning complete. The
// check takes an open descriptor of the folder and a name within it, not a path.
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
   // The empty text never enters the loop that adds pieces, so it checks the digest of a hash that
   // was given nothing. The last text is a million bytes, which makes many full blocks: 27027
   // pieces of 37 bytes and one of a single byte.
   for (const Case &c :
        {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
         Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
         Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
         Case{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}}) {
      // With false the class may choose its way of hashing, with true it has to use the plain
      // code. Both must meet the same published digests.
      for (bool portable : {false, true}) {
         report_folder::Sha256 sha(portable);
         // In pieces that straddle the 64-byte blocks.
         for (std::size_t at = 0; at < c.text.size(); at += 37)
            sha.add(c.text.data() + at, std::min<std::size_t>(37, c.text.size() - at));
         EXPECT_EQ(sha.hex(), c.digest) << c.text.size() << " bytes" << (portable ? ", plain code" : "");
      }
   }
}

/// The processor's SHA instructions (where it has them) and the plain code
/// give the same digest at every length about the block and padding edges,
/// the input in pieces of every size about a block's.
TEST(Sha256, BothWaysAgree)
{
   // Three whole blocks and 9 bytes, the greatest length tried below.
   std::string text(3 * 64 + 9, '\0');
   // A fixed seed gives the same bytes on every run, so a failure can be repeated.
   std::uint32_t x = 12345;
   for (char &c : text) {
      x = x * 1103515245u + 12345u;
      // The top byte is used because the low bits of such a generator repeat after very few steps.
      c = static_cast<char>(x >> 24);
   }
   // Padding adds one byte and an 8-byte length. 55 bytes just fit a block (55 + 1 + 8 = 64) and
   // 56 need a second one; 119 and 120 are the same edge one block later. The others lie about the
   // block boundaries.
   for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 3 * 64 + 9})
      for (std::size_t piece : {1, 7, 63, 64, 65, 200}) {
         // Both objects get the same pieces in step, so a difference can come from the hashing
         // alone. With pieces of 200 the longest text is split into 200 bytes and 1, several
         // blocks arriving in a single call.
         report_folder::Sha256 fast, plain(true);
         for (std::size_t at = 0; at < size; at += piece) {
            fast.add(text.data() + at, std::min(piece, size - at));
            plain.add(text.data() + at, std::min(piece, size - at));
         }
         EXPECT_EQ(fast.hex(), plain.hex()) << size << " bytes in pieces of " << piece;
      }
}

// Uses the class under test itself. The manifest tests that compare with it rely on the known
// answers above to show that the digests are right.
std::string sha256_of(const std::string &text)
{
   report_folder::Sha256 sha;
   sha.add(text.data(), text.size());
   return sha.hex();
}

/// A name quoted as JSON reads back to the same bytes, whatever they are;
/// with `ascii`, the quoted text is ASCII. The escapes are those of Python's
/// json.dumps(os.fsdecode(name)) (which writes \t and \n for \u0009 and
/// \u000a), so that Python reads the bytes back too.
TEST(JsonText, QuotedTextReadsBackToTheByte)
{
   struct Case {
      const char *what;
      std::string text, ascii_quoted;
   };
   // A byte outside valid UTF-8 becomes U+DC00 plus its value, one escape for each byte: 0xff
   // gives dcff, and the cut character e2 82 gives dce2 and dc82. A character beyond U+FFFF
   // becomes a surrogate pair: U+1F600 less 0x10000 is 0xf600, whose upper ten bits give d83d and
   // lower ten de00.
   const std::vector<Case> cases = {
      {"empty", "", "\"\""},
      {"ASCII", "cross_talk_odd.txt", "\"cross_talk_odd.txt\""},
      {"a quote and a backslash", "a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"control characters", "a\tb\nc\x01", "\"a\\u0009b\\u000ac\\u0001\""},
      {"two-byte UTF-8", "\xc2\xb5m", "\"\\u00b5m\""},
      {"a character beyond U+FFFF", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"a byte that is no UTF-8", "run\xff.txt", "\"run\\udcff.txt\""},
      {"a character cut short", "a\xe2\x82", "\"a\\udce2\\udc82\""},
      {"an overlong form", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"a surrogate in UTF-8", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
   };
   for (const Case &c : cases) {
      // Both forms are made from the same bytes. The ascii one is compared with the expected text,
      // and both have to read back below.
      const std::string ascii = json_text::quote(c.text, true), plain = json_text::quote(c.text);
      EXPECT_EQ(ascii, c.ascii_quoted) << c.what;
      // Where char is signed, bytes from 0x80 up are negative and fail ch > 0; where it is
      // unsigned they fail the upper bound.
      EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char ch) { return ch > 0 && ch < 0x7f; })) << c.what;
      for (const std::string &quoted : {ascii, plain}) {
         json_text::Value v;
         // Stops the test when the text does not parse, since the kind and text of v would say
         // nothing then.
         ASSERT_TRUE(json_text::parse(quoted, v)) << c.what << ": " << quoted;
         EXPECT_EQ(v.kind, json_text::Value::string) << c.what;
         EXPECT_EQ(v.text, c.text) << c.what << ": " << quoted;
      }
   }
   EXPECT_EQ(json_text::quote("\xc2\xb5m"), "\"\xc2\xb5m\"") << "UTF-8 stays as it is but with ascii";
   json_text::Value v;
   // Short escapes that quote() is not expected to write but the parser must still read. The last,
   // U+00E9, has to come out as its two UTF-8 bytes c3 a9.
   ASSERT_TRUE(json_text::parse("\"\\/\\b\\f\\n\\r\\t\\u00e9\"", v));
   EXPECT_EQ(v.text, "/\b\f\n\r\t\xc3\xa9");
}

TEST(JsonText, OnlyValidJsonParses)
{
   // The lone escape dcff is accepted because it stands for the raw byte 0xff. Its counterpart
   // dc41 is among the refused texts below: 0x41 is plain ASCII and needs no such escape.
   for (const std::string text : {"{\"a\": [1, -0.5e+3, 0, 2E7, true, false, null, \"x\"], \"b\": {}}", " [ ] ",
                                  "\"\\ud83d\\ude00\"", "\"\\udcff\"", "-0", "\"\xc2\xb5\""}) {
      json_text::Value v;
      EXPECT_TRUE(json_text::parse(text, v)) << text;
   }
   json_text::Value v;
   ASSERT_TRUE(json_text::parse("{\"a\": [1, \"x\", null], \"b\": true}", v));
   ASSERT_EQ(v.kind, json_text::Value::object);
   // member() gives something false for a name that is absent. Checking here first keeps the lines
   // below from following a pointer to nothing.
   ASSERT_TRUE(v.member("a") && v.member("b") && !v.member("c"));
   EXPECT_EQ(v.member("a")->items.size(), 3u);
   // A number keeps the text it was written with, and so does true. The manifest test relies on
   // this when it compares sizes as strings.
   EXPECT_EQ(v.member("a")->items[0].text, "1");
   EXPECT_EQ(v.member("a")->items[2].kind, json_text::Value::null);
   EXPECT_EQ(v.member("b")->text, "true");
   struct Bad {
      const char *what;
      std::string text;
   };
   // Each text breaks one rule of the format. The NUL case gives its length because a plain
   // literal would end at the NUL and leave the valid text "1". The last has as many closing
   // brackets as opening ones, so its depth of 100 is what has to be refused.
   for (const Bad &b : {Bad{"nothing", ""},
                        Bad{"space", "  "},
                        Bad{"an object cut short", "{\"a\": 1"},
                        Bad{"a trailing comma", "{\"a\": 1,}"},
                        Bad{"no comma", "[1 2]"},
                        Bad{"a name without quotes", "{a: 1}"},
                        Bad{"single quotes", "'a'"},
                        Bad{"a leading zero", "01"},
                        Bad{"a point without digits", "1."},
                        Bad{"a lone minus", "-"},
                        Bad{"an exponent without digits", "1e+"},
                        Bad{"text after the value", "{\"a\": 1} x"},
                        Bad{"two values", "1 2"},
                        Bad{"a name twice", "{\"a\": 1, \"a\": 2}"},
                        Bad{"a control character", "\"a\x01\""},
                        Bad{"a raw byte that is no UTF-8", "\"\xff\""},
                        Bad{"an unknown escape", "\"\\x\""},
                        Bad{"a short \\u", "\"\\u12\""},
                        Bad{"a lone first half", "\"\\ud800\""},
                        Bad{"a first half and no second", "\"\\ud800\\u0041\""},
                        Bad{"a lone second half below the bytes", "\"\\udc41\""},
                        Bad{"a string cut short", "\"abc"},
                        Bad{"true cut short", "tru"},
                        Bad{"a NUL after the value", std::string("1\0", 2)},
                        Bad{"nested too deep", std::string(100, '[') + std::string(100, ']')}}) {
      json_text::Value bad;
      EXPECT_FALSE(json_text::parse(b.text, bad)) << b.what;
   }
}

// Completeness is judged from the file's content, so the first half tries every shorter prefix of
// a good file, from 0 bytes up. The second half damages files in ways that a look at the first and
// last bytes alone could miss.
TEST_F(ReportFolderTest, CompleteFilesPassAndEveryCutIsCaught)
{
   struct Case {
      std::string name, text;
   };
   for (const Case &c : {Case{"a.png", png_with("x")}, Case{"a.pdf", pdf_with("x")}, Case{"a.txt", table_with("x")},
                         Case{"a.html", complete_file("a.html", "x")}}) {
      // The whole file has to pass first. Otherwise a check that refuses everything would also
      // pass the cuts below.
      EXPECT_EQ(problem_with(top, c.name, c.text), "") << c.name;
      for (std::size_t cut = 0; cut < c.text.size(); ++cut) {
         // A PDF cut in its trailing line feed still ends with %%EOF: complete.
         if (c.name == "a.pdf" && cut == c.text.size() - 1)
            continue;
         // This includes the cut that takes just the final line feed: a table or an HTML page
         // without it counts as incomplete.
         EXPECT_NE(problem_with(top, c.name, c.text.substr(0, cut)), "") << c.name << " cut to " << cut << " bytes";
      }
   }
   // Pieces lost or damaged inside a file whose end is whole.
   const std::string pdf = pdf_with("a longer tag, so that a piece of it can go");
   // The first match lies in the /Tag entry of object 2, as the stream with the same tag comes
   // later. The cases below use it to hit that object and not the stream.
   const std::size_t tag = pdf.find("a longer");
   struct Damage {
      const char *what;
      std::string name, text;
   };
   // The PDF cases differ in what they disturb. Removing or adding bytes shifts what follows, so
   // recorded offsets, and in a stream also /Length, no longer agree. Replacing by text of equal
   // length, as with endobj or /Root, leaves all offsets right and takes away one keyword. The 20
   // bytes removed before the trailer are one whole table entry, and the 10 added after rfind()
   // skip the word startxref and its line feed.
   for (const Damage &d : {
           Damage{"data after IEND", "b.png", png_with("x") + "x"},
           Damage{"JSON that ends as a summary does but does not parse", "n.json", "{\"a\": 1,, \"b\": 2}\n"},
           Damage{"17 lines", "c.txt", table_with("x") + "one more\n"},
           Damage{"not a PNG", "d.png", "GIF89a" + png_with("x").substr(6)},
           Damage{"a PNG with a chunk lost", "e.png", png_with("x").erase(33, 25)},
           Damage{"a PNG with a byte of its pixels changed", "o.png",
                  std::string(png_with("x")).replace(png_with("x").find("pixels"), 1, "P")},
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
   // Asked directly, because problem_with() would create the file first. A file that is not there
   // is reported like an incomplete one.
   const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
   EXPECT_NE(report_folder::incomplete_file(fd, "missing.png"), "");
   close(fd);
}

TEST_F(ReportFolderTest, NewFolderAppearsWholeAndNothingElseStays)
{
   // None of the three levels exists yet, so the parents have to be made as well. The path is
   // later passed with a slash at its end, which must not change which folder is meant.
   const fs::path dir = top / "new" / "deeper" / "report";
   {
      // The inner scope destroys the folder object before the checks, as a lock or stage may be
      // there as long as it lives.
      ReportFolder folder;
      ASSERT_TRUE(folder.open(dir.string() + "/")) << folder.error();
      EXPECT_FALSE(fs::exists(dir)) << "nothing is in place before publication";
      stage_report(folder, "new");
      ASSERT_TRUE(folder.publish()) << folder.error();
   }
   EXPECT_EQ(names(dir), report_entries());
   EXPECT_EQ(slurp(dir / "overview.png"), png_with("new"));
   // Looks in the parent, because the lock and the stage are made beside the report folder and not
   // inside it.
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
      // Read after the whole new report is staged and before publish(), so a stage that wrote into
      // the folder itself would show here.
      EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), table_with("earlier")) << "the earlier report stays until publication";
      ASSERT_TRUE(folder.publish()) << folder.error();
   }
   EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), table_with("new"));
   EXPECT_EQ(slurp(dir / "amp_ch07.png"), png_with("new"));
   EXPECT_EQ(names(dir), report_entries());
   EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << "the earlier report is gone, and no stage or lock is left";
}

/// The manifest lists every file the report published, by its size and
/// SHA-256, in ASCII; it is published with them.
TEST_F(ReportFolderTest, ManifestListsEachFileByItsSha256)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "listed"));
   // The manifest is read from the published folder, so what is checked is the file that a later
   // run will find.
   const std::string text = slurp(dir / report_folder::manifest_name);
   EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7f; })) << text;
   json_text::Value manifest;
   ASSERT_TRUE(json_text::parse(text, manifest)) << text;
   ASSERT_TRUE(manifest.member("version") && manifest.member("files")) << text;
   EXPECT_EQ(manifest.member("version")->text, "1");
   std::set<std::string> listed;
   for (const auto &f : manifest.member("files")->items) {
      ASSERT_TRUE(f.member("name") && f.member("size") && f.member("sha256")) << text;
      // The content comes from the published folder by the name listed. A listed file that is
      // missing reads as "" and fails the size and hash checks below.
      const std::string name = f.member("name")->text, content = slurp(dir / name);
      listed.insert(name);
      EXPECT_EQ(f.member("size")->text, std::to_string(content.size())) << name;
      EXPECT_EQ(f.member("sha256")->text, sha256_of(content)) << name;
   }
   // The manifest does not list itself: it would have to contain its own hash. It is taken out
   // before the comparison.
   std::set<std::string> files = report_entries();
   files.erase(report_folder::manifest_name);
   EXPECT_EQ(listed, files);
}

/// A report folder copied without its folder's metadata (cp -r, a copy to
/// another file system) is still an earlier report: a later one replaces it.
TEST_F(ReportFolderTest, CopiedReportIsReplaced)
{
   ASSERT_TRUE(publish_report(top / "original", "earlier"));
   fs::copy(top / "original", top / "copy", fs::copy_options::recursive);
   // Taken before the copy is replaced and compared afterwards, to show that a report into the
   // copy leaves the folder it came from alone.
   const auto original = snapshot(top / "original");
   ASSERT_TRUE(publish_report(top / "copy", "new"));
   EXPECT_EQ(slurp(top / "copy" / "cross_talk_odd.txt"), table_with("new"));
   EXPECT_EQ(names(top / "copy"), report_entries());
   EXPECT_EQ(snapshot(top / "original"), original);
   EXPECT_EQ(names(top), (std::set<std::string>{"original", "copy"}));
}

/// A manifest that is not as a report wrote it vouches for nothing: the folder
/// is refused, and nothing in it or beside it changes. The first case, the
/// manifest as it was written, shows that the edit is what is refused.
TEST_F(ReportFolderTest, HandEditedManifestIsRefusedAndKept)
{
   const std::string manifest = report_folder::manifest_name;
   // Replaces the first match of `from`. An ASSERT inside a lambda returns from the lambda alone,
   // which is why the loop below asks HasFatalFailure() after each change.
   const auto edit = [&](const fs::path &dir, const std::string &from, const std::string &to) {
      std::string text = slurp(dir / manifest);
      const std::size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from << " in " << text;
      spit(dir / manifest, text.replace(at, from.size(), to));
   };
   // The 11 skips the key, colon, space and opening quote before the value; the 64 is a SHA-256 in
   // hexadecimal digits. It returns the hash of the first file listed.
   const auto first_hash = [&](const fs::path &dir) {
      const std::string text = slurp(dir / manifest);
      return text.substr(text.find("\"sha256\": \"") + 11, 64);
   };
   struct Case {
      const char *what;
      std::function<void(const fs::path &dir)> change;
      // Whether a later report may replace the folder after the change. It is false unless a case
      // says otherwise.
      bool replaced = false;
   };
   const std::vector<Case> cases = {
      {"the manifest as the report wrote it", [](const fs::path &) {}, true},
      {"the manifest missing", [&](const fs::path &dir) { fs::remove(dir / manifest); }},
      {"a hash changed",
       [&](const fs::path &dir) {
          // Swaps one hexadecimal digit for another, so the value still looks like a hash and is
          // refused because it does not match the file.
          std::string hash = first_hash(dir);
          hash[0] = hash[0] == '0' ? '1' : '0';
          edit(dir, first_hash(dir), hash);
       }},
      {"a size changed", [&](const fs::path &dir) { edit(dir, "\"size\": ", "\"size\": 1"); }},
      {"an entry added for a file of the user's, of its size and hash",
       [&](const fs::path &dir) {
          // Size and hash are the true ones of this file ("mine" and a line feed are 5 bytes), so
          // what is left to refuse is a name that no report writes.
          spit(dir / "notes.txt", "mine\n");
          edit(dir, "\"files\": [",
               "\"files\": [\n  {\"name\": \"notes.txt\", \"size\": 5, \"sha256\": \"" + sha256_of("mine\n") + "\"},");
       }},
      {"an entry twice",
       [&](const fs::path &dir) {
          // Copies the first entry, from its indented brace to the end of its line, and puts it in
          // front of the list again. The JSON stays valid and both entries are true, so the
          // repetition itself has to be noticed.
          const std::string text = slurp(dir / manifest);
          const std::size_t from = text.find("  {"), to = text.find('\n', from);
          edit(dir, "\"files\": [", "\"files\": [\n" + text.substr(from, to - from) + ",");
       }},
      {"invalid JSON", [&](const fs::path &dir) { edit(dir, "\"version\": 1,", "\"version\": 1,,"); }},
      {"the manifest cut short",
       [&](const fs::path &dir) {
          // Half of the text leaves the JSON unfinished, as an interrupted write would.
          const std::string text = slurp(dir / manifest);
          spit(dir / manifest, text.substr(0, text.size() / 2));
       }},
      {"another version", [&](const fs::path &dir) { edit(dir, "\"version\": 1", "\"version\": 2"); }},
      {"a member more", [&](const fs::path &dir) { edit(dir, "\"version\": 1,", "\"version\": 1, \"note\": 0,"); }},
      {"the manifest a link to a copy of it",
       [&](const fs::path &dir) {
          // The relative link resolves from inside the report folder to the moved file beside it.
          // Reading through it gives the right text, so the refusal has to come from its being a
          // link.
          fs::rename(dir / manifest, dir.parent_path() / "manifest.json");
          fs::create_symlink("../manifest.json", dir / manifest);
       }},
      {"the manifest a folder",
       [&](const fs::path &dir) {
          fs::remove(dir / manifest);
          fs::create_directory(dir / manifest);
       }},
      {"only the record of an earlier xtalk, in an extended attribute",
       [&](const fs::path &dir) {
          // Without the manifest the folder holds report files and this record alone. The result
          // of setxattr is not checked: where attributes are not supported the case is the same as
          // a missing manifest, and the expected refusal is the same too.
          fs::remove(dir / manifest);
          const std::string record = "xtalk report 1\nsummary.json 10 0123456789abcdef0123456789abcdef\n";
          setxattr(dir.c_str(), "user.xtalk.report", record.data(), record.size(), 0); // where the file system has them
       }},
   };
   for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case &c = cases[i];
      // Each case gets its own parent folder, so a snapshot of base also covers anything made
      // beside the report folder.
      const fs::path base = top / std::to_string(i), dir = base / "rep";
      fs::create_directories(base);
      ASSERT_TRUE(publish_report(dir, "earlier")) << c.what;
      c.change(dir);
      // A failed ASSERT in one of the helpers has left the manifest unedited, and the checks below
      // would then test the wrong thing.
      if (HasFatalFailure())
         return;
      // Taken after the change and before open(), and compared while the refused object still
      // exists. An open() that made a lock and removed it in the destructor would be seen.
      const auto before = snapshot(base);
      ReportFolder folder;
      const bool opened = folder.open(dir.string());
      EXPECT_EQ(opened, c.replaced) << c.what << ": " << folder.error();
      if (opened) {
         stage_report(folder, "new");
         EXPECT_TRUE(folder.publish()) << c.what << ": " << folder.error();
         EXPECT_EQ(slurp(dir / "summary.json"), complete_file("summary.json", "new")) << c.what;
         // The remaining checks are for a refused folder. Here the report has been published and
         // the snapshot must differ.
         continue;
      }
      EXPECT_TRUE(folder.bad_target()) << c.what << ": " << folder.error();
      EXPECT_NE(folder.error().find("did not write"), std::string::npos) << c.what << ": " << folder.error();
      EXPECT_EQ(snapshot(base), before) << c.what << ": nothing in the folder or beside it changes";
      // Without a manifest the folder may be a report of an earlier xtalk: the message says what to do.
      const bool has_manifest = fs::symlink_status(dir / manifest).type() != fs::file_type::not_found;
      EXPECT_EQ(folder.error().find("removed by hand") != std::string::npos, !has_manifest)
         << c.what << ": " << folder.error();
   }
}

TEST_F(ReportFolderTest, IncompleteStagedFileIsNotPublished)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "earlier"));
   const auto before = snapshot(top);
   // One name of each of five kinds, so that each kind's own check is seen to stop publish().
   for (const std::string name : {"report.pdf", "amp_ch13.png", "summary.json", "cross_talk_even.txt", "xtalk.root"}) {
      {
         // The scope ends before the snapshot is compared, so the stage and lock of the failed
         // attempt must be gone by then.
         ReportFolder folder;
         ASSERT_TRUE(folder.open(dir.string())) << folder.error();
         stage_report(folder, "new");
         const std::string whole = complete_file(name, "new");
         // Overwrites one complete staged file with a part of it. For xtalk.root just the start is
         // checked, so the cut to 2 bytes falls inside "root" whatever the tag; the others are
         // halved.
         spit(folder.stage_file(name), whole.substr(0, name == "xtalk.root" ? 2 : whole.size() / 2));
         EXPECT_FALSE(folder.publish()) << name << " cut in half is published";
         EXPECT_NE(folder.error().find(name), std::string::npos) << folder.error();
      }
      EXPECT_EQ(snapshot(top), before) << name << ": the folder and what is beside it are as they were";
   }
   ReportFolder folder; // a file more than a report's
   ASSERT_TRUE(folder.open(dir.string())) << folder.error();
   stage_report(folder, "new");
   // All the report's own files are complete here, so the one name too many is the reason for the
   // refusal.
   spit(folder.stage_file("stray.txt"), "not a report file");
   EXPECT_FALSE(folder.publish()) << "a stage holding more than a report's files is published";
}

TEST_F(ReportFolderTest, UnpublishedReportLeavesTheFolderAsItWas)
{
   const fs::path dir = top / "rep";
   ASSERT_TRUE(publish_report(dir, "earlier"));
   // Covers top and not just the folder, so a leftover beside it would show as an additional
   // entry.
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
   // A name that a report uses does not make the folder a report: the recording beside it must
   // keep the folder from being replaced.
   spit(top / "recordings" / "overview.png", "a report file beside a recording");
   fs::create_directories(top / "nested" / "sub");
   spit(top / "a_file", "data");
   fs::create_directory_symlink(top / "nowhere", top / "dangling");
   // Besides folders with foreign content this tries a plain file, a link to nothing and a file
   // inside a folder. All must be reported as a bad target, not as a failure of some other kind.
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
   // Cases without an earlier report have no manifest. In those with one, a file was changed,
   // added or linked after publication, or the recording is one of the report's own files. That
   // last folder matches its manifest, so it can be refused only because open() is told which file
   // is the recording.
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
      // Does nothing when the earlier report has already made the folder.
      fs::create_directories(dir);
      std::vector<std::pair<std::string, std::string>> files = c.files;
      // This case is recognised by the start of its description, so changing that text would leave
      // its folder empty. The files are added here because their names are not spelled out in the
      // table.
      if (std::string(c.what).rfind("every report file", 0) == 0)
         for (const auto &name : report_folder::report_file_names())
            files.emplace_back(name, complete_file(name, "by hand"));
      for (const auto &[name, text] : files)
         spit(dir / name, text);
      // An empty name puts the recording beside the folder, where the snapshot of base still
      // covers it. A name in the folder refers to a file already written above or by the earlier
      // report.
      fs::path recording = c.recording.empty() ? base / "run.txt" : dir / c.recording;
      if (c.recording.empty())
         spit(recording, run);
      if (*c.link_recording) {
         // The published file has to go first, since a hard link cannot be made over an existing
         // name. Afterwards two names lead to the same file, and replacing the report would touch
         // the recording's data.
         fs::remove(dir / c.link_recording);
         fs::create_hard_link(recording, dir / c.link_recording);
      }
      const auto before = snapshot(base);
      ReportFolder folder;
      EXPECT_FALSE(folder.open(dir.string(), recording.string())) << c.what;
      EXPECT_TRUE(folder.bad_target()) << c.what << ": " << folder.error();
      EXPECT_NE(folder.error().find("did not write"), std::string::npos) << c.what << ": " << folder.error();
      EXPECT_EQ(snapshot(base), before) << c.what << ": nothing in the folder or beside it changes";
      // Report files alone, no manifest: the message says what to do if it is an earlier xtalk's report.
      EXPECT_EQ(folder.error().find("removed by hand") != std::string::npos, !c.earlier_report && c.recording.empty())
         << c.what << ": " << folder.error();
   }
}

TEST_F(ReportFolderTest, ExistingFolderKeepsItsPermissions)
{
   // Fixes the umask for the modes expected below and keeps the old one, which is process-wide, to
   // set it back at the end.
   const mode_t umask_was = umask(022);
   struct Case {
      mode_t mode;
      bool earlier_report;
   };
   int i = 0;
   // The cases cover empty folders and earlier reports, modes narrower and wider than the umask
   // would give, and 02770, whose set-group-ID bit is easily lost when a folder is made anew.
   for (const Case &c : {Case{0700, false}, Case{0700, true}, Case{0750, true}, Case{0755, true}, Case{02770, true},
                         Case{0777, false}}) {
      const fs::path dir = top / std::to_string(i++);
      if (c.earlier_report) {
         ASSERT_TRUE(publish_report(dir, "earlier"));
      }
      fs::create_directories(dir);
      // Set by chmod because the umask applies to folders as they are created: 0777 would come out
      // as 0755.
      ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
      ASSERT_TRUE(publish_report(dir, "new")) << std::oct << c.mode;
      struct stat st;
      ASSERT_EQ(stat(dir.c_str(), &st), 0);
      // The mask 07777 drops the file type from st_mode but keeps the set-ID and sticky bits, so a
      // lost 02000 is noticed.
      EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << "a folder of mode " << c.mode << " became " << (st.st_mode & 07777);
   }
   ASSERT_TRUE(publish_report(top / "new", "new"));
   struct stat st;
   ASSERT_EQ(stat((top / "new").c_str(), &st), 0);
   // A new folder has no mode to keep: 0777 without the umask's 022 is 0755.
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
   // Publishing must exchange the folder behind the link. Putting the new report at the link's own
   // name would leave a folder here and the real one empty.
   EXPECT_TRUE(fs::is_symlink(top / "link"));
   EXPECT_EQ(slurp(top / "elsewhere" / "real" / "amp_all.pdf"), pdf_with("new"));
}

TEST_F(ReportFolderTest, SecondWriterIntoTheSameFolderIsKeptOutAndLeavesTheLock)
{
   const fs::path dir = top / "rep", lock = top / ".rep.xtalk-lock";
   // Both live to the end of the test. While first exists its lock must keep others out, and other
   // shows that the lock covers one folder and not the parent.
   ReportFolder first, other;
   ASSERT_TRUE(first.open(dir.string())) << first.error();
   struct stat held;
   ASSERT_EQ(stat(lock.c_str(), &held), 0) << "the lock file is there while the first report is written";
   // Repeated because a refused object that removed the lock when destroyed would do its harm in
   // the next round, whose open() would then succeed.
   for (int refused = 0; refused < 3; ++refused) {
      ReportFolder second;
      EXPECT_FALSE(second.open(dir.string()));
      // The folder itself is acceptable and merely in use, which the caller can tell from a target
      // that may not be replaced.
      EXPECT_FALSE(second.bad_target());
      EXPECT_NE(second.error().find("another xtalk report"), std::string::npos) << second.error();
      EXPECT_EQ(names(top).size(), 2u) << "nothing beside DIR but the first one's lock and stage";
   } // each refused one destroyed: it must leave the first one's lock as it is
   struct stat still;
   ASSERT_EQ(stat(lock.c_str(), &still), 0) << "a refused report removed the lock it was refused by";
   // The same inode shows that the lock was left in place, not removed and made again under the
   // same name.
   EXPECT_EQ(still.st_ino, held.st_ino);
   EXPECT_TRUE(other.open((top / "other").string())) << "another folder beside it is not locked: " << other.error();
   // The first report has to be able to finish after the refused attempts, with its stage still
   // intact.
   stage_report(first, "first");
   ASSERT_TRUE(first.publish()) << first.error();
}

TEST_F(ReportFolderTest, ReportsInTurnEachSucceed)
{
   const fs::path dir = top / "rep";
   // Each round replaces the report of the one before, so a lock that was not released or a
   // manifest not recognised would stop the second.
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
   // What marks a lock as abandoned is its text: a file with other content or with none is
   // refused, although its name is the same.
   for (const Case &c : {Case{"a lock that a killed report left", 0, report_folder::lock_text, true},
                         Case{"the user's file", 0, "1 2 3\n", false}, Case{"an empty file", 0, "", false},
                         Case{"a folder", 1, "", false}, Case{"a link to the user's file", 2, "", false},
                         Case{"a FIFO", 3, "", false}}) {
      // The cases share one lock name, so each starts from an empty top.
      fs::remove_all(top);
      fs::create_directories(top);
      const fs::path lock = top / ".rep.xtalk-lock";
      switch (c.kind) {
      case 0: spit(lock, c.text); break;
      // The inner folder makes it non-empty, so a plain rmdir could not remove it unnoticed.
      case 1: fs::create_directories(lock / "sub"); break;
      case 2: spit(top / "mine.txt", "mine"); fs::create_symlink("mine.txt", lock); break;
      // Opening a FIFO to read waits for a writer, so code that opened the name without care would
      // hang here and not just fail.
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
      // A null marker means that no marker file is written, while "" writes an empty one. The two
      // are separate cases below.
      const char *name, *marker;
      std::vector<std::pair<std::string, std::string>> files; // under report/
      bool removed;
   };
   // To be removed, a stage needs this folder's name, a suffix of six characters as mkdtemp makes,
   // the marker with its text, and nothing but report files inside. Each kept stage fails one of
   // these or, like BBBBBB, two: it has no marker and holds a foreign file.
   const std::vector<Stage> stages = {
      {".rep.xtalk-stage-AAAAAA", report_folder::stage_marker_text, {{"amp_ch00.png", "half"}}, true},
      // Killed while its manifest was written: the manifest cut short goes with the report's files.
      {".rep.xtalk-stage-GGGGGG", report_folder::stage_marker_text,
       {{"amp_ch00.png", "whole"}, {report_folder::manifest_name, "{\"program\": \"xtalk-re"}}, true},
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
   // Killed runs' stages after the exchange: one holds the earlier report, as
   // recorded; one the earlier DIR that was empty, into which a user put a file
   // named as a report's during the run: it is no unfinished report, and stays.
   const fs::path exchanged = top / ".rep.xtalk-stage-FFFFFF";
   // Published through the class and not written by hand, so the folder has a manifest that
   // matches its files and can be recognised as an earlier report.
   ASSERT_TRUE(publish_report(exchanged / "report", "exchanged"));
   spit(exchanged / report_folder::stage_marker_exchanged, report_folder::stage_marker_text);
   // Differs from the stage above in having no manifest. The marker says that the exchange took
   // place, so the file cannot be taken for a half-written part of a new report.
   const fs::path users = top / ".rep.xtalk-stage-HHHHHH";
   fs::create_directories(users / "report");
   spit(users / report_folder::stage_marker_exchanged, report_folder::stage_marker_text);
   spit(users / "report" / "amp_ch00.png", "the user's own");
   const auto users_before = snapshot(users);
   // Recorded before the run that cleans up, so the comparison also finds a stage that was emptied
   // in part.
   std::map<std::string, std::map<std::string, std::string>> kept;
   for (const Stage &s : stages)
      if (!s.removed)
         kept[s.name] = snapshot(top / s.name);
   // The clean-up is not called by itself: it is part of an ordinary report into the same folder.
   ASSERT_TRUE(publish_report(dir, "new"));
   for (const Stage &s : stages) {
      if (s.removed) {
         EXPECT_FALSE(fs::exists(top / s.name)) << s.name;
      } else {
         EXPECT_EQ(snapshot(top / s.name), kept[s.name]) << s.name << " is not a killed run's stage, or holds more";
      }
   }
   EXPECT_FALSE(fs::exists(exchanged)) << "the earlier report a killed run left in its stage";
   EXPECT_EQ(snapshot(users), users_before) << "a user's file in the earlier DIR";
}

/// Killed between the two renames of the exchange that file systems without
/// RENAME_EXCHANGE need: DIR is missing and the earlier DIR is in the stage.
/// The next run puts it back and judges it as any earlier DIR.
TEST_F(ReportFolderTest, EarlierDirInAKilledStageGoesBack)
{
   const fs::path dir = top / "rep";
   const fs::path stage = top / ".rep.xtalk-stage-JJJJJJ";
   struct Case {
      const char *what;
      bool users_file;    // the earlier DIR holds a file of the user's
      bool second_rename; // killed after the new report was in DIR
   };
   for (const Case c : {Case{"an earlier report", false, false}, Case{"a folder of the user's", true, false},
                        Case{"an earlier report, the new one in place", false, true}}) {
      SCOPED_TRACE(c.what);
      // The cases use the same folder and stage names, so nothing may remain from the one before.
      fs::remove_all(top);
      fs::create_directories(top);
      // Publishing straight into the stage gives the earlier folder a true manifest, as a renamed
      // report would have.
      ASSERT_TRUE(publish_report(stage / report_folder::stage_earlier, "earlier"));
      if (c.users_file)
         spit(stage / report_folder::stage_earlier / "notes.txt", "mine");
      // Places the killed run's own report where the kill left it: still in the stage after the
      // first rename, in the target folder after the second.
      ASSERT_TRUE(publish_report(c.second_rename ? dir : stage / "report", "killed"));
      spit(stage / report_folder::stage_marker_exchanged, report_folder::stage_marker_text);
      const auto earlier = snapshot(stage / report_folder::stage_earlier);

      if (c.users_file) {
         ReportFolder folder;
         EXPECT_FALSE(folder.open(dir.string())) << "the user's folder is no earlier report";
         // The refusal comes after the folder was put back. The user's file makes it no report to
         // replace, yet it must be at its own name again and unchanged.
         EXPECT_EQ(snapshot(dir), earlier) << "back in place, whole";
         continue;
      }
      // After one rename, the earlier report goes back and is then replaced. After both, the
      // killed run's report is already in place and is what gets replaced, and the earlier one
      // goes with the stage.
      ASSERT_TRUE(publish_report(dir, "new"));
      EXPECT_EQ(slurp(dir / "cross_talk_odd.txt"), table_with("new"));
      EXPECT_EQ(names(top), std::set<std::string>{"rep"}) << "no stage, no earlier report left";
   }
}

} // namespace
