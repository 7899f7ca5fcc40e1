/// \file
/// Analyses one recording in batch and writes both cross-talk tables and the
/// amplitude graph of one channel as PNG into a directory. Run it after loading
/// the library:
///
///     root -l -b -q -e '.L ana/xtalk.C+' 'macros/demo.C("data/example.txt", "out")'

void demo(const char *recording = "data/example.txt", const char *outdir = "out", int channel = 3)
{
   gSystem->mkdir(outdir, kTRUE);
   analyse_tree(recording);

   TString even = TString::Format("%s/cross_talk_even.txt", outdir);
   TString odd = TString::Format("%s/cross_talk_odd.txt", outdir);
   print_cross_talk(const_cast<char *>(even.Data()), false);
   print_cross_talk(const_cast<char *>(odd.Data()), true);

   display_peak_amp(channel);
   TString png = TString::Format("%s/amp_ch%d.png", outdir, channel);
   auto canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(Form("amp_canvas_ch%d", channel)));
   canvas->SaveAs(png);

   printf("\nrecording analysed:                  %s\n", recording);
   printf("even channels / mean of odd ones:    %s\n", even.Data());
   printf("odd channels / mean of even ones:    %s\n", odd.Data());
   printf("amplitude graph of channel %-2d:       %s\n", channel, png.Data());
}
