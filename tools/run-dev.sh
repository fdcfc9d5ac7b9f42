#!/usr/bin/env bash
# Starts the development services and the dev build of the launcher against them.
# The launcher runs from a copy in the development project root, where the update service offers
# it a newer release of itself (the same files under version 0.2.9), so a self-update can be
# clicked through without touching the build.
# Without a display everything runs under Xvfb and a screenshot of the window is saved.
set -euo pipefail
BUILD=$(cd "${1:?build folder}" && pwd -P)
shift
PKI="$(dirname "$BUILD")/dev-pki"
STATE="$BUILD/dev-state"
ROOT="$STATE/project"
mkdir -p "$ROOT/config" "$STATE/local" "$STATE/config"
[ -f "$ROOT/config/remote-launcher.json" ] || echo '{}' > "$ROOT/config/remote-launcher.json"
export LOCALAPPDATA="$STATE/local" XDG_CONFIG_HOME="$STATE/config"

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under Xvfb; a screenshot goes to $STATE/screenshot.png" >&2
  export XDG_RUNTIME_DIR="$STATE/runtime" TORVI_DEV_SCREENSHOT="$STATE/screenshot.png"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  # The X server has to outlive the launcher that an update starts again, so the whole run goes in it.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$BUILD" "$@"
fi

# A copy newer than the build is an update already applied: it stays. The copy is moved into
# place, so a launcher still running from the old one keeps its file.
for file in Launcher.exe torvi-launcher-bridge.exe; do
  if [ "$BUILD/$file" -nt "$ROOT/$file" ]; then
    cp -p "$BUILD/$file" "$ROOT/.$file.tmp"
    mv -f "$ROOT/.$file.tmp" "$ROOT/$file"
  fi
done

# The release offered (0.2.9), and the one the service offers once a launcher has taken it: the
# running version, as after a real update (the same files still report 0.2.8).
SIGNER="$BUILD/tools/sign_envelope/torvi_sign_envelope"
PUBLISHED="$STATE/published"
AFTER_UPDATE="$STATE/published-after-update"
rm -rf "$PUBLISHED/launcher" "$PUBLISHED/launcher.json" "$AFTER_UPDATE"
mkdir -p "$PUBLISHED"
if [ -x "$SIGNER" ] && [ -f "$PKI/update-key.seed" ]; then
  "$SIGNER" publish-launcher "$PKI/update-key.seed" "$BUILD/Launcher.exe" "$BUILD/torvi-launcher-bridge.exe" \
    0.2.9 "$PUBLISHED" "Development release of the launcher, offered by ./dev run." 2>/dev/null
  "$SIGNER" publish-launcher "$PKI/update-key.seed" "$BUILD/Launcher.exe" "$BUILD/torvi-launcher-bridge.exe" \
    0.2.8 "$AFTER_UPDATE" "The release this launcher runs." 2>/dev/null
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x "$BUILD/tools/dev_update_service/torvi_dev_update_service" ]; then
  "$BUILD/tools/dev_update_service/torvi_dev_update_service" --state "$STATE/update-service" \
    --published "$PUBLISHED" >"$STATE/update-service.log" 2>&1 &
  pids+=($!)
fi

if [ -n "${TORVI_DEV_SCREENSHOT:-}" ]; then
  (
    for _ in $(seq 1 40); do
      sleep 0.5
      if xdotool search --onlyvisible --name "^Torvi Kalde$" >/dev/null 2>&1; then break; fi
    done
    sleep 3
    import -window root "$TORVI_DEV_SCREENSHOT" && echo "screenshot: $TORVI_DEV_SCREENSHOT" >&2
  ) &
  pids+=($!)
fi

# Processes running from the project root: the launcher, its update worker (a copy in
# .launcher-updates), the launcher the worker starts again, and their launcher service.
running_from() { pgrep -f "^$1" >/dev/null; }

status=0
"$ROOT/Launcher.exe" --project-root "$ROOT" "$@" || status=$?
if running_from "$ROOT/.launcher-updates/"; then
  # The launcher handed over to its update worker: from now on the service offers the release
  # taken, and the services stay while the updated launcher runs.
  if [ -f "$AFTER_UPDATE/launcher.json" ]; then
    cp "$AFTER_UPDATE/launcher.json" "$PUBLISHED/launcher.json.tmp"
    mv -f "$PUBLISHED/launcher.json.tmp" "$PUBLISHED/launcher.json"
  fi
  echo "The launcher is updating itself; it starts again with --updated." >&2
  while running_from "$ROOT/"; do sleep 1; done
fi
exit $status
