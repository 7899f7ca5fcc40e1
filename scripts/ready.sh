# Setup and the library's build, for the commands of bin/ (sourced, with
# `here` the checkout and `me` the command's name): `xtalk_ready [SETUP_OPTION...]`
# sets bindir (ROOT's bin folder), XTALK_LIB_DIR (the library's), python (the
# Python that imports that ROOT, or empty) and the interpreter's search paths;
# it says what failed and returns 1 when setup or the build fails.
#
# As their last check found them (build/report-ready): what the choice of
# ROOT depends on, as setup's stamp has it, then ROOT's bin folder, the
# library's, the interpreter's search paths (below) and the Python, and
# nothing of the checkout's scripts and sources changed since (a file newer
# than the stamp, or a folder, whose time changes as a file is added, removed
# or renamed in it). Else, or with setup options (--dask), setup and
# scripts/library.sh check all of it, as the first time, and the stamp is
# written anew.

# Whether the stamp holds (0), its lines then in xtalk_stamp.
xtalk_stamp_holds() {
   local ready=$here/build/report-ready f
   xtalk_stamp=()
   [ -d "$here/build" ] && [ -w "$here/build" ] && mapfile -t xtalk_stamp 2>/dev/null <"$ready" &&
      [ "${#xtalk_stamp[@]}" = 6 ] && [ "${xtalk_stamp[0]}" = "$(xtalk_ready_key)" ] &&
      [ -x "${xtalk_stamp[1]}/root.exe" ] && [ -e "${xtalk_stamp[2]}/complete" ] || { xtalk_stamp=(); return 1; }
   for f in "$here"/bin "$here"/bin/* "$here"/ana "$here"/ana/* "$here"/ana/*/* "$here"/macros "$here"/macros/* \
            "$here"/scripts "$here"/scripts/* "$here"/build/root-bindir "$here"/build/root-python \
            "$here"/build/setup-done "$(type -P c++)" "${xtalk_stamp[1]}/root.exe"; do
      if [ "$f" -nt "$ready" ]; then
         xtalk_stamp=()
         return 1
      fi
   done
}

xtalk_ready_key() {
   local key="root=${XTALK_ROOT:-} version=${XTALK_ROOT_VERSION:-} own=${XTALK_OWN_ROOT:-0}"
   case ${XTALK_ROOT:-/} in /*) ;; *) key+=" from=$PWD" ;; esac
   echo "$key path_root=$(type -P root) root_config=$(type -P root-config) python3=$(type -P python3) cxx=$(type -P c++)"
}

xtalk_ready() {
   local ready=$here/build/report-ready stamp cxx_include ld_system
   stamp=()
   if [ $# = 0 ] && xtalk_stamp_holds; then
      stamp=("${xtalk_stamp[@]}")
   fi
   if [ ${#stamp[@]} = 0 ]; then
      "$here/scripts/setup.sh" "$@" >&2 || { echo "$me: setup failed (see above)" >&2; return 1; }
      local build
      build=$(xtalk_top=$here; source "$here/scripts/paths.sh" && echo "$xtalk_build")
      bindir=$(cat "$build/root-bindir") || { echo "$me: setup did not record a ROOT" >&2; return 1; }
      python=$(cat "$build/root-python" 2>/dev/null || true)
      XTALK_LIB_DIR=$(XTALK_ROOT_BINDIR=$bindir "$here/scripts/library.sh") ||
         { echo "$me: the library could not be built (see above)" >&2; return 1; }
      # What the interpreter would otherwise ask a C++ compiler and the dynamic
      # loader on every start (about 0.1 s): the compiler's C++ include folders, as
      # cling queries them, and the loader's system search path.
      cxx_include=$(LC_ALL=C c++ -xc++ -E -v /dev/null 2>&1 | sed -n -e '/^.include/,${' -e '/^ \/.*++/p' -e '}' |
                    sed 's/^ *//' | paste -sd: || true)
      ld_system=$(LD_DEBUG=libs LD_PRELOAD=DOESNOTEXIST ls /DOESNOTEXIST 2>&1 | sed -n 's/.*search path=\(.*\)(system search path).*/\1/p' |
                  head -n 1 | tr -d ' \t' || true)
      stamp=("$(xtalk_ready_key)" "$bindir" "$XTALK_LIB_DIR" "$cxx_include" "$ld_system" "$python")
      if [ -d "$here/build" ] && [ -w "$here/build" ]; then
         printf '%s\n' "${stamp[@]}" >"$ready.$$" && mv -f "$ready.$$" "$ready" || rm -f "$ready.$$"
      fi
   fi
   bindir=${stamp[1]}
   XTALK_LIB_DIR=${stamp[2]}
   python=${stamp[5]}
   # Only where the user has not set them.
   [ -z "${stamp[3]}" ] || [ -n "${CLING_CPPSYSINCL+set}" ] || export CLING_CPPSYSINCL="${stamp[3]}"
   if [ -n "${stamp[4]}" ]; then
      [ -n "${ROOT_LDSYSPATH+set}" ] || export ROOT_LDSYSPATH="${stamp[4]}"
      [ -n "${CLING_LDSYSPATH+set}" ] || export CLING_LDSYSPATH="${stamp[4]}"
   fi
   return 0
}
