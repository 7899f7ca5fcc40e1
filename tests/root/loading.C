/// A fresh ROOT process loads the library and knows its seven names; before any
/// analysis the tables hold zeros.

#include "check.h"

#include "TGraph.h"

#include <algorithm>

void loading()
{
   for (const char *f : {"analyse_tree", "print_cross_talk", "display_peak_amp"})
      check(gROOT->GetGlobalFunction(f) != nullptr, std::string("function known to the interpreter: ") + f);
   for (const char *g : {"nchan", "npeaks", "pedestals", "peaks"})
      check(gROOT->GetGlobal(g) != nullptr, std::string("global known to the interpreter: ") + g);

   bool zeros = true;
   for (int j = 0; j < nchan; ++j) {
      zeros = zeros && pedestals[j] == 0;
      for (int k = 0; k < npeaks; ++k)
         zeros = zeros && peaks[k][j] == 0;
   }
   check(zeros, "both tables are zero after loading");

   // The output functions work before any analysis: ratios 0/0, points at 0.
   // The call as a user types it, a string literal, draws no warning from the interpreter.
   const std::string dir = scratch_dir("loading");
   const std::string table = dir + "/before_analysis.txt", said = dir + "/interpreter.log";
   gSystem->RedirectOutput(said.c_str(), "w");
   gROOT->ProcessLine(Form("print_cross_talk(\"%s\", 1);", table.c_str()));
   gSystem->RedirectOutput(nullptr);
   check(read_text(said).empty(), "print_cross_talk(\"...\", 1) at the prompt is silent; it printed: " + read_text(said));
   const std::string text = read_text(table);
   check(std::count(text.begin(), text.end(), '\n') == 16, "a table of 16 lines before any analysis");
   check(text.find("nan") != std::string::npos, "its ratios are NaN");
   display_peak_amp(5);
   auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("amp_canvas_ch5"));
   check(canvas != nullptr, "display_peak_amp(5) makes amp_canvas_ch5");
   if (canvas) {
      auto graph = static_cast<TGraph *>(canvas->GetListOfPrimitives()->FindObject("Graph"));
      check(graph && graph->GetN() == 15 && graph->GetY()[7] == 0, "15 points at 0");
   }
   finish("loading");
}
