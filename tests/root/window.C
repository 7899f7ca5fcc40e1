/// display_peak_amp at an interactive ROOT, not in batch mode: run under Xvfb
/// (`xvfb-run root.exe -l -q tests/root/window.C`), the canvas must get a real
/// window, mapped, of the canvas size, with the graph drawn in it. A
/// screenshot of the window is saved as window_ch3.png in the test's folder.

#include "check.h"

#include "TASImage.h"
#include "TCanvas.h"
#include "TGFrame.h"
#include "TROOT.h"
#include "TRootCanvas.h"
#include "TVirtualX.h"

#include <set>

void window()
{
   check(!gROOT->IsBatch(), "ROOT runs with a display, not in batch mode");
   analyse_tree("data/example.txt");
   display_peak_amp(3);
   auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("amp_canvas_ch3"));
   check(canvas != nullptr, "the canvas exists");
   if (!canvas)
      finish("window");
   canvas->Update();
   for (int i = 0; i < 20; ++i)
      gSystem->ProcessEvents();

   auto imp = dynamic_cast<TRootCanvas *>(canvas->GetCanvasImp());
   check(imp != nullptr, "the canvas is shown in a TRootCanvas window");
   check(imp && imp->IsMapped(), "the window is mapped");
   check(canvas->GetWindowWidth() == 900 && canvas->GetWindowHeight() == 600,
         "the window is 900 x 600, the canvas size");

   // The drawing, read back from the window itself.
   const std::string shot = scratch_dir("window") + "/window_ch3.png";
   auto image = static_cast<TASImage *>(TImage::Create());
   image->FromPad(canvas); // with a display, this reads the window's pixels
   image->WriteImage(shot.c_str());
   std::set<UInt_t> colours;
   if (UInt_t *argb = image->GetArgbArray())
      for (UInt_t i = 0; i < image->GetWidth() * image->GetHeight(); i += 7)
         colours.insert(argb[i]);
   check(image->GetWidth() > 800 && image->GetHeight() > 500, "the screenshot has the window's size");
   check(colours.size() > 1, "the window shows a drawing, not an empty area");
   check(gSystem->AccessPathName(shot.c_str()) == kFALSE, "the screenshot is saved");
   finish("window");
}
