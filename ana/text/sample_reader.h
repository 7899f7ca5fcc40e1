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
/// Input is taken from the stream in fixed blocks and parsed in place, so
/// memory does not grow with the file, and nothing needs a regular file: pipes
/// and FIFOs read the same. Values are parsed a batch at a time, by a kernel
/// set of text_kernels.h where the text has a shape it takes and character by
/// character everywhere else; both give the same values and end. Nothing here
/// depends on ROOT.

#ifndef XTALK_SAMPLE_READER_H
#define XTALK_SAMPLE_READER_H

#include "../xtalk.h"
#include "text_scan.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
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

/// A stream buffer that can say why its input failed where errno cannot (a
/// decoder's own message, an error it caught from the buffer below it). After
/// a short read, SampleReader asks the buffer of its stream for this.
class InputFailure {
public:
   virtual ~InputFailure() = default;
   /// errno of the failure (EIO when it has none of its own); 0 while the input is sound.
   virtual int failure_errno() const = 0;
   /// The reason in words; empty for the system's text of failure_errno().
   virtual const std::string &failure_text() const = 0;
};

/// Where and why the data ended: what report_data_end and the callers read
/// off a SampleReader, and of a file read on threads in the whole file's terms.
struct DataEndInfo {
   DataEnd end() const { return end_; }
   /// Byte offset (from 0) of the value that ended the data, or the input size at end of input.
   std::int64_t end_offset() const { return end_offset_; }
   /// Text line (from 1) and column (from 1) of that byte.
   std::int64_t end_line() const { return end_line_; }
   std::int64_t end_column() const { return end_column_; }
   /// What stood at the end of the data: at most a few characters, non-printable ones escaped.
   const std::string &end_text() const { return end_text_; }
   /// errno of a read error, 0 if unknown.
   int read_errno() const { return read_errno_; }
   /// The reason of a read error in words, when the input gave one (see InputFailure); else empty.
   const std::string &read_error_text() const { return read_error_text_; }
   /// Values read of the sample that was being read when the data ended.
   int unfinished_values() const { return unfinished_values_; }
   /// Complete samples read.
   std::int64_t samples_read() const { return samples_read_; }

   DataEnd end_ = DataEnd::not_yet;
   std::int64_t end_offset_ = 0, end_line_ = 0, end_column_ = 0;
   std::string end_text_;
   int read_errno_ = 0;
   std::string read_error_text_;
   int unfinished_values_ = 0;
   std::int64_t samples_read_ = 0;
};

/// Reads samples of nchan values from a text stream; where its data ended
/// is its DataEndInfo.
class SampleReader : public DataEndInfo {
public:
   /// Bytes taken from the stream at a time, unless told otherwise.
   static constexpr int default_block_size = 1 << 17;
   /// Values parsed ahead of the caller.
   static constexpr int value_batch = 4096;

   /// `path`: see ReadPath; one the processor does not have reads as `best`.
   /// `best` throws std::invalid_argument when XTALK_KERNELS names no kernel
   /// set this processor runs (see text_kernels.h). `block_size` (at least 1)
   /// is for tests, which make blocks small so that values fall across their
   /// boundaries.
   explicit SampleReader(std::istream &in, ReadPath path = fastest_path, int block_size = default_block_size)
      : SampleReader(in, nullptr, path, block_size)
   {
   }
   /// Reads into `block`, the caller's, of `block_size` bytes, which outlives
   /// the reader (its own when null): a thread that reads piece after piece
   /// keeps one block instead of allocating one for each.
   SampleReader(std::istream &in, char *block, ReadPath path = fastest_path, int block_size = default_block_size)
      : in_(in),
        kernels_(kernels_for(path)),
        block_size_(block_size > 0 ? block_size : 1),
        scan_needs_(scan_needs(kernels_, block_size_)),
        own_block_(block ? nullptr : new char[block_size_]),
        block_(block ? block : own_block_.get()),
        failure_(dynamic_cast<const InputFailure *>(in.rdbuf())),
        cur_(block_),
        lim_(block_),
        counted_(block_)
   {
   }
   SampleReader(const SampleReader &) = delete;
   SampleReader &operator=(const SampleReader &) = delete;

   /// Reads one value; false once the data has ended.
   bool read_value(int &value)
   {
      if (vpos_ == vcount_ && !fill_values(1))
         return false;
      value = values_[vpos_++];
      return true;
   }

   /// White space as `>>` skips it in the classic locale.
   static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

   /// Moves up to `capacity` values into `out`, as many as are parsed ahead;
   /// 0 once the data has ended. With none parsed ahead and room for a batch,
   /// the values are parsed straight into `out`, with no copy.
   int read_values(int *out, int capacity)
   {
      if (vpos_ == vcount_ && capacity >= value_batch) {
         int n = 0;
         parse_values(out, n);
         return n;
      }
      if (vpos_ == vcount_ && !fill_values(1))
         return 0;
      const int n = capacity < vcount_ - vpos_ ? capacity : vcount_ - vpos_;
      std::memcpy(out, values_ + vpos_, sizeof(int) * n);
      vpos_ += n;
      return n;
   }

   /// The next sample's values, where the reader keeps them until the next
   /// call; nullptr if the data ends before all of them are read. The values
   /// of such an unfinished sample are not to be used.
   const int *next_sample()
   {
      if (vcount_ - vpos_ < nchan && !fill_values(nchan)) {
         unfinished_values_ = vcount_ - vpos_;
         vpos_ = vcount_;
         return nullptr;
      }
      const int *const sample = values_ + vpos_;
      vpos_ += nchan;
      ++samples_read_;
      return sample;
   }

   /// Reads the next sample, as next_sample(), into `sample`; false if the data ends before it is whole.
   bool read_sample(int (&sample)[nchan])
   {
      const int *const values = next_sample();
      if (values)
         std::memcpy(sample, values, sizeof sample);
      return values != nullptr;
   }

private:
   static constexpr int end_text_max = 16;

   static bool is_digit(int c) { return c >= '0' && c <= '9'; }

   bool fill_values(int wanted);
   /// Parses values into `values` after its first `count`, up to value_batch of them.
   void parse_values(int *values, int &count);
   bool parse_one_value(int &value);

   /// Next character, or -1 at the end of the input.
   int peek()
   {
      if (cur_ == lim_ && !refill())
         return -1;
      return static_cast<unsigned char>(*cur_);
   }
   void advance() { ++cur_; }
   std::int64_t offset() const { return block_offset_ + (cur_ - block_); }
   bool refill();
   void count_lines(const char *to);
   static int scan_needs(const KernelSet *kernels, int block_size);
   bool stop(DataEnd why, std::int64_t start, std::string text);
   void append_visible(std::string &text, int c) const;

   std::istream &in_;
   const KernelSet *const kernels_; ///< none: character by character only
   const int block_size_;
   const int scan_needs_; ///< bytes before the block's end that the kernels need to run

   // The input block: bytes [cur_, lim_) are read from the stream and not yet parsed.
   std::unique_ptr<char[]> own_block_; ///< the block, unless the caller gave one
   char *const block_;
   const InputFailure *const failure_; ///< the stream's buffer, when it can say why it failed
   const char *cur_;
   const char *lim_;
   const char *counted_; ///< the line feeds of the block's bytes before this are counted
   bool input_done_ = false;         ///< the stream has nothing more
   std::int64_t block_offset_ = 0;      ///< file offset of block_[0]
   std::int64_t newlines_ = 0;          ///< line feeds in the bytes before the block
   std::int64_t line_start_ = 0;        ///< file offset just after the last of them
   std::int64_t characters_until_ = 0;  ///< parse character by character up to this file offset

   // Values parsed, of which [vpos_, vcount_) are not yet handed out.
   int values_[value_batch];
   LinePath lines_; ///< the layout of the last lines, for the kernels' line path
   int vpos_ = 0;
   int vcount_ = 0;
};

/// Keeps the values not handed out yet and parses more after them; true if at least `wanted` are there.
inline bool SampleReader::fill_values(int wanted)
{
   const int left = vcount_ - vpos_;
   std::memmove(values_, values_ + vpos_, sizeof(int) * left);
   vpos_ = 0;
   vcount_ = left;
   parse_values(values_, vcount_);
   return vcount_ >= wanted;
}

inline int SampleReader::scan_needs(const KernelSet *kernels, int block_size)
{
   // The window path classifies two chunks ahead; in blocks too small for
   // that, the chunk path goes alone. The line path needs more, and gets it
   // before the window path would come into a line near the end of the block.
   if (!kernels)
      return 0;
   return kernels->lines && block_size > 2 * line_scan_needs ? line_scan_needs
          : kernels->windows && block_size > window_scan_needs ? window_scan_needs
                                                               : chunk_size + chunk_overread;
}

inline void SampleReader::parse_values(int *values, int &count)
{
   const int scan_needs = scan_needs_;
   // A batch ends where a line of a sample no longer fits: the line path
   // would leave the rest of the batch to the window path, which would come
   // into the next line (as it does, by design, before a line of many more
   // values than a sample that no longer fits).
   constexpr int room = chunk_room > line_room ? chunk_room : line_room;
   while (end_ == DataEnd::not_yet && count + room <= value_batch) {
      // The fast path needs a whole chunk in the block, and room to read more after it.
      if (kernels_ && block_size_ > scan_needs && offset() >= characters_until_) {
         if (lim_ - cur_ < scan_needs && !input_done_) {
            refill();
            continue;
         }
         if (lim_ - cur_ >= scan_needs) {
            const char *const at = cur_;
            const int before = count;
            std::int64_t line_feeds;
            const char *next = kernels_->scan(cur_, lim_, values, count, value_batch, lines_, line_feeds);
            if (line_feeds >= 0) {
               // The line path took whole lines and counted them.
               count_lines(cur_);
               newlines_ += line_feeds;
               line_start_ = block_offset_ + (next - block_);
               counted_ = next;
            }
            cur_ += next - at;
            if (cur_ != at || count != before)
               continue;
            // The chunk here is not of the common shape: take it character by character.
            characters_until_ = offset() + chunk_size;
         }
      }
      if (!parse_one_value(values[count]))
         return;
      ++count;
   }
}

/// Counts the line feeds of the block's bytes up to `to`, which the reader is done with.
inline void SampleReader::count_lines(const char *to)
{
   const char *const from = counted_;
   if (to <= from)
      return;
   counted_ = to;
   newlines_ += kernels_ ? kernels_->count_line_feeds(from, to) : kernels::count_line_feeds_portable(from, to);
   for (const char *q = to; q > from; --q) {
      if (q[-1] == '\n') {
         line_start_ = block_offset_ + (q - block_);
         break;
      }
   }
}

/// Moves the bytes not yet parsed to the front of the block and reads more after them.
inline bool SampleReader::refill()
{
   if (input_done_)
      return false;
   char *const block = block_;
   const std::ptrdiff_t keep = lim_ - cur_;
   count_lines(cur_);
   block_offset_ += cur_ - block;
   std::memmove(block, cur_, keep);
   lines_.moved(cur_, block);
   counted_ = block;
   const std::streamsize wanted = block_size_ - keep;
   errno = 0;
   in_.read(block + keep, wanted);
   const std::streamsize got = in_.gcount() > 0 ? in_.gcount() : 0;
   if (in_.bad() && read_errno_ == 0)
      read_errno_ = errno ? errno : EIO;
   input_done_ = got < wanted;
   if (input_done_ && failure_ && failure_->failure_errno() && read_errno_ == 0) {
      read_errno_ = failure_->failure_errno();
      read_error_text_ = failure_->failure_text();
   }
   cur_ = block;
   lim_ = block + keep + got;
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

inline bool SampleReader::stop(DataEnd why, std::int64_t start, std::string text)
{
   // Line feeds before the value that ended the data; those of earlier blocks are counted.
   const std::int64_t in_block = start - block_offset_;
   if (in_block > 0)
      count_lines(block_ + in_block);
   end_ = why;
   end_offset_ = start;
   end_line_ = newlines_ + 1;
   end_column_ = start - line_start_ + 1;
   end_text_ = std::move(text);
   return false;
}

/// Character by character: decides every case that the fast path leaves.
inline bool SampleReader::parse_one_value(int &value)
{
   int c = peek();
   while (is_space(c)) {
      advance();
      c = peek();
   }

   const std::int64_t start = offset();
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

   if (overflow || (c < 0 && read_errno_)) {
      std::string text = sign;
      text.append(shown, nshown);
      if (cut)
         text += "...";
      // Digits up to an input that failed may be a number cut short: not used.
      return stop(overflow ? DataEnd::out_of_range : DataEnd::read_error, start, text);
   }
   value = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
   return true;
}

} // namespace xtalk_core

#endif
