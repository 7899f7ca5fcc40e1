# Where xtalk's build products go; sourced by the project's scripts, which set
# xtalk_top to the checkout (found through symlinks) before they source it.
#
# xtalk_build: `build/` in the checkout when this user can write there, else a
# folder of this user's cache, one per checkout, so that a read-only or shared
# checkout works once it has been set up. The cache is $XTALK_CACHE_DIR, else
# $XDG_CACHE_HOME/xtalk (~/.cache/xtalk). XTALK_BUILD_IN_CACHE=1 takes the
# cache whatever the checkout: the commands of the installed Python package
# set it for the copy of the sources it carries (python/xtalk/paths.py).
# Nothing is ever written into the source folders.

# One test of the folder as it is once made: several processes may be making it at once.
if [ "${XTALK_BUILD_IN_CACHE:-0}" != 1 ] && mkdir -p "$xtalk_top/build" 2>/dev/null && [ -w "$xtalk_top/build" ]; then
   xtalk_build=$xtalk_top/build
else
   xtalk_cache=${XTALK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/xtalk}
   case $xtalk_cache in /*) ;; *) xtalk_cache=$PWD/$xtalk_cache ;; esac
   xtalk_build=$xtalk_cache/$(printf '%s' "$xtalk_top" | sha1sum | cut -c1-16)
fi

# Writes standard input to FILE through a temporary in the same folder and a
# rename, so that a reader sees the old or the new content, never a part.
write_atomically() {
   local tmp
   tmp=$(mktemp "$1.tmp.XXXXXX") && cat >"$tmp" && mv -f "$tmp" "$1" || { rm -f "$tmp"; return 1; }
}
