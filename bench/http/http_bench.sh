#!/usr/bin/env bash
# GET /api/health with wrk at 64 connections, side by side with nginx serving a static file of the
# same size on another loopback port, with as many worker processes as the backend has worker
# threads (one per hardware thread). Both run in the same session in rounds that take turns (the
# order flips each round, so a drift of the machine's load falls on both alike), each after a
# warm-up run. Every round is printed, so a busy machine shows as such. Prints a Markdown table.
#
#   bench/http/http_bench.sh BACKEND_BINARY [seconds per run] [rounds]
# Binds 127.0.0.1:8145 and :18145: run it in a private network namespace (bench/run.sh does).
#
# Beside the rates: the processor time each server spent per request (user and system time of
# the backend process, or of nginx's master and workers, over the run), which the machine's
# other work disturbs far less than the rate.
set -euo pipefail
backend=$(realpath "$1")
seconds=${2:-10}
rounds=${3:-5}
connections=64
wrk_threads=4
workers=$(nproc)

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
backend_pid=""
nginx_pid=""
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  echo "http_bench: nothing answers on port $1" >&2; cat "$work/nginx.err" "$work/nginx/error.log" >&2 || true
  return 1
}

# Our backend in a folder of its own (default configuration; the health probe touches no model).
mkdir -p "$work/backend/dist"
echo '<!doctype html><title>bench</title>' >"$work/backend/dist/index.html"
(cd "$work/backend" && NO_COLOR=1 ZELVO_LOG=error exec "$backend" >backend.out 2>backend.err) &
backend_pid=$!
wait_port 8145 /api/health
curl -s -o "$work/health.body" http://127.0.0.1:8145/api/health
size=$(stat -c %s "$work/health.body")

# nginx with the same body size, logging off, keep-alive on, sendfile as packaged.
mkdir -p "$work/nginx/html"
cp "$work/health.body" "$work/nginx/html/health"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;

daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type application/json;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:18145;
    root $work/nginx/html;
    location = /api/health { try_files /health =404; }
  }
}
CONF
mkdir -p "$work/nginx/tmp"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" 2>"$work/nginx.err" &
nginx_pid=$!
wait_port 18145 /api/health

# Clock ticks of user and system time of a process and its children's threads (nginx's workers).
ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# One timed run: "requests/s p50 p99 cpu-us-per-request" of the server behind url and pid.
run() {
  local before after requests
  before=$(ticks "$2")
  wrk -t$wrk_threads -c$connections -d${seconds}s --latency "$1" >"$work/wrk.out"
  after=$(ticks "$2")
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
  echo "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")" \
    "$(grep -E '^ +50%' "$work/wrk.out" | awk '{print $2}')" \
    "$(grep -E '^ +99%' "$work/wrk.out" | awk '{print $2}')" \
    "$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')"
}

ours_url=http://127.0.0.1:8145/api/health
theirs_url=http://127.0.0.1:18145/api/health
wrk -t$wrk_threads -c$connections -d2s "$ours_url" >/dev/null
wrk -t$wrk_threads -c$connections -d2s "$theirs_url" >/dev/null
: >"$work/rounds"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    ours=$(run "$ours_url" "$backend_pid"); theirs=$(run "$theirs_url" "$nginx_pid")
  else
    theirs=$(run "$theirs_url" "$nginx_pid"); ours=$(run "$ours_url" "$backend_pid")
  fi
  echo "$round $ours $theirs" >>"$work/rounds"
done

echo "### HTTP layer: GET /api/health, wrk $wrk_threads threads, $connections connections, $rounds rounds of ${seconds} s each"
echo
echo "zelvo-backend: $workers threads; nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') (static file): $workers processes; body $size bytes."
echo "Processor time per request is user and system time of the server's processes over the run."
echo
echo "| round | backend req/s | p50 / p99 | CPU µs/req | nginx req/s | p50 / p99 | CPU µs/req | ratio |"
echo "|---:|---:|---|---:|---:|---|---:|---:|"
awk '{ printf "| %d | %.0f | %s %s | %s | %.0f | %s %s | %s | %.2f |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $2 / $6 }' \
  "$work/rounds"
echo
# Latency texts from wrk carry their unit: compare them in microseconds.
python3 - "$work/rounds" <<'PY'
import statistics, sys
def us(text):
    for unit, scale in (("us", 1), ("ms", 1e3), ("s", 1e6)):
        if text.endswith(unit): return float(text[: -len(unit)]) * scale
    raise ValueError(text)
rows = [line.split() for line in open(sys.argv[1])]
ratios = [float(r[1]) / float(r[5]) for r in rows]
ratio = statistics.median(ratios)
ours_p99 = statistics.median(us(r[3]) for r in rows)
theirs_p99 = statistics.median(us(r[7]) for r in rows)
p99_wins = sum(us(r[3]) <= us(r[7]) for r in rows)
ours_cpu = statistics.median(float(r[4]) for r in rows)
theirs_cpu = statistics.median(float(r[8]) for r in rows)
print(f"Median ratio backend / nginx: **{ratio:.2f}** (target at least 0.8: {'met' if ratio >= 0.8 else 'MISSED'}); "
      f"median p99 {ours_p99:.0f} µs against nginx's {theirs_p99:.0f} µs "
      f"(target no worse: {'met' if ours_p99 <= theirs_p99 else 'MISSED'}; no worse in {p99_wins} of {len(rows)} rounds); "
      f"median processor time per request {ours_cpu:.1f} µs against nginx's {theirs_cpu:.1f} µs.")
PY
