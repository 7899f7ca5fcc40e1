/// \file
/// Run by ROOT when it starts in this folder: makes sure the xtalk library is
/// built (once, under a lock, by scripts/library.sh) and makes ACLiC keep its
/// products in the build folder, never beside the sources. `.L ana/xtalk.C+`
/// then loads the library without building it, from any number of ROOT
/// processes at once.

void rootlogon()
{
   gSystem->Setenv("XTALK_ROOT_BINDIR", TROOT::GetBinDir());
   TString dir = gSystem->GetFromPipe("scripts/library.sh");
   if (dir.IsNull() || gSystem->AccessPathName(dir + "/complete")) {
      Error("rootlogon", "the xtalk library could not be built (see above); .L ana/xtalk.C+ will build it itself");
      return;
   }
   gSystem->SetBuildDir(dir, kTRUE);
}
