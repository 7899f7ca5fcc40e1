/// \file
/// Reads a recording as a stream of 32-value samples.
///
/// A value is read exactly as formatted `int` extraction (`std::istream >> int`)
/// reads it in the classic locale: skip white space, take an optional sign and
/// one or more decimal digits, stop at the first other character. The data ends
/// at the first value that cannot be read: end of input, a character that cannot
/// start a number, or a number outside the range of `int`. The reader remembers
/// where and why the data ended, so that the caller can say so.
///
/// Input is taken from the stream in fixed blocks, so memory does not grow
/// with the file. Nothing here depends on ROOT.

#ifndef XTALK_SAMPLE_READER_H
#define XTALK_SAMPLE_READER_H

#include "xtalk.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <istream>
#include <string>

namespace xtalk_core {

/// Why the data ended.
enum class DataEnd {
   not_yet,      ///< still reading
   end_of_input, ///< no more characters after the last value
   not_a_number, ///< a character that cannot start a number (or a sign without digits)
   out_of_range, ///< a number outside the range of int
   read_error    ///< the operating system reported an error while reading
};

class SampleReader {
public:
   explicit SampleReader(std::istream &in) : in_(in) {}
   SampleReader(const SampleReader &) = delete;
   SampleReader &operator=(const SampleReader &) = delete;

   /// Reads one value; false once the data has ended.
   bool read_value(int &value);

   /// Reads the next sample; false if the data ends before all of its values
   /// are read. The values of such an unfinished sample are not to be used.
   bool read_sample(int (&sample)[nchan])
   {
      for (int j = 0; j < nchan; ++j) {
         if (!read_value(sample[j])) {
            unfinished_values_ = j;
            return false;
         }
      }
      ++samples_read_;
      return true;
   }

   DataEnd end() const { return end_; }
   /// Byte offset (from 0) of the value that ended the data, or the input size at end of input.
   long long end_offset() const { return end_offset_; }
   /// Text line (from 1) and column (from 1) of that byte.
   long long end_line() const { return end_line_; }
   long long end_column() const { return end_column_; }
   /// What stood at the end of the data: at most a few characters, non-printable ones escaped.
   const std::string &end_text() const { return end_text_; }
   /// errno of a read error, 0 if unknown.
   int read_errno() const { return read_errno_; }
   /// Values read of the sample that was being read when the data ended.
   int unfinished_values() const { return unfinished_values_; }
   /// Complete samples read.
   long long samples_read() const { return samples_read_; }

private:
   static constexpr int end_text_max = 16;

   static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
   static bool is_digit(int c) { return c >= '0' && c <= '9'; }

   /// Next character, or -1 at the end of the input.
   int peek()
   {
      if (cur_ == lim_ && !refill())
         return -1;
      return static_cast<unsigned char>(*cur_);
   }
   void advance() { ++cur_; }
   long long offset() const { return block_offset_ + (cur_ - block_); }
   bool refill();
   bool stop(DataEnd why, long long start, std::string text);
   void append_visible(std::string &text, int c) const;

   std::istream &in_;
   char block_[1 << 16];
   const char *cur_ = block_;
   const char *lim_ = block_;
   long long block_offset_ = 0; ///< file offset of block_[0]
   long long newlines_ = 0;     ///< line feeds before cur_
   long long line_start_ = 0;   ///< file offset of the first byte of the current line

   DataEnd end_ = DataEnd::not_yet;
   long long end_offset_ = 0;
   long long end_line_ = 0;
   long long end_column_ = 0;
   std::string end_text_;
   int read_errno_ = 0;
   int unfinished_values_ = 0;
   long long samples_read_ = 0;
};

inline bool SampleReader::refill()
{
   block_offset_ += lim_ - block_;
   errno = 0;
   in_.read(block_, sizeof block_);
   const std::streamsize got = in_.gcount();
   if (got <= 0 && in_.bad() && read_errno_ == 0)
      read_errno_ = errno ? errno : EIO;
   cur_ = block_;
   lim_ = block_ + (got > 0 ? got : 0);
   return got > 0;
}

inline void SampleReader::append_visible(std::string &text, int c) const
{
   static const char hex[] = "0123456789abcdef";
   if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
   } else {
      text += "\\x";
      text += hex[(c >> 4) & 0xf];
      text += hex[c & 0xf];
   }
}

inline bool SampleReader::stop(DataEnd why, long long start, std::string text)
{
   end_ = why;
   end_offset_ = start;
   end_line_ = newlines_ + 1;
   end_column_ = start - line_start_ + 1;
   end_text_ = std::move(text);
   return false;
}

inline bool SampleReader::read_value(int &value)
{
   if (end_ != DataEnd::not_yet)
      return false;

   int c = peek();
   while (is_space(c)) {
      advance();
      if (c == '\n') {
         ++newlines_;
         line_start_ = offset();
      }
      c = peek();
   }

   const long long start = offset();
   if (c < 0)
      return stop(read_errno_ ? DataEnd::read_error : DataEnd::end_of_input, start, "");

   const bool negative = c == '-';
   const bool has_sign = negative || c == '+';
   const char *sign = has_sign ? (negative ? "-" : "+") : "";
   if (has_sign) {
      advance();
      c = peek();
   }

   if (!is_digit(c)) {
      // Show the sign, if any, and what follows it up to the next white space.
      std::string text = sign;
      for (int shown = 0; c >= 0 && !is_space(c) && shown < end_text_max; ++shown) {
         append_visible(text, c);
         advance();
         c = peek();
      }
      if (c >= 0 && !is_space(c))
         text += "...";
      if (read_errno_)
         return stop(DataEnd::read_error, start, text);
      return stop(DataEnd::not_a_number, start, text);
   }

   // Digits are taken as long as they come; once the magnitude passes the limit
   // the value is out of range, whatever follows. The first digits are kept
   // for the message that names such a number.
   const std::uint64_t limit = negative ? std::uint64_t(INT_MAX) + 1 : std::uint64_t(INT_MAX);
   std::uint64_t magnitude = 0;
   bool overflow = false;
   char shown[2 * end_text_max];
   int nshown = 0;
   bool cut = false;
   do {
      if (nshown < int(sizeof shown))
         shown[nshown++] = static_cast<char>(c);
      else
         cut = true;
      if (!overflow) {
         magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
         overflow = magnitude > limit;
      }
      advance();
      c = peek();
   } while (is_digit(c));

   if (overflow) {
      std::string text = sign;
      text.append(shown, nshown);
      if (cut)
         text += "...";
      return stop(DataEnd::out_of_range, start, text);
   }
   value = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
   return true;
}

} // namespace xtalk_core

#endif
