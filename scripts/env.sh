# The shell of xtalk, for bash and zsh:
#
#   source scripts/env.sh          (from any folder: source /path/to/xtalk/scripts/env.sh)
#
# puts on PATH the ROOT that setup chose (build/root-bindir): root, root-config,
# rootcling and the rest of its bin folder; `python` and `python3`, the Python
# that imports that same ROOT (build/root-python), when there is one; and the
# project's python/ on PYTHONPATH (`import xtalk`). Sourcing it again, after
# setup chose another ROOT, replaces what an earlier one added. It changes no
# option of the shell and never exits it; when setup has not run it says so
# and changes nothing.

_xtalk_env() {
   local file=$1 top build bindir python add
   # CDPATH emptied: a relative folder is this one's, never one that CDPATH names.
   top=$(CDPATH='' cd -- "$(dirname -- "$file")/.." >/dev/null 2>&1 && pwd -P) || return 1
   # Where setup wrote what it chose (paths.sh, in a subshell: it sets variables of its own).
   build=$(xtalk_top=$top && . "$top/scripts/paths.sh" && printf '%s' "$xtalk_build") || return 1
   bindir=$(cat "$build/root-bindir" 2>/dev/null || true)
   if [ -z "$bindir" ] || [ ! -x "$bindir/root.exe" ] || [ ! -e "$build/setup-done" ]; then
      echo "xtalk: setup has not chosen a ROOT yet: run 'make setup' in $top, then source this again" >&2
      return 1
   fi
   python=$(cat "$build/root-python" 2>/dev/null || true)

   # What an earlier source added comes off first.
   if [ -n "${XTALK_ENV_PATH:-}" ]; then
      case "$PATH" in
         "$XTALK_ENV_PATH") PATH="" ;;
         "$XTALK_ENV_PATH":*) PATH=${PATH#"$XTALK_ENV_PATH":} ;;
      esac
   fi
   if [ -n "${XTALK_ENV_PYTHONPATH:-}" ]; then
      case "${PYTHONPATH:-}" in
         "$XTALK_ENV_PYTHONPATH") PYTHONPATH="" ;;
         "$XTALK_ENV_PYTHONPATH":*) PYTHONPATH=${PYTHONPATH#"$XTALK_ENV_PYTHONPATH":} ;;
      esac
   fi

   add=$bindir
   if [ -n "$python" ] && [ -x "$build/env/bin/python" ]; then
      add=$build/env/bin:$add
   else
      echo "xtalk: no Python imports the ROOT in $bindir: root is on PATH, PyROOT is not" >&2
   fi
   XTALK_ENV_PATH=$add
   PATH=$add${PATH:+:$PATH}
   XTALK_ENV_PYTHONPATH=$top/python
   PYTHONPATH=$top/python${PYTHONPATH:+:$PYTHONPATH}
   export PATH PYTHONPATH XTALK_ENV_PATH XTALK_ENV_PYTHONPATH
   # The shell must look the commands up again (bash's and zsh's hash tables).
   hash -r 2>/dev/null
   echo "xtalk: ROOT $("$bindir/root-config" --version 2>/dev/null) from $bindir${python:+, python: $python}" >&2
   return 0
}
# This file, as each shell names the file it sources.
if [ -n "${ZSH_VERSION:-}" ]; then
   eval '_xtalk_env_file=${(%):-%x}'
else
   _xtalk_env_file=${BASH_SOURCE[0]:-$0}
fi
if _xtalk_env "$_xtalk_env_file"; then
   unset -f _xtalk_env
   unset _xtalk_env_file
else
   unset -f _xtalk_env
   unset _xtalk_env_file
   return 1
fi
