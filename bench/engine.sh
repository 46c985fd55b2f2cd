#!/usr/bin/env bash
# Benchmarks of the HTTP engine, on loopback only:
#  1. 404 answers on kept-alive connections from wrk, against nginx serving its own 404 in the
#     same run (target: the engine at least half nginx's rate);
#  2. resident memory of the whole engine process with 1000 idle connections held open (target:
#     under 64 MiB), read from VmRSS and VmHWM in /proc/<pid>/status.
# Installs nothing: it needs wrk and nginx (Debian packages wrk, nginx) and a build with
# bench/engine_server (e.g. cmake --preset default && cmake --build --preset default).
# Usage: bench/engine.sh [build dir, default build/default] [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
seconds=${2:-10}
server=$build/bench/engine_server
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for need in "$server" "$nginx_bin" "$(command -v wrk || echo wrk)"; do
  [ -x "$need" ] || { echo "engine.sh: missing $need" >&2; exit 1; }
done
ulimit -n 8192 2>/dev/null || true

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts the engine server on a free loopback port; sets engine_pid and engine_port.
start_engine() {
  : >"$tmp/engine.err"
  SPEAKD_MODE=release "$server" serve 127.0.0.1:0 >/dev/null 2>"$tmp/engine.err" &
  engine_pid=$!
  pids+=("$engine_pid")
  for _ in $(seq 100); do
    engine_port=$(sed -n 's/^port //p' "$tmp/engine.err")
    [ -n "$engine_port" ] && return 0
    sleep 0.05
  done
  echo "engine.sh: the engine server did not start" >&2
  cat "$tmp/engine.err" >&2
  exit 1
}

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    if ! ss -ltnH "sport = :$p" | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# nginx with a config of its own in the temp dir; every request gets its built-in 404 page.
nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 404; }
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
pids+=($!)

start_engine
for _ in $(seq 100); do
  ss -ltnH "sport = :$nginx_port" | grep -q . && break
  sleep 0.05
done

rate() {  # url -> requests per second
  wrk -t2 -c50 -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

echo "== 404 on kept-alive connections: wrk -t2 -c50 -d${seconds}s, $(nproc) cores"
best_engine=0
best_nginx=0
for round in 1 2; do
  e=$(rate "http://127.0.0.1:$engine_port/missing")
  n=$(rate "http://127.0.0.1:$nginx_port/missing")
  echo "round $round: engine $e req/s, nginx $n req/s"
  best_engine=$(awk -v a="$best_engine" -v b="$e" 'BEGIN { print (b > a ? b : a) }')
  best_nginx=$(awk -v a="$best_nginx" -v b="$n" 'BEGIN { print (b > a ? b : a) }')
done
awk -v e="$best_engine" -v n="$best_nginx" 'BEGIN {
  r = e / n
  printf "best: engine %.0f req/s, nginx %.0f req/s, ratio %.2f (target >= 0.50): %s\n",
         e, n, r, (r >= 0.5 ? "met" : "NOT met")
}'

echo "== 1000 idle connections, fresh engine process"
kill "$engine_pid"
start_engine
before=$(awk '/^VmRSS/ { print $2 }' "/proc/$engine_pid/status")
"$build/bench/engine_server" hold "$engine_port" 1000 30 >"$tmp/hold.out" &
hold_pid=$!
pids+=("$hold_pid")
for _ in $(seq 300); do
  grep -q '^held' "$tmp/hold.out" && break
  kill -0 "$hold_pid" 2>/dev/null || { echo "engine.sh: holding connections failed" >&2; exit 1; }
  sleep 0.1
done
grep -q '^held 1000' "$tmp/hold.out" || { echo "engine.sh: not all connections held" >&2; exit 1; }
sleep 1
read -r rss hwm threads < <(awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } /^Threads/ { t = $2 }
                                END { print r, h, t }' "/proc/$engine_pid/status")
echo "before: VmRSS ${before} kB; with 1000 idle connections: VmRSS ${rss} kB, VmHWM ${hwm} kB," \
  "threads ${threads}"
awk -v h="$hwm" 'BEGIN {
  printf "peak resident %.1f MiB (target < 64 MiB): %s\n", h / 1024, (h < 64 * 1024 ? "met" : "NOT met")
}'
