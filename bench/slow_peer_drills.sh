#!/usr/bin/env bash
# The slow-peer and memory drills, run by hand; each prints its verdict.
#   5. One of the service's database backends stopped (SIGSTOP) for 20 s under 400 requests from 32 clients:
#      no request refused (503), and most requests (those that do not need that backend) served within 1 s.
#   6. The contracts table locked for 40 s by another session, 40 contract updates waiting on it: an unrelated
#      GET /konsumen/1 is served within 1 s.
#   7. A broker that accepts connections and never speaks: while a consumer write waits on it, GET /konsumen/1 is
#      served within 1 s.
#   8. PostgreSQL restarted with no traffic during the outage: the first 16 requests afterwards all succeed.
#   9. Memory: 30 contracts each holding a ~900 KB text, then 32 connections listing /transaksi/ for 20 s: peak
#      resident memory within the reply budget (MEMORY_BUDGET_MIB, default 256) + 100 MiB, and back within
#      2 x the figure before the load 10 s after it ends; no request failed.
#  10. 40 contract writes at once on a table locked for 3 s, on an instance with DB_STATEMENT_TIMEOUT=1: every
#      write answered 200 is stored and every write answered 500 is not; 10 listings of 100,000 consumers at
#      once on that instance (each its own second, queued behind the others): none fails.
#  11. A listing of about 40 MB read at 1 MB/s (more than 30 s, the write limit): it arrives whole.
#  12. 150 clients ask for a 1.3 MB listing and leave at once: the next listing takes no more than a few of its
#      own lengths.
#  13. 20 clients hold GET /konsumen/ of 100,000 consumers without reading, on an instance whose earlier load
#      opened every connection of its sets: for 20 s GET /konsumen/1 is served within 1 s and /readyz answers 200.
#  14. Every backend of the instance's database stopped (SIGSTOP) for 40 s, DB_STATEMENT_TIMEOUT=5, 8 clients
#      reading by id: every read's reply comes within the deadline + 1 s, and reads succeed once they go on.
#  15. The contracts table locked, DB_STATEMENT_TIMEOUT=1, reads of contracts waiting on it and failing at their
#      deadline: GET /konsumen/:id under wrk for 20 s has no failure.
#  16. 3,000 clients ask for a page of about 1 MB (GET /konsumen/?limit=N) and stop reading, on an instance with
#      REPLY_MEMORY_LIMIT=64: the service's resident memory grows by at most 128 MiB and GET /konsumen/1 is
#      answered; prints the service's growth and the kernel's TCP memory growth (/proc/net/sockstat) against the
#      README's bound ("Memory").
#  17. 600 such clients: the kernel's TCP memory grows by no more than the README's bound for them (twice
#      HTTP_SEND_BUFFER for each of the service's connections, twice the clients' own 16 KiB receive buffers).
#  18. A broker that accepts connections and never speaks, and 4,300 consumer writes at once: every write gets a
#      reply (none loses its connection without one), at least those past the bound on writes waiting for a
#      publication thread (4 + 256) get 503, and /healthz and /readyz, asked every 100 ms throughout, answer 200.
#  19. A reconnect flood of silent connections (FLOOD_PROCS processes, each holding FLOOD_HELD connections and
#      opening a new one as fast as it can for FLOOD_SECONDS) on an instance at its default bound of 4096
#      connections, beside one kept-alive client making requests with pauses: the fraction of its requests that
#      found their connection closed is 0.
#  20. 200,000 consumers with five distinct texts each; 8 exports of distinct names at once on an instance whose
#      EXPORT_DISK_LIMIT holds about 3 of them (3.5 times one export's size): every export answered 200, what the
#      export folder takes on disk (its files, and the unnamed spools and replaced files the service holds open
#      there), sampled every 10 ms, never past the limit; a HEAD of the export before them writes nothing.
#  21. The same consumers exported by a fresh instance: its peak resident memory (VmHWM) grows by less than 64 MiB.
#  22. Every backend of the instance's database stopped (SIGSTOP) for 20 s, DB_STATEMENT_TIMEOUT=2, 16 clients
#      writing contracts and instalments (POST and PUT), each a write every 0.25 s, throughout: every write
#      answered 200 is stored, every write answered 500 is not (a 504, whose outcome is unknown, may be either),
#      and some writes were answered 504.
#  23. 2,000 consumer writes from 16 clients against a broker of the drill's own, 500 in each of four troubles: a
#      memory alarm, a freeze (SIGSTOP) of 20 s (past the 15 s bound on the broker's answer), a stop, and a stop
#      and a start again; a consumer drains the queues throughout: every write answered 200 has its messages in
#      the queues (both for a create), every write answered 500 or 503 has none (504 may go either way).
#  Run only some cases with DRILLS="16 20" (5 to 12 each on its own too, though 9 to 12 use the rows of the ones
#  before); DRILL_SERVICES=given uses the running PostgreSQL and RabbitMQ that DB_HOST, DB_PORT, DB_USER,
#  DB_PASSWORD and AMQP_URL name, and DRILL_DB_NAME names the database made for the drills.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
export DB_NAME=${DRILL_DB_NAME:-selatan_slow_peer_drills} FRESH_DATABASE=yes
source "$repo/bench/drill_service.sh" "${PORT:-18093}"
url=http://127.0.0.1:$port
pg=/usr/lib/postgresql/15/bin/pg_ctl
status_and_time() { curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 "$@"; }
psql_db() { PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$DB_NAME" -qtAX "$@"; }
rss_mib() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$service/status"; }
hwm_mib() { awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$service/status"; }
# 400 requests of the path from 32 clients; prints "status seconds" per request.
burst() { seq 400 | xargs -P 32 -I{} curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 60 "$url$1"; }
# Whether the case runs (DRILLS, all when unset).
wanted() { [[ -z ${DRILLS:-} || " $DRILLS " == *" $1 "* ]]; }

# -- cases 13 to 15: each on an instance of its own, which it starts and ends
# Starts the service on 127.0.0.1:$1 with the settings given after it (NAME=value); sets instance and
# instance_url.
start_own_instance() {
  local at=$1; shift
  instance_log=$(mktemp)
  env "$@" HTTP_ADDR=127.0.0.1:$at "$repo/build/selatan" >"$instance_log" 2>&1 &
  instance=$!
  for _ in $(seq 100); do grep -q "Running on" "$instance_log" && break; sleep 0.1; done
  instance_url=http://127.0.0.1:$at
}
stop_own_instance() { kill "$instance" 2>/dev/null || true; wait "$instance" 2>/dev/null || true; rm -f "$instance_log"; }
# Consumers 1 .. $1 (those missing added).
consumers_up_to() {
  psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, date_birth,
              created_date, updated_date) SELECT g, 'c' || g || '@x.co', 'n' || g, 'C ' || g, 'C ' || g, 'J', 1,
              '1990-01-01', now(), now() FROM generate_series(1, $1) g ON CONFLICT DO NOTHING"
}
# The client backends of the drill's database, asked from the database "postgres": the backend of an earlier
# look, still ending, is never taken for one of the drill's and stopped while it holds what every new session
# needs (the whole server would wait on it). Gives up after 5 s.
backends() {
  PGPASSWORD=$DB_PASSWORD timeout 5 psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d postgres -qtAX -c \
    "SELECT pid FROM pg_stat_activity WHERE datname = '$DB_NAME' AND backend_type = 'client backend'" || true
}

drill_13() {
  echo "== 13. 20 clients hold the listing of 100,000 consumers, on an instance that served other load first"
  consumers_up_to 100000
  psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, created_date, updated_date)
              VALUES (1, 1, 'K-1', now(), now()) ON CONFLICT DO NOTHING"
  start_own_instance $((port + 13))
  # Earlier load: reads that stall on a locked table, a pair every 300 ms, each finding the ones before it
  # stalled, open every place of both I/O threads' connection sets.
  psql_db -c "BEGIN; LOCK TABLE transaksis IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(4); COMMIT;" >/dev/null &
  local locker=$! stalled=()
  sleep 0.5
  for _ in $(seq 11); do
    for _ in 1 2; do curl -s -o /dev/null --max-time 30 "$instance_url/transaksi/1" & stalled+=($!); done
    sleep 0.3
  done
  wait "$locker" "${stalled[@]}" || true
  local open
  open=$(curl -s "$instance_url/metrics" | awk '$1 == "selatan_db_connections_open" { print $2 }')
  /usr/bin/python3 - "$((port + 13))" <<'PY' &
import socket, sys, time
held = []
for _ in range(20):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET /konsumen/ HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
time.sleep(24)
PY
  local holders=$! reads=0 slow=0 failed=0 unready=0 slowest=0 code seconds ready
  sleep 2
  local until=$((SECONDS + 20))
  while ((SECONDS < until)); do
    read -r code seconds <<<"$(status_and_time "$instance_url/konsumen/1")"
    ready=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$instance_url/readyz")
    reads=$((reads + 1))
    [[ $code == 200 ]] || failed=$((failed + 1))
    awk -v s="$seconds" 'BEGIN { exit !(s >= 1) }' && slow=$((slow + 1))
    slowest=$(awk -v s="$seconds" -v m="$slowest" 'BEGIN { print (s > m ? s : m) }')
    [[ $ready == 200 ]] || unready=$((unready + 1))
    sleep 0.2
  done
  kill "$holders" 2>/dev/null || true
  wait "$holders" 2>/dev/null || true
  stop_own_instance
  echo "connections open after the earlier load: $open (of 12); $reads reads of /konsumen/1 in 20 s: $failed not" \
       "200, $slow of 1 s or more, slowest $slowest s; /readyz not 200: $unready"
  [[ $open == 12 ]] && ((failed == 0 && slow == 0 && unready == 0)) && echo "VERDICT 13: PASS" || echo "VERDICT 13: FAIL"
}

drill_14() {
  echo "== 14. Every backend of the database stopped for 40 s, DB_STATEMENT_TIMEOUT=5"
  consumers_up_to 1000
  start_own_instance $((port + 14)) DB_STATEMENT_TIMEOUT=5
  for _ in $(seq 20); do status_and_time "$instance_url/konsumen/1" >/dev/null; done
  local stopped
  stopped=$(mktemp)
  # Every backend of the drill's database, and every new one as it appears, stopped until the 40 s are over.
  (
    end=$((SECONDS + 40))
    while ((SECONDS < end)); do
      for pid in $(backends); do
        grep -qx "$pid" "$stopped" || { kill -STOP "$pid" 2>/dev/null && echo "$pid" >>"$stopped"; }
      done
      sleep 0.1
    done
  ) &
  local freezer=$!
  sleep 0.5
  local results
  results=$(timeout 40 bash -c "while true; do seq 8 | xargs -P 8 -I{} curl -s -o /dev/null \
    -w '%{http_code} %{time_total}\n' --max-time 60 $instance_url/konsumen/1; done" || true)
  wait "$freezer" || true
  xargs -r kill -CONT <"$stopped" 2>/dev/null || true
  local after=0
  sleep 1
  for _ in $(seq 10); do read -r code _ <<<"$(status_and_time "$instance_url/konsumen/1")"; [[ $code == 200 ]] && after=$((after + 1)); done
  stop_own_instance
  local count late slowest
  count=$(grep -c . <<<"$results" || true)
  late=$(awk '$2 > 6' <<<"$results" | wc -l)
  slowest=$(awk '{ if ($2 > m) m = $2 } END { print m + 0 }' <<<"$results")
  echo "$(wc -l <"$stopped") backends stopped; $count reads during the freeze: $(grep -c '^500' <<<"$results" || true)" \
       "answered 500, $(grep -c '^200' <<<"$results" || true) 200, $late later than 6 s, slowest $slowest s;" \
       "$after of 10 reads succeeded after"
  rm -f "$stopped"
  ((count > 0 && late == 0 && after == 10)) && echo "VERDICT 14: PASS" || echo "VERDICT 14: FAIL"
}

drill_15() {
  echo "== 15. The contracts table locked, DB_STATEMENT_TIMEOUT=1, GET /konsumen/:id under wrk for 20 s"
  consumers_up_to 1000
  psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, created_date, updated_date)
              VALUES (1, 1, 'K-1', now(), now()) ON CONFLICT DO NOTHING"
  start_own_instance $((port + 15)) DB_STATEMENT_TIMEOUT=1
  for _ in $(seq 20); do status_and_time "$instance_url/konsumen/1" >/dev/null; done
  psql_db -c "BEGIN; LOCK TABLE transaksis IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(24); COMMIT;" >/dev/null &
  local locker=$!
  sleep 0.5
  # Reads of the locked table beside them, each failing at its deadline.
  ( end=$((SECONDS + 21)); while ((SECONDS < end)); do
      seq 8 | xargs -P 8 -I{} curl -s -o /dev/null --max-time 10 "$instance_url/transaksi/1"; done ) &
  local lockers_readers=$! out
  out=$(KONSUMEN_IDS=1000 wrk -t2 -c32 -d20s -s "$repo/bench/konsumen_by_id.lua" "$instance_url")
  wait "$lockers_readers" "$locker" || true
  stop_own_instance
  local requests errors non2xx
  requests=$(sed -n 's/^wrk_requests=//p' <<<"$out")
  errors=$(sed -n 's/^wrk_errors=//p' <<<"$out")
  non2xx=$(sed -n 's/.*Non-2xx or 3xx responses: *//p' <<<"$out")
  echo "wrk: $requests requests, $errors errors ($(sed -n 's/^wrk_error_kinds=//p' <<<"$out")), ${non2xx:-0} not 2xx," \
       "p99 $(sed -n 's/^wrk_p99_ms=//p' <<<"$out") ms, max $(sed -n 's/^wrk_max_ms=//p' <<<"$out") ms"
  ((requests > 0 && errors == 0 && ${non2xx:-0} == 0)) && echo "VERDICT 15: PASS" || echo "VERDICT 15: FAIL"
}
# -- end of cases 13 to 15

# Case 22, on an instance of its own: writes whose backends freeze under them. Write n of client c (n < 100) has
# the mark c * 100 + n, which its row carries afterwards (a contract's number, an instalment's amount); an update
# has a row of its own, the pre-made row 910000 + mark.
drill_22() {
  echo "== 22. Every backend of the database stopped for 20 s, DB_STATEMENT_TIMEOUT=2, writes throughout"
  consumers_up_to 10
  psql_db -c "DELETE FROM transaksi_details WHERE id >= 910000 OR cicilan >= 22000000;
              DELETE FROM transaksis WHERE id >= 910000 OR no_kontrak LIKE 'D22-%';
              INSERT INTO transaksis (id, id_konsumen, no_kontrak, created_date, updated_date)
              SELECT g, 1, 'K-' || g, now(), now() FROM generate_series(910000, 911799) g;
              INSERT INTO transaksi_details (id, id__transaksi, bulan, cicilan, created_date, updated_date)
              SELECT g, 910000, 1, 1, now(), now() FROM generate_series(910000, 911799) g;
              SELECT setval(pg_get_serial_sequence('transaksis', 'id'), 2000000);
              SELECT setval(pg_get_serial_sequence('transaksi_details', 'id'), 2000000)" >/dev/null
  start_own_instance $((port + 22)) DB_STATEMENT_TIMEOUT=2
  for _ in $(seq 20); do status_and_time "$instance_url/konsumen/1" >/dev/null; done
  local stopped answers
  stopped=$(mktemp)
  answers=$(mktemp)
  local c writers=()
  for c in $(seq 16); do
    (
      end=$((SECONDS + 26))
      for n in $(seq 99); do
        ((SECONDS < end)) || break
        mark=$((c * 100 + n))
        contract="{\"Id_konsumen\":1,\"No_kontrak\":\"D22-$mark\",\"Otr\":1,\"Admin_fee\":1,\"Jml_cicilan\":1,\"Jml_bunga\":1,\"Nama_aset\":\"M\"}"
        instalment="{\"Id_Transaksi\":910000,\"Bulan\":1,\"Cicilan\":$((22000000 + mark))}"
        case $((n % 4)) in
          0) args=(-X POST --data "$contract" "$instance_url/transaksi/"); table=transaksis;;
          1) args=(-X PUT --data "$contract" "$instance_url/transaksi/$((910000 + mark))"); table=transaksis;;
          2) args=(-X POST --data "$instalment" "$instance_url/transaksidetails/"); table=transaksi_details;;
          3) args=(-X PUT --data "$instalment" "$instance_url/transaksidetails/$((910000 + mark))"); table=transaksi_details;;
        esac
        echo "$(curl -s -o /dev/null -w '%{http_code}' --max-time 120 "${args[@]}") $mark $table" >>"$answers"
        sleep 0.25
      done
    ) &
    writers+=($!)
  done
  sleep 3
  # Every backend of the drill's database, and every new one as it appears, stopped until the 20 s are over.
  local end=$((SECONDS + 20))
  while ((SECONDS < end)); do
    for pid in $(backends); do
      grep -qx "$pid" "$stopped" || { kill -STOP "$pid" 2>/dev/null && echo "$pid" >>"$stopped"; }
    done
    sleep 0.1
  done
  xargs -r kill -CONT <"$stopped" 2>/dev/null || true
  wait "${writers[@]}" || true
  stop_own_instance
  # The marks stored, then each answer against them.
  local marks
  marks=$(mktemp)
  psql_db -c "SELECT substr(no_kontrak, 5) || ' transaksis' FROM transaksis WHERE no_kontrak LIKE 'D22-%'
              UNION ALL SELECT (cicilan - 22000000)::bigint || ' transaksi_details' FROM transaksi_details
              WHERE cicilan >= 22000000" >"$marks"
  local summary
  summary=$(awk 'NR == FNR { stored[$1 " " $2] = 1; next }
                 { n[$1]++; s = ($2 " " $3) in stored }
                 ($1 == 200 && !s) || ($1 == 500 && s) { wrong++ }
                 $1 != 200 && $1 != 500 && $1 != 504 { other++ }
                 $1 == 504 && s { unknown_stored++ }
                 END { printf "%d %d %d %d %d %d\n", n[200], n[500], n[504], other, wrong, unknown_stored }' \
              "$marks" "$answers")
  local ok failed unknown other wrong unknown_stored
  read -r ok failed unknown other wrong unknown_stored <<<"$summary"
  echo "$(wc -l <"$stopped") backends stopped; $(wc -l <"$answers") writes: $ok answered 200, $failed 500," \
       "$unknown 504 ($unknown_stored of them stored), $other otherwise; $wrong answered 200 or 500 disagree with" \
       "the tables"
  rm -f "$stopped" "$answers" "$marks"
  ((wrong == 0 && other == 0 && unknown > 0)) && echo "VERDICT 22: PASS" || echo "VERDICT 22: FAIL"
}


psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, date_birth, created_date, updated_date)
            VALUES (1, 'a@x.co', '1', 'A', '1990-01-01', now(), now())"
psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, created_date, updated_date)
            SELECT g, 1, 'K-' || g, now(), now() FROM generate_series(1, 40) g"
for _ in $(seq 20); do status_and_time "$url/konsumen/1" >/dev/null; done  # every pooled connection opened

if wanted 5; then
echo "== 5. One database backend stopped for 20 s under 400 requests"
backend=$(psql_db -c "SELECT pid FROM pg_stat_activity WHERE datname = '$DB_NAME' AND pid <> pg_backend_pid()
                      ORDER BY backend_start LIMIT 1")
kill -STOP "$backend"
( sleep 20; kill -CONT "$backend" ) &
resume=$!
results=$(burst /konsumen/1)
wait "$resume"
refused=$(grep -c '^503' <<<"$results" || true)
fast=$(awk '$1 == 200 && $2 < 1' <<<"$results" | wc -l)
slowest=$(awk '{ if ($2 > m) m = $2 } END { print m }' <<<"$results")
echo "503: $refused of 400; served within 1 s: $fast of 400; slowest $slowest s"
[[ $refused -eq 0 && $fast -ge 360 ]] && echo "VERDICT 5: PASS" || echo "VERDICT 5: FAIL"
fi

if wanted 6; then
echo "== 6. A table locked for 40 s with 40 updates waiting"
psql_db -c "BEGIN; LOCK TABLE transaksis IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(40); COMMIT;" >/dev/null &
locker=$!
sleep 1
updates=()
for i in $(seq 40); do
  curl -s -o /dev/null --max-time 60 -X PUT --data '{"Id_konsumen":1,"No_kontrak":"K","Otr":1,"Admin_fee":1,"Jml_cicilan":1,"Jml_bunga":1,"Nama_aset":"M"}' "$url/transaksi/$i" &
  updates+=($!)
done
sleep 2
read -r code seconds <<<"$(status_and_time "$url/konsumen/1")"
echo "GET /konsumen/1 while the updates wait: status $code after $seconds s"
wait "$locker" "${updates[@]}"
[[ $code == 200 ]] && awk -v s="$seconds" 'BEGIN { exit !(s < 1) }' && echo "VERDICT 6: PASS" || echo "VERDICT 6: FAIL"
fi

if wanted 7; then
echo "== 7. A broker that accepts connections and never speaks"
silent_port=${SILENT_BROKER_PORT:-15679}
/usr/bin/python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $silent_port)); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
" &
silent=$!
second_log=$(mktemp)
AMQP_URL=amqp://guest:guest@127.0.0.1:$silent_port/ HTTP_ADDR=127.0.0.1:$((port + 1)) "$repo/build/selatan" \
  >"$second_log" 2>&1 &
second=$!
for _ in $(seq 100); do grep -q "Running on" "$second_log" && break; sleep 0.1; done
second_url=http://127.0.0.1:$((port + 1))
body='{"Nik":"1","Full_name":"A","Legal_name":"A","Email":"a@x.co","Place_birth":"J","Date_birth":"1990-01-01","Salary":1,"Foto_ktp":"k","Foto_selfie":"s"}'
writes=()
for _ in $(seq 32); do
  curl -s -o /dev/null --max-time 60 -X POST --data "$body" "$second_url/konsumen/" &
  writes+=($!)
done
sleep 2
read -r code seconds <<<"$(status_and_time "$second_url/konsumen/1")"
echo "GET /konsumen/1 while 32 writes wait on the broker: status $code after $seconds s"
kill "$second" "$silent" "${writes[@]}" 2>/dev/null || true
wait "$second" "$silent" "${writes[@]}" 2>/dev/null || true
rm -f "$second_log"
[[ $code == 200 ]] && awk -v s="$seconds" 'BEGIN { exit !(s < 1) }' && echo "VERDICT 7: PASS" || echo "VERDICT 7: FAIL"
fi

if wanted 8; then
echo "== 8. PostgreSQL restarted with no traffic meanwhile"
for _ in $(seq 20); do status_and_time "$url/konsumen/1" >/dev/null; done
as_user postgres $pg -D "$local_dir/pg/data" -m fast stop >/dev/null
start_postgres
ok=0
for _ in $(seq 16); do read -r code _ <<<"$(status_and_time "$url/konsumen/1")"; [[ $code == 200 ]] && ok=$((ok + 1)); done
echo "after the restart: $ok of the first 16 requests succeeded"
[[ $ok -eq 16 ]] && echo "VERDICT 8: PASS" || echo "VERDICT 8: FAIL"
fi

if wanted 9; then
echo "== 9. Memory under 32 clients listing large contracts"
psql_db -c "DELETE FROM transaksis"
psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, nama_aset, created_date, updated_date)
            SELECT g, 1, 'K-' || g, repeat('x', 900000), now(), now() FROM generate_series(1, 30) g"
status_and_time "$url/transaksi/" >/dev/null
before=$(rss_mib)
results=$(timeout 20 bash -c "while true; do seq 32 | xargs -P 32 -I{} curl -s -o /dev/null -w '%{http_code}\n' \
  --max-time 60 $url/transaksi/; done" || true)
peak=$(hwm_mib)
sleep 10
idle=$(rss_mib)
failed=$(grep -vc '^200' <<<"$results" || true)
served=$(grep -c '^200' <<<"$results" || true)
budget=${MEMORY_BUDGET_MIB:-256}
echo "resident memory: $before MiB before, peak $peak MiB, $idle MiB 10 s after; $served served, $failed failed"
((peak <= budget + 100 && idle <= 2 * before && failed == 0)) && echo "VERDICT 9: PASS" || echo "VERDICT 9: FAIL"
fi

if wanted 10; then
echo "== 10. Writes on a locked table, and queued listings, with DB_STATEMENT_TIMEOUT=1"
psql_db -c "DELETE FROM transaksis"
tight_log=$(mktemp)
DB_STATEMENT_TIMEOUT=1 HTTP_ADDR=127.0.0.1:$((port + 2)) "$repo/build/selatan" >"$tight_log" 2>&1 &
tight=$!
for _ in $(seq 100); do grep -q "Running on" "$tight_log" && break; sleep 0.1; done
tight_url=http://127.0.0.1:$((port + 2))
psql_db -c "BEGIN; LOCK TABLE transaksis IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3); COMMIT;" >/dev/null &
locker=$!
sleep 0.5
answers=$(seq 40 | xargs -P 40 -I{} curl -s -o /dev/null -w '{} %{http_code}\n' --max-time 60 -X POST \
  --data '{"Id_konsumen":1,"No_kontrak":"W-{}","Otr":1,"Admin_fee":1,"Jml_cicilan":1,"Jml_bunga":1,"Nama_aset":"M"}' \
  "$tight_url/transaksi/")
wait "$locker"
wrong=0
while read -r i code; do
  stored=$(psql_db -c "SELECT count(*) FROM transaksis WHERE no_kontrak = 'W-$i'")
  [[ ($code == 200 && $stored == 1) || ($code == 500 && $stored == 0) ]] || wrong=$((wrong + 1))
done <<<"$answers"
echo "40 writes: $(grep -c ' 200$' <<<"$answers" || true) answered 200, $(grep -c ' 500$' <<<"$answers" || true) answered 500; $wrong disagree with the table"
psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, date_birth,
            created_date, updated_date) SELECT g, 'c' || g || '@x.co', 'n' || g, 'C ' || g, 'C ' || g, 'J', 1,
            '1990-01-01', now(), now() FROM generate_series(2, 100001) g"
listings=$(seq 10 | xargs -P 10 -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 "$tight_url/konsumen/")
failed_listings=$(grep -vc '^200' <<<"$listings" || true)
echo "10 listings of 100,000 consumers at once: $failed_listings failed"
kill "$tight"; wait "$tight" 2>/dev/null || true
rm -f "$tight_log"
((wrong == 0 && failed_listings == 0)) && echo "VERDICT 10: PASS" || echo "VERDICT 10: FAIL"
fi

if wanted 11; then
echo "== 11. A 40 MB listing read at 1 MB/s"
psql_db -c "UPDATE konsumens SET legal_name = repeat('L', 250) WHERE id > 1"
size=$(curl -s -o /dev/null -w '%{size_download}' "$url/konsumen/")
read -r code got seconds <<<"$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' --limit-rate 1M \
  --max-time 120 "$url/konsumen/")"
echo "a $size-byte listing read at 1 MB/s: status $code, $got bytes in $seconds s"
[[ $code == 200 && $got == "$size" ]] && awk -v s="$seconds" 'BEGIN { exit !(s > 30) }' \
  && echo "VERDICT 11: PASS" || echo "VERDICT 11: FAIL"
fi

if wanted 12; then
echo "== 12. 150 clients ask for a listing and leave"
psql_db -c "DELETE FROM konsumens WHERE id > 4000"
curl -s -o /dev/null "$url/konsumen/"
alone=$(curl -s -o /dev/null -w '%{time_total}' "$url/konsumen/")
/usr/bin/python3 - "$port" <<'PY'
import socket, sys
port = int(sys.argv[1])
left = []
for _ in range(150):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /konsumen/ HTTP/1.1\r\nHost: x\r\n\r\n")
    left.append(s)
for s in left:
    s.close()
PY
next=$(curl -s -o /dev/null -w '%{time_total}' "$url/konsumen/")
echo "the listing alone: $alone s; right after 150 clients left: $next s"
awk -v a="$alone" -v n="$next" 'BEGIN { exit !(n < 5 * a + 0.5) }' && echo "VERDICT 12: PASS" || echo "VERDICT 12: FAIL"
fi

if wanted 13; then drill_13; fi
if wanted 14; then drill_14; fi
if wanted 15; then drill_15; fi
if wanted 22; then drill_22; fi

# Drills 16 and 17: clients that ask for a page of about 1 MB and stop reading, against an instance of their own
# with REPLY_MEMORY_LIMIT=64, its descriptor limit raised so that 3,000 connections fit its bound.
if wanted 16 || wanted 17; then
ulimit -n "$(ulimit -Hn)"
psql_db -c "DELETE FROM konsumens WHERE id > 1"
psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie,
            date_birth, created_date, updated_date) SELECT g, 'c' || g || '@example.test', 'nik-' || g, 'Consumer ' || g,
            'Consumer ' || g || ' bin Ahmad', 'Jakarta', 5000000, 'ktp/' || g || '.jpg', 'selfie/' || g || '.jpg',
            '1990-05-17', now(), now() FROM generate_series(2, 4000) g"
stalled_log=$(mktemp)
REPLY_MEMORY_LIMIT=64 HTTP_ADDR=127.0.0.1:$((port + 3)) "$repo/build/selatan" >"$stalled_log" 2>&1 &
stalled=$!
for _ in $(seq 100); do grep -q "Running on" "$stalled_log" && break; sleep 0.1; done
stalled_url=http://127.0.0.1:$((port + 3))
per_row=$(( $(curl -s -o /dev/null -w '%{size_download}' "$stalled_url/konsumen/?limit=1000") / 1000 ))
page="/konsumen/?limit=$((1000000 / per_row))"
page_size=$(curl -s -o /dev/null -w '%{size_download}' "$stalled_url$page")  # the route's reply size is known
send_buffer_kib=64  # HTTP_SEND_BUFFER's default
tcp_mem_bytes() { awk '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) * 4096 }' /proc/net/sockstat; }
stalled_rss_mib() { awk -v f="$1" '$1 == f {printf "%.0f", $2 / 1024}' "/proc/$stalled/status"; }
# Opens $1 connections that each ask for the page, with a receive buffer of 16 KiB, and reads none of them; says
# "asked" once all have asked, and holds them until it is killed (run in a subshell of its own, which it replaces).
stop_reading() {
  exec /usr/bin/python3 - "$((port + 3))" "$1" "$page" <<'PY'
import socket, sys, time
port, count, page = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % page).encode())
    held.append(s)
print("asked", flush=True)
time.sleep(3600)
PY
}
# Runs $1 clients that stop reading for $2 seconds; sets grown_mib (the service's peak resident memory above what
# it was before), kernel_mib (the growth of the system's TCP memory), one_status and one_seconds (GET /konsumen/1
# meanwhile).
stopped_clients() {
  local clients=$1 hold=$2 before_rss before_tcp out pid
  before_rss=$(stalled_rss_mib VmRSS:)
  echo 5 >"/proc/$stalled/clear_refs"
  before_tcp=$(tcp_mem_bytes)
  out=$(mktemp)
  stop_reading "$clients" >"$out" &
  pid=$!
  for _ in $(seq 600); do grep -q asked "$out" && break; sleep 0.1; done
  sleep "$hold"
  read -r one_status one_seconds <<<"$(status_and_time --max-time 10 "$stalled_url/konsumen/1")"
  grown_mib=$(( $(stalled_rss_mib VmHWM:) - before_rss ))
  kernel_mib=$(( ($(tcp_mem_bytes) - before_tcp) / 1048576 ))
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -f "$out"
  sleep 2  # the connections close
}
fi

if wanted 16; then
echo "== 16. 3,000 clients stop reading a page of about 1 MB, REPLY_MEMORY_LIMIT=64"
stopped_clients 3000 8
bound=$(( 3000 * (2 * send_buffer_kib + 2 * 16) / 1024 ))
echo "a $page_size-byte page ($page): the service grew $grown_mib MiB (at most 128); the kernel's TCP memory grew" \
  "$kernel_mib MiB (the README's bound for these connections: $bound MiB); GET /konsumen/1: $one_status in $one_seconds s"
((grown_mib <= 128)) && [[ $one_status == 200 ]] && echo "VERDICT 16: PASS" || echo "VERDICT 16: FAIL"
fi

if wanted 17; then
echo "== 17. 600 clients stop reading a page of about 1 MB"
stopped_clients 600 8
bound=$(( 600 * (2 * send_buffer_kib + 2 * 16) / 1024 ))
echo "the kernel's TCP memory grew $kernel_mib MiB (the README's bound for these connections: $bound MiB; about 640" \
  "MiB with HTTP_SEND_BUFFER=off); the service grew $grown_mib MiB; GET /konsumen/1: $one_status in $one_seconds s"
((kernel_mib <= bound)) && [[ $one_status == 200 ]] && echo "VERDICT 17: PASS" || echo "VERDICT 17: FAIL"
fi

if wanted 16 || wanted 17; then
kill "$stalled"; wait "$stalled" 2>/dev/null || true
rm -f "$stalled_log"
fi

# An instance of its own on port + $1, in a working folder of its own with static/excel, with the settings given
# (NAME=value ...): sets inst (its pid), inst_dir and inst_url.
start_instance() {
  local n=$1; shift
  inst_dir=$(mktemp -d)
  mkdir -p "$inst_dir/static/excel"
  (cd "$inst_dir" && exec env "$@" HTTP_ADDR=127.0.0.1:$((port + n)) "$repo/build/selatan" >"$inst_dir/log" 2>&1) &
  inst=$!
  for _ in $(seq 100); do grep -q "Running on" "$inst_dir/log" && break; sleep 0.1; done
  inst_url=http://127.0.0.1:$((port + n))
}
stop_instance() { kill "$inst" 2>/dev/null || true; wait "$inst" 2>/dev/null || true; rm -rf "$inst_dir"; }
# 200,000 consumers whose email, Nik, names and photo are short texts of their own: a million distinct texts,
# so that the shared strings' index weighs more than their text.
seed_distinct_texts() {
  [[ $(psql_db -c "SELECT count(*) FROM konsumens WHERE place_birth = 'Distinct'") == 200000 ]] && return
  psql_db -c "DELETE FROM konsumens"
  psql_db -c "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie,
              date_birth, created_date, updated_date) SELECT 'e' || g || '@x.co', 'n' || g, 'f' || g, 'l' || g,
              'Distinct', g, 'k' || g || '.jpg', '', '1990-05-17', now(), now() FROM generate_series(1, 200000) g"
}

if wanted 20; then
echo "== 20. 8 exports of distinct names at once under EXPORT_DISK_LIMIT"
seed_distinct_texts
start_instance 20
curl -s -o /dev/null --max-time 300 "$inst_url/konsumen_excel/one"
one=$(stat -c %s "$inst_dir/static/excel/one.xlsx")
stop_instance
limit_mib=$(( one * 7 / 2 / 1048576 ))
start_instance 20 EXPORT_DISK_LIMIT=$limit_mib
head_code=$(curl -s -o /dev/null -I -w '%{http_code}' --max-time 60 "$inst_url/konsumen_excel/head")
head_files=$(ls -A "$inst_dir/static/excel" | wc -l)
/usr/bin/python3 - "$inst" "$inst_dir/static/excel" "$inst_dir/stop" >"$inst_dir/peak" <<'PY' &
import os, sys, time
pid, folder, stop = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
def used():
    total = 0
    for name in os.listdir(folder):
        try:
            st = os.stat(os.path.join(folder, name), follow_symlinks=False)
        except FileNotFoundError:
            continue
        total += max(st.st_size, st.st_blocks * 512)
    fds = "/proc/%s/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)).startswith(folder + "/") and \
               os.readlink(os.path.join(fds, fd)).endswith(" (deleted)"):
                total += os.stat(os.path.join(fds, fd)).st_blocks * 512
        except OSError:
            pass
    return total
peak = 0
while not os.path.exists(stop):
    try:
        peak = max(peak, used())
    except OSError:
        pass
    time.sleep(0.01)
print(peak)
PY
sampler=$!
started=$(date +%s.%N)
codes=$(seq 8 | xargs -P 8 -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 600 "$inst_url/konsumen_excel/export{}")
took=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
touch "$inst_dir/stop"; wait "$sampler"
peak=$(cat "$inst_dir/peak")
ok=$(grep -c '^200$' <<<"$codes" || true)
left=$(ls "$inst_dir/static/excel" | tr '\n' ' ')
limit=$((limit_mib * 1048576))
echo "one export: $one bytes; EXPORT_DISK_LIMIT=$limit_mib MiB; HEAD: $head_code, $head_files files written"
echo "8 exports at once in $took s: $ok answered 200; the folder's peak $peak bytes of $limit; left: $left"
stop_instance
((ok == 8 && peak <= limit && head_files == 0)) && [[ $head_code == 200 ]] \
  && echo "VERDICT 20: PASS" || echo "VERDICT 20: FAIL"
fi

if wanted 21; then
echo "== 21. The export's memory with a million distinct texts"
seed_distinct_texts
start_instance 21
curl -s -o /dev/null "$inst_url/konsumen/1"
before=$(awk '/^VmHWM/ {print $2}' "/proc/$inst/status")
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 300 "$inst_url/konsumen_excel/memory")
after=$(awk '/^VmHWM/ {print $2}' "/proc/$inst/status")
unique=$(/usr/bin/python3 -c "import re,sys,zipfile; print(re.search(rb'uniqueCount=\"(\d+)\"', zipfile.ZipFile(sys.argv[1]).read('xl/sharedStrings.xml')[:300]).group(1).decode())" "$inst_dir/static/excel/memory.xlsx")
size=$(stat -c %s "$inst_dir/static/excel/memory.xlsx")
stop_instance
growth=$(( (after - before) / 1024 ))
echo "export: status $code, $size bytes, $unique shared texts; peak resident memory $((before / 1024)) MiB before, $((after / 1024)) MiB after: $growth MiB of growth"
[[ $code == 200 ]] && ((growth < 64)) && echo "VERDICT 21: PASS" || echo "VERDICT 21: FAIL"
fi

if wanted 18; then
echo "== 18. A frozen broker and 4,300 consumer writes at once"
frozen_port=${FROZEN_BROKER_PORT:-15698}
/usr/bin/python3 -c "
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $frozen_port)); s.listen(1024)
held = []
while True:
    held.append(s.accept()[0])
" &
frozen=$!
frozen_log=$(mktemp)
AMQP_URL=amqp://guest:guest@127.0.0.1:$frozen_port/ HTTP_ADDR=127.0.0.1:$((port + 18)) "$repo/build/selatan" \
  >"$frozen_log" 2>&1 &
frozen_service=$!
for _ in $(seq 100); do grep -q "Running on" "$frozen_log" && break; sleep 0.1; done
frozen_url=http://127.0.0.1:$((port + 18))
# A write refused by its check (answered at once, published nowhere) lets the reply budget learn the route's reply
# size; otherwise the first write of the burst, held by the broker, would hold the others back for its first second.
curl -s -o /dev/null -X POST --data '{}' "$frozen_url/konsumen/"
probes_log=$(mktemp)
probes_stop=$(mktemp -u)
( while [[ ! -e $probes_stop ]]; do
    for probe in healthz readyz; do
      curl -s -o /dev/null -w '%{http_code}\n' --max-time 2 "$frozen_url/$probe" || true
    done
    sleep 0.1
  done ) >"$probes_log" &
prober=$!
# Each write on a connection of its own, sent as soon as it is connected and closed once its reply has come, from
# WRITERS processes at once (as many clients would); prints "status seconds" per write (from its request sent),
# "none" and why for a connection that ended without a reply (or had none within 60 s).
writer=$(mktemp)
cat >"$writer" <<'PY'
import selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
body = (b'{"Nik":"1","Full_name":"A","Legal_name":"A","Email":"a@x.co","Place_birth":"J",'
        b'"Date_birth":"1990-01-01","Salary":1,"Foto_ktp":"k","Foto_selfie":"s"}')
request = b"POST /konsumen/ HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body
selector = selectors.DefaultSelector()
start = time.monotonic()
outcomes = []
started = 0
open_count = 0
def done(s, status, state):
    global open_count
    outcomes.append((status, time.monotonic() - state.get("sent_at", start)))
    selector.unregister(s)
    s.close()
    open_count -= 1
# Connections are opened 50 at a time, each write sent as soon as its connection stands, as many clients would.
while (started < n or open_count) and time.monotonic() - start < 60:
    for _ in range(min(50, n - started)):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        selector.register(s, selectors.EVENT_WRITE, {"sent": False, "got": b""})
        started += 1
        open_count += 1
    for key, events in selector.select(timeout=0 if started < n else 1):
        s, state = key.fileobj, key.data
        try:
            if not state["sent"]:
                s.sendall(request)
                state["sent"] = True
                state["sent_at"] = time.monotonic()
                selector.modify(s, selectors.EVENT_READ, state)
                continue
            chunk = s.recv(65536)
        except OSError as e:
            done(s, "none " + ("sending" if not state["sent"] else "reading") + ": " + e.strerror, state)
            continue
        if not chunk:
            done(s, "none: closed", state)
            continue
        state["got"] += chunk
        head, _, rest = state["got"].partition(b"\r\n\r\n")
        if _ and b"content-length:" in head.lower():
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            if len(rest) >= length:
                done(s, head.split(b" ")[1].decode(), state)
for key in list(selector.get_map().values()):
    outcomes.append(("none: no reply within 60 s", time.monotonic() - start))
for status, seconds in outcomes:
    print("%s %.3f" % (status, seconds))
PY
writers=${WRITERS:-8}
writes_dir=$(mktemp -d)
writer_pids=()
for w in $(seq "$writers"); do
  /usr/bin/python3 "$writer" "$((port + 18))" $((4300 / writers + (w <= 4300 % writers ? 1 : 0))) >"$writes_dir/$w" &
  writer_pids+=($!)
done
wait "${writer_pids[@]}"
writes=$(cat "$writes_dir"/*)
rm -rf "$writer" "$writes_dir"
touch "$probes_stop"
wait "$prober"
kill "$frozen_service" "$frozen" 2>/dev/null || true
wait "$frozen_service" "$frozen" 2>/dev/null || true
no_reply=$(grep -c '^none' <<<"$writes" || true)
unavailable=$(grep -c '^503' <<<"$writes" || true)
at_once=$(awk '$1 == 503 && $2 < 1' <<<"$writes" | wc -l)
why_none=$(grep '^none' <<<"$writes" | sed 's/ [0-9.]*$//' | sort | uniq -c | tr -s ' ' | paste -sd ';' || true)
failed=$(grep -c '^500' <<<"$writes" || true)
probes=$(wc -l <"$probes_log")
probes_failed=$(grep -vc '^200$' "$probes_log" || true)
last=$(awk '$1 ~ /^[0-9]+$/ { if ($2 > m) m = $2 } END { print m }' <<<"$writes")
echo "4300 writes: $unavailable answered 503 ($at_once of them within 1 s of their request), $failed answered 500," \
  "$no_reply without a reply${why_none:+ ($why_none)}; the last reply $last s after its request"
echo "probes while they waited: $probes asked, $probes_failed not answered 200"
rm -f "$frozen_log" "$probes_log"
((no_reply == 0 && unavailable >= 4300 - 260 && probes > 0 && probes_failed == 0)) \
  && echo "VERDICT 18: PASS" || echo "VERDICT 18: FAIL"
fi

if wanted 19; then
echo "== 19. A reconnect flood of silent connections at the bound beside a kept-alive client"
flood_log=$(mktemp)
HTTP_ADDR=127.0.0.1:$((port + 19)) taskset -c "${SERVICE_CPUS:-0-1}" "$repo/build/selatan" >"$flood_log" 2>&1 &
flood_service=$!
for _ in $(seq 100); do grep -q "Running on" "$flood_log" && break; sleep 0.1; done
flood_seconds=${FLOOD_SECONDS:-20}
flood_procs=${FLOOD_PROCS:-6}
flood_dir=$(mktemp -d)
# The kept-alive client: its first request before the flood, then one every 50 to 300 ms on the same connection
# while the flood lasts; prints its requests, those that found the connection closed, those not answered 200.
/usr/bin/python3 - "$((port + 19))" "$flood_seconds" >"$flood_dir/kept" <<'PY' &
import http.client, random, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
made = closed = failed = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    made += 1
    try:
        connection.request("GET", "/konsumen/1")
        reply = connection.getresponse()
        reply.read()
        failed += reply.status != 200
    except (http.client.HTTPException, OSError):
        closed += 1
        connection.close()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    time.sleep(1.0 if made == 1 else random.uniform(0.05, 0.3))
print(made, closed, failed)
PY
kept_client=$!
sleep 0.2
flooders=()
for k in $(seq "$flood_procs"); do
  # FLOOD_RATE new connections a second in all, each closed (by a reset, leaving no TIME_WAIT on this side that
  # would run the machine out of loopback ports) once FLOOD_HELD newer ones are open.
  /usr/bin/python3 - "$((port + 19))" "${FLOOD_HELD:-1000}" "$flood_seconds" \
    "$(( ${FLOOD_RATE:-30000} / flood_procs ))" >"$flood_dir/$k" <<'PY' &
import collections, socket, struct, sys, time
port, held_at_most, seconds, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
held = collections.deque()
made = 0
reset = struct.pack("ii", 1, 0)
start = time.monotonic()
while time.monotonic() - start < seconds:
    if made > rate * (time.monotonic() - start):
        time.sleep(0.001)
        continue
    s = socket.socket()
    s.setblocking(False)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        time.sleep(0.001)
        continue
    held.append(s)
    made += 1
    if len(held) > held_at_most:
        held.popleft().close()
print(made)
PY
  flooders+=($!)
done
wait "$kept_client" "${flooders[@]}"
kill "$flood_service" 2>/dev/null || true
wait "$flood_service" 2>/dev/null || true
read -r kept_made kept_closed kept_failed <"$flood_dir/kept"
flood_rate=$(cat "$flood_dir"/[0-9]* | awk -v s="$flood_seconds" '{ n += $1 } END { printf "%.0f", n / s }')
fraction=$(awk -v c="$kept_closed" -v m="$kept_made" 'BEGIN { printf "%.3f", m ? c / m : 1 }')
echo "flood: $flood_rate new connections a second; the kept-alive client: $kept_made requests, $kept_closed found" \
  "their connection closed (fraction $fraction), $kept_failed answered other than 200"
rm -rf "$flood_log" "$flood_dir"
((kept_made >= 20 && kept_closed == 0 && kept_failed == 0)) && echo "VERDICT 19: PASS" || echo "VERDICT 19: FAIL"
fi

if wanted 23; then
echo "== 23. 2,000 consumer writes through a broker in trouble, its queues drained"
d23=$(mktemp -d)
chmod 755 "$d23"
# The broker of the tests' own kind: a free port, its URL and port beside its state.
"$repo/tests/support/own_broker.sh" start "$d23/broker" >/dev/null 2>&1
d23_port=$(cat "$d23/broker/port")
d23_url=$(cat "$d23/broker/url")
d23_tools_url=${d23_url%/}  # amqp-tools read "host:port/" as the virtual host ""
d23_pid() { cat "$d23/broker/rabbitmq.pid"; }
d23_ctl() { (source "$d23/broker/env" && "$(rabbitmq_bin)/rabbitmqctl" -q -n "$RABBITMQ_NODENAME" "$@" >/dev/null); }
start_instance 23 AMQP_URL="$d23_url"
# The drain: each queue consumed without acknowledgements, each message on a line of its own, again whenever the
# consumer loses its connection (or its queue is not there yet).
d23_drains=()
for q in createKonsumens sendEmailToKonsumens updateKonsumens; do
  ( while [[ ! -e $d23/done ]]; do
      amqp-consume -u "$d23_tools_url" -q "$q" -A -- sh -c 'cat; echo' >>"$d23/$q" 2>/dev/null || sleep 0.2
    done ) &
  d23_drains+=($!)
done
# The queues as the service declares them, so that the drain is on them before the writes.
d23_queues() {
  for q in createKonsumens sendEmailToKonsumens updateKonsumens; do
    amqp-declare-queue -u "$d23_tools_url" -q "$q" >/dev/null 2>&1 || true
  done
  sleep 1
}
d23_queues
# Writes $1 .. $2 from 16 clients, each pausing 50 ms after its write (about 300 a second), so that a trouble
# begun meanwhile meets some of them: an even one a create (its nik names it), an odd one an update of its id.
d23_writes() {
  seq "$1" "$2" | xargs -P 16 -I{} sh -c '
    n={}
    body="{\"nik\":\"d23-$n\",\"Full_name\":\"B\",\"Legal_name\":\"B\",\"Email\":\"b@example.test\",\"Place_birth\":\"J\",\"Date_birth\":\"1990-05-17\",\"Salary\":1,\"Foto_ktp\":\"k\",\"Foto_selfie\":\"s\"}"
    if [ $((n % 2)) -eq 0 ]; then m=POST; t=/konsumen/; else m=PUT; t=/konsumen/$n; fi
    echo "$n $(curl -s -o /dev/null -w "%{http_code}" --max-time 60 -X $m "'"$inst_url"'$t" -d "$body")"
    sleep 0.05' >>"$d23/replies"
}
# Waits until $1 writes are answered.
d23_answered() { while (( $(wc -l <"$d23/replies" 2>/dev/null || echo 0) < $1 )); do sleep 0.05; done; }
d23_restart() { RABBITMQ_PORT=$d23_port "$repo/scripts/rabbitmq-start" "$d23/broker" >/dev/null 2>&1; d23_queues; }
touch "$d23/replies"
# The alarm raised for the middle 250 of 500 writes.
d23_writes 1 500 & w=$!; d23_answered 125; d23_ctl set_vm_memory_high_watermark 0; d23_answered 375
d23_ctl set_vm_memory_high_watermark 0.4; wait $w
# Frozen for 20 s after 100 of 500.
d23_writes 501 1000 & w=$!; d23_answered 600; kill -STOP "$(d23_pid)"; sleep 20; kill -CONT "$(d23_pid)"; wait $w
# Stopped after 100 of 500, started once they are answered.
d23_writes 1001 1500 & w=$!; d23_answered 1100; "$repo/scripts/rabbitmq-stop" "$d23/broker" 2>/dev/null; wait $w
d23_restart
# Stopped after 100 of 500 and started again at once.
d23_writes 1501 2000 & w=$!; d23_answered 1600; "$repo/scripts/rabbitmq-stop" "$d23/broker" 2>/dev/null; d23_restart
wait $w
sleep 3  # the drain takes what is left
touch "$d23/done"
verdict=$(/usr/bin/python3 - "$d23" <<'PY'
import collections, re, sys
d = sys.argv[1]
def held(queue, pattern):
    try:
        text = open(f"{d}/{queue}", errors="replace").read()
    except FileNotFoundError:
        text = ""
    return collections.Counter(int(m) for m in re.findall(pattern, text))
created = held("createKonsumens", r'"nik":"d23-(\d+)"')
mailed = held("sendEmailToKonsumens", r'"nik":"d23-(\d+)"')
updated = held("updateKonsumens", r'\{"Id":(\d+),')
statuses, lacking, extra = collections.Counter(), 0, 0
for line in open(f"{d}/replies"):
    n, status = map(int, line.split())
    statuses[status] += 1
    count = created[n] + mailed[n] if n % 2 == 0 else updated[n]
    want = 2 if n % 2 == 0 else 1
    if status == 200 and count != want: lacking += 1
    if status in (500, 503) and count: extra += 1
print(" ".join(f"{s}: {c}" for s, c in sorted(statuses.items())),
      f"| 200 lacking messages: {lacking} | 500/503 with messages: {extra}")
print("PASS" if sum(statuses.values()) == 2000 and lacking == 0 and extra == 0 and statuses[200] > 0 else "FAIL")
PY
)
echo "replies: $(head -n1 <<<"$verdict")"
stop_instance
"$repo/tests/support/own_broker.sh" stop "$d23/broker" >/dev/null 2>&1 || true  # the drain's consumers end with it
wait "${d23_drains[@]}" 2>/dev/null || true
rm -rf "$d23"
echo "VERDICT 23: $(tail -n1 <<<"$verdict")"
fi
