#!/usr/bin/env bash
# vimzo-sandbox at scale, on loopback:
#  - credentialed requests per second spread over many users, each request
#    signed by one picked at random (bench/sandbox_load.cpp "signers"), as
#    ratios to the smallest count, with the server's CPU time per request;
#  - what a request id costs while remembered: the growth of private memory
#    over a run of credentialed requests, by its requests, after a run that
#    paid for connections, users and the database's page cache;
#  - its start: the time until it serves and its memory (and peak), with
#    request ids remembered in its database, as ratios to the smallest count,
#    and the memory each remembered id costs.
# Usage: bench/sandbox_signers.sh [build dir]
#        (SECONDS_PER_RUN, CONNECTIONS, ROUNDS, SIGNERS, REMEMBERED)
# SIGNERS="64 800 8000 80000" registers and logs in 80,000 users first,
# which adds a while to the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
seconds=${SECONDS_PER_RUN:-5}
connections=${CONNECTIONS:-32}
rounds=${ROUNDS:-3}
read -r -a signers <<<"${SIGNERS-64 800 4000 4200 8000}"
read -r -a remembered <<<"${REMEMBERED-10000 100000 1000000}"
server="$build/sandbox/vimzo-sandbox"
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
status_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# Starts the server on $1 and waits for its URL; sets pid, url and started_ms.
start() {
  : >"$work/out"
  local t0
  t0=$(now_ns)
  "$server" --port 0 --api-key bench-key --database "$1" >"$work/out" &
  pid=$!
  for _ in $(seq 30000); do [ -s "$work/out" ] && break; sleep 0.001; done
  started_ms=$((($(now_ns) - t0) / 1000000))
  url=$(head -1 "$work/out")
  [ -n "$url" ] || { echo "the server did not start"; exit 1; }
}
stop() {
  kill "$pid"
  wait "$pid" || true
  pid=
}

# A database holding $2 uses of request ids made just now, in the table the
# server under test keeps them in (or, with $3 = text, as older servers kept
# them: their UUID text).
remembering() {
  local db=$1 count=$2 form=${3:-}
  rm -f "$db" "$db"-*
  start "$db"
  stop
  python3 - "$db" "$count" "$form" <<'PY'
import os, sqlite3, sys, time, uuid
db, count, form = sys.argv[1], int(sys.argv[2]), sys.argv[3]
con = sqlite3.connect(db)
tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
used = time.time_ns() // 1000
if form == "text" or "request_id_digests" not in tables:
    con.execute("CREATE TABLE IF NOT EXISTS request_ids (id BLOB NOT NULL, used INTEGER NOT NULL)")
    rows = ((str(uuid.uuid4()).encode(), used) for _ in range(count))
    con.executemany("INSERT INTO request_ids VALUES (?, ?)", rows)
else:
    rows = ((os.urandom(16), used) for _ in range(count))
    con.executemany("INSERT INTO request_id_digests VALUES (?, ?)", rows)
con.commit()
PY
}

echo "== request ids remembered by requests on 8 connections"
rm -f "$work/ids.db"
start "$work/ids.db"
remembered() {  # the ids a run of $1 seconds used
  { timeout $(($1 * 6 + 60)) "$build/bench/sandbox_load" "$url" bench-key signers 8 "$1" 1 "$pid" 64 ||
    echo "(the run saw failures)" >&2; } |
    sed -n 's/^round 1, 64 signers: \([0-9]*\) requests.*/\1/p'
}
remembered $((3 * seconds)) >/dev/null
before=$(status_kib "$pid" RssAnon)
ids=$(remembered $((3 * seconds)))
after=$(status_kib "$pid" RssAnon)
stop
awk -v a="$before" -v b="$after" -v n="${ids:-0}" 'BEGIN {
  if (n > 0) printf "%d ids: private memory %d KiB, then %d KiB: %.0f bytes an id (target 64)\n",
    n, a, b, 1024 * (b - a) / n }'

echo "== start with request ids remembered"
remembering "$work/start.db" 0
start "$work/start.db"
base_rss=$(status_kib "$pid" VmRSS)
stop
echo "no ids: started in ${started_ms} ms, ${base_rss} KiB"
first_ms=
first_rss=
for count in "${remembered[@]}"; do
  remembering "$work/start.db" "$count"
  start "$work/start.db"
  rss=$(status_kib "$pid" VmRSS)
  peak=$(status_kib "$pid" VmHWM)
  stop
  first_ms=${first_ms:-$started_ms}
  first_rss=${first_rss:-$rss}
  awk -v n="$count" -v ms="$started_ms" -v rss="$rss" -v peak="$peak" -v base="$base_rss" \
    -v ms0="$first_ms" -v rss0="$first_rss" 'BEGIN {
      printf "%d ids: started in %d ms (%.1fx), %d KiB (%.1fx), peak %d KiB, %.0f bytes an id\n",
        n, ms, ms / (ms0 > 0 ? ms0 : 1), rss, rss / rss0, peak, 1024 * (rss - base) / n }'
done
if [ ${#remembered[@]} -gt 0 ] &&
  sqlite3 "$work/start.db" "SELECT 1 FROM sqlite_master WHERE name = 'request_id_digests'" |
  grep -q 1; then
  count=${remembered[-1]}
  remembering "$work/start.db" "$count" text
  start "$work/start.db"
  stop
  echo "$count ids kept as text by an older server: first start ${started_ms} ms (moves them)"
  start "$work/start.db"
  stop
  echo "  and the next: ${started_ms} ms"
fi

[ ${#signers[@]} -gt 0 ] || exit 0
echo "== credentialed requests over ${signers[*]} signers, $connections connections, ${seconds}s each"
rm -f "$work/load.db"
start "$work/load.db"
timeout $((rounds * ${#signers[@]} * (seconds * 6 + 30) + 1200)) \
  "$build/bench/sandbox_load" "$url" bench-key signers "$connections" "$seconds" "$rounds" "$pid" \
  "${signers[@]}" || echo "(the load saw failures)"
stop
