#!/usr/bin/env bash
# The ledger at the size it grows to, run by hand: listings, the export and the by-consumer lookups over a
# million consumers and ten million instalments, and many clients listing at once, each against a baseline
# measured in the same run. Sets up the local PostgreSQL, builds the service and the benchmark programs
# (BENCH_BUILD_DIR, default build-bench), seeds with bench_ledger_seed, and prints:
#   (a) GET /konsumen/ over 10,000, 100,000 and 1,000,000 consumers: time against a bare libpq fetch of the same
#       rows (bench_konsumen_list, alternated; target <= 1.3 x) and the service's peak resident memory above idle
#       during one listing (target < 64 MiB, whatever the row count);
#   (b) GET /konsumen_excel/ of 1,000,000 consumers, the file sent back: time against bare libpq + libxlsxwriter
#       in its constant-memory mode writing the same cells (target <= 1.0 x), and the service's peak memory above
#       idle (target < 64 MiB);
#   (c) GET /transaksi/konsumen/:id and GET /transaksidetails/:id over 1,000,000 contracts and 10,000,000
#       instalments, random consumers, without and then with the lookup indexes (selatan orm indexes -apply):
#       wrk's rate, p50 and p99 and the service's CPU per request, against pgbench running the same statements
#       for the same time;
#   (d) 32 clients listing a 27 MB reply at once: reading as fast as they can, reading slowly (1 MiB/s), and
#       reading the head and stopping; the service's peak memory above idle against REPLY_MEMORY_LIMIT (64 MiB
#       here), measured from the first request after start-up;
#   (e) the filtered consumer listings over 1,000,000 consumers with the lookup indexes (selatan orm indexes
#       -apply): GET /konsumen/?Nik=eq.X of random consumers against pgbench running the statement the service
#       sends for it (the service's time per request at most 1.2 x pgbench's), GET
#       /konsumen/?Full_name=ilike.*santoso N* at CONNECTIONS clients (p99 under 50 ms), both with the service's
#       CPU per request, and GET /konsumen/?Salary=lte.3100000 (100,000 consumers) against a bare libpq fetch of
#       the same rows by the same statement (bench_konsumen_list; target <= 1.3 x).
# Settings: PARTS (default abcd; e on request), ROUNDS (listing rounds, default 5), DURATION (seconds of each wrk
# and pgbench run, default 10), CONNECTIONS (of parts c and e, default 16), LOOKUP_CONNECTIONS_PER_THREAD (the
# service's DB_CONNECTIONS_PER_THREAD in part e, default 2 as the service's own: pipelined on so few, the
# statements of many requests wait for one another on the database, where pgbench's clients have a backend each;
# CONNECTIONS / 2 gives the service as many backends), DB_PREFIX (of the databases' names,
# default selatan_scale; a seeded database of the right size is kept between runs), SERVICE_CPUS and LOAD_CPUS
# (taskset's CPU lists for the service and for wrk, pgbench and the benchmark programs; default unpinned). With
# DB_HOST set (and DB_PORT, DB_USER, DB_PASSWORD), that PostgreSQL server is used as it is; otherwise the local
# one is started.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

parts=${PARTS:-abcd}
rounds=${ROUNDS:-5}
duration=${DURATION:-10}
connections=${CONNECTIONS:-16}
db_prefix=${DB_PREFIX:-selatan_scale}
lookup_connections=${LOOKUP_CONNECTIONS_PER_THREAD:-2}
service_pin=(); load=()
[[ -n ${SERVICE_CPUS:-} ]] && service_pin=(taskset -c "$SERVICE_CPUS")
[[ -n ${LOAD_CPUS:-} ]] && load=(taskset -c "$LOAD_CPUS")
build=${BENCH_BUILD_DIR:-$repo/build-bench}
pgbench=/usr/lib/postgresql/15/bin/pgbench
say() { printf '%s\n' "$*"; }
fail() { printf 'ledger_scale: %s\n' "$*" >&2; exit 1; }
for tool in wrk "$pgbench" curl python3; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done

say "== setting up"
[[ -n ${DB_HOST:-} ]] || start_postgres >/dev/null
mkdir -p "$build"
log=$build/ledger_scale-build.log
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || { tail -n 30 "$log"; fail "cmake failed"; }
cmake --build "$build" --target selatan bench_ledger_seed bench_konsumen_list bench_konsumen_xlsx_bare >>"$log" 2>&1 ||
  { tail -n 30 "$log"; fail "the build failed (see $log)"; }

work=$(mktemp -d /tmp/selatan-ledger-scale.XXXXXX)
service_pid=
stop_service() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"; wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=
}
cleanup() { stop_service; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/static/excel"

# Starts the service on database $1 with any further VAR=value settings; sets service_pid and port.
start_service() {
  local db=$1; shift
  stop_service
  (
    cd "$work"
    export DB_NAME=$db HTTP_ADDR=127.0.0.1:0 AMQP_URL=amqp://guest:guest@127.0.0.1:1/ SMTP_HOST=127.0.0.1 \
      SMTP_PORT=1 SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432 MAIL_FROM=noreply@selatan.test \
      NOTIFY_SCHEDULE="0 0 30 2 *" "$@"
    exec "${service_pin[@]}" "$build/selatan"
  ) >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's|.*Running on http://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$work/service.out")
    [[ -n $port ]] && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.out" "$work/service.err" >&2; fail "the service stopped"; }
    sleep 0.1
  done
  [[ -n $port ]] || fail "the service did not start"
  sleep 1  # its connections open
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status"; }
reset_peak() { echo 5 >"/proc/$service_pid/clear_refs"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
seeded() {  # database, consumers, contracts, instalments: made once per size
  local db=$1 count
  count=$(psql_value "$db" "SELECT count(*) FROM konsumens" 2>/dev/null || echo 0)
  if [[ $count != "$2" ]]; then "$build/bench/bench_ledger_seed" "$@" | sed 's/^/  seed: /'; fi
}
psql_value() {
  PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$1" -Atqc "$2"
}
cpu_ticks() { local s; read -r -a s <"/proc/$service_pid/stat"; echo $((s[13] + s[14])); }

# against_pgbench LABEL PATH_PREFIX PATH_SUFFIX FIRST_ID LAST_ID SQL_FILE CLIENTS SECONDS: wrk asking
# PATH_PREFIX<id>PATH_SUFFIX of random ids FIRST_ID..LAST_ID (3 s unmeasured first: the service's connections and
# the tables' pages warm as a running service's are), then pgbench running SQL_FILE for as long with as many
# clients; prints wrk's rate, p50 and p99 and the service's CPU per request, pgbench's, and the service's time
# per request over pgbench's at the same number of clients (pgbench's rate over the service's), which it leaves
# in time_ratio, and the service's p99 in service_p99.
against_pgbench() {
  local label=$1 prefix=$2 suffix=$3 first=$4 last=$5 file=$6 c=$7 d=$8 w t0 cpu pg threads=2
  (( c < 2 )) && threads=1
  local -a lua_env=(env PATH_PREFIX="$prefix" PATH_SUFFIX="$suffix" FIRST_ID="$first" KONSUMEN_IDS="$last")
  "${lua_env[@]}" "${load[@]}" wrk -t"$threads" -c"$c" -d3s --timeout 60s -s "$repo/bench/konsumen_by_id.lua" \
    "http://127.0.0.1:$port" >/dev/null
  t0=$(cpu_ticks)
  w=$("${lua_env[@]}" "${load[@]}" wrk -t"$threads" -c"$c" -d"${d}s" --timeout 60s -s "$repo/bench/konsumen_by_id.lua" \
        "http://127.0.0.1:$port" | grep '^wrk_')
  cpu=$(awk -v t=$(( $(cpu_ticks) - t0 )) -v n="$(echo "$w" | sed -n 's/^wrk_requests=//p')" \
          -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0) }')
  rm -f "$work"/pgbench_log*
  (cd "$work" && PGPASSWORD=$DB_PASSWORD "${load[@]}" "$pgbench" -n -M prepared -c"$c" -j"$threads" -T"$d" -f "$file" -l \
     --log-prefix=pgbench_log -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" "$db" >"$work/pgbench.out" 2>&1) || true
  pg=$(cat "$work"/pgbench_log* 2>/dev/null | awk '{print $3 / 1000}' | sort -n |
       awk -v d="$d" '{ v[NR] = $1 } END { if (NR == 0) { print "rate=0 p50=- p99=-"; exit }
         i = int(NR * 0.5) + 1; if (i > NR) i = NR; j = int(NR * 0.99) + 1; if (j > NR) j = NR
         printf "rate=%.1f p50=%.3f p99=%.3f", NR / d, v[i], v[j] }')
  time_ratio=$(awk -v s="$(echo "$w" | sed -n 's/^wrk_rate=//p')" -v p="$(echo "$pg" | sed 's/^rate=\([0-9.]*\).*/\1/')" \
                 'BEGIN { printf "%.2f", (s > 0 ? p / s : 0) }')
  service_p99=$(echo "$w" | sed -n 's/^wrk_p99_ms=//p')
  say "  $label service $(echo "$w" | grep -E 'wrk_(rate|p50_ms|p99_ms|errors)=' | tr '\n' ' ')" \
      "cpu_per_request_us=$cpu | pgbench $pg ms | time per request service/pgbench $time_ratio"
}
# verdict VALUE OPERATOR LIMIT: MET or MISSED.
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "<" ? v < l : v <= l); print (ok ? "MET" : "MISSED") }'; }

if [[ $parts == *a* ]]; then
  say "== (a) GET /konsumen/ against a bare libpq fetch, and the service's memory"
  for n in 10000 100000 1000000; do
    db=${db_prefix}_$n
    seeded "$db" "$n"
    start_service "$db"
    idle=$(rss_kib); reset_peak
    curl -s -o /dev/null "http://127.0.0.1:$port/konsumen/"
    say "$n consumers: peak above idle during the first listing $(mib $(( $(peak_kib) - idle ))) (idle $(mib "$idle"))"
    t0=$(cpu_ticks)
    "${load[@]}" "$build/bench/bench_konsumen_list" "$port" "$db" "$rounds" | sed 's/^/  /'
    say "  service CPU per listing: $(awk -v t=$(( $(cpu_ticks) - t0 )) -v n=$((rounds + 1)) -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.0f ms", t * 1000 / hz / n }')"
  done
fi

if [[ $parts == *b* ]]; then
  say "== (b) the export of 1,000,000 consumers against libxlsxwriter's constant-memory mode"
  db=${db_prefix}_1000000
  seeded "$db" 1000000
  start_service "$db"
  best_service=; best_bare=; peak=0
  for r in $(seq 3); do
    idle=$(rss_kib); reset_peak
    s=$(curl -s -o "$work/got.xlsx" -w '%{time_total}' "http://127.0.0.1:$port/konsumen_excel/bench")
    p=$(( $(peak_kib) - idle )); (( p > peak )) && peak=$p
    b=$("${load[@]}" "$build/bench/bench_konsumen_xlsx_bare" "$db" "$work/bare.xlsx" constant | sed -n 's/.*total_ms=\([0-9.]*\).*/\1/p')
    b=$(awk -v ms="$b" 'BEGIN { print ms / 1000 }')
    best_service=$(awk -v a="${best_service:-1e9}" -v b="$s" 'BEGIN { print (b < a ? b : a) }')
    best_bare=$(awk -v a="${best_bare:-1e9}" -v b="$b" 'BEGIN { print (b < a ? b : a) }')
    say "  round $r: service $s s (file $(stat -c %s "$work/got.xlsx") bytes), bare $b s"
  done
  say "export: best service $best_service s, best bare $best_bare s, ratio" \
      "$(awk -v a="$best_service" -v b="$best_bare" 'BEGIN { printf "%.2f", a / b }') (target <= 1.0);" \
      "service peak above idle $(mib "$peak") (target < 64 MiB)"
fi

if [[ $parts == *c* ]]; then
  say "== (c) the by-consumer lookups over 1,000,000 contracts and 10,000,000 instalments"
  db=${db_prefix}_ledger
  seeded "$db" 1000000 1000000 10000000
  psql_value "$db" "DROP INDEX IF EXISTS transaksis_id_konsumen_idx; DROP INDEX IF EXISTS transaksi_details_id__transaksi_idx" >/dev/null
  contracts_sql="Select transaksis.*,konsumens.*,transaksis.id_konsumen as konsumen_id, transaksis.id as Id_transaksi FROM konsumens join transaksis on transaksis.id_konsumen = konsumens.id where konsumens.id = :id"
  instalments_sql="Select transaksi_details.* FROM transaksi_details join transaksis on transaksis.id = transaksi_details.id__transaksi where id_konsumen = :id"
  printf '\\set id random(1, 1000000)\n%s;\n' "$contracts_sql" >"$work/contracts.sql"
  printf '\\set id random(1, 1000000)\n%s;\n%s;\n' "$contracts_sql" "$instalments_sql" >"$work/details.sql"
  lookups() {
    local label=$1 c=$2 d=$3
    against_pgbench "$label /transaksi/konsumen/:id:" /transaksi/konsumen/ "" 1 1000000 "$work/contracts.sql" "$c" "$d"
    against_pgbench "$label /transaksidetails/:id:" /transaksidetails/ "" 1 1000000 "$work/details.sql" "$c" "$d"
  }
  start_service "$db"
  lookups "without indexes" 4 "$duration"
  (cd "$work" && DB_NAME=$db AMQP_URL=amqp://x:y@127.0.0.1:1/ SMTP_HOST=127.0.0.1 SMTP_USER=a SMTP_PASSWORD=b \
     MAIL_FROM=a@b.c "$build/selatan" orm indexes -apply) | tail -n 2 | sed 's/^/  /'
  # The index builds' pages go to disk, and the new indexes' pages are read once, before the measuring starts,
  # as a running ledger's are; the service's and pgbench's runs then meet the same database.
  psql_value "$db" "CHECKPOINT" >/dev/null
  (cd "$work" && PGPASSWORD=$DB_PASSWORD "${load[@]}" "$pgbench" -n -M prepared -c"$connections" -j2 -T5 -f "$work/details.sql" \
     -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" "$db" >/dev/null 2>&1) || true
  start_service "$db"
  lookups "with indexes" "$connections" "$duration"
fi

if [[ $parts == *d* ]]; then
  say "== (d) 32 clients listing 27 MB each, REPLY_MEMORY_LIMIT=64"
  db=${db_prefix}_56000
  seeded "$db" 56000
  for mode in fast slow stopped; do
    start_service "$db" REPLY_MEMORY_LIMIT=64
    idle=$(rss_kib); reset_peak
    started=$(date +%s.%N)
    python3 - "$port" "$mode" <<'PY'
import socket, sys, threading, time
port, mode = int(sys.argv[1]), sys.argv[2]
sizes = []
def client():
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "slow": s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(b"GET /konsumen/ HTTP/1.1\r\nHost: x\r\n\r\n")
    got = 0
    while True:
        if mode == "stopped" and got > 0:
            time.sleep(20); break
        b = s.recv(1 << 16)
        if not b: break
        got += len(b)
        if b.endswith(b"0\r\n\r\n"): break
        if mode == "slow": time.sleep(1 / 16)  # about 1 MiB/s
    sizes.append(got); s.close()
threads = [threading.Thread(target=client) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
print("  clients' bytes: min %d, max %d" % (min(sizes), max(sizes)))
PY
    say "  $mode readers: $(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f s", e - s }'), service" \
        "peak above idle $(mib $(( $(peak_kib) - idle ))) (limit 64 MiB)"
  done
fi

if [[ $parts == *e* ]]; then
  say "== (e) the filtered consumer listings over 1,000,000 consumers with the lookup indexes"
  db=${db_prefix}_1000000
  seeded "$db" 1000000
  (cd "$work" && DB_NAME=$db AMQP_URL=amqp://x:y@127.0.0.1:1/ SMTP_HOST=127.0.0.1 SMTP_USER=a SMTP_PASSWORD=b \
     MAIL_FROM=a@b.c "$build/selatan" orm indexes -apply 2>&1) | grep -Ev '^(NOTICE|table )|Filters init' | sed 's/^/  /'
  psql_value "$db" "CHECKPOINT" >/dev/null
  # The statement the service sends for each filter, the value built from pgbench's random number as wrk's script builds it: the seeded consumer N has the national
  # id number 3174317431N and the name "Budi Santoso N" (N of six digits).
  columns=$(printf '"konsumens"."%s", ' id email nik full_name legal_name place_birth salary foto_ktp foto_selfie \
              date_birth created_date updated_date)
  select="SELECT ${columns%, } FROM \"konsumens\""
  printf '\\set id random(100000, 999999)\n%s;\n' \
    "$select WHERE \"konsumens\".\"nik\" = ('3174317431' || :id)::text ORDER BY \"konsumens\".\"id\" ASC" >"$work/nik.sql"
  printf '\\set id random(100000, 999999)\n%s;\n' \
    "$select WHERE \"konsumens\".\"full_name\" ILIKE ('%%' || :id || '%%')::text ORDER BY \"konsumens\".\"id\" ASC" \
    >"$work/name.sql"
  printf '\\set id random(100000, 999999)\n%s;\n' \
    "$select WHERE \"konsumens\".\"full_name\" ILIKE ('%%santoso ' || :id || '%%')::text ORDER BY \"konsumens\".\"id\" ASC" \
    >"$work/word_name.sql"
  start_service "$db" DB_CONNECTIONS_PER_THREAD="$lookup_connections"
  say "  the service with DB_CONNECTIONS_PER_THREAD=$lookup_connections (two I/O threads)"
  # One of each first: each must find its one consumer, else the figures below would measure refusals.
  for target in "?Nik=eq.3174317431123456" "?Full_name=ilike.*123456*" "?Full_name=ilike.*santoso%20123456*"; do
    got=$(curl -s "http://127.0.0.1:$port/konsumen/$target" | grep -o '"Id":123456,' || true)
    [[ -n $got ]] || fail "GET /konsumen/$target did not find consumer 123456"
  done
  say "  GET /konsumen/?Nik=eq.X (target: service/pgbench <= 1.2), at 1 and at $connections clients"
  against_pgbench "Nik=eq, 1 client:" "/konsumen/?Nik=eq.3174317431" "" 100000 999999 "$work/nik.sql" 1 "$duration"
  say "    time per request service/pgbench $time_ratio (target <= 1.2) $(verdict "$time_ratio" "<=" 1.2)"
  against_pgbench "Nik=eq, $connections clients:" "/konsumen/?Nik=eq.3174317431" "" 100000 999999 "$work/nik.sql" \
    "$connections" "$duration"
  say "    time per request service/pgbench $time_ratio (target <= 1.2) $(verdict "$time_ratio" "<=" 1.2)"
  say "  GET /konsumen/?Full_name=ilike.*N* (target: p99 < 50 ms at $connections clients)"
  against_pgbench "Full_name=ilike.*N*:" "/konsumen/?Full_name=ilike.*" "*" 100000 999999 "$work/name.sql" \
    "$connections" "$duration"
  say "    service p99 $service_p99 ms (target < 50 ms) $(verdict "$service_p99" "<" 50)"
  say "  GET /konsumen/?Full_name=ilike.*santoso N* (a word every seeded name holds: its trigrams narrow nothing)"
  against_pgbench "Full_name=ilike.*santoso N*:" "/konsumen/?Full_name=ilike.*santoso%20" "*" 100000 999999 \
    "$work/word_name.sql" "$connections" "$duration"
  say "    service p99 $service_p99 ms (target < 50 ms) $(verdict "$service_p99" "<" 50)"
  say "  GET /konsumen/?Salary=lte.3100000 (100,000 consumers) against a bare libpq fetch (target <= 1.3)"
  idle=$(rss_kib); reset_peak
  t0=$(cpu_ticks)
  "${load[@]}" "$build/bench/bench_konsumen_list" "$port" "$db" "$rounds" "/konsumen/?Salary=lte.3100000" \
    "$select WHERE \"konsumens\".\"salary\" <= 3100000 ORDER BY \"konsumens\".\"id\" ASC" | sed 's/^/    /'
  say "    service CPU per listing: $(awk -v t=$(( $(cpu_ticks) - t0 )) -v n=$((rounds + 1)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f ms", t * 1000 / hz / n }'); peak above idle $(mib $(( $(peak_kib) - idle ))) (idle $(mib "$idle"))"
fi
