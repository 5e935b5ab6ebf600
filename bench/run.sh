#!/usr/bin/env bash
# Builds the benchmarks (the preset "bench": Release, build-bench/), runs every one of them in one
# session and writes bench/RESULTS.md. Every target is a ratio of two figures measured side by side
# in this run, so that the noise of a shared machine falls on both sides alike.
#
#   bench/run.sh [--quick|--full]   --quick: shorter runs and only the 1,000 and 10,000 chunk sizes
#                                   (writes: the 300,000-chunk store only)
#                                   --full: the vector store at 1536 dimensions too (about 40 minutes more)
#   bench/run.sh write [--runs N] [size ...]   only the writes beside readers (default 300000 1000000;
#                                   about 25 minutes the first time, seeding included)
#   bench/run.sh ingest [--skip-bomb] [--store N] only the ingestion beside readers (about 10 minutes)
# A single benchmark prints its tables and keeps them in build-bench/bench-out/<name>.md; it leaves
# RESULTS.md alone. The seeded stores are kept in build-bench/bench-seed (ZELVO_BENCH_SEED_CACHE),
# about 3 GB for the million-chunk one, so later runs copy them instead of seeding again.
# Rewriting RESULTS.md keeps everything from its line "## Earlier figures" on.
# The HTTP and search benchmarks bind 127.0.0.1:8145; the script runs itself inside a private
# network namespace so that other servers on that port are never disturbed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${ZELVO_BENCH_BUILD:-$root/build-bench}
quick=0; vectors='dims:384'; only=''
[ "${1:-}" = "--quick" ] && quick=1
[ "${1:-}" = "--full" ] && vectors='.*'
targets='bench_extract bench_vector_store bench_upload bench_search bench_write bench_ingest'
case "${1:-}" in write|ingest) only=$1; targets=bench_$1 ;; esac
export ZELVO_BENCH_SEED_CACHE=${ZELVO_BENCH_SEED_CACHE:-$build/bench-seed}

if [ -z "${ZELVO_BENCH_IN_NAMESPACE:-}" ]; then
  cmake --preset bench -B "$build" >/dev/null
  cmake --build "$build" -j"${ZELVO_BENCH_JOBS:-4}" \
    --target zelvo-backend $targets
  # A private copy of the port lock file too: no server outside can reach this namespace's port,
  # so the benchmark need not wait for other test runs on the machine.
  lock=$(mktemp)
  exec unshare -n -m --propagation private env ZELVO_BENCH_IN_NAMESPACE=1 bash -c \
    "mount --bind '$lock' /tmp/zelvo-port-8145.lock 2>/dev/null; ip link set lo up && exec \"$0\" $*"
fi

# Each stage's output stays in the build tree, so a failed report step loses no measurement.
out=$build/bench-out
if [ -n "$only" ]; then
  mkdir -p "$out"
  shift
  echo "bench: $only" >&2
  "$build/bench/$only/bench_$only" "$@" | tee "$out/$only.md"
  exit "${PIPESTATUS[0]}"
fi
rm -rf "$out" && mkdir -p "$out"
results=$root/bench/RESULTS.md
seconds=10; sizes="1000 10000 100000"; reps=${ZELVO_BENCH_REPS:-3}; write_sizes="300000 1000000"
[ $quick = 1 ] && { seconds=3; sizes="1000 10000"; reps=1; write_sizes=300000; }

echo "bench: HTTP layer" >&2
bash bench/http/http_bench.sh "$build/backend/src/main/zelvo-backend" $seconds >"$out/http.md"
echo "bench: search, memory and growth ($sizes chunks)" >&2
"$build/bench/search/bench_search" $sizes >"$out/search.md"
echo "bench: uploads" >&2
"$build/bench/upload/bench_upload" $reps >"$out/upload.md"
echo "bench: extraction and chunking" >&2
"$build/bench/extract/bench_extract" --benchmark_out="$out/extract.json" --benchmark_out_format=json \
  >"$out/extract.txt" 2>&1
echo "bench: vector store" >&2
"$build/bench/vector_store/bench_vector_store" --benchmark_filter="$vectors" \
  --benchmark_out="$out/vector.json" --benchmark_out_format=json >"$out/vector.txt" 2>&1

echo "bench: writes beside readers ($write_sizes chunks)" >&2
"$build/bench/write/bench_write" $write_sizes >"$out/write.md"
echo "bench: ingestion beside readers" >&2
"$build/bench/ingest/bench_ingest" >"$out/ingest.md"

python3 - "$out/extract.json" >"$out/extract.md" <<'PY'
import json, sys
# Google Benchmark appends "/real_time" to the names of benchmarks timed by the wall clock.
runs = {b["name"].removesuffix("/real_time"): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def rate(name): return runs[name]["bytes_per_second"] / 1e6
print("### Extraction and chunking (throughput in MB/s of text produced or read)\n")
print("| benchmark | MB/s |\n|---|---:|")
for name, b in runs.items():
    if "bytes_per_second" in b: print(f"| {name} | {b['bytes_per_second'] / 1e6:.1f} |")
# The ratio comes from the run that takes turns between the two, so both meet the same moments.
turns = next(b for name, b in runs.items() if name.startswith("side_by_side/pdf_300_pages"))
ratio = turns["ratio"]
print(f"\nPDF extraction / pdftotext on the same file, in turns ({turns['iterations']} of each: "
      f"{turns['ours_MBps']:.1f} against {turns['pdftotext_MBps']:.1f} MB/s): **{ratio:.2f}** "
      f"(target at least 0.9: {'met' if ratio >= 0.9 else 'MISSED'}).")
chunk = min(rate(n) for n in runs if n.startswith("chunk/defaults"))
print(f"Chunking with the defaults, slowest size: **{chunk:.0f} MB/s** "
      f"(target at least 50 MB/s: {'met' if chunk >= 50 else 'MISSED'}).")
PY

# The figures kept from earlier runs (for comparison with this one) are carried over.
kept=$(mktemp)
[ -f "$results" ] && sed -n '/^## Earlier figures/,$p' "$results" >"$kept"
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) hardware threads,"
  echo "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory, $(uname -sr), $reps upload repetition(s)."
  echo "**The machine is shared with other builds and test runs and is noisy**: absolute figures do not"
  echo "carry over; each target is a ratio of two figures measured side by side in this same run."
  echo "Model services are the zero-latency fake OpenAI-compatible service of the test tree, on loopback."
  echo
  cat "$out/http.md"; echo
  cat "$out/search.md"; echo
  echo "### Uploads through the backend, split into stages"
  echo
  cat "$out/upload.md"; echo
  cat "$out/extract.md"; echo
  echo "### Vector store next to a bare USearch index"
  echo
  echo '```'
  grep -E '^(Benchmark|-|Add|Search|Save|Store|Bare|[A-Za-z]+/)' "$out/vector.txt" || cat "$out/vector.txt"
  echo '```'
  echo
  cat "$out/write.md"; echo
  cat "$out/ingest.md"
  [ -s "$kept" ] && { echo; cat "$kept"; }
} >"$results"
rm -f "$kept"
echo "bench: wrote $results" >&2
