#include "../../macros/child_processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/// Every job runs once, in a child or here, however many processes are asked
/// for; a job that fails (in a child or here) makes the whole fail.
TEST(ChildProcesses, EveryJobRunsOnce)
{
   struct Case {
      int jobs, processes, failing; ///< failing: the job that fails, or -1
   };
   for (const Case &c : {Case{35, 8, -1}, Case{3, 8, -1}, Case{5, 0, -1}, Case{5, -2, -1}, Case{1, 1, -1},
                         Case{0, 4, -1}, Case{35, 8, 17}, Case{6, 0, 4}}) {
      char templ[] = "/tmp/xtalk_child_processes_test.XXXXXX";
      ASSERT_NE(mkdtemp(templ), nullptr);
      const fs::path dir = templ;
      bool meanwhile_ran = false;
      // A job leaves a file of its own; O_EXCL: a job run twice fails.
      const bool ok = child_processes::run(
         c.jobs, c.processes,
         [&](int i) {
            const int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
               return false;
            ::close(fd);
            return i != c.failing;
         },
         [&] { meanwhile_ran = true; });
      int files = 0;
      for (const auto &entry : fs::directory_iterator(dir)) {
         const int i = std::stoi(entry.path().filename().string());
         EXPECT_TRUE(i >= 0 && i < c.jobs) << i;
         ++files;
      }
      EXPECT_EQ(files, c.jobs) << c.jobs << " jobs on " << c.processes;
      EXPECT_EQ(ok, c.failing < 0) << c.jobs << " jobs on " << c.processes << ", job " << c.failing << " failing";
      EXPECT_TRUE(meanwhile_ran);
      fs::remove_all(dir);
   }
}

} // namespace
