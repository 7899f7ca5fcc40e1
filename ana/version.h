/// \file
/// The version of xtalk: the one place it is written. CMake, the commands and
/// the Python package read it from here.
#ifndef XTALK_VERSION_H
#define XTALK_VERSION_H

namespace xtalk_core {
constexpr const char *xtalk_version = "0.9.0";
}

#endif
