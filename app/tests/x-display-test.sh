#!/usr/bin/env bash
# start_xvfb gives up a display that reports its number but takes no
# client, and starts another: here the first "Xvfb" on the path reports
# display 77 and serves nothing; the display start_xvfb hands over must
# take a client, and the server that served nothing must be gone.
set -euo pipefail
for tool in Xvfb xdotool; do
  command -v $tool >/dev/null && continue
  echo "x-display-test: $tool missing; skipped"
  exit 77
done
real=$(command -v Xvfb)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat > "$work/bin/Xvfb" <<FAKE
#!/usr/bin/env bash
# The first start reports display 77 on the -displayfd descriptor and
# serves nothing; later starts are the real server.
if mkdir "$work/first" 2>/dev/null; then
  eval "echo 77 >&\$2"
  echo \$\$ > "$work/silent.pid"
  exec sleep 120
fi
exec "$real" "\$@"
FAKE
chmod +x "$work/bin/Xvfb"
PATH=$work/bin:$PATH
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/x-display.sh"
start_xvfb "$work" || { echo "x-display-test: no display came up"; exit 1; }
[[ $DISPLAY != :77 ]] || { echo "x-display-test: the display that served nothing was handed over"; exit 1; }
xdotool getdisplaygeometry >/dev/null || { echo "x-display-test: $DISPLAY takes no client"; exit 1; }
! kill -0 "$(<"$work/silent.pid")" 2>/dev/null || { echo "x-display-test: the silent server still runs"; exit 1; }
echo "x-display-test: $DISPLAY after one display that served nothing"
