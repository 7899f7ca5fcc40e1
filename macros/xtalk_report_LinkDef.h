/// \file
/// The name that the report's library (ACLiC's build of macros/xtalk_report.C)
/// makes known to ROOT's interpreter once loaded: its entry points.
#ifdef __ROOTCLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ function xtalk_report;
#pragma link C++ function xtalk_report_follow;
#endif
