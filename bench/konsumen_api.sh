#!/usr/bin/env bash
# The consumer API benchmark, run by hand. Sets up the local PostgreSQL and RabbitMQ, builds the service and the
# benchmark programs, seeds 10,000 consumers, starts the service on a free loopback port and measures:
#   (a) GET /konsumen/:id over random ids with wrk against pgbench running the service's SELECT (prepared),
#       same clients, same time: both rates, their ratio (target >= 0.8), the service's p99, wrk's errors
#       (target 0); pgbench -M extended (the statement unprepared, as the service sends it) and pgbench with the
#       statement ten at a time in one pipeline (8 clients: the database's limit when queries share round trips)
#       run for reference, and
#       the CPU each request costs the service, the database server and the load generator is shown;
#   (b) GET /konsumen/ (all 10,000, whole body) against a bare libpq fetch of the same rows (target <= 1.5 x),
#       then the same library calls timed one by one (bench_konsumen_parts);
#   (c) GET /konsumen_excel/bench with 100,000 consumers against a bare libpq + libxlsxwriter program writing the
#       same cells (target <= 2 x), with the service's peak memory, then the export's stages timed one by one;
#   (d) mixed load: GET /konsumen/:id with wrk as in (a), alone and then beside 4 clients fetching GET /konsumen/
#       (all 10,000) back to back: the by-id rate, p50, p99 and max both times, the listings completed and their
#       mean time, and whether any by-id request waited as long as a whole listing. It runs before (c), which
#       grows the table.
# Each part alternates the service and its baseline and keeps the best of several rounds; the machine's load
# is printed before each part.
#
# Settings (environment): PARTS (default abcd), ROUNDS (rounds of part a, default 3), DURATION (seconds of each
# wrk and pgbench run, default 10), CONNECTIONS (default 64), LIST_ROUNDS (default 15), EXPORT_ROUNDS (default 5),
# BENCH_BUILD_DIR (default build-bench in the checkout).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

parts=${PARTS:-abcd}
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
list_rounds=${LIST_ROUNDS:-15}
export_rounds=${EXPORT_ROUNDS:-5}
build=${BENCH_BUILD_DIR:-$repo/build-bench}
db=selatan_bench_konsumen_api
ids=10000
export_rows=100000
pgbench=/usr/lib/postgresql/15/bin/pgbench

say() { printf '%s\n' "$*"; }
fail() { printf 'konsumen_api: %s\n' "$*" >&2; exit 1; }
for tool in wrk "$pgbench" unzip; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done

# The machine's load: the load averages, and how busy the two cores are over one idle second before a part.
machine_load() {
  local a b
  read -r _ a1 a2 a3 a4 a5 a6 a7 _ < /proc/stat
  sleep 1
  read -r _ b1 b2 b3 b4 b5 b6 b7 _ < /proc/stat
  a=$((a1 + a2 + a3 + a4 + a5 + a6 + a7)); b=$((b1 + b2 + b3 + b4 + b5 + b6 + b7))
  say "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), other work busy" \
      "$(( (100 * ((b - a) - (b4 - a4))) / ((b - a) > 0 ? (b - a) : 1) ))% of the cores over the last second"
}

say "== setting up"
start_postgres
start_rabbitmq
mkdir -p "$build"
build_log=$build/konsumen_api-build.log
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build_log" 2>&1 ||
  { tail -n 30 "$build_log"; fail "cmake failed"; }
targets=(selatan bench_konsumen_seed)
[[ $parts == *b* ]] && targets+=(bench_konsumen_list)
[[ $parts == *c* ]] && targets+=(bench_konsumen_export bench_konsumen_xlsx_bare)
[[ $parts == *[bc]* ]] && targets+=(bench_konsumen_parts)
cmake --build "$build" --target "${targets[@]}" >>"$build_log" 2>&1 ||
  { tail -n 30 "$build_log"; fail "the build failed (see $build_log)"; }
"$build/bench/bench_konsumen_seed" "$db" "$ids" fresh

work=$(mktemp -d /tmp/selatan-bench-konsumen.XXXXXX)
service_pid=
cleanup() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/static/excel" "$work/conf"
echo "RunMode = prod" >"$work/conf/app.conf"
(
  cd "$work"
  export DB_NAME=$db HTTP_ADDR=127.0.0.1:0 SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd \
    SMTP_PASSWORD=fedcba98765432 MAIL_FROM=noreply@selatan.test NOTIFY_SCHEDULE="0 0 30 2 *"
  exec "$build/selatan"
) >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's|.*http server Running on http://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$work/service.out")
  [[ -n $port ]] && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.out" "$work/service.err" >&2; fail "the service stopped"; }
  sleep 0.1
done
[[ -n $port ]] || fail "the service did not start within 30 s"
say "service: pid $service_pid on 127.0.0.1:$port, working directory $work"

key() { sed -n "s/^$1=//p" "$2"; }

# CPU accounting for part (a), in clock ticks (user + system) of whole processes, threads included.
ticks_of() {
  local t=0 p s
  for p in "$@"; do
    read -r -a s 2>/dev/null <"/proc/$p/stat" || continue
    t=$((t + s[13] + s[14]))
  done
  echo "$t"
}
# The server processes serving the benchmark database (their titles read "postgres: USER DATABASE ...").
db_backends() {
  local f title
  for f in /proc/[0-9]*/cmdline; do
    title=
    read -r -d '' title 2>/dev/null <"$f" || true
    [[ $title == "postgres: $DB_USER $db "* ]] && { f=${f#/proc/}; echo "${f%/cmdline}"; }
  done
  return 0
}
# Minor page faults and CPU ticks of the service so far.
service_counters() { local s; read -r -a s <"/proc/$service_pid/stat"; echo "${s[9]} $((s[13] + s[14]))"; }
# What the service spent on each of $3 requests between two service_counters readings $1 and $2.
service_cost() {
  local f0 t0 f1 t1
  read -r f0 t0 <<<"$1"; read -r f1 t1 <<<"$2"
  awk -v f=$((f1 - f0)) -v t=$((t1 - t0)) -v n="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "service per request: %.1f ms CPU, %.0f minor page faults (%.1f MiB of fresh pages)\n",
             t * 1000 / hz / n, f / n, f / n * 4 / 1024 }'
}
# Busy and total ticks of the whole machine.
machine_ticks() {
  local _c u n s i w q f _rest
  read -r _c u n s i w q f _rest </proc/stat
  echo "$((u + n + s + q + f)) $((u + n + s + i + w + q + f))"
}
# Samples the CPU of the service, the database's server processes, the load generator (pid $1) and the whole
# machine from 2 s into a run of $2 s until 2 s before its end; prints the tick deltas and the window's length.
cpu_window() {
  local gen=$1 secs=$2 s0 b0 g0 m0 s1 b1 g1 m1 t0 t1
  sleep 2
  s0=$(ticks_of "$service_pid"); b0=$(ticks_of $(db_backends)); g0=$(ticks_of "$gen")
  m0=$(machine_ticks); t0=$(date +%s%N)
  sleep $((secs - 4))
  s1=$(ticks_of "$service_pid"); b1=$(ticks_of $(db_backends)); g1=$(ticks_of "$gen")
  m1=$(machine_ticks); t1=$(date +%s%N)
  echo "$((s1 - s0)) $((b1 - b0)) $((g1 - g0)) $((${m1% *} - ${m0% *})) $((${m1#* } - ${m0#* }))" \
    "$(((t1 - t0) / 1000000))"
}
# CPU microseconds per request from ticks over a window of ms milliseconds at a rate in requests per second.
per_request() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v ms="$2" -v rate="$3" \
    'BEGIN { printf "%.0f", t * 1e6 / hz / (rate * ms / 1000) }'
}

# One run of pgbench with the service's statement in the given protocol mode; the output goes to $2, the CPU
# window to $2.cpu. $3 and $4 name another script and another number of clients.
run_pgbench() {
  local mode=$1 out=$2 script=${3:-$repo/bench/konsumen_by_id.sql} clients=${4:-$connections} gen
  PGPASSWORD=$DB_PASSWORD "$pgbench" -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -n -M "$mode" -c "$clients" \
    -j 2 -T "$duration" -D ids=$ids -f "$script" "$db" >"$out" 2>&1 &
  gen=$!
  if ((duration >= 6)); then cpu_window "$gen" "$duration" >"$out.cpu"; fi
  wait "$gen" || { cat "$out"; fail "pgbench failed"; }
}
tps_of() { sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' "$1"; }
failed_of() { sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$1"; }
# "database server N us + pgbench N us" per transaction from a CPU window file and a rate.
pgbench_cpu() {
  local _s b g _m _t ms
  [[ -s $1 ]] || return 0
  read -r _s b g _m _t ms <"$1"
  echo "CPU per transaction: database server $(per_request "$b" "$ms" "$2") us +" \
    "pgbench $(per_request "$g" "$ms" "$2") us"
}

if [[ $parts == *a* ]]; then
  say ""
  say "== (a) GET /konsumen/:id, random ids 1..$ids: wrk against pgbench -M prepared," \
      "$connections clients, ${duration} s, $rounds rounds"
  say "   (pgbench -M extended, the statement unprepared as the service sends it, and pgbench with pipelines of" \
      "10 statements over 8 clients run too, for reference)"
  machine_load
  best_wrk=0 best_pg=0 best_ext=0 best_pipe=0 best_p99= worst_p99=0 errors=0
  for r in $(seq "$rounds"); do
    KONSUMEN_IDS=$ids wrk -t2 -c"$connections" -d"${duration}s" -s "$repo/bench/konsumen_by_id.lua" \
      "http://127.0.0.1:$port" >"$work/wrk.$r" 2>&1 &
    gen=$!
    if ((duration >= 6)); then cpu_window "$gen" "$duration" >"$work/wrk.$r.cpu"; fi
    wait "$gen" || { cat "$work/wrk.$r"; fail "wrk failed"; }
    run_pgbench prepared "$work/pgbench.$r"
    run_pgbench extended "$work/pgbench-extended.$r"
    run_pgbench prepared "$work/pgbench-pipelined.$r" "$repo/bench/konsumen_by_id_pipeline.sql" 8
    rate=$(key wrk_rate "$work/wrk.$r"); p99=$(key wrk_p99_ms "$work/wrk.$r"); e=$(key wrk_errors "$work/wrk.$r")
    tps=$(tps_of "$work/pgbench.$r"); ext=$(tps_of "$work/pgbench-extended.$r")
    pipe=$(tps_of "$work/pgbench-pipelined.$r")
    [[ -n $rate && -n $tps && -n $ext && -n $pipe ]] ||
      { cat "$work/wrk.$r" "$work/pgbench.$r" "$work/pgbench-pipelined.$r"; fail "no rate in the output"; }
    pipe=$(awk -v t="$pipe" 'BEGIN { printf "%.0f", t * 10 }')  # ten statements a transaction
    say "round $r:"
    say "  service             $rate req/s (p50 $(key wrk_p50_ms "$work/wrk.$r") ms, p99 $p99 ms," \
        "max $(key wrk_max_ms "$work/wrk.$r") ms; errors $e: $(key wrk_error_kinds "$work/wrk.$r"))"
    if [[ -s $work/wrk.$r.cpu ]]; then
      read -r ws wb wg wm wt wms <"$work/wrk.$r.cpu"
      say "                      CPU per request: service $(per_request "$ws" "$wms" "$rate") us + database server" \
          "$(per_request "$wb" "$wms" "$rate") us + wrk $(per_request "$wg" "$wms" "$rate") us;" \
          "work of others $((100 * (wm - ws - wb - wg) / wt))% of the machine"
    fi
    say "  pgbench prepared    $tps tps (failed $(failed_of "$work/pgbench.$r"));" \
        "$(pgbench_cpu "$work/pgbench.$r.cpu" "$tps")"
    say "  pgbench extended    $ext tps (failed $(failed_of "$work/pgbench-extended.$r"));" \
        "$(pgbench_cpu "$work/pgbench-extended.$r.cpu" "$ext")"
    say "  pgbench pipelined   $pipe statements/s (failed $(failed_of "$work/pgbench-pipelined.$r"));" \
        "$(pgbench_cpu "$work/pgbench-pipelined.$r.cpu" "$pipe" | sed 's/per transaction/per statement/')"
    errors=$((errors + e))
    if awk -v a="$rate" -v b="$best_wrk" 'BEGIN { exit !(a > b) }'; then best_wrk=$rate best_p99=$p99; fi
    if awk -v a="$tps" -v b="$best_pg" 'BEGIN { exit !(a > b) }'; then best_pg=$tps; fi
    if awk -v a="$ext" -v b="$best_ext" 'BEGIN { exit !(a > b) }'; then best_ext=$ext; fi
    if awk -v a="$pipe" -v b="$best_pipe" 'BEGIN { exit !(a > b) }'; then best_pipe=$pipe; fi
    worst_p99=$(awk -v a="$p99" -v b="$worst_p99" 'BEGIN { print (a > b ? a : b) }')
  done
  say "service (wrk)              best $best_wrk req/s, p99 $best_p99 ms in that round (worst p99 $worst_p99 ms)"
  say "pgbench -M prepared        best $best_pg tps"
  say "pgbench -M extended        best $best_ext tps" \
      "($(awk -v a="$best_ext" -v b="$best_pg" 'BEGIN { printf "%.2f", a / b }') of prepared)"
  say "pgbench pipelined          best $best_pipe statements/s" \
      "($(awk -v a="$best_pipe" -v b="$best_pg" 'BEGIN { printf "%.2f", a / b }') x prepared: the database's limit" \
      "with pipelining)"
  awk -v a="$best_wrk" -v b="$best_pg" 'BEGIN { r = a / b
    printf "ratio service / prepared   %.2f (target >= 0.8) %s\n", r, (r >= 0.8 ? "MET" : "MISSED") }'
  say "wrk errors                 $errors over all rounds (target 0) $([[ $errors -eq 0 ]] && echo MET || echo MISSED)"
  kill -0 "$service_pid" 2>/dev/null || fail "the service stopped during part (a)"
fi

if [[ $parts == *b* ]]; then
  say ""
  say "== (b) GET /konsumen/ (all $ids) against a bare libpq fetch, $list_rounds rounds"
  machine_load
  before=$(service_counters)
  "$build/bench/bench_konsumen_list" "$port" "$db" "$list_rounds"
  service_cost "$before" "$(service_counters)" $((list_rounds + 1))
  say "-- the same library calls timed one by one in a process of their own (best of $list_rounds):"
  "$build/bench/bench_konsumen_parts" "$db" "$list_rounds" list
fi

if [[ $parts == *d* ]]; then
  say ""
  say "== (d) mixed load: GET /konsumen/:id over random ids with wrk, $connections connections, ${duration} s," \
      "alone and then beside 4 clients fetching GET /konsumen/ (all $ids) back to back"
  machine_load
  by_id() {
    KONSUMEN_IDS=$ids wrk -t2 -c"$connections" -d"${2:-$duration}s" --latency -s "$repo/bench/konsumen_by_id.lua" \
      "http://127.0.0.1:$port" >"$1" 2>&1 || { cat "$1"; fail "wrk failed"; }
  }
  # The listing clients: a wrk thread and a connection each, timing every listing they complete.
  cat >"$work/listing.lua" <<'EOF'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("list_requests=%d\nlist_mean_ms=%.1f\nlist_errors=%d\n", summary.requests,
                         latency.mean / 1e3, e.connect + e.read + e.write + e.status + e.timeout))
end
EOF
  # The pool makes its database connections lazily, so a fresh service is slow for its first second or so: warm it.
  by_id "$work/warm-up" 2
  by_id "$work/alone"
  wrk -t4 -c4 -d"${duration}s" --timeout 60s -s "$work/listing.lua" "http://127.0.0.1:$port/konsumen/" \
    >"$work/listings" 2>&1 &
  listings=$!
  by_id "$work/beside"
  wait "$listings" || { cat "$work/listings"; fail "the listing clients failed"; }
  figures() {
    say "$1 $(key wrk_rate "$2") req/s, p50 $(key wrk_p50_ms "$2") ms, p99 $(key wrk_p99_ms "$2") ms," \
        "max $(key wrk_max_ms "$2") ms, errors $(key wrk_errors "$2")"
  }
  figures "by id alone           " "$work/alone"
  figures "by id beside listings " "$work/beside"
  n=$(key list_requests "$work/listings") mean=$(key list_mean_ms "$work/listings")
  say "listings               $n completed, mean $mean ms each, errors $(key list_errors "$work/listings")"
  ((n > 0)) || { cat "$work/listings"; fail "no listing completed"; }
  awk -v a="$(key wrk_p99_ms "$work/alone")" -v b="$(key wrk_p99_ms "$work/beside")" \
      -v max="$(key wrk_max_ms "$work/beside")" -v list="$mean" 'BEGIN { w = max >= list
    printf "verdict: by-id p99 %.1f ms beside the listings against %.1f ms alone (%.1f x); by-id max %.1f ms %s" \
           " the mean listing time %.1f ms: %s\n", b, a, b / a, max, (w ? ">=" : "<"), list,
           (w ? "a by-id request waited as long as a whole listing" : "no by-id request waited for a whole listing") }'
  kill -0 "$service_pid" 2>/dev/null || fail "the service stopped during part (d)"
fi

if [[ $parts == *c* ]]; then
  say ""
  say "== (c) GET /konsumen_excel/bench with $export_rows consumers against bare libpq + libxlsxwriter," \
      "$export_rounds rounds"
  "$build/bench/bench_konsumen_seed" "$db" "$export_rows"
  machine_load
  before=$(service_counters)
  "$build/bench/bench_konsumen_export" "$port" "$service_pid" "$build/bench/bench_konsumen_xlsx_bare" "$db" \
    "$work" "$export_rounds"
  service_cost "$before" "$(service_counters)" "$export_rounds"
  # Both workbooks must hold the same cells and the same shared strings.
  cells() { unzip -p "$1" xl/worksheets/sheet1.xml | grep -o '<c ' | wc -l; }
  strings() { unzip -p "$1" xl/sharedStrings.xml | grep -o '<si>' | wc -l; }
  s_cells=$(cells "$work/static/excel/bench.xlsx") b_cells=$(cells "$work/bare.xlsx")
  s_strings=$(strings "$work/static/excel/bench.xlsx") b_strings=$(strings "$work/bare.xlsx")
  say "cells                             service $s_cells, bare $b_cells;" \
      "shared strings service $s_strings, bare $b_strings"
  [[ $s_cells == "$b_cells" && $s_strings == "$b_strings" ]] || fail "the two workbooks do not hold the same cells"
  say "-- the export's library calls timed one by one in a process of their own (best of 3):"
  "$build/bench/bench_konsumen_parts" "$db" 3 export
fi
kill -0 "$service_pid" 2>/dev/null || fail "the service stopped"
