/// display_peak_amp: the canvas, the graph's points and attributes, and
/// channels outside 0 to 31.

#include "check.h"

#include "TAxis.h"
#include "TCanvas.h"
#include "TGraph.h"

#include <climits>

void check_canvas(int channel)
{
   const std::string tag = " (channel " + std::to_string(channel) + ")";
   const int before = gROOT->GetListOfCanvases()->GetSize();
   display_peak_amp(channel);
   check(gROOT->GetListOfCanvases()->GetSize() == before + 1, "one new canvas" + tag);
   auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->Last());
   if (!canvas)
      return;
   check(std::string(canvas->GetName()) == Form("amp_canvas_ch%d", channel), "canvas name" + tag);
   check(std::string(canvas->GetTitle()) == Form("Amplitude of pulse / cross-talk in channel %d", channel),
         "canvas title" + tag);
   check(canvas->GetWindowWidth() == 900 && canvas->GetWindowHeight() == 600, "canvas size 900 x 600" + tag);
   check(canvas->IsModified(), "canvas marked modified" + tag);

   TGraph *graph = nullptr;
   TString option;
   for (TObjLink *link = canvas->GetListOfPrimitives()->FirstLink(); link; link = link->Next())
      if (auto g = dynamic_cast<TGraph *>(link->GetObject())) {
         graph = g;
         option = link->GetOption();
      }
   check(graph != nullptr, "a graph is drawn" + tag);
   if (!graph)
      return;
   // TGraph keeps its draw option in lower case.
   check(option.EqualTo("AP", TString::kIgnoreCase), "drawn with option AP, got " + std::string(option.Data()) + tag);
   check(graph->GetN() == 15, "15 points" + tag);
   bool points = graph->GetN() == 15;
   for (int i = 0; points && i < 15; ++i)
      points = graph->GetX()[i] == i && graph->GetY()[i] == peaks[i][channel];
   check(points, "point i is (i, peaks[i][channel])" + tag);
   check(graph->GetMarkerStyle() == 20 && graph->GetMarkerSize() == 2 && graph->GetMarkerColor() == 1,
         "markers: style 20, size 2, colour 1" + tag);
   check(std::string(graph->GetXaxis()->GetTitle()) == "peak #", "x axis title" + tag);
   check(std::string(graph->GetYaxis()->GetTitle()) == "amplitude (ADC)", "y axis title" + tag);
   check(std::string(graph->GetTitle()) == Form("Amplitude as a function of peak # in channel %d", channel),
         "graph title" + tag);
   check(std::string(graph->GetName()) == "Graph", "graph name left at ROOT's default" + tag);

   const std::string png = scratch_dir("graph") + "/" + canvas->GetName() + ".png";
   gSystem->Unlink(png.c_str());
   canvas->SaveAs(png.c_str());
   FileStat_t st;
   check(gSystem->GetPathInfo(png.c_str(), st) == 0 && st.fSize > 1000, "the canvas saves as PNG in batch" + tag);
}

void graph()
{
   analyse_tree("tests/fixtures/two_trains.txt");
   check_canvas(0);
   check_canvas(31);
   check_canvas(3);

   for (int channel : {-1, 32, INT_MIN, INT_MAX}) {
      const int before = gROOT->GetListOfCanvases()->GetSize();
      capture_messages([&] { display_peak_amp(channel); });
      check(gROOT->GetListOfCanvases()->GetSize() == before, "no canvas for channel " + std::to_string(channel));
      check(recorded.size() == 1 && recorded[0].level == kError && recorded[0].location == "display_peak_amp" &&
               recorded[0].text.find(std::to_string(channel)) != std::string::npos,
            "an Error names channel " + std::to_string(channel) + ":" + describe_messages());
   }
   finish("graph");
}
