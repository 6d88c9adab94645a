#!/usr/bin/env bash
# The widget tests keep Qt's state (the file dialog's QtProject.conf) in a
# home of their own: run with a fresh home, the save panel's test leaves it
# empty.
# Usage: leaves-home-alone.sh <ui test binary> <gtest filter>
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$home" \
  QT_QPA_PLATFORM=offscreen "$1" --gtest_filter="$2" >/dev/null
if [[ -n $(find "$home" -mindepth 1 -print -quit) ]]; then
  find "$home" -mindepth 1 >&2
  echo "leaves-home-alone: the tests wrote into the user's home" >&2
  exit 1
fi
