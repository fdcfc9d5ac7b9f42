#!/usr/bin/env bash
# Full install of a generated release (one 1 GiB file and ~20,000 small files) from the
# development service over loopback HTTPS, and a verification pass over the installed files,
# each against a peer measured in the same run: the download against curl fetching the same
# blobs over one connection, the verification against sha256sum over the same files.
#   bench/install/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
WORK=${2:-$BUILD/bench-install}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
# 19,994 small files + the 1 GiB file + the other five release files = 20,000 entries, the
# catalog's limit.
SMALL=${TORVI_BENCH_SMALL_FILES:-19994}
BIG_MIB=${TORVI_BENCH_BIG_MIB:-1024}

rm -rf "$WORK"
mkdir -p "$WORK"
WORK=$(realpath "$WORK")
"$SRC/tools/dev-pki.sh" "$WORK/pki"

echo "generating the release: one ${BIG_MIB} MiB file and $SMALL small files" >&2
FILES=$WORK/files
mkdir -p "$FILES/Game/Data" "$FILES/Runtime/native/python"
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > "$FILES/Game/Data/big.pak"
python3 - "$FILES" "$SMALL" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "Game", "Assets", "%03d" % (i // 200))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "asset%05d.bin" % i), "wb") as f:
        f.write(os.urandom(512 + (i * 37) % 7680))
PY
printf 'game' > "$FILES/Game/torvi.exe"
printf 'launcher' > "$FILES/Launcher.exe"
printf 'runtime' > "$FILES/Runtime.exe"
# The layout file the launcher writes for this project, so the release verifies after install.
printf '{"client_root":"..","client_runtime":".","game_root":"%s","schema_version":1}' \
  "$WORK/project/GameFiles/Game" > "$FILES/Runtime/layout.json"
printf '{}' > "$FILES/Runtime/native/python/runtime.json"

"$BUILD/tools/sign_envelope/torvi_sign_envelope" publish "$WORK/pki/update-key.seed" "$FILES" 1 "$WORK/published"

SERVICE=$BUILD/tools/dev_update_service/torvi_dev_update_service
"$SERVICE" --published "$WORK/published" --cert "$WORK/pki/server.pem" --key "$WORK/pki/server-key.pem" \
  --docs-port 0 --cdn-port 0 --port-file "$WORK/ports" 2>/dev/null &
SERVICE_PID=$!
trap 'kill $SERVICE_PID 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$WORK/ports" ] && break; sleep 0.1; done
read -r DOCS CDN < "$WORK/ports"
CATALOG=https://127.0.0.1:$DOCS/desktop-updates/game.json
BASE=https://127.0.0.1:$CDN/windows/game
KEY=$(cat "$WORK/pki/update-key.pub")

# Peer: curl fetching every blob once, sequentially over one connection.
( cd "$WORK/published/blobs" && for f in *; do printf 'url = "%s/blobs/%s"\noutput = "%s/curl/%s"\n' "$BASE" "$f" "$WORK" "$f"; done ) > "$WORK/curl.cfg"
mkdir -p "$WORK/curl"
sync
start=$(date +%s.%N)
curl -sS --fail --cacert "$WORK/pki/ca.pem" -K "$WORK/curl.cfg"
end=$(date +%s.%N)
CURL_S=$(python3 -c "print($end - $start)")
rm -rf "$WORK/curl"

export LOCALAPPDATA=$WORK/local
mkdir -p "$LOCALAPPDATA" "$WORK/project"
sync
INSTALL_S=$("$BUILD/bench/install/torvi_bench_install" install "$CATALOG" "$BASE" "$KEY" "$WORK/pki/ca.pem" "$WORK/project/GameFiles")

VERIFY_S=$("$BUILD/bench/install/torvi_bench_install" verify "$KEY" "$WORK/project/GameFiles")
( cd "$WORK/project/GameFiles" && find Game -type f -print0 > "$WORK/game.list" )
RUNTIME_DIR=$(dirname "$(find "$LOCALAPPDATA" -name Runtime.exe | head -1)")
start=$(date +%s.%N)
( cd "$WORK/project/GameFiles" && xargs -0 sha256sum < "$WORK/game.list" > /dev/null )
( cd "$RUNTIME_DIR" && sha256sum Runtime.exe Launcher.exe Runtime/layout.json Runtime/native/python/runtime.json > /dev/null )
end=$(date +%s.%N)
SHA_S=$(python3 -c "print($end - $start)")

TOTAL_MIB=$(du -sm --apparent-size "$WORK/published/blobs" | cut -f1)
printf '\nrelease: %s MiB in %s files\n' "$TOTAL_MIB" "$((SMALL + 6))"
printf 'install (fetch, verify, place, record): %8.2f s   curl fetching the same blobs: %8.2f s   ratio %.2f\n' \
  "$INSTALL_S" "$CURL_S" "$(python3 -c "print($INSTALL_S / $CURL_S)")"
printf 'verify pass over the installed files:   %8.2f s   sha256sum over the same files: %8.2f s   ratio %.2f\n' \
  "$VERIFY_S" "$SHA_S" "$(python3 -c "print($VERIFY_S / $SHA_S)")"
