#!/usr/bin/env bash
# The reliability suites in one command, bounded in time (about 45 minutes): builds what they
# need (Release, build-bench/; ThreadSanitizer, build-tsan/; clang fuzz build, build-fuzz/),
# runs the load, fault, model-service, security, sign-in flood, stalled-service, conversation,
# half-sent-head and zero-window HTTP/2 suites against the real backend, then the load, fault and
# conversation suites again against a ThreadSanitizer build of the backend, then every libFuzzer
# target for a set time, and writes tests/reliability/RESULTS.md.
#
#   tests/reliability/run.sh [--quick]   --quick: 10 s of load, 10 kills, 20,000 requests before
#                                        the conversation, 10 s per fuzz target
#
# Core dumps are kept: the suites run with no core size limit, and a core that a backend leaves
# in its working directory (core_pattern "core") is moved to build-bench/cores/ (build-tsan/cores/)
# before that directory is removed; RESULTS.md names the core pattern and the cores found.
# The suites bind 127.0.0.1:8145: they run inside a private network namespace (with a private
# copy of the port lock file, since no other server can reach that namespace's port anyway).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${ZELVO_BENCH_BUILD:-$root/build-bench}
fuzz_build=${ZELVO_FUZZ_BUILD:-$root/build-fuzz}
tsan_build=${ZELVO_TSAN_BUILD:-$root/build-tsan}
load=60; kills=50; earlier=120000; fuzz_seconds=${ZELVO_FUZZ_SECONDS:-60}
[ "${1:-}" = "--quick" ] && { load=10; kills=10; earlier=20000; fuzz_seconds=10; }

set -e
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_BENCH=ON -DZELVO_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build" -j"${ZELVO_JOBS:-4}" --target zelvo-backend reliability_suite
cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_TSAN=ON -DZELVO_BUILD_BENCH=ON \
  -DZELVO_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$tsan_build" -j"${ZELVO_JOBS:-4}" --target zelvo-backend reliability_suite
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
ulimit -c unlimited
# Runs the suite of one build tree in a private network namespace; extra arguments go to the suite.
isolated_suite() {
  local tree=$1; shift
  ZELVO_CORE_DIR="$tree/cores" unshare -n -m --propagation private sh -c \
    "mount --bind '$lock' /tmp/zelvo-port-8145.lock 2>/dev/null; ip link set lo up && exec \"\$0\" \"\$@\"" \
    "$tree/tests/reliability/reliability_suite" "$@"
}
isolated_suite "$build" --load-seconds $load --kills $kills --earlier $earlier >"$out/suite.md"
suite_rc=$?

# ThreadSanitizer: every report goes to a file of its own (one per process), and a report does not
# stop the run, so one run shows them all.
mkdir -p "$out/tsan"
tsan_rc=0
: >"$out/tsan.md"
for section in load faults conversation; do
  TSAN_OPTIONS="log_path=$out/tsan/report halt_on_error=0 second_deadlock_stack=1" \
    isolated_suite "$tsan_build" --only $section --load-seconds $load --kills $kills --earlier $earlier \
    >"$out/tsan-$section.md" || tsan_rc=1
  sed -n '3,$p' "$out/tsan-$section.md" | grep '^|' >>"$out/tsan.md"
  sed -n '/^####/,$p' "$out/tsan-$section.md" >>"$out/tsan-details.md"
done
tsan_reports=$(cat "$out"/tsan/report.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer')
[ "$tsan_reports" -eq 0 ] || tsan_rc=1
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
  echo "## The same suites against a ThreadSanitizer build of the backend"
  echo
  echo "| suite | tried | held | lost |"
  echo "|---|---|---|---|"
  cat "$out/tsan.md"
  echo
  [ -s "$out/tsan-details.md" ] && { cat "$out/tsan-details.md"; echo; }
  echo "ThreadSanitizer reports: $tsan_reports."
  if [ "$tsan_reports" -gt 0 ]; then
    echo
    echo '```'
    grep -h -A12 '^WARNING: ThreadSanitizer' "$out"/tsan/report.* | head -200
    echo '```'
  fi
  echo
  echo "Core pattern \`$(cat /proc/sys/kernel/core_pattern)\`, core size unlimited; cores kept:" \
    "$(find "$build/cores" "$tsan_build/cores" -type f 2>/dev/null | wc -l)."
  echo
  echo "## Fuzzing (libFuzzer with AddressSanitizer, LeakSanitizer and UBSan, $fuzz_seconds s per target)"
  echo
  cat "$out/fuzz.md"
  echo
  echo "Suite exit status $suite_rc, ThreadSanitizer runs $tsan_rc, fuzz runner exit status $fuzz_rc" \
    "(0: everything held)."
} >tests/reliability/RESULTS.md
echo "reliability: wrote tests/reliability/RESULTS.md (suite $suite_rc, tsan $tsan_rc, fuzz $fuzz_rc)" >&2
[ $suite_rc -eq 0 ] && [ $tsan_rc -eq 0 ] && [ $fuzz_rc -eq 0 ]
