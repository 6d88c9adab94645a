#!/usr/bin/env bash
# A scenario run whose diagnostics export fails (its file is a folder) ends
# with status 1 and says why, and ends cleanly: the audio world stops before
# the application's objects go.
# Usage: failed-export.sh <hushcaster-under-test binary> <HushcasterMicrophone.driver>
set -euo pipefail
bin=$1
driver=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$work/diagnostics.zip"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cat >"$work/scenario.json" <<'JSON'
{
  "devices": [
    {"uid": "mic", "name": "Microphone", "sampleRate": 48000, "bufferFrameSize": 512, "input": [1],
     "source": {"tone": 440, "amplitude": 0.1}}
  ],
  "defaults": {"input": "mic"},
  "processes": [
    {"pid": 4100, "records": "mic", "sink": {"memory": 2}},
    {"pid": 4242, "records": "Hushcaster_UID", "sink": {"memory": 2}, "recordsFrom": 0.5}
  ],
  "seconds": 1
}
JSON
status=0
timeout 60 "$bin" --scenario "$work/scenario.json" --plug-in "$driver" --export-diagnostics "$work/diagnostics.zip" \
  >"$work/run.log" 2>&1 || status=$?
if [[ $status != 1 ]] || ! grep -q "the diagnostics archive was not exported" "$work/run.log" \
  || grep -E "terminate called|pure virtual|Segmentation|AddressSanitizer|QFATAL" "$work/run.log"; then
  tail -20 "$work/run.log"
  echo "failed-export: the run ended with status $status"
  exit 1
fi
echo "failed-export: status 1, the failure named, a clean end"
