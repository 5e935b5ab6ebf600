#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: once in a release build (the
# page's end-to-end tests against that build's backend among them), once in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. The builds are the presets "release" (build/)
# and "asan" (build-asan/) of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C++ file keeps the committed .clang-format.
bash scripts/format.sh --check

jobs=$(nproc)
# Compiler results are shared between clones of the repository (CI builds in a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_suite release
run_suite asan
echo "all tests passed"
