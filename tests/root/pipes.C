/// analyse_tree on inputs that cannot seek: a named pipe written while it is
/// read, and standard input fed by zcat (this test is run as
/// `zcat RECORDING.gz | root.exe -b -q tests/root/pipes.C`). Both must give the
/// tables of the same recording read as a file, to the last bit, and no message.

#include "check.h"

#include <cstring>
#include <sys/stat.h>

void pipes()
{
   const char *recording = "data/example.txt";
   analyse_tree(recording);
   double file_ped[nchan], file_peaks[npeaks][nchan];
   std::memcpy(file_ped, pedestals, sizeof pedestals);
   std::memcpy(file_peaks, peaks, sizeof peaks);
   auto same_tables = [&] {
      return std::memcmp(file_ped, pedestals, sizeof pedestals) == 0 &&
             std::memcmp(file_peaks, peaks, sizeof peaks) == 0;
   };

   capture_messages([] { analyse_tree("/dev/stdin"); });
   check(same_tables(), "standard input fed by zcat gives the tables of the file");
   check(recorded.empty(), "no message for standard input:" + describe_messages());

   const std::string fifo = scratch_dir("pipes") + "/recording.fifo";
   gSystem->Unlink(fifo.c_str());
   check(mkfifo(fifo.c_str(), 0600) == 0, "a named pipe is made");
   // The writer blocks until analyse_tree opens the pipe for reading.
   gSystem->Exec(("cat " + std::string(recording) + " > " + fifo + " &").c_str());
   capture_messages([&] { analyse_tree(fifo.c_str()); });
   check(same_tables(), "a named pipe gives the tables of the file");
   check(recorded.empty(), "no message for the named pipe:" + describe_messages());
   gSystem->Unlink(fifo.c_str());
   finish("pipes");
}
