/// \file
/// ROOT's RDataFrame on the recording as text, for the peer table of `make
/// bench`: ROOT::RDF::FromCSV without a header, the delimiter a space, the 32
/// columns typed as Long64_t (its only integer type), the entries counted and
/// each column summed in one event loop, on `threads` threads (more than 1 turns
/// on ROOT's implicit multithreading with that many).
///
///     root -l -b -n -q 'bench/rdf_from_csv.C("rec.txt", 3, 15)'
///
/// Prints "threads N", one "seconds S" per run (the data frame made and its
/// event loop run), then "rows N" and "sums S0 ... S31" of the last run.

#include "ROOT/RCsvDS.hxx"
#include "ROOT/RDataFrame.hxx"
#include "TROOT.h"
#include "TStopwatch.h"
#include "TString.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

void rdf_from_csv(const char *recording, int runs = 1, int threads = 1)
{
   if (threads > 1)
      ROOT::EnableImplicitMT(threads);
   printf("threads %u\n", threads > 1 ? ROOT::GetThreadPoolSize() : 1u);
   ULong64_t rows = 0;
   std::vector<Long64_t> sums(32);
   for (int r = 0; r < runs; ++r) {
      TStopwatch watch;
      std::unordered_map<std::string, char> types;
      for (int c = 0; c < 32; ++c)
         types[TString::Format("Col%d", c).Data()] = 'L';
      auto frame = ROOT::RDF::FromCSV(recording, false, ' ', -1LL, std::move(types));
      auto count = frame.Count();
      std::vector<ROOT::RDF::RResultPtr<Long64_t>> columns;
      for (int c = 0; c < 32; ++c)
         columns.push_back(frame.Sum<Long64_t>(TString::Format("Col%d", c).Data()));
      rows = *count; // runs the one event loop
      for (int c = 0; c < 32; ++c)
         sums[c] = *columns[c];
      watch.Stop();
      printf("seconds %.6f\n", watch.RealTime());
   }
   printf("rows %llu\nsums", rows);
   for (Long64_t s : sums)
      printf(" %lld", s);
   printf("\n");
}
