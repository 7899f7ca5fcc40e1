/// \file
/// JSON strings written and JSON texts read, for the report's summary.json and
/// its folder's manifest. Nothing here depends on ROOT.
///
/// A path is bytes, not necessarily UTF-8, and JSON holds only Unicode text:
/// each byte that is not part of a UTF-8 character is written as the escape
/// \udcXX (XX its value), the lone surrogate that Python's surrogateescape
/// (os.fsdecode) gives such a byte, so that the text is always valid JSON and
/// os.fsencode of the string read gives back the bytes. parse() reads it back
/// to the byte.

#ifndef XTALK_JSON_TEXT_H
#define XTALK_JSON_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace json_text {

/// The length of the UTF-8 character that starts `text` at `at` (1 to 4), or 0
/// when the bytes there are not one (a stray byte, a character cut short, an
/// overlong form, a surrogate, beyond U+10FFFF). `code` receives the character.
inline int utf8_length(const std::string &text, std::size_t at, std::uint32_t &code)
{
   const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
   const unsigned char b = byte(at);
   int n;
   std::uint32_t min;
   if (b < 0x80) {
      code = b;
      return 1;
   } else if (b >= 0xc2 && b <= 0xdf) {
      n = 2, min = 0x80, code = b & 0x1f;
   } else if (b >= 0xe0 && b <= 0xef) {
      n = 3, min = 0x800, code = b & 0x0f;
   } else if (b >= 0xf0 && b <= 0xf4) {
      n = 4, min = 0x10000, code = b & 0x07;
   } else {
      return 0;
   }
   if (at + n > text.size())
      return 0;
   for (int i = 1; i < n; ++i) {
      if ((byte(at + i) & 0xc0) != 0x80)
         return 0;
      code = code << 6 | (byte(at + i) & 0x3f);
   }
   return code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? 0 : n;
}

/// `text` as a JSON string: `"` and `\` escaped, control characters as
/// \u00XX, a byte that is not part of UTF-8 as \udcXX; with `ascii`, every
/// other character beyond ASCII as \uXXXX too (a pair of them past U+FFFF),
/// so that the text is ASCII whatever it holds.
inline std::string quote(const std::string &text, bool ascii = false)
{
   std::string out = "\"";
   const auto escape = [&](std::uint32_t unit) { // one UTF-16 unit
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(unit & 0xffff));
      out += u;
   };
   for (std::size_t at = 0; at < text.size();) {
      std::uint32_t code = 0;
      const int n = utf8_length(text, at, code);
      if (n == 0) {
         escape(0xdc00 | static_cast<unsigned char>(text[at]));
         ++at;
         continue;
      }
      if (code == '"' || code == '\\')
         out += '\\', out += static_cast<char>(code);
      else if (code < 0x20)
         escape(code);
      else if (n > 1 && ascii && code > 0xffff)
         escape(0xd800 + ((code - 0x10000) >> 10)), escape(0xdc00 + ((code - 0x10000) & 0x3ff));
      else if (n > 1 && ascii)
         escape(code);
      else
         out.append(text, at, n);
      at += n;
   }
   return out + "\"";
}

/// A JSON value as parsed: a string's bytes, a number's literal as written,
/// an array's items, an object's members in their order (names unique).
struct Value {
   enum Kind { null, boolean, number, string, array, object };
   Kind kind = null;
   std::string text; ///< a string's bytes, a number's literal, "true" or "false"
   std::vector<Value> items;
   std::vector<std::pair<std::string, Value>> members;

   /// The member `name` of an object, or nullptr.
   const Value *member(const std::string &name) const
   {
      for (const auto &m : members)
         if (m.first == name)
            return &m.second;
      return nullptr;
   }
};

namespace detail {
class Parser {
public:
   explicit Parser(const std::string &text) : text_(text) {}

   bool document(Value &out) { return value(out, 0) && (space(), at_ == text_.size()); }

private:
   static constexpr int max_depth = 64; // deeper nesting is no file of ours, and would exhaust the stack

   void space()
   {
      while (at_ < text_.size() &&
             (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
         ++at_;
   }
   bool literal(const char *word)
   {
      const std::string w = word;
      if (text_.compare(at_, w.size(), w) != 0)
         return false;
      at_ += w.size();
      return true;
   }
   bool digits()
   {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
         ++at_;
      return at_ > from;
   }
   bool number(Value &out)
   {
      const std::size_t from = at_;
      if (at_ < text_.size() && text_[at_] == '-')
         ++at_;
      if (at_ < text_.size() && text_[at_] == '0')
         ++at_;
      else if (!digits())
         return false;
      if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits()))
         return false;
      if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
         ++at_;
         if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
            ++at_;
         if (!digits())
            return false;
      }
      out.kind = Value::number;
      out.text = text_.substr(from, at_ - from);
      return true;
   }
   bool hex4(std::uint32_t &unit)
   {
      if (at_ + 4 > text_.size())
         return false;
      unit = 0;
      for (int i = 0; i < 4; ++i) {
         const char c = text_[at_++];
         const int d = c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
         if (d < 0)
            return false;
         unit = unit << 4 | d;
      }
      return true;
   }
   static void append_utf8(std::string &out, std::uint32_t code)
   {
      if (code < 0x80) {
         out += static_cast<char>(code);
      } else if (code < 0x800) {
         out += static_cast<char>(0xc0 | code >> 6);
         out += static_cast<char>(0x80 | (code & 0x3f));
      } else if (code < 0x10000) {
         out += static_cast<char>(0xe0 | code >> 12);
         out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
         out += static_cast<char>(0x80 | (code & 0x3f));
      } else {
         out += static_cast<char>(0xf0 | code >> 18);
         out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
         out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
         out += static_cast<char>(0x80 | (code & 0x3f));
      }
   }
   /// A string, at its opening quote: its bytes into `out`. Unescaped bytes
   /// must be UTF-8; a lone \udc80 to \udcff is the byte quote() made it of.
   bool string(std::string &out)
   {
      if (!literal("\""))
         return false;
      out.clear();
      while (at_ < text_.size()) {
         const unsigned char c = text_[at_];
         if (c == '"') {
            ++at_;
            return true;
         }
         if (c < 0x20)
            return false;
         if (c != '\\') {
            std::uint32_t code;
            const int n = utf8_length(text_, at_, code);
            if (n == 0)
               return false;
            out.append(text_, at_, n);
            at_ += n;
            continue;
         }
         if (++at_ >= text_.size())
            return false;
         const char e = text_[at_++];
         static const char plain[] = "\"\\/bfnrt", meant[] = "\"\\/\b\f\n\r\t";
         if (e != 'u') {
            const char *p = e ? std::strchr(plain, e) : nullptr;
            if (!p)
               return false;
            out += meant[p - plain];
            continue;
         }
         std::uint32_t unit;
         if (!hex4(unit))
            return false;
         if (unit >= 0xd800 && unit <= 0xdbff) { // a pair's first half: its second must follow
            std::uint32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff)
               return false;
            append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
         } else if (unit >= 0xdc80 && unit <= 0xdcff) {
            out += static_cast<char>(unit & 0xff);
         } else if (unit >= 0xdc00 && unit <= 0xdfff) {
            return false; // a lone second half that stands for no byte
         } else {
            append_utf8(out, unit);
         }
      }
      return false;
   }
   bool value(Value &out, int depth)
   {
      if (depth > max_depth)
         return false;
      space();
      if (at_ >= text_.size())
         return false;
      const char c = text_[at_];
      if (c == '"') {
         out.kind = Value::string;
         return string(out.text);
      }
      if (c == '[' || c == '{') {
         ++at_;
         const bool is_object = c == '{';
         out.kind = is_object ? Value::object : Value::array;
         space();
         if (literal(is_object ? "}" : "]"))
            return true;
         for (;;) {
            Value item;
            if (is_object) {
               std::string name;
               space();
               if (!string(name) || out.member(name))
                  return false;
               space();
               if (!literal(":") || !value(item, depth + 1))
                  return false;
               out.members.emplace_back(std::move(name), std::move(item));
            } else {
               if (!value(item, depth + 1))
                  return false;
               out.items.push_back(std::move(item));
            }
            space();
            if (literal(","))
               continue;
            return literal(is_object ? "}" : "]");
         }
      }
      for (const char *word : {"true", "false", "null"})
         if (literal(word)) {
            out.kind = word[0] == 'n' ? Value::null : Value::boolean;
            out.text = word;
            return true;
         }
      return number(out);
   }

   const std::string &text_;
   std::size_t at_ = 0;
};
} // namespace detail

/// `text` parsed as one JSON value (RFC 8259, strictly: nothing but space
/// after it, no duplicate member names, UTF-8 only); false when it is none.
inline bool parse(const std::string &text, Value &out)
{
   out = Value();
   return detail::Parser(text).document(out);
}

} // namespace json_text

#endif
