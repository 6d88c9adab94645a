# Sourced: start_xvfb FOLDER starts a virtual X display on a number the X
# server picks itself (never one a display already holds, nor one a stale
# lock names), waits until a client can connect to it, exports DISPLAY and
# sets xvfb to its pid. A server that reports its number but takes no
# client within 5 s (seen beside the other tests' displays on a busy
# machine: the next client said "cannot open display") is ended and another
# started, three tries in all. Returns 1 when no display came up (its log
# is in FOLDER).
start_xvfb() {
  local folder=$1 fd
  for _ in 1 2 3; do
    exec {fd}>"$folder/display"
    Xvfb -displayfd "$fd" -screen 0 1024x640x24 -nolisten tcp >"$folder/xvfb.log" 2>&1 &
    xvfb=$!
    exec {fd}>&-
    for _ in $(seq 200); do
      if [[ $(<"$folder/display") =~ ^[0-9]+$ ]]; then
        export DISPLAY=:$(<"$folder/display")
        for _ in $(seq 50); do
          xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
          kill -0 "$xvfb" 2>/dev/null || break
          sleep 0.1
        done
        echo "start_xvfb: $DISPLAY took no client; another display" >&2
        break
      fi
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  done
  cat "$folder/xvfb.log" >&2
  return 1
}
