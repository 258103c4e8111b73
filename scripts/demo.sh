#!/usr/bin/env bash
# Installs what is needed, builds Kestro, starts three virtual TV boxes on loopback and opens the app
# scanning only their /24 (127.0.77.x). Without a display it says so and shows the same through the
# kestro command instead: scan, connect (the box asks to allow the key, then remembers it), press
# keys, type text, install an APK with progress, reboot; plus an offscreen picture of the app.
# Nothing leaves 127.0.0.0/8. State goes to a scratch folder unless KESTRO_DEMO_DIR names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
build=${KESTRO_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestro kestro-tvbox kestro-app

demo=${KESTRO_DEMO_DIR:-$(mktemp -d /tmp/kestro-demo.XXXXXX)}
mkdir -p "$demo"
export KESTRO_CONFIG_DIR="$demo/config" KESTRO_DATA_DIR="$demo/data"
prefix=127.0.77
port=5555
tvbox="$build/tools/tvbox/kestro-tvbox"
kestro="$build/src/cli/kestro"
app="$build/src/ui/app/kestro-app"

"$tvbox" --events "$demo/events.jsonl" \
  --box "listen=$prefix.2:$port,model=客厅电视,auth=prompt,prompt-delay=1,data-dir=$demo/box-living" \
  --box "listen=$prefix.10:$port,model=Bedroom Box,auth=accept,data-dir=$demo/box-bedroom" \
  --box "listen=$prefix.100:$port,model=Office TV,auth=accept,data-dir=$demo/box-office" \
  > "$demo/tvbox.log" 2>&1 &
tvbox_pid=$!
trap 'kill $tvbox_pid 2>/dev/null || true; wait $tvbox_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ "$(grep -c '^listening on' "$demo/tvbox.log" || true)" -ge 3 ] && break; sleep 0.1; done
cat "$demo/tvbox.log"

# A tiny APK: a ZIP with a manifest entry is what the box's package manager checks.
apk="$demo/hello.apk"
(cd "$demo" && printf 'manifest' > AndroidManifest.xml && zip -q -X hello.apk AndroidManifest.xml && rm AndroidManifest.xml)

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening the app; it scans $prefix.x and lists the three boxes. Close its window to end the demo."
  "$app" --scan-prefix "$prefix" --scan-port "$port"
  exit 0
fi

echo "No display (DISPLAY and WAYLAND_DISPLAY are unset), so the app's window cannot open here."
echo "Showing the same through the kestro command; a picture of the app's list is saved offscreen."
QT_QPA_PLATFORM=offscreen "$app" --scan-prefix "$prefix" --scan-port "$port" --quit-after 4 \
  --screenshot "$demo/app.png" >/dev/null 2>&1 && echo "The app's device list: $demo/app.png"

run() { echo; echo "\$ kestro $*"; "$kestro" "$@"; }
run scan --prefix "$prefix" --port "$port"
run -s "$prefix.2:$port" connect
run fingerprint
run key home
run key down down ok
run text "50% it's"
run text "100% done"
run install "$apk"
run shell getprop ro.product.model
run devices
run reboot

echo
echo "What the boxes received (event log $demo/events.jsonl):"
grep -E '"event":"(auth|key|text|push|install|reboot)"' "$demo/events.jsonl" || true
echo
echo "State of this demo: $demo"
