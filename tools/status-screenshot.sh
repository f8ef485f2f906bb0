#!/bin/sh
# Takes a screenshot of the status page of a running demo with headless Chromium.
#   tools/status-screenshot.sh [OUTPUT.png] [SECONDS]
# Runs `vhfhost demo --http 127.0.0.1:0` for SECONDS (default 12) so that the page has
# frames, stations and sparklines to show, then saves the page as OUTPUT (default
# docs/status-page.png). Needs a built tree (make build) and chromium on PATH.
set -eu

out=${1:-docs/status-page.png}
wait_seconds=${2:-12}
root=$(cd "$(dirname "$0")/.." && pwd)
vhfhost=${VHFHOST:-$root/build/dev/bin/vhfhost}
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
    echo "status-screenshot: chromium is not on PATH (Debian package chromium)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'kill "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true; rm -rf "$work"' EXIT
TZ=${TZ:-CST-8} "$vhfhost" demo -q --seconds $((wait_seconds + 30)) --http 127.0.0.1:0 \
    2>"$work/stderr" &
demo=$!

port=
for _ in $(seq 50); do
    port=$(sed -n 's|^vhfhost: status on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/stderr")
    [ -n "$port" ] && break
    sleep 0.1
done
if [ -z "$port" ]; then
    cat "$work/stderr" >&2
    exit 1
fi
sleep "$wait_seconds"

sandbox=
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox
"$browser" --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync $sandbox \
    --user-data-dir="$work/profile" --hide-scrollbars --window-size=1500,1250 \
    --virtual-time-budget=4000 --screenshot="$work/page.png" \
    "http://127.0.0.1:$port/" 2>/dev/null
mkdir -p "$(dirname "$out")"
cp "$work/page.png" "$out"
echo "status-screenshot: $out"
