#!/usr/bin/env bash
# What a contract write costs, run by hand: POST /transaksi/ (wrk, CONNECTIONS connections, default 16) against
# two services side by side, each on a fresh database of its own: BEFORE (a binary built from an earlier commit,
# e.g. one without audit events) and this checkout's build; or, without BEFORE, this checkout's build twice, the
# first sent unkeyed writes and the second the same writes each with an Idempotency-Key of its own
# (transaksi_keyed_writes.lua), with the ratios of the keyed write's CPU and latency to the unkeyed one's (the
# target: at most 1.3). Each round runs both, A B then B A.
# The services are pinned to SERVICE_CPUS (default 0) and wrk to CLIENT_CPUS (default 1). Prints each run's rate,
# p99 and the service's CPU per write (from /proc/PID/stat), then the medians; the rows and audit events stored.
# It uses the PostgreSQL server of DB_HOST, DB_PORT, DB_USER and DB_PASSWORD, which must be running.
#   [BEFORE=/path/to/selatan] ROUNDS=4 DURATION=5 (seconds of each wrk run) CONNECTIONS=16
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
before=${BEFORE:-}
label_a=before label_b=after lua_a=transaksi_writes.lua lua_b=transaksi_writes.lua
if [[ -z $before ]]; then
  before=$repo/build/selatan
  label_a=unkeyed label_b=keyed lua_b=transaksi_keyed_writes.lua
fi
rounds=${ROUNDS:-4}
duration=${DURATION:-5}
connections=${CONNECTIONS:-16}
service_cpus=${SERVICE_CPUS:-0}
client_cpus=${CLIENT_CPUS:-1}

cmake --build "$repo/build" --target selatan >/dev/null
work=$(mktemp -d /tmp/selatan-bench-writes.XXXXXX)
pids=()
psql_on() { PGPASSWORD=$DB_PASSWORD psql -qAt -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" "$@"; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for d in selatan_bench_writes_before selatan_bench_writes_after; do
    psql_on -d postgres -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME BINARY PORT: a service on 127.0.0.1:PORT over the fresh database selatan_bench_writes_NAME; its pid
# in the variable NAME.
start() {
  local name=$1 binary=$2 port=$3 db=selatan_bench_writes_$1
  psql_on -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" -c "CREATE DATABASE $db" >/dev/null 2>&1
  mkdir -p "$work/$name"
  (
    cd "$work/$name"
    export DB_NAME=$db HTTP_ADDR=127.0.0.1:$port SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd \
      SMTP_PASSWORD=fedcba98765432 MAIL_FROM=noreply@selatan.test NOTIFY_SCHEDULE="0 0 30 2 *" \
      AMQP_URL=${AMQP_URL:-amqp://guest:guest@127.0.0.1:1/}
    exec taskset -c "$service_cpus" "$binary"
  ) >"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "$name" '%s' "$!"
  for _ in $(seq 100); do grep -q "Running on" "$work/$name.out" && return; sleep 0.1; done
  cat "$work/$name.out" >&2
  echo "transaksi_writes: the $name service did not start" >&2
  exit 1
}
start before "$before" 18131
start after "$repo/build/selatan" 18132

ticks() { local s; read -r -a s <"/proc/$1/stat"; echo $((s[13] + s[14])); }

# A wrk latency ("812.00us", "1.20ms", "2.00s") in us.
in_us() { awk -v l="$1" 'BEGIN { n = l + 0; if (l ~ /us$/) print n; else if (l ~ /ms$/) print n * 1000; else print n * 1e6 }'; }

# run PID PORT LUA: one wrk run; prints the rate, the p99, the service's CPU per write in us, the mean latency
# and the p99 in us.
run() {
  local pid=$1 port=$2 lua=$3 t0 t1 rate p99 mean
  t0=$(ticks "$pid")
  taskset -c "$client_cpus" wrk -t1 -c"$connections" -d"${duration}s" --latency \
    -s "$repo/bench/$lua" "http://127.0.0.1:$port" >"$work/wrk.out"
  t1=$(ticks "$pid")
  grep -q "Non-2xx" "$work/wrk.out" && { cat "$work/wrk.out" >&2; echo "transaksi_writes: errors" >&2; exit 1; }
  rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  mean=$(awk '$1 == "Latency" {print $2; exit}' "$work/wrk.out")
  awk -v r="$rate" -v p="$p99" -v t=$((t1 - t0)) -v d="$duration" -v hz="$(getconf CLK_TCK)" \
    -v m="$(in_us "$mean")" -v pu="$(in_us "$p99")" \
    'BEGIN { printf "%.0f %s %.1f %.1f %.1f\n", r, p, t * 1e6 / hz / (r * d), m, pu }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== POST /transaksi/, $connections connections, ${duration} s per run, $rounds rounds: $label_a | $label_b"
rates_a=() rates_b=() cpu_a=() cpu_b=() mean_a=() mean_b=() p99_a=() p99_b=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then a=$(run "$before" 18131 "$lua_a"); b=$(run "$after" 18132 "$lua_b")
  else b=$(run "$after" 18132 "$lua_b"); a=$(run "$before" 18131 "$lua_a"); fi
  read -r ra pa ca ma qa <<<"$a"
  read -r rb pb cb mb qb <<<"$b"
  echo "round $r  $label_a: $ra writes/s, p99 $pa, $ca us CPU per write;  $label_b: $rb writes/s, p99 $pb, $cb us CPU per write"
  rates_a+=("$ra") rates_b+=("$rb") cpu_a+=("$ca") cpu_b+=("$cb") mean_a+=("$ma") mean_b+=("$mb") p99_a+=("$qa")
  p99_b+=("$qb")
done
m_cpu_a=$(printf '%s\n' "${cpu_a[@]}" | median) m_cpu_b=$(printf '%s\n' "${cpu_b[@]}" | median)
m_mean_a=$(printf '%s\n' "${mean_a[@]}" | median) m_mean_b=$(printf '%s\n' "${mean_b[@]}" | median)
m_p99_a=$(printf '%s\n' "${p99_a[@]}" | median) m_p99_b=$(printf '%s\n' "${p99_b[@]}" | median)
echo "median writes/s: $label_a $(printf '%s\n' "${rates_a[@]}" | median), $label_b $(printf '%s\n' "${rates_b[@]}" | median)"
echo "median service CPU per write: $label_a $m_cpu_a us, $label_b $m_cpu_b us"
echo "median mean latency: $label_a $m_mean_a us, $label_b $m_mean_b us; median p99: $label_a $m_p99_a us, $label_b $m_p99_b us"
awk -v a="$m_cpu_a" -v b="$m_cpu_b" -v ma="$m_mean_a" -v mb="$m_mean_b" -v pa="$m_p99_a" -v pb="$m_p99_b" \
  -v la="$label_a" -v lb="$label_b" \
  'BEGIN { printf "ratio %s/%s: CPU per write %.2f, mean latency %.2f, p99 %.2f\n", lb, la, b / a, mb / ma, pb / pa }'
for name in before after; do
  db=selatan_bench_writes_$name
  events=none
  if [[ $(psql_on -d "$db" -c "SELECT to_regclass('audit_events') IS NOT NULL") == t ]]; then
    events=$(psql_on -d "$db" -c "SELECT count(*) FROM audit_events")
  fi
  keys=none
  if [[ $(psql_on -d "$db" -c "SELECT to_regclass('idempotency_keys') IS NOT NULL") == t ]]; then
    keys=$(psql_on -d "$db" -c "SELECT count(*) FROM idempotency_keys")
  fi
  label=$label_a; [[ $name == after ]] && label=$label_b
  echo "$label: $(psql_on -d "$db" -c "SELECT count(*) FROM transaksis") contracts, audit events: $events, idempotency keys: $keys"
done
