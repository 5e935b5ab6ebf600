#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a set time each, from its seeds and the corpus
# kept from earlier runs, and prints a Markdown table of executions, corpus size, crashes and
# leaks (LeakSanitizer is on inside the fuzzers). Crash inputs are kept in the artifact folder.
#
#   tests/reliability/fuzz.sh BUILD_DIR [seconds per target]     (default 60)
# Corpora and crash inputs live in BUILD_DIR/fuzz-work/<target>/.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
seconds=${2:-60}
work=$build/fuzz-work
mkdir -p "$work"

seed() { # target corpus
  case $1 in
    fuzz_multipart) cp -n "$root"/tests/fuzz/multipart/seeds/* "$2"/ 2>/dev/null || true ;;
    fuzz_docx) [ -x "$build/tests/fuzz/extract/fuzz_docx_seeds" ] && "$build/tests/fuzz/extract/fuzz_docx_seeds" "$2" >/dev/null ;;
    fuzz_json)
      printf '{"username":"a","password":"b","n":1}' >"$2/object"
      printf '["a","b",18446744073709551615]' >"$2/array"
      printf '{"username":"\\ud83d\\ude00","password":"","n":0,"x":[1,{"y":null}]}' >"$2/nested" ;;
    fuzz_config)
      printf '{"app_name":"a","version":"1","db_file":"z.db","data_dir":"d","upload_dir":"u","share_base_url":"s","llm_api_url":"l","llm_api_key":"secretkey1","llm_model":"m","embed_api_url":"e","embed_api_key":"secretkey2","embed_model":"m","embed_dimensions":8,"chunk_size":500,"chunk_overlap":50,"top_k":5}' >"$2/full" ;;
    fuzz_query) printf 'q=a+b%%20c&limit=5' >"$2/search"; printf 'q=%%E7%%9F%%A5&limit=-1&page=2' >"$2/utf8" ;;
    fuzz_sse)
      printf '\x07data: {"choices":[{"delta":{"content":"Hi"}}]}\n\ndata: {"choices":[{"delta":{"content":"\\u4f60"}}]}\r\n\r\ndata: [DONE]\n\n' >"$2/stream"
      printf '\x01event: x\n: comment\ndata:{"choices":[{"delta":{"role":"assistant"}}]}\n\n' >"$2/role" ;;
  esac
}

echo "| target | seconds | executions | exec/s | corpus | crashes | leaks |"
echo "|---|---:|---:|---:|---:|---:|---:|"
status=0
for bin in $(find "$build/tests/fuzz" -type f -name 'fuzz_*' -perm -u+x ! -name '*_seeds' | sort); do
  name=$(basename "$bin")
  corpus=$work/$name/corpus
  artifacts=$work/$name/artifacts
  mkdir -p "$corpus" "$artifacts"
  seed "$name" "$corpus"
  log=$work/$name/last.log
  stamp=$work/$name/started
  touch "$stamp"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    timeout $((seconds * 3 + 60)) "$bin" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  rc=$?
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -1)
  speed=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log" | tail -1)
  crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$stamp" 2>/dev/null | wc -l)
  leaks=$(grep -c 'ERROR: LeakSanitizer' "$log")
  [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ] && crashes="exit $rc"
  [ "$rc" -ne 0 ] && status=1
  echo "| $name | $seconds | ${runs:-?} | ${speed:-?} | $(ls "$corpus" | wc -l) | $crashes | $leaks |"
done
exit $status
