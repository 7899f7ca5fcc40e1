/// Loading the library into a fresh ROOT process makes exactly its seven names
/// known to the interpreter, and no other: the global functions and variables
/// are compared before and after the load. XTALK_LOAD says which of the
/// documented ways loads it: "aclic" (the default) `.L ana/xtalk.C+`, or
/// "library", the built library itself with `gSystem->Load("xtalk_C")`
/// (rootlogon.C puts its folder on the library path), after which
/// `.L ana/xtalk.C+` must find it loaded and add nothing.

#include "check.h"

#include "TClass.h"
#include "TInterpreter.h"

#include <set>
#include <sstream>

namespace {

// The interpreter wraps each expression it is given to run in a function of
// its own (__cling_Un1Qu3N); those are not the library's.
std::set<std::string> global_names()
{
   std::set<std::string> names;
   for (TObject *f : *gROOT->GetListOfGlobalFunctions(kTRUE))
      if (std::string(f->GetName()).rfind("__cling_Un1Qu3", 0) != 0)
         names.insert(f->GetName());
   for (TObject *g : *gROOT->GetListOfGlobals(kTRUE))
      names.insert(g->GetName());
   return names;
}

// The shared libraries loaded in the process.
std::set<std::string> library_names()
{
   std::set<std::string> names;
   std::istringstream list(gSystem->GetLibraries());
   for (std::string lib; list >> lib;)
      names.insert(lib);
   return names;
}

std::set<std::string> class_names()
{
   std::set<std::string> names;
   for (TObject *c : *gROOT->GetListOfClasses())
      names.insert(c->GetName());
   return names;
}

} // namespace

void registration()
{
   check(gROOT->GetGlobalFunction("analyse_tree") == nullptr, "the library is not loaded before the test loads it");
   const std::set<std::string> names_before = global_names();
   const std::set<std::string> classes_before = class_names();
   const std::set<std::string> libraries_before = library_names();

   const char *way = gSystem->Getenv("XTALK_LOAD");
   const std::string load_line =
      way && std::string(way) == "library" ? "gSystem->Load(\"xtalk_C\")" : ".L ana/xtalk.C+";
   int load_error = 0;
   const Longptr_t load_result = gROOT->ProcessLine(load_line.c_str(), &load_error);
   check(load_error == 0 && load_result == 0, load_line + " loads the library; it gave " + std::to_string(load_result) +
                                                 ", error " + std::to_string(load_error));

   std::string added;
   std::set<std::string> new_names;
   const std::set<std::string> names_after = global_names();
   for (const std::string &n : names_after)
      if (!names_before.count(n)) {
         new_names.insert(n);
         added += " " + n;
      }
   const std::set<std::string> expected = {"analyse_tree", "display_peak_amp", "nchan",           "npeaks",
                                           "peaks",        "pedestals",        "print_cross_talk"};
   check(new_names == expected, "the new global names are exactly the seven; got:" + added);

   // The library needs only libCore, loaded already: loading adds it alone (the
   // graphics libraries come with display_peak_amp's first drawing, tests/root/graph.C).
   std::string loaded;
   int libraries_added = 0;
   for (const std::string &lib : library_names())
      if (!libraries_before.count(lib)) {
         loaded += " " + lib;
         ++libraries_added;
      }
   check(libraries_added == 1 && loaded.find("/xtalk_C.so") != std::string::npos,
         "loading adds the library alone to the process; it added:" + loaded);

   // Loading may make the interpreter set up some of ROOT's own classes; none
   // of the library's may appear as a class of its own.
   for (const std::string &c : class_names()) {
      if (classes_before.count(c))
         continue;
      TClass *cl = TClass::GetClass(c.c_str());
      const std::string declared_in = cl && cl->GetDeclFileName() ? cl->GetDeclFileName() : "";
      check(c.find("xtalk") == std::string::npos && declared_in.find("ana/") == std::string::npos,
            "a class of the library appeared: " + c + " (" + declared_in + ")");
   }

   // Both signatures of print_cross_talk answer to the one name.
   int overloads = 0;
   for (TObject *f : *gROOT->GetListOfGlobalFunctions(kTRUE))
      overloads += std::string(f->GetName()) == "print_cross_talk";
   check(overloads == 2, "print_cross_talk takes a const char * and a char *; found " + std::to_string(overloads));

   // ACLiC, asked afterwards, finds the library loaded: nothing is built or loaded again.
   if (load_line != ".L ana/xtalk.C+" && load_result == 0) {
      check(gROOT->ProcessLine(".L ana/xtalk.C+") == 0, ".L ana/xtalk.C+ after " + load_line);
      check(global_names() == names_after, ".L ana/xtalk.C+ after " + load_line + " adds no name");
      int again = 0;
      for (TObject *f : *gROOT->GetListOfGlobalFunctions(kTRUE))
         again += std::string(f->GetName()) == "print_cross_talk";
      check(again == 2, "print_cross_talk has its two signatures, not more; found " + std::to_string(again));
   }
   finish("registration");
}
