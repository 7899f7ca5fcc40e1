/// \file
/// Run by ROOT when it starts in this folder: makes sure the xtalk library is
/// built (once, under a lock, by scripts/library.sh) and makes ACLiC keep its
/// products in the build folder, never beside the sources. `.L ana/xtalk.C+`
/// then loads the library without building it, from any number of ROOT
/// processes at once.
///
/// From another folder, `root -l /path/to/xtalk/rootlogon.C` does the same
/// (ROOT there runs no rootlogon.C of this checkout, and ACLiC would build
/// beside the sources): `.L /path/to/xtalk/ana/xtalk.C+` then loads the
/// built library.
///
/// The build folder is also on the library path, so that batch jobs can load
/// the built library directly, `gSystem->Load("xtalk_C")`: the same names
/// and functions, without ACLiC's checks before it loads the library (about
/// 0.13 s of each `.L ana/xtalk.C+`).

void rootlogon()
{
   // This checkout is the folder this file lies in, wherever ROOT started
   // (from another folder: root -l /path/to/xtalk/rootlogon.C); its path
   // goes to the shell quoted.
   TString top = gSystem->GetDirName(__FILE__);
   TString quoted = top;
   quoted.ReplaceAll("'", "'\\''");
   gSystem->Setenv("XTALK_ROOT_BINDIR", TROOT::GetBinDir());
   TString dir = gSystem->GetFromPipe("'" + quoted + "/scripts/library.sh'");
   if (dir.IsNull() || gSystem->AccessPathName(dir + "/complete")) {
      Error("rootlogon", "the xtalk library could not be built (see above); .L ana/xtalk.C+ will build it itself");
      return;
   }
   gSystem->SetBuildDir(dir, kTRUE);
   gSystem->AddDynamicPath(dir);
}
