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
# The scenario is checked before anything runs; it gives the run's length
# and the call's start, for the progress lines.
plan=$("$report" --scenario "$scenario" --check yes) || exit 2
read -r seconds call_from <<<"$plan"
rm -rf "$out"
mkdir -p "$out/home"
export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_STATE_HOME=$out/home/.local/state
resources=${RUN_RESOURCES:-$build/Hushcaster.app/Contents/Resources}
# The application's test entry: the application, with the popover's picture
# and the diagnostics export at the scenario's end.
app=("$build/app/hushcaster-under-test" --scenario "$scenario" --plug-in "$build/HushcasterMicrophone.driver"
  --resources "$resources" --popover-screenshot "$out/popover.png" --export-diagnostics "$out/diagnostics.zip")

# A line every 5 s while the application runs, on stderr.
progress() { # elapsed seconds
  local what
  if (( $1 < ${call_from%.*} )); then
    what="the application runs; the call starts recording \"Hushcaster\" at ${call_from} s"
  elif (( $1 < ${seconds%.*} )); then
    what="the call records \"Hushcaster\""
  else
    what="the run's time is up: the application retires its engine, saves its recordings and exports its diagnostics"
  fi
  printf 'run: %3d s of %s s: %s\n' "$1" "$seconds" "$what" >&2
}
run_with_progress() {
  "$@" >"$out/application.log" 2>&1 &
  local pid=$! start=$SECONDS
  echo "run: the application runs on the scenario for ${seconds} s ($out)" >&2
  while kill -0 "$pid" 2>/dev/null; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && progress $((SECONDS - start))
  done
  wait "$pid"
}

status=0
if [[ $display_mode == --xvfb ]]; then
  source "$(dirname "${BASH_SOURCE[0]}")/../../app/tests/x-display.sh"
  start_xvfb "$out" || { echo "run: Xvfb did not start" >&2; exit 1; }
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  export QT_QPA_PLATFORM=xcb
  run_with_progress "${app[@]}" || status=$?
else
  export QT_QPA_PLATFORM=offscreen
  run_with_progress "${app[@]}" || status=$?
fi
if (( status != 0 )); then
  grep -v '^zip\.Vellik' "$out/application.log" >&2 || true
  echo "run: the application failed (status $status); its output: $out/application.log" >&2
  exit "$status"
fi
"$report" --scenario "$scenario" --resources "$resources" --logs "$XDG_STATE_HOME/Hushcaster" \
  --archive "$out/diagnostics.zip" --screenshot "$out/popover.png"
echo "              the application's own output: $out/application.log"
