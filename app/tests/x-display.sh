# Sourced: start_xvfb FOLDER starts a virtual X display on a number the X
# server picks itself (never one a display already holds, nor one a stale
# lock names), waits until it serves, exports DISPLAY and sets xvfb to its
# pid. Returns 1 when no display came up within 20 s (its log is in FOLDER).
start_xvfb() {
  local folder=$1 fd
  exec {fd}>"$folder/display"
  Xvfb -displayfd "$fd" -screen 0 1024x640x24 -nolisten tcp >"$folder/xvfb.log" 2>&1 &
  xvfb=$!
  exec {fd}>&-
  for _ in $(seq 200); do
    if [[ $(<"$folder/display") =~ ^[0-9]+$ ]]; then
      export DISPLAY=:$(<"$folder/display")
      return 0
    fi
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  cat "$folder/xvfb.log" >&2
  return 1
}
