/// Inputs of the core tests that come from outside the test: files of the
/// repository (XTALK_SOURCE_DIR) and recordings from the generator
/// (XTALK_MAKE_RECORDING); ctest sets both. And scratch files.

#ifndef XTALK_TEST_INPUTS_H
#define XTALK_TEST_INPUTS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace test_inputs {

inline std::string env(const char *name)
{
   const char *v = std::getenv(name);
   return v ? v : "";
}

inline std::string source_file(const std::string &relative)
{
   return env("XTALK_SOURCE_DIR") + "/" + relative;
}

inline std::string slurp(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

/// A recording from the generator, as text.
inline std::string generated(const std::string &options)
{
   const std::string generator = env("XTALK_MAKE_RECORDING");
   EXPECT_FALSE(generator.empty()) << "XTALK_MAKE_RECORDING is not set";
   std::FILE *out = popen((generator + " " + options).c_str(), "r");
   EXPECT_NE(out, nullptr);
   std::string text;
   char buf[1 << 16];
   for (std::size_t n; out && (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
      text.append(buf, n);
   EXPECT_EQ(out ? pclose(out) : -1, 0) << options;
   return text;
}

/// A file of the test's own with `text`, open for reading and writing on
/// fd(), removed at the end of the test.
class ScratchFile {
public:
   explicit ScratchFile(const std::string &text = "")
   {
      char name[] = "/tmp/xtalk_test_XXXXXX";
      fd_ = mkstemp(name);
      path_ = name;
      EXPECT_GE(fd_, 0);
      EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
   }
   ~ScratchFile()
   {
      close(fd_);
      unlink(path_.c_str());
   }
   ScratchFile(const ScratchFile &) = delete;
   ScratchFile &operator=(const ScratchFile &) = delete;
   int fd() const { return fd_; }
   const std::string &path() const { return path_; }

private:
   int fd_;
   std::string path_;
};

} // namespace test_inputs

#endif
