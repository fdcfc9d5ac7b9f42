#!/usr/bin/env bash
# Starts the development services and the dev build of the launcher against them.
# The launcher runs from a copy in the development project root, where the update service offers
# it a newer release of itself (the same files under version 0.2.9), so a self-update can be
# clicked through without touching the build.
# Without a display everything runs under an Xvfb server of its own and a screenshot of the window
# is saved. Without a desktop session bus it starts one of its own.
# Everything started here runs in a process group of its own, and Ctrl-C (or SIGTERM, SIGHUP)
# stops it all: the launcher with what it started (its service, its update worker, the launcher an
# update starts again), then the update service, the session bus and the X server.
set -euo pipefail
BUILD=$(cd "${1:?build folder}" && pwd -P)
shift
PKI="$(dirname "$BUILD")/dev-pki"
STATE="$BUILD/dev-state"
ROOT="$STATE/project"
mkdir -p "$ROOT/config" "$STATE/local" "$STATE/config"
[ -f "$ROOT/config/remote-launcher.json" ] || echo '{}' > "$ROOT/config/remote-launcher.json"
export LOCALAPPDATA="$STATE/local" XDG_CONFIG_HOME="$STATE/config"
export TORVI_FAKE_SERVICE_LOG="$STATE/launcher-service.log"
: >"$TORVI_FAKE_SERVICE_LOG"
UPDATE_SERVICE="$BUILD/tools/dev_update_service/torvi_dev_update_service"
UPDATE_LOG="$STATE/update-service.log"

log() { printf '[dev] %s\n' "$*" >&2; }
fail() { log "$*"; exit 1; }

# Process groups: each program starts as the leader of a new session, so a group holds it and
# whatever it starts, and Ctrl-C on the terminal reaches only this script, which stops them in order.
GROUPS_STARTED=()
start_group() {  # start_group VAR program [arguments...]: VAR gets the pid, which is the group's id
  local var=$1
  shift
  setsid "$@" &
  printf -v "$var" %d $!
  GROUPS_STARTED+=($!)
}
group_alive() { ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'; }
stop_group() {  # SIGTERM, then SIGKILL for what is left after 5 s
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    group_alive "$1" || return 0
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}
wait_for_file() {  # wait_for_file FILE GROUP: until FILE has content; fails when GROUP ended first
  for _ in $(seq 300); do
    [ -s "$1" ] && return 0
    group_alive "$2" || return 1
    sleep 0.1
  done
  return 1
}

LAUNCHER=""
SLEEPER=""
cleanup() {
  trap '' INT TERM HUP
  [ -z "$SLEEPER" ] || kill "$SLEEPER" 2>/dev/null || true
  # Last started first: the launcher (started last) while its services still answer, then the rest.
  local i
  for ((i = ${#GROUPS_STARTED[@]} - 1; i >= 0; i--)); do stop_group "${GROUPS_STARTED[i]}"; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'echo >&2; log "stopping"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

XVFB=""
if [ -z "${DISPLAY:-}" ]; then
  export XDG_RUNTIME_DIR="$STATE/runtime" TORVI_DEV_SCREENSHOT="$STATE/screenshot.png"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  rm -f "$STATE/xvfb.display"
  # The X server outlives the launcher that an update starts again: it is ours, not the launcher's.
  start_group XVFB Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset \
    3>"$STATE/xvfb.display" 2>"$STATE/xvfb.log"
  wait_for_file "$STATE/xvfb.display" "$XVFB" || fail "Xvfb did not start; see $STATE/xvfb.log"
  export DISPLAY=":$(head -n 1 "$STATE/xvfb.display")"
fi

OWN_BUS=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -n "$XVFB" ]; then
  rm -f "$STATE/bus.address"
  # The bus and the services it starts (the accessibility bus) log to a file, not to this terminal.
  start_group OWN_BUS dbus-daemon --session --nofork --print-address=3 3>"$STATE/bus.address" \
    >"$STATE/session-bus.log" 2>&1
  wait_for_file "$STATE/bus.address" "$OWN_BUS" || fail "dbus-daemon did not start; see $STATE/session-bus.log"
  export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$STATE/bus.address")"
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

PORTS=""
if [ -x "$UPDATE_SERVICE" ]; then
  rm -f "$STATE/update-service.ports"
  # Its start line and errors, then a line for every request it answers (both append).
  : >"$UPDATE_LOG"
  start_group SERVICE "$UPDATE_SERVICE" --state "$STATE/update-service" --published "$PUBLISHED" \
    --port-file "$STATE/update-service.ports" --log "$UPDATE_LOG" >>"$UPDATE_LOG" 2>&1
  wait_for_file "$STATE/update-service.ports" "$SERVICE" ||
    fail "the development update service did not start: $(tail -n 1 "$UPDATE_LOG")"
  read -r docs_port cdn_port <"$STATE/update-service.ports"
  PORTS="https://127.0.0.1:$docs_port (signed documents) and https://127.0.0.1:$cdn_port (content)"
fi

# The window maps before its page paints, so the screenshot waits for the page: a capture of the
# window with many colours (a blank frame has one), and the same again a second later (the page
# has settled). Within 60 s, or the last capture with many colours.
take_screenshot() {
  local shot=$TORVI_DEV_SCREENSHOT window="" geometry colours i
  local capture="$shot.capture.png" previous="$shot.previous.png"
  rm -f "$shot"
  for ((i = 0; i < 120; i++)); do
    window=$(xdotool search --onlyvisible --name "^Torvi Kalde$" 2>/dev/null | head -n 1) || true
    [ -z "$window" ] || break
    sleep 0.5
  done
  [ -n "$window" ] || { echo "[dev] no launcher window to take a screenshot of" >&2; return 0; }
  local good=""  # the last capture with many colours
  for ((i = 0; i < 60; i++)); do
    geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
      /Width:/ { w = $2 } /Height:/ { h = $2 } END { printf "%dx%d+%d+%d", w, h, x, y }')
    import -window root -crop "$geometry" +repage "$capture" 2>/dev/null || break
    colours=$(identify -format %k "$capture")
    if ((colours > 1000)); then
      if [ -n "$good" ] && compare -metric AE "$capture" "$good" null: 2>/dev/null; then break; fi
      mv -f "$capture" "$previous"
      good=$previous
    fi
    sleep 1
  done
  rm -f "$capture"
  [ -n "$good" ] || { echo "[dev] the page did not draw within 60 s: no screenshot" >&2; return 0; }
  mv -f "$good" "$shot"
  echo "[dev] screenshot of the launcher's window: $shot" >&2
}
if [ -n "${TORVI_DEV_SCREENSHOT:-}" ]; then
  export -f take_screenshot
  start_group SHOT bash -c take_screenshot
fi

# How to reach what runs, and how to stop it.
if [ -n "$XVFB" ]; then
  log "no display: the launcher runs under Xvfb on DISPLAY=$DISPLAY (look with"
  log "  DISPLAY=$DISPLAY import -window root shot.png); a screenshot of its window goes to $TORVI_DEV_SCREENSHOT"
fi
[ -z "$OWN_BUS" ] || log "session bus: DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
[ -z "$PORTS" ] || log "update service: $PORTS; log $UPDATE_LOG"
log "launcher service: log $TORVI_FAKE_SERVICE_LOG"
log "Ctrl-C here (or kill $$) stops the launcher and everything started with it"

status=0
start_group LAUNCHER "$ROOT/Launcher.exe" --project-root "$ROOT" "$@"
wait "$LAUNCHER" || status=$?
if pgrep -g "$LAUNCHER" -f "^$ROOT/.launcher-updates/" >/dev/null; then
  # The launcher handed off to its update worker: from now on the service offers the release
  # taken, and the services stay while the updated launcher runs.
  if [ -f "$AFTER_UPDATE/launcher.json" ]; then
    cp "$AFTER_UPDATE/launcher.json" "$PUBLISHED/launcher.json.tmp"
    mv -f "$PUBLISHED/launcher.json.tmp" "$PUBLISHED/launcher.json"
  fi
  log "the launcher is updating itself; it starts again with --updated"
  while group_alive "$LAUNCHER"; do
    sleep 1 &
    SLEEPER=$!
    wait "$SLEEPER" || true
  done
fi
exit $status
