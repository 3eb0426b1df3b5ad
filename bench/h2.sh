#!/usr/bin/env bash
# Small requests to TLS origins through the proxy, on loopback: 64 concurrent
# clients (wrk, absolute-form targets) fetching 1 KiB answers from nghttpd,
# which speaks HTTP/2, beside the same from nginx over HTTP/1.1 with TLS.
# Prints requests per second, the proxy's CPU time per 1,000 requests, and
# the upstream TLS connections the proxy had open to each origin (distinct
# connections seen by sampling the socket table through the run; the target
# for HTTP/2 is one). Prints figures only; nothing here passes or fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quarnfell >/dev/null

duration=${DURATION:-10}
conns=${CONNECTIONS:-64}
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the document root as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# A test CA and a certificate for "localhost", trusted by the proxy alone.
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 -subj /CN=QfBenchCA \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req $key -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=localhost 2>/dev/null
echo "subjectAltName=DNS:localhost" >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 2 -extfile "$work/san.ext" 2>/dev/null
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/small"

h2_port=$(free_port)
nghttpd -n 2 -a 127.0.0.1 -d "$work/www" "$h2_port" "$work/server.key" "$work/server.pem" >/dev/null 2>&1 &
pids+=($!)
wait_port "$h2_port"

h1_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$h1_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$h1_port"

# Quarnfell, with a wrapped program that sleeps for the whole run.
q_port=$(free_port)
mkdir -p "$work/q"
printf '#!/bin/sh\necho $$ > wrapped.pid\nexec sleep 3600\n' >"$work/q/tembrosk.exe"
chmod +x "$work/q/tembrosk.exe"
(cd "$work/q" && SSL_CERT_FILE="$work/ca.pem" exec "$root/build/release/quarnfell" \
  -addr "127.0.0.1:$q_port" 2>"$work/q/log") &
q_pid=$!
pids+=("$q_pid")
wait_port "$q_port"
pids+=("$(cat "$work/q/wrapped.pid")")

# The proxy's connections to an origin's port: their local ports, one a line.
upstream_ports() { ss -Htn state established "( dport = :$1 )" 2>/dev/null | awk '{print $3}' | sort -u; }

run() {  # name origin-port
  local before after out reqs seen="$work/seen.$2"
  : >"$seen"
  cat >"$work/proxy.lua" <<LUA
wrk.path = "https://localhost:$2/small"
wrk.headers["Host"] = "localhost:$2"
LUA
  (while kill -0 "$q_pid" 2>/dev/null; do upstream_ports "$2" >>"$seen"; sleep 0.2; done) &
  local sampler=$!
  before=$(cpu_ticks "$q_pid")
  out=$(wrk -t 4 -c "$conns" -d "${duration}s" -s "$work/proxy.lua" "http://127.0.0.1:$q_port/")
  after=$(cpu_ticks "$q_pid")
  upstream_ports "$2" >>"$seen"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  awk -v name="$1" -v c="$conns" -v reqs="$reqs" -v ticks="$((after - before))" \
      -v hz="$(getconf CLK_TCK)" -v rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
      -v up="$(sort -u "$seen" | grep -c . || true)" -v errors="$errors" \
      'BEGIN { printf "%-22s c=%-4d %9.0f req/s  CPU %6.1f ms per 1000 requests  upstream TLS connections %d %s\n",
               name, c, rps, ticks * 1000 / hz / (reqs / 1000), up, errors }'
}

echo "== Small answers (1 KiB) over TLS through the proxy, ${duration}s each"
run "HTTP/2 (nghttpd)" "$h2_port"
run "HTTP/1.1 (nginx)" "$h1_port"
