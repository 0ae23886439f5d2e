#!/usr/bin/env bash
# The nightly run at the size the ledger grows to, run by hand: BENCH_CONSUMERS consumers (default 100,000)
# against the test relay (offering PIPELINING) answering RELAY_DELAY_MS late on every round trip (default 50, a
# relay some way off), mailed in each configuration of CONFIGS, "concurrency instances mails-per-connection"
# separated by commas (default "1 1 1,16 2 100": the defaults, one dialogue per mail, as the baseline; then two
# instances of 16 dialogues each sending 100 mails a session), each on a run of its own that the schedule starts
# at a whole minute. Each mails for WINDOW seconds (default 60; FULL=1 lets the run end instead) and prints,
# measured in this one run: mails per second and the speed-up against the first configuration; each instance's
# resident memory at the window's start, at its end and its peak (it holds a page of 100 consumers per dialogue,
# never the ledger, so it stays flat); and the CPU (user and system) each mail costs the service. The relay runs
# on RELAY_CPUS (default 0-1) and the instances on SERVICE_CPUS (default 2-5), so that they share no core.
# BENCH_BUILD_DIR picks the build (default build-bench); BENCH_SERVICES=given uses the PostgreSQL server of
# DB_HOST, DB_PORT, DB_USER and DB_PASSWORD instead of starting one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

consumers=${BENCH_CONSUMERS:-100000}
delay=${RELAY_DELAY_MS:-50}
configs=${CONFIGS:-1 1 1,16 2 100}
relay_cpus=${RELAY_CPUS:-0-1}
service_cpus=${SERVICE_CPUS:-2-5}
window=${WINDOW:-60}
build=${BENCH_BUILD_DIR:-$repo/build-bench}
db=selatan_bench_fleet
say() { printf '%s\n' "$*"; }
fail() { printf 'nightly_fleet: %s\n' "$*" >&2; exit 1; }

say "== setting up"
[[ ${BENCH_SERVICES:-} == given ]] || start_postgres >/dev/null
mkdir -p "$build"
log=$build/nightly_fleet-build.log
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || { tail -n 30 "$log"; fail "cmake failed"; }
cmake --build "$build" --target selatan >>"$log" 2>&1 || { tail -n 30 "$log"; fail "the build failed (see $log)"; }
psql_value() { PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$1" -Atqc "$2"; }

work=$(mktemp -d /tmp/selatan-nightly-fleet.XXXXXX)
pids=()
relay_pid=
stop_instances() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_instances; [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

export DB_NAME=$db HTTP_ADDR=off AMQP_URL=amqp://guest:guest@127.0.0.1:1/ SMTP_HOST=127.0.0.1 \
  SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432 MAIL_FROM=noreply@selatan.test NOTIFY_ZONE=UTC

if [[ $(psql_value postgres "SELECT count(*) FROM pg_database WHERE datname = '$db'") == 0 ]]; then
  psql_value postgres "CREATE DATABASE $db" >/dev/null
fi
NOTIFY_SCHEDULE="0 0 30 2 *" "$build/selatan" orm syncdb >/dev/null
if [[ $(psql_value "$db" "SELECT count(*) FROM konsumens") != "$consumers" ]]; then
  psql_value "$db" "TRUNCATE konsumens CASCADE" >/dev/null
  psql_value "$db" "INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date)
    SELECT 'Konsumen ' || i, 'k' || i || '@example.test', '1990-05-17', now(), now()
    FROM generate_series(1, $consumers) i" >/dev/null
fi

taskset -c "$relay_cpus" /usr/bin/python3 "$repo/tools/smtp_relay.py" --port 0 --delay "$delay" --ext PIPELINING \
  >"$work/relay.out" 2>&1 &
relay_pid=$!
for _ in $(seq 50); do grep -q '^listening on' "$work/relay.out" && break; sleep 0.1; done
export SMTP_PORT=$(sed -n 's/^listening on //p' "$work/relay.out")
[[ -n $SMTP_PORT ]] || fail "the relay did not start"

# What every page of the run shows: the consumers whose turn has come.
done_now() {
  psql_value "$db" "SELECT coalesce((SELECT sum(consumers_done) FROM nightly_run_pages), 0) +
    coalesce((SELECT sum(consumers_done) FROM nightly_runs WHERE ended_at IS NOT NULL), 0)"
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { local s; read -r -a s <"/proc/$1/stat"; echo $((s[13] + s[14])); }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

baseline=
say "== $consumers consumers, the relay answering each round trip $delay ms late, $( [[ ${FULL:-0} == 1 ]] && echo "to the run's end" || echo "$window s per configuration")"
printf '%-12s %-10s %-10s %10s %9s  %-34s %s\n' concurrency instances mails/conn mails/s speed-up "RSS MiB start/end/peak, each" "CPU per mail"
IFS=, read -r -a config_list <<<"$configs"
for config in "${config_list[@]}"; do
  read -r concurrency instances per_connection <<<"$config"
  # No earlier run may be resumed by the instances that start now.
  psql_value "$db" "SET client_min_messages TO warning; DROP TABLE IF EXISTS nightly_run_pages, nightly_runs, nightly_run_retries" >/dev/null
  schedule=$(date -u -d '+65 seconds' +'%-M %-H * * *')
  for i in $(seq "$instances"); do
    NOTIFY_SCHEDULE=$schedule NOTIFY_CONCURRENCY=$concurrency NOTIFY_MAILS_PER_CONNECTION=${per_connection:-1} \
      INSTANCE_NAME=bench-$i taskset -c "$service_cpus" "$build/selatan" >"$work/instance-$i.out" 2>&1 &
    pids+=($!)
  done
  until [[ $(psql_value "$db" "SELECT to_regclass('nightly_runs') IS NOT NULL") == t &&
           $(psql_value "$db" "SELECT count(*) FROM nightly_runs") == 1 ]]; do sleep 0.2; done
  sleep 2  # past the claim and the first dialogues
  start=$(date +%s.%N); done_start=$(done_now)
  declare -A rss_start=() rss_peak=() cpu_start=()
  for p in "${pids[@]}"; do rss_start[$p]=$(rss_kib "$p"); rss_peak[$p]=${rss_start[$p]}; cpu_start[$p]=$(cpu_ticks "$p"); done
  while :; do
    sleep 1
    for p in "${pids[@]}"; do r=$(rss_kib "$p"); (( r > rss_peak[$p] )) && rss_peak[$p]=$r; done
    if [[ ${FULL:-0} == 1 ]]; then
      [[ $(psql_value "$db" "SELECT ended_at IS NOT NULL FROM nightly_runs") == t ]] && break
    else
      (( $(date +%s) - ${start%.*} >= window )) && break
    fi
  done
  done_end=$(done_now); end=$(date +%s.%N)
  ticks=0; memory=
  for p in "${pids[@]}"; do
    ticks=$(( ticks + $(cpu_ticks "$p") - cpu_start[$p] ))
    memory+="$(mib "${rss_start[$p]}")/$(mib "$(rss_kib "$p")")/$(mib "${rss_peak[$p]}") "
  done
  rate=$(awk -v n=$(( done_end - done_start )) -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", n / (e - s) }')
  baseline=${baseline:-$rate}
  speedup=$(awk -v r="$rate" -v b="$baseline" 'BEGIN { printf "%.2f", r / b }')
  cpu=$(awk -v t="$ticks" -v n=$(( done_end - done_start )) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f ms", n ? t * 1000 / hz / n : 0 }')
  printf '%-12s %-10s %-10s %10s %9s  %-34s %s\n' "$concurrency" "$instances" "${per_connection:-1}" "$rate" \
    "${speedup}x" "$memory" "$cpu"
  stop_instances
done
