/// \file
/// The names that the ROOT library libxtalk makes known to ROOT's interpreter
/// once loaded (gSystem->Load("libxtalk")): the tables and the entry points
/// of xtalk.h, and the statistics' entry point.
#ifdef __ROOTCLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ global pedestals;
#pragma link C++ global peaks;
#pragma link C++ function analyse_tree;
#pragma link C++ function print_cross_talk;
#pragma link C++ function display_peak_amp;
#endif
