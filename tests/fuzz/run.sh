#!/usr/bin/env bash
# Builds the envelope reader's fuzz target with clang 16 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it. clang 14 cannot compile std::expected with
# libstdc++ 12; Debian's clang-16 can with __cpp_concepts raised.
#   tests/fuzz/run.sh [SECONDS] [WORK_DIR]       (needs: apt-get install clang-16 libclang-rt-16-dev)
# Findings are written to WORK_DIR as crash-*, leak-* or timeout-* files; the exit code is 0 only
# when the run ended without one.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
RUN_SECONDS=${1:-600}
WORK=${2:-$SRC/build/fuzz}
if ! command -v clang++-16 >/dev/null; then
  echo "clang++-16 is missing: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 2
fi
mkdir -p "$WORK/corpus"
WORK=$(cd "$WORK" && pwd)
# shellcheck disable=SC2046
clang++-16 -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$SRC/src" -I"$SRC" $(pkg-config --cflags libsodium libcurl) \
  "$SRC/tests/fuzz/envelope_fuzz.cpp" "$SRC/src/common/envelope.cpp" "$SRC/src/common/json.cpp" \
  "$SRC/src/common/crypto.cpp" "$SRC/src/common/http.cpp" \
  $(pkg-config --libs libsodium libcurl) -lcrypto -o "$WORK/envelope_fuzz"
cd "$WORK"
TORVI_FUZZ_SEED_DIR="$WORK/corpus" ./envelope_fuzz -max_total_time="$RUN_SECONDS" -max_len=16384 \
  -print_final_stats=1 corpus
