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
# DRILLS="13 15" runs only those cases (after the setup), without the others.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
export DB_NAME=selatan_slow_peer_drills FRESH_DATABASE=yes
source "$repo/bench/drill_service.sh" "${PORT:-18093}"
url=http://127.0.0.1:$port
pg=/usr/lib/postgresql/15/bin/pg_ctl
status_and_time() { curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 "$@"; }
psql_db() { PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$DB_NAME" -qtAX "$@"; }
rss_mib() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$service/status"; }
hwm_mib() { awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$service/status"; }
# 400 requests of the path from 32 clients; prints "status seconds" per request.
burst() { seq 400 | xargs -P 32 -I{} curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 60 "$url$1"; }

# -- cases 13 to 15: each on an instance of its own, which it starts and ends
# Starts the service on 127.0.0.1:$1 with the settings given after it (NAME=value); sets instance and
# instance_url.
start_instance() {
  local at=$1; shift
  instance_log=$(mktemp)
  env "$@" HTTP_ADDR=127.0.0.1:$at "$repo/build/selatan" >"$instance_log" 2>&1 &
  instance=$!
  for _ in $(seq 100); do grep -q "Running on" "$instance_log" && break; sleep 0.1; done
  instance_url=http://127.0.0.1:$at
}
stop_instance() { kill "$instance" 2>/dev/null || true; wait "$instance" 2>/dev/null || true; rm -f "$instance_log"; }
# Consumers 1 .. $1 (those missing added).
consumers_up_to() {
  psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, legal_name, place_birth, salary, date_birth,
              created_date, updated_date) SELECT g, 'c' || g || '@x.co', 'n' || g, 'C ' || g, 'C ' || g, 'J', 1,
              '1990-01-01', now(), now() FROM generate_series(1, $1) g ON CONFLICT DO NOTHING"
}
# The client backends of the drill's database, the asking one left out.
backends() {
  psql_db -c "SELECT pid FROM pg_stat_activity WHERE datname = '$DB_NAME' AND backend_type = 'client backend'
              AND pid <> pg_backend_pid()"
}

drill_13() {
  echo "== 13. 20 clients hold the listing of 100,000 consumers, on an instance that served other load first"
  consumers_up_to 100000
  psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, created_date, updated_date)
              VALUES (1, 1, 'K-1', now(), now()) ON CONFLICT DO NOTHING"
  start_instance $((port + 3))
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
  /usr/bin/python3 - "$((port + 3))" <<'PY' &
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
  stop_instance
  echo "connections open after the earlier load: $open (of 12); $reads reads of /konsumen/1 in 20 s: $failed not" \
       "200, $slow of 1 s or more, slowest $slowest s; /readyz not 200: $unready"
  [[ $open == 12 ]] && ((failed == 0 && slow == 0 && unready == 0)) && echo "VERDICT 13: PASS" || echo "VERDICT 13: FAIL"
}

drill_14() {
  echo "== 14. Every backend of the database stopped for 40 s, DB_STATEMENT_TIMEOUT=5"
  consumers_up_to 1000
  start_instance $((port + 4)) DB_STATEMENT_TIMEOUT=5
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
  stop_instance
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
  start_instance $((port + 5)) DB_STATEMENT_TIMEOUT=1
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
  stop_instance
  local requests errors non2xx
  requests=$(sed -n 's/^wrk_requests=//p' <<<"$out")
  errors=$(sed -n 's/^wrk_errors=//p' <<<"$out")
  non2xx=$(sed -n 's/.*Non-2xx or 3xx responses: *//p' <<<"$out")
  echo "wrk: $requests requests, $errors errors ($(sed -n 's/^wrk_error_kinds=//p' <<<"$out")), ${non2xx:-0} not 2xx," \
       "p99 $(sed -n 's/^wrk_p99_ms=//p' <<<"$out") ms, max $(sed -n 's/^wrk_max_ms=//p' <<<"$out") ms"
  ((requests > 0 && errors == 0 && ${non2xx:-0} == 0)) && echo "VERDICT 15: PASS" || echo "VERDICT 15: FAIL"
}
# -- end of cases 13 to 15

if [[ -n ${DRILLS:-} ]]; then
  for drill in $DRILLS; do "drill_$drill"; done
  exit 0
fi

psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, date_birth, created_date, updated_date)
            VALUES (1, 'a@x.co', '1', 'A', '1990-01-01', now(), now())"
psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, created_date, updated_date)
            SELECT g, 1, 'K-' || g, now(), now() FROM generate_series(1, 40) g"
for _ in $(seq 20); do status_and_time "$url/konsumen/1" >/dev/null; done  # every pooled connection opened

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

echo "== 8. PostgreSQL restarted with no traffic meanwhile"
for _ in $(seq 20); do status_and_time "$url/konsumen/1" >/dev/null; done
as_user postgres $pg -D "$local_dir/pg/data" -m fast stop >/dev/null
start_postgres
ok=0
for _ in $(seq 16); do read -r code _ <<<"$(status_and_time "$url/konsumen/1")"; [[ $code == 200 ]] && ok=$((ok + 1)); done
echo "after the restart: $ok of the first 16 requests succeeded"
[[ $ok -eq 16 ]] && echo "VERDICT 8: PASS" || echo "VERDICT 8: FAIL"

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

echo "== 11. A 40 MB listing read at 1 MB/s"
psql_db -c "UPDATE konsumens SET legal_name = repeat('L', 250) WHERE id > 1"
size=$(curl -s -o /dev/null -w '%{size_download}' "$url/konsumen/")
read -r code got seconds <<<"$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' --limit-rate 1M \
  --max-time 120 "$url/konsumen/")"
echo "a $size-byte listing read at 1 MB/s: status $code, $got bytes in $seconds s"
[[ $code == 200 && $got == "$size" ]] && awk -v s="$seconds" 'BEGIN { exit !(s > 30) }' \
  && echo "VERDICT 11: PASS" || echo "VERDICT 11: FAIL"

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

drill_13
drill_14
drill_15
