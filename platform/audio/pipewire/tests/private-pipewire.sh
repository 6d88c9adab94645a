#!/usr/bin/env bash
# Runs a command beside a private, headless PipeWire with WirePlumber:
#
#   private-pipewire.sh COMMAND [ARGUMENT...]
#
# The daemons run under their own session bus (WirePlumber needs one), in a
# runtime, configuration and state folder of their own, with no sound card,
# in a process group of their own that is ended when the command ends, on
# success and on failure alike, and the folder removed. The command sees
# XDG_RUNTIME_DIR (and PIPEWIRE_RUNTIME_DIR) of that PipeWire; its exit
# status is the script's. Works as root (CI) and as a user.
set -uo pipefail

if [[ ${1:-} == --inner ]]; then
  shift
  pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 &
  for _ in $(seq 400); do
    [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
    kill -0 $! 2>/dev/null || break
    sleep 0.025
  done
  if [[ ! -S $XDG_RUNTIME_DIR/pipewire-0 ]]; then
    echo "private-pipewire: pipewire did not start" >&2
    cat "$XDG_RUNTIME_DIR/pipewire.log" >&2
    exit 90
  fi
  wireplumber >"$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 &
  # WirePlumber is at work once it has published the default metadata.
  ready() { [[ $(pw-cli ls Metadata 2>/dev/null) == *'metadata.name = "default"'* ]]; }
  for _ in $(seq 1200); do
    ready && break
    kill -0 $! 2>/dev/null || break
    sleep 0.025
  done
  if ! ready; then
    echo "private-pipewire: wireplumber did not start" >&2
    cat "$XDG_RUNTIME_DIR/wireplumber.log" >&2
    exit 90
  fi
  "$@"
  exit $?
fi

[[ $# -ge 1 ]] || { echo "usage: private-pipewire.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
for tool in pipewire wireplumber dbus-run-session pw-cli setsid; do
  command -v "$tool" >/dev/null || { echo "private-pipewire: $tool is not installed (bash scripts/install-deps)" >&2; exit 90; }
done

home=$(mktemp -d "${TMPDIR:-/tmp}/hushcaster-pipewire.XXXXXX")
chmod 0700 "$home"
mkdir -p "$home/config" "$home/state" "$home/data"
group=
finish() {
  [[ -n $group ]] && kill -TERM -- "-$group" 2>/dev/null
  # The group's daemons end on TERM; KILL whatever is left after a bound.
  if [[ -n $group ]]; then
    for _ in $(seq 200); do
      kill -0 -- "-$group" 2>/dev/null || break
      sleep 0.025
    done
    kill -KILL -- "-$group" 2>/dev/null
  fi
  rm -rf "$home"
}
trap finish EXIT
trap 'exit 143' TERM INT HUP

export XDG_RUNTIME_DIR=$home PIPEWIRE_RUNTIME_DIR=$home
export XDG_CONFIG_HOME=$home/config XDG_STATE_HOME=$home/state XDG_DATA_HOME=$home/data
unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
# Not a group leader (a background job of this script), so setsid makes
# the new group without forking: its id is the job's pid.
setsid dbus-run-session -- bash "${BASH_SOURCE[0]}" --inner "$@" &
group=$!
wait "$group"
