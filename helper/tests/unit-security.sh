#!/usr/bin/env bash
# The helper's service unit, as installed under a prefix, exposes the system
# no more than systemd-analyze's rating of 4.0 ("OK") allows: it runs as root
# with only the capabilities, paths and system calls it uses.
# Usage: unit-security.sh <folder of the helper's units>
set -euo pipefail
units=$1
name=zip.Vellik.HushcasterDriverHelper
if ! command -v systemd-analyze >/dev/null || ! systemd-analyze security --help 2>&1 | grep -q -- --threshold; then
  echo "unit-security: systemd-analyze security with --offline and --threshold is missing; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in "$name.service" "$name.socket"; do
  sed "s|@HUSHCASTER_PREFIX@|/usr/local|g" "$units/$unit" >"$work/$unit"
done
cd "$work"
if ! systemd-analyze security --offline=yes --threshold=40 "./$name.service" >"$work/report" 2>&1; then
  cat "$work/report" >&2
  echo "unit-security: the helper's unit exposes more than 4.0" >&2
  exit 1
fi
tail -1 "$work/report"
