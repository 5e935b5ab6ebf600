#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build-fuzz/) and runs each for a set time through
# tests/reliability/fuzz.sh, which prints executions, crashes and leaks per target.
#
#   scripts/fuzz.sh [seconds per target]      (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZELVO_FUZZ_BUILD:-$PWD/build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_FUZZ=ON \
  -DZELVO_BUILD_DESKTOP=OFF >/dev/null
targets=$(cmake --build "$build" --target help | awk '/^\.\.\. fuzz_/ {print $2}')
# shellcheck disable=SC2086
cmake --build "$build" -j"${ZELVO_FUZZ_JOBS:-4}" --target $targets
exec bash tests/reliability/fuzz.sh "$build" "${1:-60}"
