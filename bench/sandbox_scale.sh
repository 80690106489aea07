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
#    must stay small).
# The three sizes run side by side, each on its own server; every round
# measures each of them in turn, so that a noisy machine weighs on all alike,
# and each figure is the median of the rounds. Databases are filled directly
# with SQLite (python3's sqlite3 module).
# Usage: bench/sandbox_scale.sh [build dir]
#        (ROUNDS, LOGINS, PAGES, TOKENS, EVENTS, FLOOD_SECONDS; SANDBOX: another
#        vimzo-sandbox binary to measure, such as an older build)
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
work=$(mktemp -d)
declare -A pids urls
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bounded() { timeout 600 "$@"; }

# start NAME DATABASE: a server on a port of its choosing; sets urls[NAME].
start() {
  "$sandbox" --port 0 --api-key bench-key --database "$2" >"$work/$1.out" &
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
