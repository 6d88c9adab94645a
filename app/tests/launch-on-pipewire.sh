#!/usr/bin/env bash
# The launch modes beside a private PipeWire (run by private-pipewire.sh),
# with a stand-in audio server that notes each start: a passive launch
# (--uitest, --unregister-services) connects to no PipeWire and starts no
# audio server; a normal launch starts it, and the server it started ends
# with the application even when the application is killed outright.
# Arguments: hushcaster-under-test
set -euo pipefail
app=$1
test_name=launch-on-pipewire
source "$(dirname "${BASH_SOURCE[0]}")/pipewire-test-lib.sh"

mkdir -p "$work/home/.config" "$work/root" "$work/bin"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
log=$XDG_STATE_HOME/Hushcaster/general.log
# The stand-in server notes its pid and waits, as a server does.
server=$work/bin/hushcaster-audio-server
printf '#!/bin/sh\necho $$ >>"%s"\nexec sleep 600\n' "$work/started" >"$server"
chmod +x "$server"
connected() { [[ $(pw-cli ls Client 2>/dev/null) == *'application.name = "Hushcaster"'* ]]; }
options=(--system-root "$work/root" --audio-server "$server")
export QT_QPA_PLATFORM=offscreen

# --uitest: the application runs its passive launch to its end.
"$app" "${options[@]}" --uitest --quit-after 3 >"$work/app.log" 2>&1 &
passive=$!
pids+=($passive)
within 30 grep -q "=== app launch v" "$log" 2>/dev/null || fail "the passive launch did not start"
while kill -0 $passive 2>/dev/null; do
  ! connected || fail "a passive launch connected to PipeWire"
  [[ ! -e $work/started ]] || fail "a passive launch started the audio server"
  sleep 0.05
done
wait $passive || fail "the passive launch ended with $?"

# --unregister-services: ends at once, having touched no audio.
status=0
"$app" "${options[@]}" --unregister-services >"$work/app.log" 2>&1 || status=$?
[[ $status == 0 ]] || fail "--unregister-services ended with $status"
[[ ! -e $work/started ]] || fail "--unregister-services started the audio server"

# A normal launch starts the server; killed outright, it takes the server along.
"$app" "${options[@]}" --quit-after 600 >"$work/app.log" 2>&1 &
normal=$!
pids+=($normal)
within 30 test -s "$work/started" || fail "a normal launch did not start the audio server"
within 30 connected || fail "a normal launch did not connect to PipeWire"
started=$(head -1 "$work/started")
kill -KILL $normal
wait $normal 2>/dev/null || true
gone() { ! kill -0 "$started" 2>/dev/null || [[ $(awk '{print $3}' "/proc/$started/stat" 2>/dev/null) == Z ]]; }
within 20 gone || { kill "$started" 2>/dev/null; fail "the audio server outlived the application"; }
echo "$test_name: passive launches touched no audio; the started server ended with the application"
