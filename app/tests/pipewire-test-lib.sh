# What the PipeWire call tests share; sourced after they set test_name. A work
# folder removed at exit with the processes listed in pids (copied first to
# HUSHCASTER_KEEP_RUN when that is set); fail, which prints the application's
# log; within, which polls a condition; node and linked, which look at the
# graph; start_microphone, which starts the test microphone (on the graph's
# quantum HUSHCASTER_TEST_QUANTUM, where that is set) and gives the run a
# home of its own; start_closed_application, which starts the application
# as a user in a call runs it.
work=$(mktemp -d)
pids=()
cleanup() {
  [[ -n ${HUSHCASTER_KEEP_RUN:-} ]] && cp -r "$work/." "$HUSHCASTER_KEEP_RUN/" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$test_name: $*" >&2; grep -v '^zip\.Vellik' "$work/app.log" >&2 || true; exit 1; }
# Waits on a condition, polling, for at most $1 seconds.
within() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 20))); do "$@" && return 0; sleep 0.05; done
  return 1
}
# HUSHCASTER_TEST_QUANTUM=FRAMES runs the graph at that many frames a cycle
# (forced, as a client asking for a larger one would force it), so that the
# latency, wake-ups and processor time a test prints are those of that
# quantum; unset, the graph runs at what its clients ask (the path: 512).
force_quantum() {
  local frames=${HUSHCASTER_TEST_QUANTUM:-}
  [[ -n $frames ]] || return 0
  [[ $frames =~ ^[1-9][0-9]{0,4}$ ]] && (( frames >= 16 && frames <= 8192 )) \
    || fail "HUSHCASTER_TEST_QUANTUM is a number of frames from 16 to 8192, not \"$frames\""
  pw-metadata -n settings 0 clock.force-quantum "$frames" >/dev/null || fail "PipeWire refused the quantum $frames"
  forced() { [[ $(pw-metadata -n settings 0 clock.force-quantum 2>/dev/null) == *"value:'$frames'"* ]]; }
  within 5 forced || fail "PipeWire does not force the quantum $frames"
  echo "$test_name: the graph runs at $frames frames a cycle (forced)"
}
node() { [[ $(pw-cli ls Node 2>/dev/null) == *"node.name = \"$1\""* ]]; }
linked() { [[ $(pw-link -l 2>/dev/null) == *"$1"* ]]; }
# The run's own home, the model as the application's resources, and the
# test voice played by a microphone ("Desk Microphone", node desk-mic).
# Arguments: test-microphone model voice.flac
start_microphone() {
  force_quantum
  mkdir -p "$work/resources" "$work/home/.config"
  cp "$2" "$work/resources/core.hcx"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/make-test-voice.py" "$3" "$work"
  "$1" desk-mic "Desk Microphone" "$work/microphone.wav" >"$work/microphone.log" 2>&1 &
  pids+=($!)
  within 20 grep -q ready "$work/microphone.log" || fail "the test microphone did not start"
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
}
# The application as a user in a call runs it (onboarding done, its status
# popover closed: headless there is no tray, so the popover opens as a
# window, which the user closes), up to playing into "Hushcaster"; sets
# application and server (this session's audio server) to their process
# ids and log to the application's log.
# Arguments: hushcaster driver-bundle
start_closed_application() {
  echo '{ "Hushcaster.OnboardingCompleted": true }' >"$XDG_CONFIG_HOME/zip.Vellik.Hushcaster.json"
  QT_QPA_PLATFORM=offscreen "$1" --close-popover --plug-in "$2" --resources "$work/resources" >"$work/app.log" 2>&1 &
  application=$!
  pids+=($application)
  log=$XDG_STATE_HOME/Hushcaster/general.log
  within 30 node Hushcaster || fail "no Hushcaster node: the audio server did not start"
  within 30 linked "hushcaster-app.playback:output_MONO" || fail "the application does not play into Hushcaster"
  server=
  local pid
  for pid in $(pgrep -x hushcaster-audi || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && server=$pid
  done
  [[ -n $server ]] || fail "the application's audio server is not running"
}
