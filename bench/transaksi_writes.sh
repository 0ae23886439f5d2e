#!/usr/bin/env bash
# What a contract write costs, run by hand: POST /transaksi/ (wrk, CONNECTIONS connections, default 16) against
# two service binaries side by side, each on a fresh database of its own: BEFORE (a binary built from an earlier
# commit, e.g. one without audit events; required) and this checkout's build. Each round runs both, A B then B A.
# The services are pinned to SERVICE_CPUS (default 0) and wrk to CLIENT_CPUS (default 1). Prints each run's rate,
# p99 and the service's CPU per write (from /proc/PID/stat), then the medians; the rows and audit events stored.
# It uses the PostgreSQL server of DB_HOST, DB_PORT, DB_USER and DB_PASSWORD, which must be running.
#   BEFORE=/path/to/selatan ROUNDS=4 DURATION=5 (seconds of each wrk run) CONNECTIONS=16
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
before=${BEFORE:?BEFORE names the binary to compare with}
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

# run PID PORT: one wrk run; prints the rate, the p99 and the service's CPU per write in us.
run() {
  local pid=$1 port=$2 t0 t1 rate p99
  t0=$(ticks "$pid")
  taskset -c "$client_cpus" wrk -t1 -c"$connections" -d"${duration}s" --latency \
    -s "$repo/bench/transaksi_writes.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
  t1=$(ticks "$pid")
  grep -q "Non-2xx" "$work/wrk.out" && { cat "$work/wrk.out" >&2; echo "transaksi_writes: errors" >&2; exit 1; }
  rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  awk -v r="$rate" -v p="$p99" -v t=$((t1 - t0)) -v d="$duration" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %s %.1f\n", r, p, t * 1e6 / hz / (r * d) }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== POST /transaksi/, $connections connections, ${duration} s per run, $rounds rounds"
rates_a=() rates_b=() cpu_a=() cpu_b=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then a=$(run "$before" 18131); b=$(run "$after" 18132)
  else b=$(run "$after" 18132); a=$(run "$before" 18131); fi
  read -r ra pa ca <<<"$a"
  read -r rb pb cb <<<"$b"
  echo "round $r  before: $ra writes/s, p99 $pa, $ca us CPU per write;  after: $rb writes/s, p99 $pb, $cb us CPU per write"
  rates_a+=("$ra") rates_b+=("$rb") cpu_a+=("$ca") cpu_b+=("$cb")
done
echo "median writes/s: before $(printf '%s\n' "${rates_a[@]}" | median), after $(printf '%s\n' "${rates_b[@]}" | median)"
echo "median service CPU per write: before $(printf '%s\n' "${cpu_a[@]}" | median) us, after $(printf '%s\n' "${cpu_b[@]}" | median) us"
for name in before after; do
  db=selatan_bench_writes_$name
  events=none
  if [[ $(psql_on -d "$db" -c "SELECT to_regclass('audit_events') IS NOT NULL") == t ]]; then
    events=$(psql_on -d "$db" -c "SELECT count(*) FROM audit_events")
  fi
  echo "$name: $(psql_on -d "$db" -c "SELECT count(*) FROM transaksis") contracts, audit events: $events"
done
