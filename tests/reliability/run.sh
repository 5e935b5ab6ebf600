#!/usr/bin/env bash
# The reliability suites in one command, bounded in time (about 15 minutes): builds what they
# need (Release, build-bench/; clang fuzz build, build-fuzz/), runs the load, fault, model-service
# and security suites against the real backend, then every libFuzzer target for a set time, and
# writes tests/reliability/RESULTS.md.
#
#   tests/reliability/run.sh [--quick]   --quick: 10 s of load, 10 kills, 10 s per fuzz target
# The suites bind 127.0.0.1:8145: they run inside a private network namespace (with a private
# copy of the port lock file, since no other server can reach that namespace's port anyway).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${ZELVO_BENCH_BUILD:-$root/build-bench}
fuzz_build=${ZELVO_FUZZ_BUILD:-$root/build-fuzz}
load=60; kills=50; fuzz_seconds=${ZELVO_FUZZ_SECONDS:-60}
[ "${1:-}" = "--quick" ] && { load=10; kills=10; fuzz_seconds=10; }

set -e
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_BENCH=ON -DZELVO_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" -j"${ZELVO_JOBS:-4}" --target zelvo-backend reliability_suite
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_FUZZ=ON \
  -DZELVO_BUILD_DESKTOP=OFF >/dev/null
targets=$(cmake --build "$fuzz_build" --target help | awk '/^\.\.\. fuzz_/ {print $2}')
# shellcheck disable=SC2086
cmake --build "$fuzz_build" -j"${ZELVO_JOBS:-4}" --target $targets
set +e

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
lock=$out/port.lock
touch "$lock"
start=$(date +%s)
unshare -n -m --propagation private sh -c "mount --bind '$lock' /tmp/zelvo-port-8145.lock 2>/dev/null; \
  ip link set lo up && exec '$build/tests/reliability/reliability_suite' --load-seconds $load --kills $kills" \
  >"$out/suite.md"
suite_rc=$?
bash tests/reliability/fuzz.sh "$fuzz_build" "$fuzz_seconds" >"$out/fuzz.md"
fuzz_rc=$?
took=$(( $(date +%s) - start ))

{
  echo "# Reliability results"
  echo
  echo "Written by \`tests/reliability/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') in ${took} s, $(nproc) hardware"
  echo "threads, $(uname -sr). **The machine is shared with other builds and test runs and is noisy**;"
  echo "timings here are bounds, not measurements. Model services are the fake OpenAI-compatible service"
  echo "of the test tree."
  echo
  echo "## Load, faults, model services, security probes"
  echo
  cat "$out/suite.md"
  echo
  echo "## Fuzzing (libFuzzer with AddressSanitizer, LeakSanitizer and UBSan, $fuzz_seconds s per target)"
  echo
  cat "$out/fuzz.md"
  echo
  echo "Suite exit status $suite_rc, fuzz runner exit status $fuzz_rc (0: everything held)."
} >tests/reliability/RESULTS.md
echo "reliability: wrote tests/reliability/RESULTS.md (suite $suite_rc, fuzz $fuzz_rc)" >&2
[ $suite_rc -eq 0 ] && [ $fuzz_rc -eq 0 ]
