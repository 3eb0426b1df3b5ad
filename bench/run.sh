#!/usr/bin/env bash
# Load benchmarks on loopback, measured in one run against direct access and
# against two peers, tinyproxy and privoxy:
#   1. a large body (BODY_MIB, default 1024 MiB) streamed through each proxy,
#      with the proxy's peak resident memory at two body sizes;
#   2. small requests (1 KiB answers) at 64 and 512 concurrent connections:
#      requests per second, latency, and the proxy's CPU time per 1,000
#      requests.
# Prints figures only; nothing here passes or fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quarnfell origin >/dev/null

body_mib=${BODY_MIB:-1024}
duration=${DURATION:-10}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

origin_port=$(free_port)
build/release/origin "$origin_port" >/dev/null &
pids+=($!)
wait_port "$origin_port"

# Quarnfell, with a wrapped program that sleeps for the whole run.
q_port=$(free_port)
mkdir -p "$work/q"
printf '#!/bin/sh\necho $$ > wrapped.pid\nexec sleep 3600\n' >"$work/q/tembrosk.exe"
chmod +x "$work/q/tembrosk.exe"
(cd "$work/q" && exec "$root/build/release/quarnfell" -addr "127.0.0.1:$q_port" 2>"$work/q/log") &
q_pid=$!
pids+=("$q_pid")
wait_port "$q_port"
pids+=("$(cat "$work/q/wrapped.pid")")

# tinyproxy, the peer to beat, as a foreground process.
t_port=$(free_port)
cat >"$work/tinyproxy.conf" <<CONF
Port $t_port
Listen 127.0.0.1
Timeout 600
MaxClients 2048
LogLevel Critical
DisableViaHeader Yes
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
t_pid=$!
pids+=("$t_pid")
wait_port "$t_port"

# privoxy, with its filters off.
p_port=$(free_port)
cat >"$work/privoxy.conf" <<CONF
listen-address 127.0.0.1:$p_port
toggle 0
enable-remote-toggle 0
keep-alive-timeout 5
connection-sharing 1
max-client-connections 2048
CONF
privoxy --no-daemon "$work/privoxy.conf" >/dev/null 2>&1 &
p_pid=$!
pids+=("$p_pid")
wait_port "$p_port"

url_big="http://127.0.0.1:$origin_port/bytes/$((body_mib * 1024 * 1024))"
url_mid="http://127.0.0.1:$origin_port/bytes/$((64 * 1024 * 1024))"

# Streams one body; prints bytes per second. A sampler records the proxy's
# peak resident memory meanwhile.
stream() {  # proxy-args url pid-to-watch
  local peak_file="$work/peak" speed
  echo 0 >"$peak_file"
  if [ -n "$3" ]; then
    (peak=0; while kill -0 "$3" 2>/dev/null; do r=$(rss_kib "$3"); ((r > peak)) && peak=$r && echo $peak >"$peak_file"; sleep 0.02; done) &
    sampler=$!
  fi
  speed=$(curl -s $1 -o /dev/null -w '%{speed_download}' "$2")
  [ -n "$3" ] && kill "$sampler" 2>/dev/null && wait "$sampler" 2>/dev/null || true
  echo "$speed $(cat "$peak_file")"
}

# Loopback throughput swings from run to run on a shared machine: each
# figure is the median of three runs, taken in turns.
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
maxOf() { printf '%s\n' "$@" | sort -g | tail -1; }

echo "== Large body: ${body_mib} MiB (median of 3 runs)"
d=(); q=(); qp=(); t=(); tp=(); p=(); pp=()
for _ in 1 2 3; do
  read -r s _ <<<"$(stream "" "$url_big" "")"; d+=("$s")
  read -r s r <<<"$(stream "-x http://127.0.0.1:$q_port" "$url_big" "$q_pid")"; q+=("$s"); qp+=("$r")
  read -r s r <<<"$(stream "-x http://127.0.0.1:$t_port" "$url_big" "$t_pid")"; t+=("$s"); tp+=("$r")
  read -r s r <<<"$(stream "-x http://127.0.0.1:$p_port" "$url_big" "$p_pid")"; p+=("$s"); pp+=("$r")
done
read -r _ q_peak_mid <<<"$(stream "-x http://127.0.0.1:$q_port" "$url_mid" "$q_pid")"
direct=$(median3 "${d[@]}")
q_speed=$(median3 "${q[@]}"); q_peak=$(maxOf "${qp[@]}")
t_speed=$(median3 "${t[@]}"); t_peak=$(maxOf "${tp[@]}")
p_speed=$(median3 "${p[@]}"); p_peak=$(maxOf "${pp[@]}")
awk -v d="$direct" -v q="$q_speed" -v t="$t_speed" -v p="$p_speed" -v qp="$q_peak" -v qm="$q_peak_mid" \
    -v tp="$t_peak" -v pp="$p_peak" 'BEGIN {
  printf "direct      %8.2f GB/s\n", d / 1e9
  printf "quarnfell   %8.2f GB/s  (%.2f of direct)  peak RSS %d KiB (64 MiB body: %d KiB)\n", q / 1e9, q / d, qp, qm
  printf "tinyproxy   %8.2f GB/s  (%.2f of direct)  peak RSS %d KiB\n", t / 1e9, t / d, tp
  printf "privoxy     %8.2f GB/s  (%.2f of direct)  peak RSS %d KiB\n", p / 1e9, p / d, pp
}'

cat >"$work/proxy.lua" <<LUA
wrk.path = "http://127.0.0.1:$origin_port/small"
wrk.headers["Host"] = "127.0.0.1:$origin_port"
LUA

small() {  # name port pid connections
  local before after out reqs
  before=$(cpu_ticks "$3")
  out=$(wrk -t 4 -c "$4" -d "${duration}s" --latency -s "$work/proxy.lua" "http://127.0.0.1:$2/")
  after=$(cpu_ticks "$3")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v name="$1" -v c="$4" -v reqs="$reqs" -v ticks="$((after - before))" -v hz="$(getconf CLK_TCK)" \
      -v rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
      -v p50="$(awk '$1 == "50%" {print $2}' <<<"$out")" -v p99="$(awk '$1 == "99%" {print $2}' <<<"$out")" \
      'BEGIN { printf "%-10s c=%-4d %9.0f req/s  p50 %-8s p99 %-8s CPU %6.1f ms per 1000 requests\n",
               name, c, rps, p50, p99, ticks * 1000 / hz / (reqs / 1000) }'
}

echo "== Small requests (1 KiB answers), ${duration}s each"
for c in 64 512; do
  small quarnfell "$q_port" "$q_pid" "$c"
  small tinyproxy "$t_port" "$t_pid" "$c"
  small privoxy "$p_port" "$p_pid" "$c"
done
