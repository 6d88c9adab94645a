#!/usr/bin/env bash
# The uninstaller on a made-up computer (an application folder, a home, a
# system root): it removes the application, the login item, the driver, the
# helper daemon and the audio server with their systemd units, keeps the settings unless asked, and when something
# cannot be removed it names it and ends with status 1.
# Usage: uninstall.sh <uninstall.command as shipped, before the build fills it in>
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() { echo "uninstall: $*"; cat "$work/out" 2>/dev/null; exit 1; }

# A fresh computer with everything installed; the script as the build fills it in.
setup() {
  rm -rf "$work/c"
  local c=$work/c
  local p=$c/root/usr/local
  mkdir -p "$c/app/resources" "$c/home/.config/autostart" "$c/home/.local/state/Hushcaster" \
    "$c/root/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver/Contents" "$p/lib/systemd/system" \
    "$p/lib/systemd/user" "$p/libexec/hushcaster" "$p/bin" "$p/lib/hushcaster" "$p/share/hushcaster"
  touch "$c/app/hushcaster" "$c/app/resources/Acknowledgements.txt" "$c/app/other-program" \
    "$c/home/.config/autostart/zip.Vellik.Hushcaster.desktop" "$c/home/.config/zip.Vellik.Hushcaster.json" \
    "$c/home/.config/.zip.Vellik.Hushcaster.json.lock" \
    "$c/home/.local/state/Hushcaster/general.log" \
    "$c/root/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver/Contents/Info.plist" \
    "$p/lib/systemd/system/zip.Vellik.HushcasterDriverHelper.socket" \
    "$p/lib/systemd/system/zip.Vellik.HushcasterDriverHelper.service" \
    "$p/libexec/hushcaster/HushcasterDriverHelper" "$p/lib/systemd/user/hushcaster-audio-server.service" \
    "$p/bin/hushcaster-audio-server" "$p/bin/other-program" "$p/lib/hushcaster/libplatform_audio_plugin_system.so" \
    "$p/bin/hushcaster" "$p/share/hushcaster/core.hcx"
  sed "s|@HUSHCASTER_APP_DIR@|$c/app|; s|@HUSHCASTER_RESOURCES_DIR@|$c/app/resources|; s|@HUSHCASTER_INSTALL_PREFIX@|/usr/local|" \
    "$source" >"$work/uninstall.command"
  chmod 755 "$work/uninstall.command"
}
# Runs the script with the answers given; its status.
run() {
  local c=$work/c status=0
  printf '%s' "$1" | env -i PATH=/usr/bin:/bin HOME="$c/home" HUSHCASTER_SYSTEM_ROOT="$c/root" \
    ${as_user:+setpriv --reuid=65534 --regid=65534 --clear-groups} /bin/sh "$work/uninstall.command" \
    >"$work/out" 2>&1 || status=$?
  echo "$status"
}
gone() { for p in "$@"; do [[ ! -e $work/c/$p ]] || fail "$p was not removed"; done; }
there() { for p in "$@"; do [[ -e $work/c/$p ]] || fail "$p was removed"; done; }
installed=(app/hushcaster app/resources home/.config/autostart/zip.Vellik.Hushcaster.desktop
  root/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver
  root/usr/local/lib/systemd/system/zip.Vellik.HushcasterDriverHelper.socket
  root/usr/local/lib/systemd/system/zip.Vellik.HushcasterDriverHelper.service
  root/usr/local/libexec/hushcaster root/usr/local/lib/systemd/user/hushcaster-audio-server.service
  root/usr/local/bin/hushcaster-audio-server root/usr/local/lib/hushcaster root/usr/local/bin/hushcaster
  root/usr/local/share/hushcaster)
settings=(home/.config/zip.Vellik.Hushcaster.json home/.config/.zip.Vellik.Hushcaster.json.lock
  home/.local/state/Hushcaster)

setup
[[ $(run $'n\n') == 0 ]] || fail "declining failed"
grep -q "Nothing was removed." "$work/out" || fail "declining said nothing"
there "${installed[@]}" "${settings[@]}"

setup
[[ $(run $'y\nn\n') == 0 ]] || fail "the removal failed"
grep -q "Hushcaster was removed." "$work/out" || fail "no removal message"
gone "${installed[@]}"
there "${settings[@]}" app/other-program root/usr/local/bin/other-program

setup
[[ $(run $'y\ny\n') == 0 ]] || fail "the removal with the settings failed"
gone "${installed[@]}" "${settings[@]}"

# The system folders belong to someone else: the driver and the daemon stay,
# and the script says so.
setup
if [[ $(id -u) == 0 ]]; then
  as_user=1
  chown -R 65534:65534 "$work/c/app" "$work/c/home"
  chown -R 0:0 "$work/c/root"
  chmod -R go-w "$work/c/root"
  chmod 755 "$work/c"
else
  chmod 555 "$work/c/root/Library/Audio/Plug-Ins/HAL" "$work/c/root/usr/local/lib/systemd/system"
fi
status=$(run $'y\nn\n')
[[ $status == 1 ]] || fail "a partial removal ended with status $status"
grep -q "Hushcaster was removed." "$work/out" && fail "a partial removal reported success"
grep -q "not completely removed" "$work/out" || fail "no word of what was left"
for p in root/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver \
    root/usr/local/lib/systemd/system/zip.Vellik.HushcasterDriverHelper.socket; do
  grep -qF "$work/c/$p" "$work/out" || fail "$p left but not named"
  there "$p"
done
gone app/hushcaster app/resources home/.config/autostart/zip.Vellik.Hushcaster.desktop
chmod -R u+w "$work/c" 2>/dev/null || true
echo "uninstall: removes what it promises and names what it could not"
