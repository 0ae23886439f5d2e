#!/usr/bin/env bash
# What the access token and metrics scraping cost, run by hand: GET /konsumen/:id over random ids (10,000
# consumers, 64 connections, wrk) against two services on the same database, side by side in one run: one plain,
# one with API_TOKEN set (every request carries it) while /metrics is scraped every second. Rounds alternate the
# two; prints each rate with the service's CPU per request, and the ratio of the best rates (target >= 0.95).
# Then what one scrape costs the service against GET /konsumen/1 (a listing of one row), 8 connections each.
#   ROUNDS=3 DURATION=10 (seconds of each wrk run)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
db=selatan_bench_konsumen_api
token=bench-token-0123456789

start_postgres
start_rabbitmq 2>/dev/null
build_service "$repo/build" >/dev/null
cmake --build "$repo/build" --target bench_konsumen_seed >/dev/null
"$repo/build/bench/bench_konsumen_seed" "$db" 10000 fresh

work=$(mktemp -d /tmp/selatan-bench-operations.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME PORT [SETTING=VALUE ...]: a service on 127.0.0.1:PORT; its pid in the variable NAME.
start() {
  local name=$1 port=$2
  shift 2
  (
    cd "$work"
    export DB_NAME=$db HTTP_ADDR=127.0.0.1:$port SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd \
      SMTP_PASSWORD=fedcba98765432 MAIL_FROM=noreply@selatan.test NOTIFY_SCHEDULE="0 0 30 2 *"
    exec env "$@" "$repo/build/selatan"
  ) >"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "$name" '%s' "$!"
  for _ in $(seq 100); do grep -q "Running on" "$work/$name.out" && return; sleep 0.1; done
  cat "$work/$name.out" >&2
  echo "operations_overhead: the $name service did not start" >&2
  exit 1
}
start plain 18101
start guarded 18102 API_TOKEN=$token

ticks() { local s; read -r -a s <"/proc/$1/stat"; echo $((s[13] + s[14])); }

# run PID PORT [AUTHORIZATION]: one wrk run; prints the rate and the service's CPU per request.
run() {
  local pid=$1 port=$2 t0 t1 rate
  t0=$(ticks "$pid")
  AUTHORIZATION=${3:-} wrk -t2 -c64 -d"${duration}s" -s "$repo/bench/konsumen_by_id.lua" \
    "http://127.0.0.1:$port" >"$work/wrk.out"
  t1=$(ticks "$pid")
  grep -q "Non-2xx" "$work/wrk.out" && { cat "$work/wrk.out" >&2; echo "operations_overhead: errors" >&2; exit 1; }
  rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  awk -v r="$rate" -v t=$((t1 - t0)) -v d="$duration" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f req/s, service CPU %.1f us per request\n", r, t * 1e6 / hz / (r * d) }'
}

echo "== GET /konsumen/:id, 64 connections, ${duration} s per run, $rounds rounds"
best_plain=0 best_guarded=0
for r in $(seq "$rounds"); do
  line=$(run "$plain" 18101)
  echo "round $r plain:                       $line"
  best_plain=$(awk -v a="$best_plain" -v b="${line%% *}" 'BEGIN { print (b > a ? b : a) }')
  (while :; do curl -s -o /dev/null "http://127.0.0.1:18102/metrics"; sleep 1; done) &
  scraper=$!
  line=$(run "$guarded" 18102 "Bearer $token")
  kill "$scraper"
  wait "$scraper" 2>/dev/null || true
  echo "round $r token + scrape every 1 s:    $line"
  best_guarded=$(awk -v a="$best_guarded" -v b="${line%% *}" 'BEGIN { print (b > a ? b : a) }')
done
scrape_bytes=$(curl -s "http://127.0.0.1:18102/metrics" | wc -c)
echo "a scrape: $scrape_bytes bytes"

# scrape_cost PATH [AUTHORIZATION]: the service's CPU per request of one path alone, 8 connections, 5 s.
scrape_cost() {
  local t0 t1 rate header=()
  [[ -n ${2:-} ]] && header=(-H "Authorization: $2")
  t0=$(ticks "$guarded")
  wrk -t2 -c8 -d5s "${header[@]}" "http://127.0.0.1:18102$1" >"$work/wrk.out"
  t1=$(ticks "$guarded")
  rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  awk -v r="$rate" -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f req/s, service CPU %.1f us per request", r, t * 1e6 / hz / (r * 5) }'
}
echo "GET /metrics alone:    $(scrape_cost /metrics)"
echo "GET /konsumen/1 alone: $(scrape_cost /konsumen/1 "Bearer $token")"
awk -v p="$best_plain" -v g="$best_guarded" 'BEGIN {
  ratio = g / p
  printf "best: plain %.0f req/s, token + scrape %.0f req/s: ratio %.3f (target >= 0.95) %s\n", p, g, ratio,
         (ratio >= 0.95 ? "MET" : "MISSED") }'
