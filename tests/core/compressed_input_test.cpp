// Compressed recordings, made by the real gzip, bzip2, xz and zstd commands:
// the same tables, trains and end of the data as the plain text, members
// concatenated, streams cut short or with a byte changed ending the data with
// a read error and its reason, plain text that starts like nothing compressed
// left as it is, and a compressed stream through a pipe.
//
// Needs XTALK_SOURCE_DIR (the repository) and XTALK_MAKE_RECORDING (the generator).

#include "analysis_outcome.h"
#include "input/compressed_input.h"
#include "reading.h"
#include "test_inputs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace xtalk_core;

namespace {

using analysis_outcome::expect_same;
using analysis_outcome::one_reader;
using analysis_outcome::Outcome;
using analysis_outcome::read_stream;
using test_inputs::generated;
using test_inputs::slurp;
using test_inputs::source_file;

struct Format {
   const char *name;
   Compression compression;
   const char *command; ///< compresses standard input to standard output
};

// Each format as its usual command writes it, and as the parallel decoders
// meet it: gzip members, bzip2 streams, xz blocks and zstd frames of 64 KiB of
// text each (and an empty member, stream or frame at the end), a gzip header with the file's name,
// and pzstd's frames, each after a skippable frame. In a build with ISA-L gzip is read by ISA-L, in
// core_tests_zlib (XTALK_WITHOUT_ISAL) by zlib.
const Format formats[] = {
   {"gzip", Compression::gzip, "gzip -c"},
   {"gzip_members", Compression::gzip, "{ split -b 65536 --filter='gzip -c'; gzip -c </dev/null; }"},
   // A file's name and time in the header, as gzip FILE writes them.
   {"gzip_named", Compression::gzip, "{ t=$(mktemp) && cat >\"$t\" && gzip -c \"$t\"; rm -f \"$t\"; }"},
   {"bzip2", Compression::bzip2, "bzip2 -c"},
   {"bzip2_streams", Compression::bzip2, "{ split -b 65536 --filter='bzip2 -c'; bzip2 -c </dev/null; }"},
   {"xz", Compression::xz, "xz -c"},
   {"xz_blocks", Compression::xz, "xz -c -T3 --block-size=65536"},
   {"zstd", Compression::zstd, "zstd -q -c"},
   {"zstd_frames", Compression::zstd, "{ split -b 65536 --filter='zstd -q -c'; zstd -q -c </dev/null; }"},
   {"pzstd", Compression::zstd, "pzstd -q -c"},
};

using test_inputs::ScratchFile;

/// `text` as the format's command line tool compresses it.
std::string compressed(const Format &f, const std::string &text)
{
   ScratchFile in, out;
   std::ofstream(in.path(), std::ios::binary) << text;
   const std::string command = std::string(f.command) + " <" + in.path() + " >" + out.path();
   EXPECT_EQ(std::system(command.c_str()), 0) << command;
   return slurp(out.path());
}

/// The analysis of `bytes`, recognised by their first bytes and decoded.
Outcome decoded(const std::string &bytes, Compression expected,
                std::size_t block_size = DecompressingBuffer::default_block_size)
{
   std::istringstream source(bytes);
   PeekedInput raw(*source.rdbuf());
   EXPECT_EQ(raw.compression(), expected);
   DecompressingBuffer text(raw, raw.compression(), nullptr, block_size);
   std::istream in(&text);
   return read_stream(in);
}

std::string example()
{
   return slurp(source_file("data/example.txt"));
}

struct TextCase {
   const char *name;
   std::string (*text)();
};

const TextCase text_cases[] = {
   {"example", example},
   {"two_trains_fixture", [] { return slurp(source_file("tests/fixtures/two_trains.txt")); }},
   {"generated_padded", [] { return generated("--seed 3 --trains 12 --format padded"); }},
   {"letter_in_the_middle", [] { return example().replace(333333, 1, "x"); }},
   {"ends_inside_a_sample", [] { return example().substr(0, 200001); }},
   {"empty", [] { return std::string(); }},
};

class CompressedInput : public testing::TestWithParam<std::tuple<Format, TextCase>> {};

TEST_P(CompressedInput, SameAsThePlainText)
{
   const Format &f = std::get<0>(GetParam());
   const TextCase &c = std::get<1>(GetParam());
   const std::string text = c.text();
   const std::string bytes = compressed(f, text);
   const Outcome plain = one_reader(text);
   expect_same(plain, decoded(bytes, f.compression), std::string(f.name) + " " + c.name);
   // Blocks of a few KiB: the decoder waits for the reader, and the reader for the decoder, all the time.
   expect_same(plain, decoded(bytes, f.compression, 4093), std::string(f.name) + " " + c.name + ", small blocks");
}

INSTANTIATE_TEST_SUITE_P(FormatsAndTexts, CompressedInput,
                         testing::Combine(testing::ValuesIn(formats), testing::ValuesIn(text_cases)),
                         [](const testing::TestParamInfo<std::tuple<Format, TextCase>> &info) {
                            return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class EachFormat : public testing::TestWithParam<Format> {};

// Members, streams or frames one after the other (cat a.gz b.gz), cut inside
// values and samples, read as the text they make together.
TEST_P(EachFormat, ConcatenatedMembers)
{
   const Format &f = GetParam();
   const std::string text = example();
   const std::size_t cuts[] = {0, 1001, 300007, 300008, text.size()};
   // Zero bytes between and after them, as a tape or a block device pads a
   // file to its blocks (a multiple of 4, as xz's stream padding must be), are passed over.
   for (const std::size_t padding : {0, 4, 512}) {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
         bytes += compressed(f, text.substr(cuts[i], cuts[i + 1] - cuts[i])) + std::string(padding, '\0');
      expect_same(one_reader(text), decoded(bytes, f.compression),
                  std::string(f.name) + ", " + std::to_string(padding) + " zero bytes after each");
   }
}

// Cut short anywhere: the values before the cut are those of the text, and the
// data ends with a read error that says the stream is truncated.
TEST_P(EachFormat, TruncatedStreamIsAReadError)
{
   const Format &f = GetParam();
   const std::string text = example();
   const std::vector<int> all =
      xtalk_tests::read_with_reader(text, fastest_path, SampleReader::default_block_size).values;
   const std::string bytes = compressed(f, text);
   for (std::size_t cut :
        {std::size_t(compression_magic_size), bytes.size() / 3, bytes.size() * 2 / 3, bytes.size() - 1}) {
      std::istringstream source(bytes.substr(0, cut));
      PeekedInput raw(*source.rdbuf());
      ASSERT_EQ(raw.compression(), f.compression) << cut;
      DecompressingBuffer decoded_text(raw, raw.compression());
      std::istream in(&decoded_text);
      SampleReader reader(in);
      std::vector<int> values;
      for (int v; reader.read_value(v);)
         values.push_back(v);
      EXPECT_EQ(reader.end(), DataEnd::read_error) << f.name << " cut at " << cut;
      EXPECT_EQ(reader.read_errno(), EIO) << f.name << " cut at " << cut;
      EXPECT_NE(
         reader.read_error_text().find(std::string("the ") + compression_name(f.compression) + " stream is truncated"),
         std::string::npos)
         << f.name << " cut at " << cut << ": " << reader.read_error_text();
      ASSERT_LE(values.size(), all.size());
      EXPECT_TRUE(std::equal(values.begin(), values.end(), all.begin())) << f.name << " cut at " << cut;
   }
}

// After whole members, bytes that start no member: the data ends with a read
// error there, after all the text of the members before.
TEST_P(EachFormat, TrailingGarbageIsAReadError)
{
   const Format &f = GetParam();
   const std::string text = example();
   const std::vector<int> all =
      xtalk_tests::read_with_reader(text, fastest_path, SampleReader::default_block_size).values;
   // The last looks like the start of a bzip2 stream (its header and a block's magic number).
   for (const std::string &garbage : {std::string("\n17 18\n"), std::string(40, '\xff'), std::string("\0\0\0\0x", 5),
                                      std::string("BZh91AY&SY") + std::string(300, 'x')}) {
      std::istringstream source(compressed(f, text) + garbage);
      PeekedInput raw(*source.rdbuf());
      DecompressingBuffer decoded_text(raw, raw.compression());
      std::istream in(&decoded_text);
      SampleReader reader(in);
      std::vector<int> values;
      for (int v; reader.read_value(v);)
         values.push_back(v);
      EXPECT_EQ(reader.end(), DataEnd::read_error) << f.name << " + " << garbage.size() << " bytes";
      EXPECT_EQ(reader.read_errno(), EIO) << f.name;
      EXPECT_FALSE(reader.read_error_text().empty()) << f.name;
      EXPECT_EQ(values, all) << f.name << " + " << garbage.size() << " bytes";
   }
}

// A byte changed in the middle: the stream's checks fail. The reader either
// ends with that read error, or first meets text that is not a number (what
// the damaged part decoded to), and then the rest of the stream is not sound;
// run_analysis reports the read error in both cases.
TEST_P(EachFormat, CorruptStreamIsAReadError)
{
   const Format &f = GetParam();
   std::string bytes = compressed(f, example());
   bytes[bytes.size() / 2] ^= 0x55;
   std::istringstream source(bytes);
   PeekedInput raw(*source.rdbuf());
   DecompressingBuffer decoded_text(raw, raw.compression());
   std::istream in(&decoded_text);
   SampleReader reader(in);
   for (int v; reader.read_value(v);) {
   }
   if (reader.end() == DataEnd::read_error) {
      EXPECT_EQ(reader.read_errno(), EIO) << f.name;
      EXPECT_FALSE(reader.read_error_text().empty()) << f.name;
   } else {
      EXPECT_TRUE(reader.end() == DataEnd::not_a_number || reader.end() == DataEnd::out_of_range)
         << f.name << ": the data ends as " << static_cast<int>(reader.end());
      EXPECT_FALSE(decoded_text.rest_is_sound()) << f.name;
      EXPECT_EQ(decoded_text.failure_errno(), EIO) << f.name;
      EXPECT_FALSE(decoded_text.failure_text().empty()) << f.name;
   }
}

// Through a pipe, as from standard input: nothing can be read twice, and the
// first bytes that tell the format are read once and given back.
TEST_P(EachFormat, ThroughAPipe)
{
   const Format &f = GetParam();
   const std::string command = std::string(f.command) + " <" + source_file("data/example.txt");
   std::FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(pipe, nullptr);
   std::ifstream source("/dev/fd/" + std::to_string(fileno(pipe)), std::ios::binary);
   ASSERT_TRUE(source.is_open());
   PeekedInput raw(*source.rdbuf());
   EXPECT_EQ(raw.compression(), f.compression);
   DecompressingBuffer text(raw, raw.compression());
   std::istream in(&text);
   expect_same(one_reader(example()), read_stream(in), f.name);
   EXPECT_EQ(pclose(pipe), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat, testing::ValuesIn(formats),
                         [](const testing::TestParamInfo<Format> &info) { return std::string(info.param.name); });

// Text that starts with part of a magic number, or is shorter than the
// longest, is plain: read exactly as without PeekedInput, in every block size.
TEST(PeekedInput, PlainTextStaysPlain)
{
   const std::string texts[] = {
      "",
      "7",
      "12 -3",
      "BZ 1 2 3",
      "\x1f 1 2",
      "\xfd\x37\x7a\x58 1",
      "\xfd\x37\x7a\x58\x5a 1",
      "\x28\xb5\x2f 4 5",
      "\x50\x2a\x4d 6",
      "\x40\x2a\x4d\x18 7",
      "  \n 480 481\n",
      slurp(source_file("tests/fixtures/two_trains.txt")),
   };
   for (const std::string &text : texts) {
      for (int block : {1, 5, SampleReader::default_block_size}) {
         std::istringstream source(text);
         PeekedInput raw(*source.rdbuf());
         EXPECT_EQ(raw.compression(), Compression::none) << text.substr(0, 12);
         std::istream in(&raw);
         DataEnd why, plain_why;
         const xtalk_tests::Reading got = xtalk_tests::read_stream_with_reader(in, ReadPath::plain, block, &why);
         EXPECT_EQ(got, xtalk_tests::read_with_reader(text, ReadPath::plain, block, &plain_why)) << text.substr(0, 12);
         EXPECT_EQ(why, plain_why) << text.substr(0, 12);
      }
   }
}

// A read that fails below PeekedInput (read(2) of a directory, which
// std::filebuf throws for) ends the data with that read error, as before.
TEST(PeekedInput, ReadErrorBelowIsKept)
{
   std::ifstream directory(source_file("tests"));
   ASSERT_TRUE(directory.is_open());
   PeekedInput raw(*directory.rdbuf());
   std::istream in(&raw);
   SampleReader reader(in);
   int v;
   EXPECT_FALSE(reader.read_value(v));
   EXPECT_EQ(reader.end(), DataEnd::read_error);
   EXPECT_EQ(reader.read_errno(), EISDIR);
}

// Ctrl-C, held by run_analysis while the decoder runs, sets the flag: the
// input ends at the next block with EINTR.
TEST(DecompressingBuffer, StopFlagEndsTheInput)
{
   const std::string bytes = compressed(formats[0], example());
   std::istringstream source(bytes);
   PeekedInput raw(*source.rdbuf());
   volatile std::sig_atomic_t stop = 1;
   DecompressingBuffer text(raw, raw.compression(), &stop);
   std::istream in(&text);
   SampleReader reader(in);
   int v;
   EXPECT_FALSE(reader.read_value(v));
   EXPECT_EQ(reader.end(), DataEnd::read_error);
   EXPECT_EQ(reader.read_errno(), EINTR);
}

// The gzip decoder is ISA-L's where the build had its header and its library
// loads, zlib's otherwise; the parallel decoders (bzip2 streams, xz blocks,
// zstd frames) say on how many threads.
TEST(DecoderName, NamesTheLibraryAndItsThreads)
{
#if defined(XTALK_HAVE_ISAL_H)
   const char *gzip = compressed_detail::isal() ? "ISA-L" : "zlib";
#else
   const char *gzip = "zlib";
#endif
   EXPECT_EQ(decoder_name(Compression::gzip).rfind(gzip, 0), 0u) << decoder_name(Compression::gzip);
   const std::string threads =
      available_cores() > 1 ? " on " + std::to_string(available_cores()) + " threads" : std::string("one thread");
   EXPECT_NE(decoder_name(Compression::zstd).find(threads), std::string::npos) << decoder_name(Compression::zstd);
   EXPECT_NE(decoder_name(Compression::bzip2).find(threads), std::string::npos) << decoder_name(Compression::bzip2);
#if LZMA_VERSION >= 50040000
   EXPECT_NE(decoder_name(Compression::xz).find(threads), std::string::npos) << decoder_name(Compression::xz);
#endif
}

// A library that cannot be loaded, or lacks a function, is named with what to install.
TEST(SharedLibrary, SaysWhatIsMissing)
{
   compressed_detail::SharedLibrary absent("libxtalk-absent.so.1", "xtalk-absent-package");
   EXPECT_EQ(absent.function<void (*)()>("f"), nullptr);
   EXPECT_NE(absent.error().find("cannot load libxtalk-absent.so.1"), std::string::npos) << absent.error();
   EXPECT_NE(absent.error().find("install xtalk-absent-package"), std::string::npos) << absent.error();

   compressed_detail::SharedLibrary zlib("libz.so.1", "zlib1g");
   EXPECT_TRUE(zlib.error().empty()) << zlib.error();
   EXPECT_NE(zlib.function<void (*)()>("inflate"), nullptr);
   EXPECT_EQ(zlib.function<void (*)()>("xtalk_no_such_function"), nullptr);
   EXPECT_NE(zlib.error().find("has no function xtalk_no_such_function"), std::string::npos) << zlib.error();
}

} // namespace
