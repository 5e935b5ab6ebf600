#!/usr/bin/env bash
# Builds the libFuzzer targets (the preset "fuzz": clang, build-fuzz/) and runs each for a set time
# through tests/reliability/fuzz.sh, which prints executions, crashes and leaks per target.
#
#   scripts/fuzz.sh [seconds per target]      (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZELVO_FUZZ_BUILD:-$PWD/build-fuzz}
cmake --preset fuzz -B "$build" >/dev/null
targets=$(cmake --build "$build" --target help | awk '/^\.\.\. fuzz_/ {print $2}')
# shellcheck disable=SC2086
cmake --build "$build" -j"${ZELVO_FUZZ_JOBS:-4}" --target $targets
exec bash tests/reliability/fuzz.sh "$build" "${1:-60}"
