// Pages fitted to their drawings: the boxes, and a cross-reference table that
// points at every object after the text before it has changed length.

#include "pdf_boxes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

/// A PDF laid out as ROOT writes them: objects, one xref table, a trailer.
std::string root_like_pdf(const std::vector<std::string> &crop_boxes)
{
   // The second line is a PDF comment of bytes above 127, the usual sign to other programs that
   // the file is binary.
   std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
   std::vector<std::size_t> offsets;
   // The offset is stored before the body is appended, so it points at the object's number; the
   // size after the push is that number, counting from 1.
   auto object = [&](const std::string &body) {
      offsets.push_back(pdf.size());
      pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
   };
   // The order is fixed: the trailer's /Root names object 1 and each page's /Parent names object
   // 2.
   object("<<\n/Type /Catalog\n/Pages 2 0 R\n>>");
   object("<<\n/Type /Pages\n/Count " + std::to_string(crop_boxes.size()) + "\n>>");
   for (const std::string &crop : crop_boxes)
      object("<<\n/Type /Page\n/Parent 2 0 R\n/MediaBox [ 0 0 595 842]\n/CropBox [ " + crop + "]\n/Rotate 0\n>>");
   // The explicit length 4 is needed because the first byte is NUL, which would end a plain C
   // string at once.
   object("<<\n/Length 4\n>>\nstream\n" + std::string("\x00\x01\x02\x03", 4) + "\nendstream");
   object("<<\n/Creator (ROOT Version 6.40.00)\n/Title (report.pdf)\n/Keywords (ROOT)\n>>");
   const std::size_t xref = pdf.size();
   pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
   for (std::size_t o : offsets) {
      // An entry is exactly 20 bytes (10 digits, space, 5 digits, space, n, space, newline), plus
      // the terminating NUL.
      char entry[21];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
      pdf += entry;
   }
   pdf += "trailer\n<<\n/Size " + std::to_string(offsets.size() + 1) + "\n/Root 1 0 R\n>>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n";
   return pdf;
}

TEST(PdfBoxes, EachPageTakesItsDrawingsSizeAndTheTablePointsAtEveryObject)
{
   struct Case {
      std::string title, shown; // the title given, and as the PDF holds it
   };
   // An empty title keeps the one in the PDF. Parentheses and backslashes gain a backslash, and
   // each byte of a two-byte UTF-8 letter or a control character becomes one question mark. Those
   // are written \? so that no trigraph forms before the parenthesis.
   for (const Case &c : {Case{"", "(report.pdf)"},
                         Case{"Cross-talk report of run (3)\\a.txt", "(Cross-talk report of run \\(3\\)\\\\a.txt)"},
                         Case{"r\xc3\xa9sum\xc3\xa9\n", "(r\?\?sum\?\?\?)"}}) {
      SCOPED_TRACE(c.title);
      const std::string pdf = root_like_pdf({"20 28 555 765", "20 28 555 370"});
      const std::string fitted = pdf_boxes::fit_pages_to_drawings(pdf, c.title);
      ASSERT_FALSE(fitted.empty());
      EXPECT_NE(fitted.find("\n/Title " + c.shown + "\n/Keywords (ROOT)\n"), std::string::npos);
      EXPECT_EQ(fitted.find("/CropBox"), std::string::npos);
      EXPECT_EQ(fitted.find("/MediaBox [ 0 0 595 842]"), std::string::npos);
      EXPECT_NE(fitted.find("/MediaBox [ 20 28 555 765]\n"), std::string::npos);
      EXPECT_NE(fitted.find("/MediaBox [ 20 28 555 370]\n"), std::string::npos);
      EXPECT_NE(fitted.find(std::string("\x00\x01\x02\x03", 4)), std::string::npos) << "binary streams are kept";

      const std::size_t startxref = fitted.rfind("startxref\n");
      const std::size_t xref = std::stoul(fitted.substr(startxref + 10));
      ASSERT_EQ(fitted.compare(xref, 5, "xref\n"), 0);
      // Skips the "0 7" line to entry 0, the free one, so object k's entry starts 20 * k bytes
      // further on.
      const std::size_t entries = fitted.find('\n', xref + 5) + 1;
      for (int k = 1; k <= 6; ++k) {
         const std::size_t at = std::stoul(fitted.substr(entries + 20 * k, 10));
         EXPECT_EQ(fitted.compare(at, std::to_string(k).size() + 6, std::to_string(k) + " 0 obj"), 0) << "object " << k;
      }
   }
}

TEST(PdfBoxes, OtherLayoutsAreLeftAlone)
{
   std::string no_xref = root_like_pdf({"20 28 555 765"});
   // The leading newline keeps the search from matching inside "startxref"; the table and all
   // after it go.
   no_xref.erase(no_xref.rfind("\nxref\n"));
   for (const std::string &pdf : {std::string(), std::string("%PDF-1.4\nnot a pdf\n"), no_xref})
      EXPECT_EQ(pdf_boxes::fit_pages_to_drawings(pdf), "");
}

} // namespace
