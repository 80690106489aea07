#!/usr/bin/env bash
# vimzo-sandbox under bounded loads on loopback, in one run:
#  - "time" requests per second (wrk) next to nginx serving a static file of
#    the same bytes (target 0.8);
#  - credentialed requests per second (bench/sandbox_load.cpp, signed with
#    lib/) next to this machine's ECDSA P-384 verifications per second on all
#    cores (openssl speed -multi; target 0.8), and the median login;
#  - 100 clients on keep-alive connections: every client answered, p99
#    latency under 100 ms;
#  - 1,000 slowloris connections open: the probe's p99 under 100 ms;
#  - the server's memory after each of two identical rounds of the last two
#    loads (it must level off). The server keeps used request ids for twice
#    its credential window to refuse replays, so it runs with a short window
#    and each round waits that long after its keep-alive load: what the
#    second round adds beyond the first is then memory not given back;
#  - crowds of 300, 1,500 and 5,000 connections that ask for a long answer
#    (the longest key list an account may hold, about 700 KiB; a 16 MiB
#    object) and read nothing, each on a fresh server: its memory before
#    and with them (target: 128 MiB at most with 300 readers of the key
#    list), the kernel's TCP memory they add (the host's, /proc/net/sockstat,
#    which on loopback counts the crowd's side too; and the server's side
#    alone, ss -tm; target: 256 MiB, --stream-buffers, at most), how their
#    answers began (200, or 503 once the pool is taken), and how soon "time"
#    and a small object are answered among them;
#  - four rounds of 2,000 half-open TLS connections (a ClientHello, then
#    nothing) on a server with a certificate: its memory with them open and
#    after each round (the fourth within 10 % of the first).
# Usage: bench/sandbox_bench.sh [build dir]
#        (SECONDS_PER_RUN, CONNECTIONS, CLIENTS, SLOW_CONNECTIONS,
#        CREDENTIAL_WINDOW, CROWDS, CROWD_SECONDS, TLS_CONNECTIONS;
#        SECTIONS, some of "time credentialed rounds crowds tls", runs only
#        those; SANDBOX names another vimzo-sandbox binary to measure, e.g.
#        an older build's, with this build's load generator)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
sandbox=${SANDBOX:-$build/sandbox/vimzo-sandbox}
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-32}
clients=${CLIENTS:-100}
slow=${SLOW_CONNECTIONS:-1000}
window=${CREDENTIAL_WINDOW:-20}
crowds=${CROWDS:-300 1500 5000}
crowd_seconds=${CROWD_SECONDS:-8}
tls_connections=${TLS_CONNECTIONS:-2000}
sections=" ${SECTIONS:-time credentialed rounds crowds tls} "
cores=$(nproc)
# Every connection is a file descriptor, on both sides.
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bounded() { timeout $((seconds * 6 + 60)) "$@"; }
section() { [[ $sections == *" $1 "* ]]; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# launch NAME ARGS...: a sandbox on a port of its choosing, with ARGS; sets
# launched_pid and launched_url.
launch() {
  local name=$1
  shift
  "$sandbox" --port 0 --api-key bench-key "$@" >"$work/$name.out" &
  launched_pid=$!
  pids+=("$launched_pid")
  for _ in $(seq 50); do [ -s "$work/$name.out" ] && break; sleep 0.1; done
  launched_url=$(head -1 "$work/$name.out")
}

# The sandbox, with its database in a file.
launch sandbox --database "$work/bench.db" --credential-window "$window"
sandbox_pid=$launched_pid
url=$launched_url
rss() { awk '/VmRSS/ {print $2}' "/proc/${1:-$sandbox_pid}/status"; }

if section time; then
# nginx with a static file holding the same bytes as the "time" answer.
body=$(curl -s -H 'X-Vimzo-Api-Key: bench-key' "${url}time")
mkdir -p "$work/nginx/www" "$work/nginx/logs"
printf '%s' "$body" >"$work/nginx/www/time"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/time" >/dev/null && break; sleep 0.1; done

wrk_rate() {  # requests per second of wrk against $1, with extra args
  local target=$1; shift
  bounded wrk -t4 -c"$connections" -d"${seconds}s" "$@" "$target" |
    awk '/Requests\/sec/ {print int($2)}'
}

echo "== \"time\": ${#body}-byte answers, $connections connections, ${seconds}s each"
sandbox_time=$(wrk_rate "${url}time" -H 'X-Vimzo-Api-Key: bench-key')
nginx_time=$(wrk_rate "http://127.0.0.1:$nginx_port/time")
echo "vimzo-sandbox time: $sandbox_time req/s"
echo "nginx static file:  $nginx_time req/s"
awk -v a="$sandbox_time" -v b="$nginx_time" 'BEGIN {printf "ratio: %.2f (target 0.8)\n", a / b}'
fi

if section credentialed; then
echo "== credentialed requests and logins, $connections connections"
# The machine may be shared: the verification rate is taken before and after
# the load, and the higher one is the limit compared with.
verify_rate() {
  openssl speed -seconds "$seconds" -multi "$cores" ecdsap384 2>/dev/null |
    awk '/384 bits ecdsa/ {v=$NF} END {print int(v)}'
}
verify_before=$(verify_rate)
{ bounded "$build/bench/sandbox_load" "$url" bench-key credentialed "$connections" "$seconds" 50 ||
  echo "(the credentialed load saw failures)"; } | tee "$work/load.out"
verify_after=$(verify_rate)
verify=$((verify_before > verify_after ? verify_before : verify_after))
echo "openssl ECDSA P-384 verify on $cores cores: $verify_before /s before, $verify_after /s after"
awk -v v="$verify" '/credentialed:/ {for (i = 1; i <= NF; i++) if ($i == "req/s") r = $(i - 1)}
  END {printf "ratio: %.2f of %d (target 0.8)\n", r / v, v}' "$work/load.out"
fi

if section rounds; then
for round in 1 2; do
  echo "== round $round: $clients keep-alive clients, then $slow slowloris connections"
  { bounded "$build/bench/sandbox_load" "$url" bench-key keepalive "$clients" "$seconds" ||
    echo "(the keep-alive load saw failures)"; } | tee "$work/round.out"
  # Until the round's request ids are forgotten (the probe's requests below
  # prune them).
  sleep $((2 * window + 1))
  bounded "$build/bench/sandbox_load" "$url" bench-key slowloris "$slow" "$seconds" ||
    echo "(the slowloris probe saw failures)"
  # The slowloris connections just closed; let the server see them go.
  sleep 1
  eval "rss_$round=$(rss)"
  echo "server memory after round $round: $(rss) KiB"
done
credentialed=$(sed -n 's/.*answers (\([0-9]*\) credentialed).*/\1/p' "$work/round.out")
awk -v a="$rss_1" -v b="$rss_2" -v n="${credentialed:-0}" 'BEGIN {
  printf "memory: %d KiB, then %d KiB (%+.1f%% in the second round", a, b, 100 * (b - a) / a
  if (n > 0) printf ", %.0f bytes per credentialed request of that round", 1024 * (b - a) / n
  printf ")\n" }'

fi

# The host's kernel memory for TCP, in MiB.
tcp_mib() { awk '/^TCP:/ {for (i = 1; i < NF; i++) if ($i == "mem") print int($(i + 1) * 4096 / 1048576)}' /proc/net/sockstat; }

# crowd keys|object N: a fresh sandbox, and N connections that ask for its
# longest key list or a 16 MiB object and read nothing.
crowd() {
  local mode=slowkeys
  [ "$1" = object ] && mode=slowread
  launch crowd
  local pid=$launched_pid port=${launched_url##*:}
  port=${port%/}
  local rss_before tcp_before
  rss_before=$(rss "$pid")
  tcp_before=$(tcp_mib)
  bounded "$build/bench/sandbox_load" "$launched_url" bench-key "$mode" "$2" "$crowd_seconds" \
    >"$work/crowd.out" &
  local load_pid=$!
  for _ in $(seq 600); do grep -qs "read nothing" "$work/crowd.out" && break; sleep 0.1; done
  sleep 3 # the server fills what the kernel lets it
  local rss_with tcp_with server_side
  rss_with=$(rss "$pid")
  tcp_with=$(tcp_mib)
  # The server's side of those connections: bytes queued for sending (skmem w).
  server_side=$(ss -tmnH state established "( sport = :$port )" | grep -o 'skmem:([^)]*)' |
    sed 's/.*,w\([0-9]*\),.*/\1/' | awk '{s += $1} END {print int(s / 1048576)}')
  wait "$load_pid" || echo "(the crowd's probes saw failures)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  printf '%-6s %5d readers: server %4d -> %4d MiB; kernel TCP +%d MiB, server side %d MiB; began %s\n' \
    "$1" "$2" $((rss_before / 1024)) $((rss_with / 1024)) $((tcp_with - tcp_before)) \
    "$server_side" "$(sed -n 's/.*answers began //p' "$work/crowd.out")"
  sed -n 's/^slow[a-z]* probe: /       probe among them: /p' "$work/crowd.out"
}

if section crowds; then
  echo "== crowds that ask for a long answer and read nothing: $crowds"
  for kind in keys object; do
    for n in $crowds; do crowd "$kind" "$n"; done
  done
fi

if section tls; then
echo "== $tls_connections half-open TLS connections, four rounds"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 2>/dev/null
launch tls --cert "$work/cert.pem" --key "$work/key.pem"
tls_pid=$launched_pid
tls_url=$launched_url
tls_rss=()
for round in 1 2 3 4; do
  bounded "$build/bench/sandbox_load" "$tls_url" bench-key tls "$tls_connections" 2 \
    >"$work/tlsload.out" &
  load_pid=$!
  for _ in $(seq 300); do grep -qs "answered" "$work/tlsload.out" && break; sleep 0.1; done
  open_rss=$(rss "$tls_pid")
  wait "$load_pid" || echo "(not every TLS connection was answered)"
  # The server gives memory back a second after a crowd of connections left.
  sleep 2
  tls_rss+=("$(rss "$tls_pid")")
  echo "round $round: $(cat "$work/tlsload.out"); server memory $open_rss KiB with them open," \
    "${tls_rss[-1]} KiB after"
done
awk -v a="${tls_rss[0]}" -v b="${tls_rss[3]}" 'BEGIN {
  printf "TLS memory after the fourth round: %+.1f%% of after the first (target within 10%%)\n",
    100 * (b - a) / a }'
fi
