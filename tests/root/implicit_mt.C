/// With ROOT's implicit multithreading on, analyse_tree reads a regular file on
/// ROOT's threads and gives what it gives without: the same tables to the last
/// bit and the same messages, for a good recording and for ones that end early,
/// fail a check or cannot be opened. A named pipe is still read in order.

#include "check.h"

#include "TROOT.h"

#include <cstring>
#include <sys/stat.h>

namespace {

struct Outcome {
   double ped[nchan], pk[npeaks][nchan];
   std::vector<RootMessage> messages;
};

Outcome analysed(const std::string &path)
{
   Outcome o;
   capture_messages([&] { analyse_tree(path.c_str()); });
   std::memcpy(o.ped, pedestals, sizeof o.ped);
   std::memcpy(o.pk, peaks, sizeof o.pk);
   o.messages = recorded;
   return o;
}

std::string said(const std::vector<RootMessage> &messages)
{
   std::string all;
   for (const RootMessage &m : messages)
      all += "\n   [" + std::to_string(m.level) + "] " + m.location + ": " + m.text;
   return all.empty() ? " (none)" : all;
}

} // namespace

void implicit_mt()
{
   const std::string dir = scratch_dir("implicit_mt");
   const std::string example = read_text("data/example.txt");
   std::string with_letter = example, with_huge = example;
   with_letter[example.size() / 2] = 'x';
   with_huge.replace(example.size() / 3, 12, " 99999999999");
   const std::vector<std::pair<std::string, std::string>> texts = {
      {"example.txt", example},
      {"letter.txt", with_letter},
      {"out_of_range.txt", with_huge},
      {"cut_inside_a_sample.txt", example.substr(0, example.size() / 2 + 1)},
      {"twice.txt", example + example}, // a second gap: every train of the second copy fails a check
   };
   std::vector<std::string> paths;
   for (const auto &[name, text] : texts) {
      paths.push_back(dir + "/" + name);
      write_text(paths.back(), text);
   }
   paths.push_back(dir + "/missing.txt");

   std::vector<Outcome> one_thread;
   for (const std::string &p : paths)
      one_thread.push_back(analysed(p));

   ROOT::EnableImplicitMT(4);
   check(ROOT::IsImplicitMTEnabled(), "implicit multithreading is on");
   for (std::size_t i = 0; i < paths.size(); ++i) {
      const Outcome threads = analysed(paths[i]);
      check(std::memcmp(threads.ped, one_thread[i].ped, sizeof threads.ped) == 0 &&
               std::memcmp(threads.pk, one_thread[i].pk, sizeof threads.pk) == 0,
            "the same tables on four threads: " + paths[i]);
      bool same_messages = threads.messages.size() == one_thread[i].messages.size();
      for (std::size_t m = 0; same_messages && m < threads.messages.size(); ++m)
         same_messages = threads.messages[m].level == one_thread[i].messages[m].level &&
                         threads.messages[m].text == one_thread[i].messages[m].text;
      check(same_messages, "the same messages on four threads: " + paths[i] + "; one thread:" +
                              said(one_thread[i].messages) + "\n  four:" + said(threads.messages));
   }
   check(!one_thread[1].messages.empty() && !one_thread[4].messages.empty(),
         "the broken recordings draw messages, so the comparison above sees them");

   const std::string fifo = dir + "/recording.fifo";
   gSystem->Unlink(fifo.c_str());
   check(mkfifo(fifo.c_str(), 0600) == 0, "a named pipe is made");
   gSystem->Exec(("cat data/example.txt > " + fifo + " &").c_str());
   const Outcome piped = analysed(fifo);
   check(std::memcmp(piped.pk, one_thread[0].pk, sizeof piped.pk) == 0 && piped.messages.empty(),
         "a named pipe gives the tables of the file, with threads on" + said(piped.messages));
   gSystem->Unlink(fifo.c_str());
   finish("implicit_mt");
}
