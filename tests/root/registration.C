/// Loading the library into a fresh ROOT process makes exactly its seven names
/// known to the interpreter, and no other: the global functions and variables
/// that appear with `.L ana/xtalk.C+` are compared before and after.

#include "check.h"

#include "TClass.h"
#include "TInterpreter.h"

#include <set>

namespace {

std::set<std::string> global_names()
{
   std::set<std::string> names;
   for (TObject *f : *gROOT->GetListOfGlobalFunctions(kTRUE))
      names.insert(f->GetName());
   for (TObject *g : *gROOT->GetListOfGlobals(kTRUE))
      names.insert(g->GetName());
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

   check(gROOT->ProcessLine(".L ana/xtalk.C+") == 0, ".L ana/xtalk.C+ loads the library");

   std::string added;
   std::set<std::string> new_names;
   for (const std::string &n : global_names())
      if (!names_before.count(n)) {
         new_names.insert(n);
         added += " " + n;
      }
   const std::set<std::string> expected = {"analyse_tree", "display_peak_amp", "nchan",           "npeaks",
                                           "peaks",        "pedestals",        "print_cross_talk"};
   check(new_names == expected, "the new global names are exactly the seven; got:" + added);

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
   finish("registration");
}
