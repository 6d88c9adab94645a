#!/usr/bin/env bash
# The audio server's systemd user unit as the product installs it: the
# install puts the program and the unit under the prefix, the unit's
# ExecStart names that installed program, and systemd's own checker
# (systemd-analyze verify, which needs no running systemd) accepts the unit
# without a word. The helper's system units are checked the same way.
# Argument: the build folder.
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "user-unit: systemd-analyze is not installed (bash scripts/install-deps)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "user-unit: $*" >&2; exit 1; }

prefix=$work/prefix
for component in audioserver helper; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
unit=$prefix/lib/systemd/user/hushcaster-audio-server.service
[[ -f $unit ]] || fail "no user unit installed at $unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$prefix/bin/hushcaster-audio-server" ]] || fail "ExecStart names '$exec_start', not the installed program"
[[ -x $exec_start ]] || fail "the installed program $exec_start is missing"
# It finds the product's libraries in the folder the build was configured to
# install them in, never beside itself ($ORIGIN); installed under another
# prefix here, the loader is told that folder in place of the configured one.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
runpath=$(readelf -d "$exec_start" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
[[ $runpath == "$configured/lib/hushcaster" ]] || fail "$exec_start looks for libraries in '$runpath'"
[[ $(LD_LIBRARY_PATH=$prefix/lib/hushcaster "$exec_start" --no-such-option 2>&1 || true) \
  == "usage: hushcaster-audio-server"* ]] || fail "$exec_start is not the audio server"

# The user's service manager reads it (a user instance needs a runtime folder).
mkdir -m 0700 "$work/runtime"
out=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify --user --man=no --generators=no "$unit" 2>&1) \
  || fail "systemd-analyze refuses the user unit: $out"
[[ -z $out ]] || fail "systemd-analyze warns about the user unit: $out"

# The helper's units: its socket in the system domain and its program.
system=$prefix/lib/systemd/system
helper=$(sed -n 's/^ExecStart=//p' "$system/zip.Vellik.HushcasterDriverHelper.service")
[[ $helper == "$prefix/libexec/hushcaster/HushcasterDriverHelper" && -x $helper ]] \
  || fail "the helper's service names '$helper', not the installed helper"
out=$(systemd-analyze verify --man=no --generators=no "$system/zip.Vellik.HushcasterDriverHelper.socket" \
  "$system/zip.Vellik.HushcasterDriverHelper.service" 2>&1) || fail "systemd-analyze refuses the helper's units: $out"
[[ -z $out ]] || fail "systemd-analyze warns about the helper's units: $out"
echo "user-unit: passed"
