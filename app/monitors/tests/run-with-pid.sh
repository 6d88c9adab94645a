#!/usr/bin/env bash
# Runs a test program with the given pid, in a pid namespace of its own: the
# simulated call applications' made-up pids (512, 900) must never be taken for
# the test program's own, whatever pid the machine hands it.
# Usage: run-with-pid.sh PID PROGRAM [ARGS...]. Exit 77 (skipped) where pid
# namespaces are not allowed.
set -euo pipefail
pid=$1
shift
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "pid namespaces are not allowed here" >&2
  exit 77
fi
# The namespace's first process is pid 1; the next one it starts gets
# ns_last_pid + 1.
exec unshare --pid --fork --mount-proc bash -c '
  echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
  shift
  "$@" &
  child=$!
  [ "$child" = "$0" ] || { echo "got pid $child, not $0" >&2; exit 1; }
  wait $child' "$pid" "$pid" "$@"
