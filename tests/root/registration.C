/// The dictionary that ACLiC generates announces exactly the seven names of the
/// library, and nothing of the registration is written by hand.

#include "check.h"

#include "TRegexp.h"

void registration()
{
   // Build a copy with ACLiC's files kept (it keeps them at gDebug > 5).
   const std::string dir = scratch_dir("registration");
   void *sources = gSystem->OpenDirectory("ana");
   while (const char *entry = gSystem->GetDirEntry(sources)) {
      const TString name = entry;
      if ((name.EndsWith(".h") || name.EndsWith(".C")) && !name.Contains("_ACLiC_"))
         gSystem->CopyFile(("ana/" + name).Data(), (dir + "/" + name.Data()).c_str(), kTRUE);
   }
   gSystem->FreeDirectory(sources);
   const std::string log = dir + "/aclic.log";
   gSystem->RedirectOutput(log.c_str(), "w");
   gDebug = 7;
   gSystem->SetBuildDir(dir.c_str(), kTRUE); // not into the project's own build folder
   const int built = gSystem->CompileMacro((dir + "/xtalk.C").c_str(), "kf");
   gDebug = 0;
   gSystem->RedirectOutput(nullptr);
   check(built == 1, "ACLiC builds the copy (log: " + log + ")");

   const std::string dict = read_text(dir + "/xtalk_C_ACLiC_dict.cxx");
   const std::size_t begin = dict.find("classesHeaders[] = {");
   const std::size_t end = dict.find("nullptr", begin);
   check(begin != std::string::npos && end != std::string::npos, "the dictionary lists the names it announces");
   std::vector<std::string> names;
   std::istringstream list(dict.substr(begin, end - begin));
   for (std::string line; std::getline(list, line);)
      if (line.size() > 1 && line[0] == '"')
         names.push_back(line.substr(1, line.find('"', 1) - 1));
   const std::vector<std::string> expected = {"analyse_tree", "display_peak_amp", "nchan", "npeaks",
                                              "peaks", "pedestals", "print_cross_talk"};
   std::string got;
   for (auto &n : names)
      got += " " + n;
   check(names == expected, "announced names are exactly the seven; got:" + got);
   // ROOT's headers give every library a static TVersionCheck, run when it loads.
   check(read_text(dir + "/xtalk_C.so").find("TVersionCheck") != std::string::npos,
         "the library's start-up code runs ROOT's version check");

   // The selection is ACLiC's own: no LinkDef and no link pragma in the sources.
   void *ana = gSystem->OpenDirectory("ana");
   while (const char *entry = gSystem->GetDirEntry(ana)) {
      const std::string name = entry;
      check(TString(name).Contains(TRegexp("[Ll]ink[Dd]ef")) == kFALSE || name.find("_ACLiC_") != std::string::npos,
            "no hand-written LinkDef: " + name);
      if (name.size() > 2 && (name.substr(name.size() - 2) == ".h" || name.substr(name.size() - 2) == ".C"))
         check(read_text("ana/" + name).find("#pragma link") == std::string::npos, "no #pragma link in ana/" + name);
   }
   gSystem->FreeDirectory(ana);
   finish("registration");
}
