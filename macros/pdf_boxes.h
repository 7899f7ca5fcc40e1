/// \file
/// Gives each page of a PDF that ROOT wrote the size of its drawing. ROOT's
/// PDF writer puts every page on an A4 MediaBox with a CropBox around the
/// drawing; viewers that do not honour the CropBox show the drawing in a
/// corner of an empty page. Here each page's MediaBox becomes its CropBox,
/// the CropBox goes, and the cross-reference table is written anew for the
/// objects' new places. Nothing here depends on ROOT.

#ifndef XTALK_PDF_BOXES_H
#define XTALK_PDF_BOXES_H

#include <cstdio>
#include <string>
#include <vector>

namespace pdf_boxes {

/// `text` as a PDF literal string, in parentheses: printable ASCII as it is
/// (backslash and parentheses escaped), any other byte as '?'.
inline std::string pdf_string(const std::string &text)
{
   std::string out = "(";
   for (unsigned char c : text) {
      if (c == '\\' || c == '(' || c == ')')
         out += '\\';
      out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
   }
   return out + ")";
}

/// `pdf` with each page's MediaBox set to its CropBox, and the document's
/// title (ROOT's is the file name) `title` unless that is empty; an empty text
/// when the file does not have the layout of ROOT's PDFs (one classic xref
/// table, an information dictionary of ROOT's), which is then better left as
/// it is.
inline std::string fit_pages_to_drawings(std::string pdf, const std::string &title = "")
{
   if (!title.empty()) {
      const std::size_t info = pdf.find("\n/Creator (ROOT");
      const std::size_t at = info == std::string::npos ? info : pdf.find("\n/Title (", info);
      const std::size_t end = at == std::string::npos ? at : pdf.find(")\n/Keywords (ROOT)\n>>", at);
      if (end == std::string::npos || pdf.find('\n', at + 1) != end + 1)
         return "";
      pdf.replace(at + 8, end + 1 - (at + 8), pdf_string(title));
   }
   const std::string media = "/MediaBox [ 0 0 595 842]\n/CropBox ";
   std::string out;
   out.reserve(pdf.size());
   std::size_t at = 0;
   for (std::size_t hit; (hit = pdf.find(media, at)) != std::string::npos;) {
      const std::size_t end = pdf.find('\n', hit + media.size());
      if (end == std::string::npos)
         return "";
      out.append(pdf, at, hit - at);
      out += "/MediaBox " + pdf.substr(hit + media.size(), end - hit - media.size());
      at = end;
   }
   out.append(pdf, at, std::string::npos);

   // The one xref table: "xref\n0 N\n", then N entries of 20 bytes.
   const std::size_t xref = out.rfind("\nxref\n");
   if (xref == std::string::npos)
      return "";
   unsigned long count = 0;
   if (std::sscanf(out.c_str() + xref + 6, "0 %lu", &count) != 1 || count == 0)
      return "";
   const std::size_t first_entry = out.find('\n', xref + 6) + 1;
   if (first_entry == 0 || first_entry + 20 * count > out.size())
      return "";
   for (unsigned long k = 1; k < count; ++k) {
      char *entry = &out[first_entry + 20 * k];
      if (entry[17] != 'n')
         continue;
      const std::string header = "\n" + std::to_string(k) + " 0 obj";
      const std::size_t object = out.find(header);
      if (object == std::string::npos || object > xref)
         return "";
      char offset[24];
      if (std::snprintf(offset, sizeof offset, "%010zu", object + 1) != 10)
         return ""; // past what an xref entry holds
      out.replace(first_entry + 20 * k, 10, offset);
   }
   const std::size_t startxref = out.rfind("startxref\n");
   const std::size_t eof = out.rfind("\n%%EOF");
   if (startxref == std::string::npos || eof == std::string::npos || eof < startxref)
      return "";
   out.replace(startxref + 10, eof - startxref - 10, std::to_string(xref + 1));
   return out;
}

} // namespace pdf_boxes

#endif
