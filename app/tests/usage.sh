#!/usr/bin/env bash
# `hushcaster --help` prints the usage and ends at once, with no display,
# touching nothing in the home; the test entry's own options are not there.
# An unknown option, or one without its value, is refused the same way: the
# reason and the usage on the standard error, status 2.
# Usage: usage.sh <hushcaster binary>
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(env -u DISPLAY -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME -u XDG_STATE_HOME HOME="$home" timeout 20 "$1" --help)
grep -q '^usage: hushcaster \[OPTION\]' <<<"$out" || { echo "$out"; echo "usage: no usage line" >&2; exit 1; }
grep -q -- '--scenario FILE' <<<"$out" || { echo "usage: the options are not listed" >&2; exit 1; }
# The test entry's options are no part of the application: neither listed
# nor in the program.
for option in --quit-after --popover-screenshot --export-diagnostics --close-popover --system-root --audio-server; do
  if grep -q -- "$option" <<<"$out"; then echo "$out"; echo "usage: the application lists $option" >&2; exit 1; fi
  if grep -qaF -- "$option" "$1"; then echo "usage: the application reads $option" >&2; exit 1; fi
done
for refused in "--no-such-option" "--scenario" "--uitest --resources" "--uitest=1" "stray" "--quit-after 1"; do
  status=0
  # shellcheck disable=SC2086 # the case's words are separate arguments
  err=$(env -u DISPLAY -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME -u XDG_STATE_HOME HOME="$home" timeout 20 "$1" $refused 2>&1 >/dev/null) \
    || status=$?
  [[ $status == 2 ]] || { echo "$err"; echo "usage: \"$refused\" ended with $status, not 2" >&2; exit 1; }
  grep -q "^hushcaster: \(unknown option\|missing value after\|unexpected argument\)" <<<"$err" \
    && grep -q '^usage: hushcaster \[OPTION\]' <<<"$err" || { echo "$err"; echo "usage: \"$refused\" not refused with the usage" >&2; exit 1; }
done
if [[ -n $(find "$home" -mindepth 1 -print -quit) ]]; then
  find "$home" -mindepth 1 >&2
  echo "usage: --help wrote into the home" >&2
  exit 1
fi
