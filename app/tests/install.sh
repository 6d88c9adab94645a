#!/usr/bin/env bash
# The application as `cmake --install --component application` puts it under
# a prefix: the program in <prefix>/bin, its resources and the model in
# <prefix>/share/hushcaster, the libraries it loads in <prefix>/lib/hushcaster
# (none from the build tree). The installed program prints its usage, and,
# started without --resources on a short simulated world, finds the model
# installed with it and runs the noise suppressor.
# Usage: install.sh <build folder> <the model the source ships> <plug-in bundle>
set -euo pipefail
build=$1 model=$2 plugin=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component application >/dev/null
app=$prefix/bin/hushcaster
share=$prefix/share/hushcaster
[[ -x $app ]] || fail "no program installed at $app"
cmp -s "$model" "$share/core.hcx" || fail "the model is not installed at $share/core.hcx"
[[ -f $share/Acknowledgements.txt ]] || fail "no acknowledgements in $share"
[[ -x $share/uninstall.command ]] || fail "no uninstaller in $share"
grep -qxF "app='$prefix/bin'" "$share/uninstall.command" && grep -qxF "prefix='$prefix'" "$share/uninstall.command" \
  && grep -qxF "resources='$share'" "$share/uninstall.command" \
  || fail "the installed uninstaller does not name the installed application"

# The program and its libraries find the product's libraries in the one
# folder the build was configured to install them in, never beside
# themselves ($ORIGIN: a copy of the program beside a library of its user's
# would load that library). Installed under another prefix here, the test
# names that folder to the loader in place of the configured one.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for binary in "$app" "$prefix/lib/hushcaster/libHushbridge.so.0"; do
  runpath=$(readelf -d "$binary" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [[ $runpath == "$configured/lib/hushcaster" ]] || fail "$binary looks for libraries in '$runpath'"
done
export LD_LIBRARY_PATH=$prefix/lib/hushcaster

# Every library it loads is found, and none in the build tree.
libraries=$(ldd "$app")
if grep -q "not found" <<<"$libraries"; then fail "libraries not found: $libraries"; fi
if grep -qF "$build" <<<"$libraries"; then fail "libraries loaded from the build tree: $libraries"; fi
for library in libHushbridge.so.0 libHushcore.so.0 libplatform_audio_plugin_system.so; do
  path=$(awk -v name="$library" '$1 == name { print $3 }' <<<"$libraries")
  [[ -n $path && $(realpath "$path") == "$prefix/lib/hushcaster/"* ]] || fail "$library is not the installed one: $libraries"
done

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME"
out=$(env -u DISPLAY "$app" --help) || fail "--help failed"
[[ $out == "usage: hushcaster "* ]] || fail "no usage: $out"

# A short world: a microphone playing a tone and a call recording the
# virtual microphone; the run ends by itself after its seconds. The
# application logs the path's latency at its first look (every 2 s) after
# the output plays, which a loaded machine reaches a second or two into the
# run: six seconds leave room for both.
cat >"$work/world.json" <<'JSON'
{
  "devices": [
    {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "input": [1],
     "source": {"tone": 440, "amplitude": 0.2}}
  ],
  "defaults": {"input": "BuiltInMicrophoneDevice"},
  "processes": [
    {"pid": 4242, "bundleID": "com.example.call", "start": [1765500000, 0], "records": "Hushcaster_UID",
     "sink": {"wav": "call.wav", "seconds": 6}, "recordsFrom": 0.5}
  ],
  "seconds": 6
}
JSON
(cd "$work" && QT_QPA_PLATFORM=offscreen timeout 60 "$app" --scenario world.json --plug-in "$plugin") \
  >"$work/app.log" 2>&1 || { cat "$work/app.log" >&2; fail "the installed application did not run"; }
log=$XDG_STATE_HOME/Hushcaster/general.log
[[ -f $log ]] || { cat "$work/app.log" >&2; fail "no log at $log"; }
# The engine ran with the model's suppressor (its delay is in the path).
grep -qE "path latency .* suppressor [1-9][0-9]* " "$log" \
  || { cat "$log" >&2; fail "the engine did not run with the model's suppressor"; }

# The installed uninstaller removes the program and its resources, and
# nothing it never installed: a folder named resources beside the program is
# someone else's. (An empty system root of its own keeps it away from this
# computer's services.)
mkdir -p "$prefix/bin/resources" "$work/root"
touch "$prefix/bin/resources/keep"
printf 'y\nn\n' | env -i PATH=/usr/bin:/bin HOME="$HOME" HUSHCASTER_SYSTEM_ROOT="$work/root" \
  /bin/sh "$share/uninstall.command" >"$work/uninstall.log" 2>&1 \
  || { cat "$work/uninstall.log" >&2; fail "the installed uninstaller failed"; }
[[ -e $prefix/bin/resources/keep ]] || fail "the installed uninstaller removed $prefix/bin/resources, never installed"
[[ ! -e $app && ! -e $share ]] || fail "the installed uninstaller left the program or its resources"
echo "install: passed"
