#!/usr/bin/env bash
# Starts the development services and the dev build of the launcher against them.
# Without a display the launcher runs under Xvfb and a screenshot of its window is saved.
set -euo pipefail
BUILD=${1:?build folder}
shift
STATE="$BUILD/dev-state"
ROOT="$STATE/project"
mkdir -p "$ROOT/config" "$STATE/local" "$STATE/config"
[ -f "$ROOT/config/remote-launcher.json" ] || echo '{}' > "$ROOT/config/remote-launcher.json"
export LOCALAPPDATA="$STATE/local" XDG_CONFIG_HOME="$STATE/config"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x "$BUILD/tools/dev_update_service/torvi_dev_update_service" ]; then
  "$BUILD/tools/dev_update_service/torvi_dev_update_service" --state "$STATE/update-service" >"$STATE/update-service.log" 2>&1 &
  pids+=($!)
fi

LAUNCHER=("$BUILD/Launcher.exe" --project-root "$ROOT" "$@")
if [ -n "${DISPLAY:-}" ]; then
  "${LAUNCHER[@]}"
  exit $?
fi

echo "No display: running under Xvfb; a screenshot goes to $STATE/screenshot.png" >&2
export XDG_RUNTIME_DIR="$STATE/runtime"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$@" &
  launcher=$!
  for _ in $(seq 1 40); do
    sleep 0.5
    if xdotool search --onlyvisible --name "^Torvi Kalde$" >/dev/null 2>&1; then break; fi
  done
  sleep 3
  import -window root "'"$STATE"'/screenshot.png" && echo "screenshot: '"$STATE"'/screenshot.png" >&2
  wait $launcher
' _ "${LAUNCHER[@]}"
