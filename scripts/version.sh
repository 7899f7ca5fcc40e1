#!/bin/sh
# Prints the version of xtalk, from the one place it is written: ana/version.h.
exec sed -n 's/.*xtalk_version = "\(.*\)".*/\1/p' "$(dirname "$(readlink -f "$0")")/../ana/version.h"
