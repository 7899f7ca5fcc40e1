/// What a user is told when a recording or a table file is not what it should
/// be: the message, its level, and what the tables hold afterwards.

#include "check.h"

#include <cmath>

bool tables_all_nan()
{
   for (int j = 0; j < nchan; ++j) {
      if (!std::isnan(pedestals[j]))
         return false;
      for (int k = 0; k < npeaks; ++k)
         if (!std::isnan(peaks[k][j]))
            return false;
   }
   return true;
}

struct RecordingCase {
   const char *name;
   std::string path;      // file analysed; written with `content` first unless empty
   std::string content;
   int level;             // of the one message expected; -1: none
   std::vector<std::string> says; // each must appear in that message
   bool nan_tables;
};

void diagnostics()
{
   const std::string dir = scratch_dir("diagnostics");
   const std::string good = read_text("tests/fixtures/two_trains.txt");
   // Text line 300 of the fixture lies in its second train, after the first is complete.
   std::size_t line300 = 0;
   for (int l = 1; l < 300; ++l)
      line300 = good.find('\n', line300) + 1;
   std::string cut_at_point = good;
   cut_at_point.insert(line300 + 4, "3.5 "); // "480 3.5 482 ...": the point is at column 6
   std::string one_value_cut = good;
   one_value_cut.insert(line300, "7 x ");
   std::string out_of_range = good;
   out_of_range.insert(line300, "99999999999 ");
   std::string flat;
   for (int s = 0; s < 300; ++s)
      for (int c = 0; c < nchan; ++c)
         flat += c ? " 500" : "\n500";
   std::string zeros;
   for (int s = 0; s < 3; ++s)
      for (int c = 0; c < nchan; ++c)
         zeros += c ? " 0" : "\n0";

   // Two recordings in one file: the second one's gap is taken as a train.
   const std::string example = read_text("data/example.txt");

   const std::vector<RecordingCase> cases = {
      {"clean", dir + "/clean.txt", good, -1, {}, false},
      {"missing", dir + "/no_such_file.txt", "", kError, {"no_such_file.txt", "No such file or directory"}, true},
      {"directory", dir, "", kError, {"error reading", "Is a directory"}, true},
      {"point", dir + "/point.txt", cut_at_point, kWarning,
       {"line 300, column 6", "\".5\"", "expected", "2 values of sample", "are dropped"}, false},
      {"one_value", dir + "/one_value.txt", one_value_cut, kWarning, {"\"x\"", "1 value of sample", "is dropped"}, false},
      {"out_of_range", dir + "/range.txt", out_of_range, kWarning, {"line 300, column 1", "99999999999", "32-bit"}, false},
      {"no_gap", dir + "/no_gap.txt", flat, kWarning, {"no gap", "300 samples"}, true},
      {"no_train", dir + "/no_train.txt", flat + zeros + flat, kWarning, {"no pulse train"}, true},
      {"empty", dir + "/empty.txt", " ", kWarning, {"no gap", "0 samples"}, true},
      {"partial_sample", dir + "/partial.txt", good + "1 2 3\n", kWarning, {"inside sample", "after 3 of its 32"}, false},
      {"twice", dir + "/twice.txt", example + example, kWarning,
       {"8 of 41 trains", "8 with a pulse sample that is not a zero line (first at sample 5337)",
        "1 after a second gap"}, false},
   };

   for (const RecordingCase &c : cases) {
      if (!c.content.empty())
         write_text(c.path, c.content);
      capture_messages([&] { analyse_tree(c.path.c_str()); });
      const std::string tag = std::string(" [") + c.name + "]" + describe_messages();
      const bool silent = recorded.empty();
      check(recorded.size() <= 1, "at most one message" + tag);
      if (c.level < 0) {
         check(silent, "a clean recording gives no message" + tag);
      } else {
         check(!silent && recorded[0].level == c.level && recorded[0].location == "analyse_tree",
               "one message at the expected level" + tag);
         for (const std::string &s : c.says)
            check(!silent && recorded[0].text.find(s) != std::string::npos, "the message says \"" + s + "\"" + tag);
      }
      check(tables_all_nan() == c.nan_tables, std::string(c.nan_tables ? "" : "no ") + "NaN tables" + tag);
   }
   capture_messages([] { analyse_tree(nullptr); });
   check(recorded.size() == 1 && recorded[0].level == kError, "a null file name is an Error" + describe_messages());
   check(tables_all_nan(), "and leaves NaN tables");

   // Table files that cannot be written.
   analyse_tree("tests/fixtures/two_trains.txt");
   struct TableCase {
      const char *name;
      const char *path;
      std::string says;
   };
   const std::string missing_dir = dir + "/no/such/dir/table.txt";
   for (const TableCase &t : {TableCase{"missing directory", missing_dir.c_str(), "No such file or directory"},
                              TableCase{"full disk", "/dev/full", "No space left on device"},
                              TableCase{"null name", nullptr, "no file name"}}) {
      capture_messages([&] { print_cross_talk(t.path, true); });
      check(recorded.size() == 1 && recorded[0].level == kError && recorded[0].location == "print_cross_talk" &&
               recorded[0].text.find(t.says) != std::string::npos,
            std::string("an Error for ") + t.name + ":" + describe_messages());
   }
   check(gSystem->AccessPathName(missing_dir.c_str()), "nothing is created in a missing directory");
   finish("diagnostics");
}
