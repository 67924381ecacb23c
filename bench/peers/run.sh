#!/usr/bin/env bash
# Side-by-side benchmark of proxyd against the proxies people run instead (tinyproxy, Squid,
# microsocks, Dante), with nginx as the origin, everything on loopback.
#
#   bench/peers/run.sh [REPETITIONS]      (default 3; needs root for apt-get, or the packages)
#
# Installs the peers and load tools from Debian, builds proxyd and the load client, runs every
# row with ours and each peer in turns (ours, peers, ours, ... per repetition), and writes
# bench/RESULTS.md and bench/ratios.png (medians, ratio ours / best peer). Every process it starts
# is ended by its pid when it finishes or fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
reps=${1:-3}
seconds=${BENCH_SECONDS:-4}  # length of each rate run

# --- packages (the benchmark's own; not needed to build or test the program) -----------------
pkgs=(tinyproxy squid microsocks dante-server nginx-light wrk curl python3-matplotlib)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
[ -x build/bin/proxyd ] && [ -x build/bin/bench_loadclient ] || ./scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/proxy-peers.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# --- ports (loopback only) --------------------------------------------------------------------
origin=28080
ours_http=28081; ours_socks=28082
tinyproxy_port=28083; squid_port=28084; microsocks_port=28085; dante_port=28086

# --- origin -----------------------------------------------------------------------------------
mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/www/1k"
head -c 40000 /dev/zero | tr '\0' 'y' > "$work/www/40000"
truncate -s 256M "$work/www/256m"
chmod -R a+rX "$work/www"
cat > "$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log /dev/null crit;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$origin backlog=4096; root $work/www; }
}
EOF

# --- peers, each with logging off and access for 127.0.0.1 -----------------------------------
cat > "$work/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 4000
Allow 127.0.0.1
LogLevel Critical
LogFile "/dev/null"
PidFile "$work/tinyproxy.pid"
DisableViaHeader Yes
EOF
cat > "$work/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port
acl localnet src 127.0.0.1
http_access allow localnet
http_access deny all
access_log none
cache_log /dev/null
cache_store_log none
cache deny all
pid_filename $work/squid.pid
coredump_dir $work
shutdown_lifetime 0 seconds
via off
forwarded_for delete
max_filedescriptors 16384
EOF
cat > "$work/danted.conf" <<EOF
logoutput: /dev/null
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
EOF

ulimit -n 65536 2>/dev/null || true
start() {  # name, command...: starts in the background and remembers the pid
  local name=$1; shift
  "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}
start nginx nginx -c "$work/nginx.conf"
start ours "$root/build/bin/proxyd" --http-port $ours_http --socks-port $ours_socks --allow 127.0.0.0/8
start tinyproxy tinyproxy -d -c "$work/tinyproxy.conf"
start squid squid -N -f "$work/squid.conf"
start microsocks microsocks -i 127.0.0.1 -p $microsocks_port
start dante danted -f "$work/danted.conf"
for port in $origin $ours_http $ours_socks $tinyproxy_port $squid_port $microsocks_port $dante_port; do
  wait_port $port
done

client="$root/build/bin/bench_loadclient"
results="$work/results.tsv"
: > "$results"
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$results"; }  # row proxy rep value
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# Proxy tree PSS in KiB (the process and its children: Dante and Squid run several processes).
tree_pids() { local p=$1; echo "$p"; for c in $(pgrep -P "$p" 2>/dev/null); do tree_pids "$c"; done; }
pss_kib() {
  local total=0 v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo $total
}

proxy_port() {  # proxy, kind (http|socks)
  case $1 in
    ours) [ "$2" = http ] && echo $ours_http || echo $ours_socks ;;
    tinyproxy) echo $tinyproxy_port ;; squid) echo $squid_port ;;
    microsocks) echo $microsocks_port ;; dante) echo $dante_port ;;
  esac
}

bulk() {  # row proxy rep curl-proxy-args...
  local row=$1 proxy=$2 rep=$3; shift 3
  local speed
  speed=$(curl -s -o /dev/null --max-time 120 -w '%{speed_download}' "$@" "http://127.0.0.1:$origin/256m") || speed=0
  record "$row" "$proxy" "$rep" "$(awk -v s="$speed" 'BEGIN {printf "%.1f", s / 1e6}')"
}

rate() {  # row proxy rep mode port [extra args]
  local row=$1 proxy=$2 rep=$3 mode=$4 port=$5; shift 5
  local out
  out=$("$client" "$mode" --proxy "$port" --origin $origin --seconds "$seconds" --count 1000000 "$@") || true
  record "$row" "$proxy" "$rep" "$(echo "$out" | field rate)"
  record "$row p99 ms" "$proxy" "$rep" "$(echo "$out" | field p99_ms)"
  record "$row errors" "$proxy" "$rep" "$(echo "$out" | field errors)"
}

latency() {  # proxy rep mode port
  local out
  out=$("$client" "$3" --proxy "$4" --origin $origin --inflight 1 --count 2000 --seconds 20) || true
  record "small GET latency p50 (ms)" "$1" "$2" "$(echo "$out" | field p50_ms)"
  record "small GET latency p99 (ms)" "$1" "$2" "$(echo "$out" | field p99_ms)"
}

keepalive() {  # row proxy rep mode port
  local out
  out=$("$client" "$4" --proxy "$5" --origin $origin --path /40000 --count 5000 --seconds 5) || true
  record "$1" "$2" "$3" "$(echo "$out" | field rate)"
}

wrk_get() {  # proxy rep port
  cat > "$work/wrk.lua" <<EOF
wrk.method = "GET"
wrk.headers["Connection"] = "close"
request = function() return wrk.format(nil, "http://127.0.0.1:$origin/1k") end
EOF
  local out
  out=$(wrk -t1 -c50 -d"${seconds}s" -s "$work/wrk.lua" "http://127.0.0.1:$3/" 2>&1) || true
  record "small GET forwarded, new connection each (wrk, req/s)" "$1" "$2" \
    "$(echo "$out" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p')"
}

# Memory per idle tunnel: a fresh instance of the proxy (no thread or stack cache left from the
# rows before), its PSS before and with 500 idle SOCKS5 tunnels held.
memory() {  # proxy rep
  local port=28090 before after out pid
  case $1 in
    ours) "$root/build/bin/proxyd" --no-http --socks-port $port --allow 127.0.0.0/8 > /dev/null 2>&1 & ;;
    microsocks) microsocks -i 127.0.0.1 -p $port > /dev/null 2>&1 & ;;
    dante) sed "s/port = $dante_port/port = $port/" "$work/danted.conf" > "$work/danted-mem.conf"
           danted -f "$work/danted-mem.conf" > /dev/null 2>&1 & ;;
  esac
  pid=$!
  pids+=("$pid")
  wait_port $port
  sleep 0.5
  before=$(pss_kib "$pid")
  coproc HOLD { "$client" hold-socks5 --proxy $port --origin $origin --hold 500 --seconds 60; }
  read -r out <&"${HOLD[0]}" || out=""
  sleep 1
  after=$(pss_kib "$pid")
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "${out%% *}" = ready ]; then
    record "memory per idle SOCKS5 tunnel (PSS KiB, 500 held)" "$1" "$2" \
      "$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 500}')"
  fi
}

echo "running $reps repetitions (each rate run ${seconds}s)..." >&2
ps -eo pid,pcpu,etime,comm --sort=-pcpu | head -15 > "$work/ps-start.txt"
for rep in $(seq 1 "$reps"); do
  echo "repetition $rep" >&2
  # Each row: ours, then its peers, in turns.
  for p in ours microsocks dante; do bulk "256 MiB download via SOCKS5 (MB/s)" $p $rep --socks5 "127.0.0.1:$(proxy_port $p socks)"; done
  for p in ours tinyproxy squid; do bulk "256 MiB download via CONNECT (MB/s)" $p $rep -p -x "http://127.0.0.1:$(proxy_port $p http)"; done
  for p in ours tinyproxy squid; do bulk "256 MiB download via GET forwarding (MB/s)" $p $rep -x "http://127.0.0.1:$(proxy_port $p http)"; done
  for p in ours microsocks dante; do rate "new connections/s, SOCKS5 + 1 KiB GET + close, 50 in flight" $p $rep socks5 "$(proxy_port $p socks)" --inflight 50; done
  for p in ours tinyproxy squid; do rate "new connections/s, CONNECT + 1 KiB GET + close, 50 in flight" $p $rep connect "$(proxy_port $p http)" --inflight 50; done
  for p in ours tinyproxy squid; do wrk_get $p $rep "$(proxy_port $p http)"; done
  latency direct $rep direct 0
  for p in ours tinyproxy squid; do latency $p $rep get "$(proxy_port $p http)"; done
  for p in ours tinyproxy squid; do keepalive "40000-byte keep-alive round trips/s through CONNECT" $p $rep keepalive-connect "$(proxy_port $p http)"; done
  for p in ours microsocks dante; do keepalive "40000-byte keep-alive round trips/s through SOCKS5" $p $rep keepalive-socks5 "$(proxy_port $p socks)"; done
  for p in ours microsocks dante; do memory $p $rep; done
done
ps -eo pid,pcpu,etime,comm --sort=-pcpu | head -15 > "$work/ps-end.txt"

/usr/bin/python3 "$root/bench/peers/report.py" "$results" "$root/bench/RESULTS.md" "$root/bench/ratios.png" \
  "$work/ps-start.txt" "$work/ps-end.txt" "$reps" "$seconds"
cp "$results" "$root/bench/peers/last-results.tsv"
echo "wrote bench/RESULTS.md and bench/ratios.png" >&2
