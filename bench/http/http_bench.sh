#!/usr/bin/env bash
# GET /api/health with wrk at 64 connections, side by side with nginx serving a static file of the
# same size on another loopback port, with as many worker processes as the backend has worker
# threads (one per hardware thread). Both run in the same session, one after the other, each
# with a warm-up run first. Prints a Markdown table.
#
#   bench/http/http_bench.sh BACKEND_BINARY [seconds]
# Binds 127.0.0.1:8145 and :18145: run it in a private network namespace (bench/run.sh does).
set -euo pipefail
backend=$(realpath "$1")
seconds=${2:-10}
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

rate() { # url -> requests/s
  wrk -t$wrk_threads -c$connections -d2s "$1" >/dev/null
  wrk -t$wrk_threads -c$connections -d${seconds}s --latency "$1" >"$work/wrk.out"
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
  grep -E '^ +50%|^ +99%' "$work/wrk.out" | awk '{print $2}' | paste -sd' ' >"$work/lat"
}
ours=$(rate http://127.0.0.1:8145/api/health); ours_lat=$(cat "$work/lat")
theirs=$(rate http://127.0.0.1:18145/api/health); theirs_lat=$(cat "$work/lat")
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.7 ? "met" : "MISSED") }')

echo "### HTTP layer: GET /api/health, wrk $wrk_threads threads, $connections connections, ${seconds} s"
echo
echo "| server | workers | body bytes | requests/s | p50 / p99 latency |"
echo "|---|---:|---:|---:|---|"
echo "| zelvo-backend | $workers threads | $size | $ours | $ours_lat |"
echo "| nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') (static file) | $workers processes | $size | $theirs | $theirs_lat |"
echo
echo "Ratio backend / nginx: **$ratio** (target at least 0.7: $verdict)."
