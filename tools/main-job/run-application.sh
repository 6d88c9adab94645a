#!/usr/bin/env bash
# Runs the application headless on a scenario's audio world and reports the
# run. The virtual microphone's plug-in is loaded into the world, the model is
# the build's application resource; settings, logs and the diagnostics
# archive go to a home of the run's own in OUT, so the user's own stay
# untouched. RUN_RESOURCES names another resources folder (tests).
# Usage: run-application.sh BUILD_DIR SCENARIO OUT [--xvfb]
set -euo pipefail
build=$1 scenario=$2 out=$(realpath -m "$3") display_mode=${4:-offscreen}
report=$build/tools/main-job/hushcaster-run-report
if [[ ! -f $scenario ]]; then
  echo "run: no scenario file $scenario" >&2
  exit 2
fi
"$report" --scenario "$scenario" --check yes || exit 2
rm -rf "$out"
mkdir -p "$out/home"
export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_STATE_HOME=$out/home/.local/state
resources=${RUN_RESOURCES:-$build/Hushcaster.app/Contents/Resources}
app=("$build/app/hushcaster" --scenario "$scenario" --plug-in "$build/HushcasterMicrophone.driver"
  --resources "$resources" --popover-screenshot "$out/popover.png" --export-diagnostics "$out/diagnostics.zip")

status=0
if [[ $display_mode == --xvfb ]]; then
  display=:$((90 + RANDOM % 800))
  Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
  DISPLAY=$display QT_QPA_PLATFORM=xcb "${app[@]}" >"$out/application.log" 2>&1 || status=$?
else
  QT_QPA_PLATFORM=offscreen "${app[@]}" >"$out/application.log" 2>&1 || status=$?
fi
if (( status != 0 )); then
  grep -v '^zip\.Vellik' "$out/application.log" >&2 || true
  echo "run: the application failed (status $status); its output: $out/application.log" >&2
  exit "$status"
fi
"$report" --scenario "$scenario" --resources "$resources" --logs "$XDG_STATE_HOME/Hushcaster" \
  --archive "$out/diagnostics.zip" --screenshot "$out/popover.png"
echo "              the application's own output: $out/application.log"
