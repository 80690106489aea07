#!/usr/bin/env bash
# How vimzo-sandbox's database work grows with its tables, in one run on
# loopback:
#  - the median login ("time" then "login") with 2k, 20k and 200k users
#    holding live tokens, as ratios to the smallest (target: 20k within 1.3x
#    of 2k);
#  - at 10k, 100k and 1M events of one user: the median page from the middle
#    of its log, and of a query for its one "added" event (the first), as
#    ratios to the smallest size and to each other (target: the query within
#    3x of the page at 1M);
#  - the database files after FLOOD_SECONDS (60) of fetches of made-up
#    key-file ids at full speed (target: under 64 MiB together), how long
#    SIGTERM then takes to stop the server (promised: within a second), and
#    the write-ahead log after a credentialed load on the same database (it
#    must stay small);
#  - a flood of new accounts (POST users, which needs only the API key) at
#    full speed against the default database quota: how long it takes to
#    get 507, the accounts a minute, the files then (the quota, 1 GiB or
#    DATABASE_BYTES, and the log's bound), and a login and credentialed
#    reads still served; bounded by QUOTA_SECONDS (1200);
#  - with BASE (another build directory, such as one of an older commit):
#    credentialed requests per second as bench/sandbox_bench.sh measures
#    them (32 connections, a database file, a 20 s window), this build and
#    BASE in alternating runs, CREDENTIALED_ROUNDS (7) of each; the medians
#    and their ratio (target: at least 0.9).
# The three sizes run side by side, each on its own server; every round
# measures each of them in turn, so that a noisy machine weighs on all alike,
# and each figure is the median of the rounds. Databases are filled directly
# with SQLite (python3's sqlite3 module).
# Usage: bench/sandbox_scale.sh [build dir]
#        (ROUNDS, LOGINS, PAGES, TOKENS, EVENTS, FLOOD_SECONDS, QUOTA_SECONDS,
#        DATABASE_BYTES, BASE, CREDENTIALED_ROUNDS; SANDBOX: another vimzo-sandbox binary to
#        measure, such as an older build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
sandbox=${SANDBOX:-$build/sandbox/vimzo-sandbox}
load=$build/bench/sandbox_load
rounds=${ROUNDS:-7}
logins=${LOGINS:-20}
pages=${PAGES:-20}
read -r -a token_sizes <<<"${TOKENS:-2000 20000 200000}"
read -r -a event_sizes <<<"${EVENTS:-10000 100000 1000000}"
flood_seconds=${FLOOD_SECONDS:-60}
quota_seconds=${QUOTA_SECONDS:-1200}
database_bytes=${DATABASE_BYTES:-1073741824}
base=${BASE:-}
credentialed_rounds=${CREDENTIALED_ROUNDS:-7}
work=$(mktemp -d)
declare -A pids urls
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bounded() { timeout 600 "$@"; }

# start NAME DATABASE [ARGS...]: a server on a port of its choosing, with
# ARGS; sets urls[NAME].
start() {
  # A stale URL from a server started under this name before would do.
  rm -f "$work/$1.out"
  "$sandbox" --port 0 --api-key bench-key --database "$2" "${@:3}" >"$work/$1.out" &
  pids[$1]=$!
  # Opening a large database may build an index first.
  for _ in $(seq 1200); do [ -s "$work/$1.out" ] && break; sleep 0.1; done
  urls[$1]=$(head -1 "$work/$1.out")
  [ -n "${urls[$1]}" ] || { echo "sandbox $1 did not start" >&2; exit 1; }
}

# stop NAME: SIGTERM; sets stop_ms to how long the server took to exit.
# (Not in a subshell: only this shell can wait for the server.)
stop() {
  local begin end
  begin=$(date +%s%N)
  kill -TERM "${pids[$1]}"
  wait "${pids[$1]}" || true
  end=$(date +%s%N)
  unset "pids[$1]"
  stop_ms=$(((end - begin) / 1000000))
}

# fill DATABASE TOKENS EVENTS USER: TOKENS users with a live token each, and
# EVENTS events of USER: its "added" first, then "updated" ones.
fill() {
  python3 - "$@" <<'PY'
import sqlite3, sys, time
database, tokens, events, user = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
now = int(time.time() * 1e6)
numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
db = sqlite3.connect(database)
with db:
    db.execute(numbers + "INSERT INTO users (id, created) SELECT printf('filled-%d', i), 0 FROM n",
               (tokens,))
    db.execute(numbers + "INSERT INTO tokens (hash, user_id, key_index, expires) "
               "SELECT randomblob(48), printf('filled-%d', i), 0, ? FROM n",
               (tokens, now + 86400 * 10**6))
    db.execute(numbers + "INSERT INTO events (user_id, type, action, app_name, date) "
               "SELECT ?, 'keysFile', CASE i WHEN 1 THEN 'added' ELSE 'updated' END, NULL, ? "
               "FROM n", (events, user, now))
db.close()
PY
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
on_disk() {  # the database's files together, in bytes
  local total=0 f
  for f in "$1" "$1-wal" "$1-shm"; do [ -e "$f" ] && total=$((total + $(stat -c %s "$f"))); done
  echo "$total"
}

echo "== filling: ${token_sizes[*]} users with live tokens, ${event_sizes[*]} events"
for k in 0 1 2; do
  start "scale$k" "$work/scale$k.db"
  bounded "$load" "${urls[scale$k]}" bench-key register "$work/account$k"
  stop "scale$k"
  fill "$work/scale$k.db" "${token_sizes[k]}" "${event_sizes[k]}" "$(head -1 "$work/account$k")"
  start "scale$k" "$work/scale$k.db"
done

for round in $(seq "$rounds"); do
  for k in 0 1 2; do
    bounded "$load" "${urls[scale$k]}" bench-key logins "$logins" |
      awk '/login median/ {print $3}' >>"$work/login$k"
    bounded "$load" "${urls[scale$k]}" bench-key events "$work/account$k" \
      $((event_sizes[k] / 2)) "$pages" >"$work/pages.out"
    awk '/event pages/ {print $6}' "$work/pages.out" >>"$work/page$k"
    awk '/event pages/ {print $10}' "$work/pages.out" >>"$work/added$k"
  done
done

echo "== logins: median of $rounds rounds of $logins logins each"
base_login=$(median <"$work/login0")
for k in 0 1 2; do
  awk -v n="${token_sizes[k]}" -v m="$(median <"$work/login$k")" -v b="$base_login" \
    'BEGIN {printf "%8d live tokens: %.3f ms, %.2fx\n", n, m, m / b}'
done
echo "== event pages: median of $rounds rounds of $pages requests each"
base_page=$(median <"$work/page0")
base_added=$(median <"$work/added0")
for k in 0 1 2; do
  awk -v n="${event_sizes[k]}" -v p="$(median <"$work/page$k")" -v a="$(median <"$work/added$k")" \
    -v bp="$base_page" -v ba="$base_added" 'BEGIN {
      printf "%8d events: page from the middle %.3f ms (%.2fx), \"added\" %.3f ms (%.2fx), ", n, p,
        p / bp, a, a / ba
      printf "\"added\" / page %.2f\n", a / p }'
done
for k in 0 1 2; do stop "scale$k"; rm -rf "$work/scale$k".db*; done

echo "== ${flood_seconds}s of fetches of made-up key-file ids"
cat >"$work/flood.lua" <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(os.time() * 100 + seed)
end
local function hex(n)
  local t = {}
  for i = 1, n do t[i] = string.format("%x", math.random(0, 15)) end
  return table.concat(t)
end
function request()
  local id = hex(8) .. "-" .. hex(4) .. "-4" .. hex(3) .. "-8" .. hex(3) .. "-" .. hex(12)
  return wrk.format("GET", "/users/" .. id .. "/lockbox", {["X-Vimzo-Api-Key"] = "bench-key"})
end
LUA
start flood "$work/flood.db"
bounded wrk -t2 -c16 -d"${flood_seconds}s" -s "$work/flood.lua" "${urls[flood]}" |
  awk '/Requests\/sec/ {printf "%d requests/s\n", $2}'
echo "database files after the flood: $(mib "$(on_disk "$work/flood.db")") (target under 64 MiB)"
stop flood
echo "SIGTERM to exit after the flood: $stop_ms ms (promised within a second)"
start flood "$work/flood.db"
bounded "$load" "${urls[flood]}" bench-key credentialed 8 5 10 | grep credentialed: || true
echo "write-ahead log after a credentialed load: $(mib "$(stat -c %s "$work/flood.db-wal")")"
stop flood

echo "== a flood of new accounts against a database quota of $(mib "$database_bytes")" \
  "(at most ${quota_seconds}s)"
start quota "$work/quota.db" --max-database-bytes "$database_bytes"
bounded "$load" "${urls[quota]}" bench-key register "$work/account-quota"
key=$(openssl ecparam -name secp384r1 -genkey 2>/dev/null | openssl ec -pubout 2>/dev/null |
  awk '{printf "%s\\n", $0}')
cat >"$work/accounts.lua" <<LUA
wrk.method = "POST"
wrk.headers["X-Vimzo-Api-Key"] = "bench-key"
wrk.body = [[{"signingKey": "$key", "derivationKey": "$key"}]]
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end
function init(args)
  created, full, other = 0, 0, 0
end
function response(status, headers, body)
  if status == 200 then created = created + 1
  elseif status == 507 then full = full + 1
  else other = other + 1 end
end
function done(summary, latency, requests)
  local c, f, o = 0, 0, 0
  for _, thread in ipairs(threads) do
    c = c + thread:get("created")
    f = f + thread:get("full")
    o = o + thread:get("other")
  end
  io.write(string.format("accounts: %d created, %d refused 507, %d other answers\n", c, f, o))
end
LUA
begin=$(date +%s%N)
timeout "$quota_seconds" wrk -t2 -c16 -d"${quota_seconds}s" -s "$work/accounts.lua" \
  "${urls[quota]}users" >"$work/accounts.out" &
flood_pid=$!
refused=""
while kill -0 "$flood_pid" 2>/dev/null; do
  sleep 1
  refused=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-Vimzo-Api-Key: bench-key' \
    --data "{\"signingKey\": \"$key\", \"derivationKey\": \"$key\"}" "${urls[quota]}users")
  [ "$refused" = 507 ] && break
done
end=$(date +%s%N)
# wrk prints its summary when interrupted.
kill -INT "$flood_pid" 2>/dev/null || true
wait "$flood_pid" || true
grep accounts: "$work/accounts.out" || true
created=$(sed -n 's/accounts: \([0-9]*\) created.*/\1/p' "$work/accounts.out")
awk -v c="${created:-0}" -v ns="$((end - begin))" -v r="$refused" 'BEGIN {
  printf "%s after %.0f s: %.0f accounts a minute\n",
    (r == 507 ? "507" : "no 507 yet"), ns / 1e9, c / (ns / 6e10) }'
echo "then POST users: $(curl -s -X POST -H 'X-Vimzo-Api-Key: bench-key' \
  --data "{\"signingKey\": \"$key\", \"derivationKey\": \"$key\"}" "${urls[quota]}users")"
echo "database files: $(mib "$(stat -c %s "$work/quota.db")"), log $(mib "$(stat -c %s \
  "$work/quota.db-wal")")"
bounded "$load" "${urls[quota]}" bench-key events "$work/account-quota" 0 "$pages" |
  sed 's/^/at the quota, a login and credentialed reads: /'
stop quota
rm -rf "$work"/quota.db*

if [ -n "$base" ]; then
  echo "== credentialed requests per second: this build and $base, alternating"
  # credentialed BUILD: one run as bench/sandbox_bench.sh makes it.
  credentialed() {
    local db
    db=$(mktemp -d "$work/credentialed.XXXXXX")
    "$1/sandbox/vimzo-sandbox" --port 0 --api-key bench-key --database "$db/bench.db" \
      --credential-window 20 >"$db/out" &
    pids[credentialed]=$!
    for _ in $(seq 50); do [ -s "$db/out" ] && break; sleep 0.1; done
    bounded "$1/bench/sandbox_load" "$(head -1 "$db/out")" bench-key credentialed 32 5 50 |
      sed -n 's/^credentialed:.* = \([0-9]*\) req\/s.*/\1/p'
    stop credentialed
    rm -rf "$db"
  }
  for round in $(seq "$credentialed_rounds"); do
    credentialed "$build" >>"$work/this"
    credentialed "$base" >>"$work/base"
    echo "round $round: this $(tail -1 "$work/this") req/s, base $(tail -1 "$work/base") req/s"
  done
  awk -v a="$(median <"$work/this")" -v b="$(median <"$work/base")" 'BEGIN {
    printf "medians: this %d req/s, base %d req/s: %.2f of base (target at least 0.9)\n",
      a, b, a / b }'
fi
