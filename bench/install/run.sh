#!/usr/bin/env bash
# Paired install benchmark: see bench.py and bench/README.md.
#   bench/install/run.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
WORK=${2:-$BUILD/bench-install}
exec python3 "$(dirname "$0")/bench.py" "$BUILD" "$WORK"
