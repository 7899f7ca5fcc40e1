#!/usr/bin/env bash
# Installs JSROOT, which report.html draws with (bin/xtalk-view serves it under
# /jsroot/), into the build folder: jsroot/, its version in jsroot-version.
# Does nothing when that version is there already. The npm package's own
# files, without the packages it needs under Node.js alone; the SHA-512 of its
# tarball is the registry's "integrity" of this version. Once installed, the
# report's page needs no network.
#
#   scripts/jsroot.sh        (scripts/setup.sh --view; bin/xtalk-view of the Python package)
#
# Exit status 1, with the reason on standard error, when it cannot be installed.
set -euo pipefail
xtalk_top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)
source "$xtalk_top/scripts/paths.sh"
jsroot_version=7.11.2
jsroot_sha512=3eb89af92b290faf81986360e02f143ad3f9cbb1a23834bf157810322092806c696e6f6271ece27d02dc553245ed168c9c2a2dea4a3b0a8668cee74cd5adb4e2
jsroot_dir=$xtalk_build/jsroot

installed() {
   [ -f "$jsroot_dir/modules/main.mjs" ] && [ "$(cat "$xtalk_build/jsroot-version" 2>/dev/null)" = "$jsroot_version" ]
}
installed && exit 0
mkdir -p "$xtalk_build"
exec 7>>"$xtalk_build/.jsroot.lock"
flock 7
installed && exit 0 # another process installed it meanwhile

failed=""
if ! command -v npm >/dev/null; then
   failed="npm is missing (install Node.js's npm: apt-get install npm, dnf install npm)"
else
   echo "jsroot: installing JSROOT $jsroot_version from npm into $jsroot_dir" >&2
   tmp=$(mktemp -d "$xtalk_build/jsroot.tmp.XXXXXX")
   if ! (cd "$tmp" && npm pack --silent "jsroot@$jsroot_version" >/dev/null); then
      failed="npm could not fetch jsroot@$jsroot_version (see above)"
   elif [ "$(sha512sum <"$tmp/jsroot-$jsroot_version.tgz" | cut -d ' ' -f 1)" != "$jsroot_sha512" ]; then
      failed="jsroot-$jsroot_version.tgz from npm is not the tarball this setup was made for (its SHA-512 differs)"
   elif ! tar -xzf "$tmp/jsroot-$jsroot_version.tgz" -C "$tmp" --no-same-owner ||
        [ ! -f "$tmp/package/modules/main.mjs" ]; then
      failed="jsroot-$jsroot_version.tgz does not unpack into a JSROOT"
   else
      rm -rf "$jsroot_dir" && mv "$tmp/package" "$jsroot_dir" &&
         echo "$jsroot_version" | write_atomically "$xtalk_build/jsroot-version" ||
         failed="cannot put JSROOT into $jsroot_dir"
   fi
   rm -rf "$tmp"
fi
if [ -n "$failed" ]; then
   echo "jsroot: JSROOT is not installed: $failed" >&2
   exit 1
fi
