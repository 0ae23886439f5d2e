#!/usr/bin/env bash
# What the access token and metrics scraping cost, run by hand: GET /konsumen/:id over random ids (10,000
# consumers, 64 connections, wrk) against two services on the same database, side by side in one run: one plain,
# one with API_TOKEN set while /metrics is scraped every second (by one curl on one connection, as a scraper
# keeps it). Every request to both carries the same Authorization field, which the plain service ignores, so that
# the client's work is the same and only the service's differs. Each round runs both, in turn A B then B A, so
# that a drift of the machine's load weighs on both alike. Prints each rate with the service's CPU per request,
# the ratio of each round's pair, their median (target >= 0.95), the ratio of the best rates and the median ratio
# of the CPU per request. Then what one scrape with every route's series costs the service against GET /konsumen/
# on a table of five consumers (a listing of a few rows), 8 connections each.
#   ROUNDS=6 DURATION=5 (seconds of each wrk run)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=${ROUNDS:-6}
duration=${DURATION:-5}
db=selatan_bench_konsumen_api
token=bench-token-0123456789

start_postgres
start_rabbitmq 2>/dev/null
build_service "$repo/build" >/dev/null
cmake --build "$repo/build" --target bench_konsumen_seed >/dev/null
"$repo/build/bench/bench_konsumen_seed" "$db" 10000 fresh
"$repo/build/bench/bench_konsumen_seed" "${db}_few" 5 fresh

work=$(mktemp -d /tmp/selatan-bench-operations.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME PORT DATABASE [SETTING=VALUE ...]: a service on 127.0.0.1:PORT; its pid in the variable NAME.
start() {
  local name=$1 port=$2 database=$3
  shift 3
  (
    cd "$work"
    export DB_NAME=$database HTTP_ADDR=127.0.0.1:$port SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd \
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
start plain 18101 "$db"
start guarded 18102 "$db" API_TOKEN=$token
start few 18103 "${db}_few"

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
plain_round() {
  line=$(run "$plain" 18101 "Bearer $token")
  echo "round $r plain:                       $line"
  plain_rate=${line%% *}
  plain_cpu=$(awk '{ print $(NF - 3) }' <<<"$line")
}
guarded_round() {
  curl -s --rate 1/s "http://127.0.0.1:18102/metrics?scrape=[1-100000]" >/dev/null &
  scraper=$!
  line=$(run "$guarded" 18102 "Bearer $token")
  kill "$scraper"
  wait "$scraper" 2>/dev/null || true
  echo "round $r token + scrape every 1 s:    $line"
  guarded_rate=${line%% *}
  guarded_cpu=$(awk '{ print $(NF - 3) }' <<<"$line")
}
rates=() cpu=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then plain_round; guarded_round; else guarded_round; plain_round; fi
  rates+=("$plain_rate $guarded_rate")
  cpu+=("$plain_cpu $guarded_cpu")
done

scrapes=$(curl -s "http://127.0.0.1:18102/metrics" |
  awk '/^selatan_http_requests_total\{.*route="\/metrics"/ { n += $NF } END { print n + 0 }')
echo "scrapes answered during the rounds: $scrapes"

# Every route's series, as a service that has served a while shows them, then the scrape against the listing.
for target in /konsumen/ /konsumen/1 /konsumen/0 /konsumen_excel/x /transaksi/ /transaksi/1 /transaksi/konsumen/1 \
  /transaksidetails/ /transaksidetails/1 /healthz /readyz /openapi.json /no/such/route; do
  curl -s -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:18102$target"
done
curl -s -o /dev/null "http://127.0.0.1:18102/konsumen/1"  # a 401
scrape_bytes=$(curl -s "http://127.0.0.1:18102/metrics" | wc -c)
listing_bytes=$(curl -s "http://127.0.0.1:18103/konsumen/" | wc -c)

# cost PID PORT PATH: the service's CPU per request of one path alone, 8 connections, 5 s.
cost() {
  local pid=$1 port=$2 path=$3 t0 t1 rate
  t0=$(ticks "$pid")
  wrk -t2 -c8 -d5s "http://127.0.0.1:$port$path" >"$work/wrk.out"
  t1=$(ticks "$pid")
  rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  awk -v r="$rate" -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t * 1e6 / hz / (r * 5) }'
}
scrape_us=$(cost "$guarded" 18102 /metrics)
listing_us=$(cost "$few" 18103 /konsumen/)
echo "GET /metrics ($scrape_bytes bytes, every route's series): service CPU $scrape_us us per request"
echo "GET /konsumen/ (5 rows, $listing_bytes bytes):             service CPU $listing_us us per request"
# median: the median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratios=$(printf '%s\n' "${rates[@]}" | awk '{ printf "%.3f\n", $2 / $1 }')
echo "each round, token + scrape / plain: $(echo $ratios)"
echo "CPU per request, token + scrape / plain, median of the rounds: $(printf '%s\n' "${cpu[@]}" | awk '{ print $2 / $1 }' | median)"
printf '%s\n' "${rates[@]}" | awk -v median="$(median <<<"$ratios")" -v s="$scrape_us" -v l="$listing_us" '
  { if ($1 > bp) bp = $1; if ($2 > bg) bg = $2 }
  END {
    printf "median of the rounds %.3f; best against best %.0f / %.0f req/s = %.3f (target >= 0.95) %s\n",
           median, bg, bp, bg / bp, (median >= 0.95 ? "MET" : "MISSED")
    printf "a scrape / a listing of five rows: %.2f (target <= 1) %s\n", s / l, (s <= l ? "MET" : "MISSED") }'
