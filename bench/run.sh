#!/usr/bin/env bash
# Compares Quarnfell with four forwarding proxies from Debian's packages
# (privoxy, Apache httpd, squid, tinyproxy), all started here on loopback
# in front of one nginx origin, and prints one table:
#   - small answers (1 KiB) at 1, 64 and 512 connections: requests/s and
#     p50/p99 latency, with absolute-form request targets;
#   - paced, at 64 and 512 connections: every connection of a peer waits
#     10 ms before each request (Quarnfell pauses 10 ms after each answer by
#     itself, so it is not paced again); the proxy's CPU time (user + system
#     of all its processes and threads) per 1,000 requests is the figure to
#     compare;
#   - bulk: one 100 MiB download through each proxy and directly, MB/s;
#   - idle: resident memory per held keep-alive client connection, at 2,000
#     and 10,000 connections;
#   - Quarnfell only: small answers from an HTTPS origin and from an HTTP/2
#     origin (nghttpd), both with a certificate made for this run.
# Prints figures only; nothing here passes or fails. DURATION (seconds per
# wrk run, default 5) changes the length of each load run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps nginx apache2 squid privoxy tinyproxy wrk nghttp2-server curl openssl python3
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target quarnfell idle_connections >/dev/null

duration=${DURATION:-5}
hz=$(getconf CLK_TCK)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (($(ulimit -n) < 20000)); then ulimit -Hn 65536 && ulimit -n 65536; fi

work=$(mktemp -d)
chmod 755 "$work"  # the peers' workers run as unprivileged users
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "bench: nothing listens on port $1 ($2)" >&2
  return 1
}
# Every process below a pid (the pid included), by the parent links in /proc.
tree() {
  local all=" $1 " grown=1 p pp
  while ((grown)); do
    grown=0
    for stat in /proc/[0-9]*/stat; do
      read -r p _ _ pp _ 2>/dev/null <"$stat" || continue
      [[ $all == *" $pp "* && $all != *" $p "* ]] && all+="$p " && grown=1
    done
  done
  echo $all
}
# CPU ticks (user + system, own and of reaped children) of a process tree;
# /proc/PID/stat of a process counts all its threads.
cpu_ticks() {
  local sum=0 p
  for p in $(tree "$1"); do
    sum=$((sum + $(awk '{sub(/.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo $sum
}

# --- The origin: nginx, plain and TLS, with a certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"
mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/urandom >"$work/www/small"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/www/big"
o_port=$(free_port)
tls_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 600;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$o_port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$o_port" nginx
wait_port "$tls_port" "nginx TLS"

# --- HTTP/2 origin over TLS.
h2_port=$(free_port)
nghttpd -a 127.0.0.1 -n 2 -d "$work/www" "$h2_port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
pids+=($!)
wait_port "$h2_port" nghttpd

declare -A port pid

# --- Quarnfell, with a wrapped program that sleeps for the whole run. It
# trusts the run's certificate for the HTTPS and HTTP/2 rows.
port[quarnfell]=$(free_port)
mkdir -p "$work/q"
printf '#!/bin/sh\nexec sleep 3600\n' >"$work/q/tembrosk.exe"
chmod +x "$work/q/tembrosk.exe"
(cd "$work/q" && SSL_CERT_FILE="$work/cert.pem" exec "$root/build/release/quarnfell" \
  -addr "127.0.0.1:${port[quarnfell]}" 2>"$work/q/log") &
pid[quarnfell]=$!
pids+=($!)
wait_port "${port[quarnfell]}" quarnfell
for p in $(tree "${pid[quarnfell]}"); do [ "$p" = "${pid[quarnfell]}" ] || pids+=("$p"); done

# --- privoxy: no action or filter files, no log file, filtering off.
port[privoxy]=$(free_port)
mkdir -p "$work/privoxy"
cat >"$work/privoxy/config" <<CONF
confdir $work/privoxy
listen-address 127.0.0.1:${port[privoxy]}
toggle 0
enable-remote-toggle 0
max-client-connections 8192
keep-alive-timeout 600
connection-sharing 1
CONF
privoxy --no-daemon "$work/privoxy/config" >/dev/null 2>&1 &
pid[privoxy]=$!
pids+=($!)
wait_port "${port[privoxy]}" privoxy

# --- Apache httpd: mpm_event, mod_proxy and mod_proxy_http, its own
# ServerRoot, pid file and configuration; the system's service is untouched.
port[apache]=$(free_port)
mkdir -p "$work/apache"
chown www-data "$work/apache"
mods=/usr/lib/apache2/modules
cat >"$work/apache/httpd.conf" <<CONF
ServerRoot $work/apache
ServerName 127.0.0.1
PidFile $work/apache/httpd.pid
DefaultRuntimeDir $work/apache
Listen 127.0.0.1:${port[apache]}
User www-data
Group www-data
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_host_module $mods/mod_authz_host.so
LoadModule proxy_module $mods/mod_proxy.so
LoadModule proxy_http_module $mods/mod_proxy_http.so
ErrorLog $work/apache/error.log
LogLevel crit
ServerLimit 8
StartServers 8
ThreadLimit 64
ThreadsPerChild 64
MaxRequestWorkers 512
MinSpareThreads 64
MaxSpareThreads 512
MaxConnectionsPerChild 0
KeepAlive On
KeepAliveTimeout 600
MaxKeepAliveRequests 0
ProxyRequests On
ProxyVia Off
<Proxy "*">
  Require ip 127.0.0.1
</Proxy>
CONF
apache2 -d "$work/apache" -f "$work/apache/httpd.conf" -DFOREGROUND >/dev/null 2>&1 &
pid[apache]=$!
pids+=($!)
wait_port "${port[apache]}" apache

# --- squid: one process, no cache at all, no access log.
port[squid]=$(free_port)
mkdir -p "$work/squid"
chown proxy "$work/squid"
cat >"$work/squid/squid.conf" <<CONF
http_port 127.0.0.1:${port[squid]}
visible_hostname bench
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0
access_log none
cache_store_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
max_filedescriptors 65536
shutdown_lifetime 0 seconds
pinger_enable off
CONF
squid -N -f "$work/squid/squid.conf" >/dev/null 2>&1 &
pid[squid]=$!
pids+=($!)
wait_port "${port[squid]}" squid

# --- tinyproxy, in the foreground.
port[tinyproxy]=$(free_port)
cat >"$work/tinyproxy.conf" <<CONF
Port ${port[tinyproxy]}
Listen 127.0.0.1
Timeout 600
MaxClients 8192
LogLevel Critical
DisableViaHeader Yes
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
pid[tinyproxy]=$!
pids+=($!)
wait_port "${port[tinyproxy]}" tinyproxy

proxies=(quarnfell privoxy apache squid tinyproxy)
origin="http://127.0.0.1:$o_port"

# Each proxy must relay the small answer before it is measured.
for name in "${proxies[@]}"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:${port[$name]}" "$origin/small")
  [ "$code" = 200 ] || { echo "bench: $name answers $code for $origin/small" >&2; exit 1; }
done

# wrk scripts: the request target is the absolute URL; the paced one waits
# 10 ms before each request.
lua() {  # url paced
  local host=${1#*://}
  host=${host%%/*}
  printf 'wrk.path = "%s"\nwrk.headers["Host"] = "%s"\n' "$1" "$host"
  [ "$2" = paced ] && printf 'function delay()\n  return 10\nend\n'
  return 0
}
lua "$origin/small" plain >"$work/small.lua"
lua "$origin/small" paced >"$work/paced.lua"
lua "https://127.0.0.1:$tls_port/small" plain >"$work/https.lua"
lua "https://127.0.0.1:$h2_port/small" plain >"$work/h2.lua"

# Runs wrk through a proxy (or directly when the port is the origin's) and
# prints "requests/s p50-ms p99-ms cpu-ms-per-1000 failed what-failed".
load() {  # port pid connections lua-script
  local threads=4 before after out
  (($3 < threads)) && threads=$3
  before=$([ -n "$2" ] && cpu_ticks "$2" || echo 0)
  out=$(wrk -t "$threads" -c "$3" -d "${duration}s" --timeout 10s --latency -s "$4" "http://127.0.0.1:$1/")
  after=$([ -n "$2" ] && cpu_ticks "$2" || echo 0)
  awk -v ticks="$((after - before))" -v hz="$hz" -v cpu="$2" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      return v * 1000
    }
    /requests in/ { reqs = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad += $NF; what = what " non-2xx " $NF }
    /Socket errors/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10
                      what = what " connect " $4 " read " $6 " write " $8 " timeout " $10 }
    END {
      printf "%.0f %.2f %.2f %s %d%s\n", rps, p50, p99,
        (cpu == "" || reqs == 0) ? "-" : sprintf("%.1f", ticks * 1000 / hz / (reqs / 1000)), bad, what
    }' <<<"$out"
}

declare -A cell
note=()
record() {  # row column "rps p50 p99 cpu failed what"
  local rps p50 p99 cpu bad what mark=""
  read -r rps p50 p99 cpu bad what <<<"$3"
  if ((bad > 0)); then mark=" !"; note+=("$2, $1: wrk counted $bad errors:$what"); fi
  cell["$1 req/s|$2"]="$rps$mark"
  cell["$1 p50/p99 ms|$2"]="$p50/$p99"
  cell["$1 CPU ms/1k req|$2"]=$cpu
}

rows=()
for c in 1 64 512; do
  rows+=("small c=$c req/s" "small c=$c p50/p99 ms" "small c=$c CPU ms/1k req")
  record "small c=$c" direct "$(load "$o_port" "" "$c" "$work/small.lua")"
  for name in "${proxies[@]}"; do
    record "small c=$c" "$name" "$(load "${port[$name]}" "${pid[$name]}" "$c" "$work/small.lua")"
  done
done
for c in 64 512; do
  rows+=("paced c=$c req/s" "paced c=$c p50/p99 ms" "paced c=$c CPU ms/1k req")
  for name in "${proxies[@]}"; do
    script="$work/paced.lua"
    [ "$name" = quarnfell ] && script="$work/small.lua"  # it pauses by itself
    record "paced c=$c" "$name" "$(load "${port[$name]}" "${pid[$name]}" "$c" "$script")"
  done
done

# Bulk: one 100 MiB body, the median of three downloads.
rows+=("bulk 100 MiB MB/s")
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
bulk() {  # proxy-url or ""
  local s=()
  for _ in 1 2 3; do
    s+=("$(curl -s ${1:+-x "$1"} -o /dev/null -w '%{speed_download}' "$origin/big")")
  done
  awk -v b="$(median3 "${s[@]}")" 'BEGIN { printf "%.0f", b / 1e6 }'
}
cell["bulk 100 MiB MB/s|direct"]=$(bulk "")
for name in "${proxies[@]}"; do
  cell["bulk 100 MiB MB/s|$name"]=$(bulk "http://127.0.0.1:${port[$name]}")
done

# Idle: resident memory per held keep-alive client connection.
rows+=("idle KiB/conn at 2000" "idle KiB/conn at 10000")
for name in "${proxies[@]}"; do
  while read -r n kib held; do
    if [ "$kib" = failed ]; then
      cell["idle KiB/conn at $n|$name"]="held $held"
      note+=("$name, idle at $n: stopped answering after $held connections")
    elif [ "$kib" = closed ]; then
      cell["idle KiB/conn at $n|$name"]="closes them"
      note+=("$name, idle at $n: closed $held connections after their answers (no keep-alive)")
    else
      cell["idle KiB/conn at $n|$name"]=$kib
    fi
  done < <(build/release/idle_connections "${port[$name]}" "$origin/small" "${pid[$name]}" 2000 10000)
  sleep 1
done

# Quarnfell only: an HTTPS origin and an HTTP/2 origin.
for kind in https h2; do
  case $kind in
    https) label="HTTPS origin"; url="https://127.0.0.1:$tls_port/small" ;;
    h2) label="HTTP/2 origin"; url="https://127.0.0.1:$h2_port/small" ;;
  esac
  rows+=("$label c=64 req/s" "$label c=64 p50/p99 ms" "$label c=64 CPU ms/1k req")
  code=$(curl -s -o "$work/answer" -w '%{http_code}' --request-target "$url" \
    "http://127.0.0.1:${port[quarnfell]}/")
  if [ "$code" = 200 ]; then
    record "$label c=64" quarnfell "$(load "${port[quarnfell]}" "${pid[quarnfell]}" 64 "$work/$kind.lua")"
  else
    cell["$label c=64 req/s|quarnfell"]="answers $code"
    note+=("quarnfell, $label: answers $code: $(tr -d '\0' <"$work/answer" | head -c 200)")
  fi
done

# The table: one row per figure, one column per proxy.
columns=(direct "${proxies[@]}")
echo
echo "Loopback, $(nproc) CPUs, ${duration} s per load run; wrk with absolute-form targets; latency p50/p99."
printf '%-30s' ""
for col in "${columns[@]}"; do printf '%14s' "$col"; done
echo
for row in "${rows[@]}"; do
  printf '%-30s' "$row"
  for col in "${columns[@]}"; do printf '%14s' "${cell["$row|$col"]:--}"; done
  echo
done
for n in "${note[@]}"; do echo "! $n"; done
