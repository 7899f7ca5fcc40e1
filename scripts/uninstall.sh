#!/usr/bin/env bash
# Removes what scripts/install.sh (make install) installed under PREFIX, as
# PREFIX/share/xtalk/installed lists it: its files, and the folders it made
# once they are empty. Nothing else is touched: a file of the user's in one of
# those folders stays, and so does its folder. Under DESTDIR, the staged
# install there.
#
#   scripts/uninstall.sh PREFIX
set -uo pipefail
prefix=${1:?usage: scripts/uninstall.sh PREFIX}
prefix=$(realpath -m -- "$prefix")
dest=${DESTDIR:-}
under=${prefix%/}/ # what every listed path starts with ("/" for PREFIX=/)
list=$prefix/share/xtalk/installed
if [ ! -f "$dest$list" ]; then
   echo "uninstall: no $list: nothing of xtalk's was installed in $prefix by make install" >&2
   exit 1
fi
status=0
folders=()
while IFS= read -r entry; do
   kind=${entry%% *} path=${entry#* }
   case $path in
      "$under"*) ;;
      *) echo "uninstall: $path is not under $prefix: left as it is" >&2; status=1; continue ;;
   esac
   case $kind in
      file) [ "$path" = "$list" ] || rm -f -- "$dest$path" || status=1 ;;
      folder) folders+=("$path") ;;
   esac
done <"$dest$list"
rm -f -- "$dest$list" || status=1
# Deepest first, each only once it is empty.
while IFS= read -r folder; do
   [ -z "$folder" ] || rmdir -- "$dest$folder" 2>/dev/null || [ ! -d "$dest$folder" ] ||
      echo "uninstall: $folder holds files that make install did not put there: kept" >&2
done < <(printf '%s\n' "${folders[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
[ $status -eq 0 ] && echo "uninstall: xtalk removed from $prefix"
exit $status
