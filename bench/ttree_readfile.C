/// \file
/// ROOT's own text reader for the peer table of `make bench`: TTree::ReadFile
/// into an in-memory tree of 32 Int_t branches, the values separated by single
/// spaces, on one thread (it has no other).
///
///     root -l -b -n -q 'bench/ttree_readfile.C("rec.txt", 3)'
///
/// Prints "threads 1", then one "seconds S" per run (TTree::ReadFile alone),
/// then "rows N" and "sums S0 ... S31" of the last run (the entries and each
/// branch's exact sum, read back from the tree).

#include "TStopwatch.h"
#include "TString.h"
#include "TTree.h"

#include <cstdio>
#include <memory>

void ttree_readfile(const char *recording, int runs = 1)
{
   TString leaves;
   for (int c = 0; c < 32; ++c)
      leaves += TString::Format("%sc%d/I", c ? ":" : "", c);
   printf("threads 1\n");
   std::unique_ptr<TTree> tree;
   Long64_t rows = 0;
   for (int r = 0; r < runs; ++r) {
      tree = std::make_unique<TTree>("t", "recording");
      TStopwatch watch;
      rows = tree->ReadFile(recording, leaves, ' ');
      watch.Stop();
      printf("seconds %.6f\n", watch.RealTime());
   }
   Int_t value[32];
   Long64_t sums[32] = {};
   for (int c = 0; c < 32; ++c)
      tree->SetBranchAddress(TString::Format("c%d", c), &value[c]);
   for (Long64_t e = 0; e < tree->GetEntries(); ++e) {
      tree->GetEntry(e);
      for (int c = 0; c < 32; ++c)
         sums[c] += value[c];
   }
   printf("rows %lld\nsums", rows);
   for (Long64_t s : sums)
      printf(" %lld", s);
   printf("\n");
}
