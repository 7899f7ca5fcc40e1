/// Builds ana/xtalk.C with ACLiC, as `.L ana/xtalk.C+` does, for the tests that follow.

void build_library()
{
   const int built = gSystem->CompileMacro("ana/xtalk.C", "kf");
   gSystem->Exit(built ? 0 : 1);
}
