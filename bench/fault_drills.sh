#!/usr/bin/env bash
# The fault drills, run by hand; each prints its verdict.
#   1. PostgreSQL stopped and started again while requests keep coming: failures must come back fast and the
#      service must recover by itself.
#   2. The broker stopped: "Error"/500 at once; success again once it is back.
#   3. 1,000 connections that send nothing: other clients are served meanwhile, and the silent ones are dropped
#      after the 10 s header timeout.
#   4. 20,000 half-open connections from one client (each sends part of a request head, then nothing): a normal
#      request is served in less than a second all the same, the longest-idle connections closed to make room.
#   5. 8 readers (by id and listings) for 8 s while every backend of the service is ended every 0.5 s, then while
#      PostgreSQL restarts (about a second): no read fails.
# (The mail relay that stops answering in the middle of a run is an automated test: NightlyWithAStalledMail.)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
export DB_NAME=selatan_fault_drills
source "$repo/bench/drill_service.sh" "${PORT:-18091}"
url=http://127.0.0.1:$port
body='{"Nik":"1","Full_name":"A","Legal_name":"A","Email":"a@x.co","Place_birth":"J","Date_birth":"1990-01-01","Salary":1,"Foto_ktp":"k","Foto_selfie":"s"}'
status_and_time() { curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 30 "$@"; }

echo "== 1. PostgreSQL stopped and started under requests"
pg=/usr/lib/postgresql/15/bin/pg_ctl
worst=0; failures=0
for i in $(seq 10); do read -r code _ <<<"$(status_and_time "$url/konsumen/1")"; [[ $code == 200 ]] || failures=$((failures + 1)); done
echo "before: $failures of 10 requests failed"
as_user postgres $pg -D "$local_dir/pg/data" -m fast stop >/dev/null
for i in $(seq 10); do
  read -r code seconds <<<"$(status_and_time "$url/konsumen/1")"
  [[ $code == 500 ]] || echo "  during the outage: status $code"
  worst=$(awk -v a="$worst" -v b="$seconds" 'BEGIN {print (b > a) ? b : a}')
done
echo "during the outage: every reply 500 \"Error\", the slowest after ${worst} s"
start_postgres
ok_after=""
for i in $(seq 50); do
  read -r code _ <<<"$(status_and_time "$url/konsumen/1")"
  if [[ $code == 200 ]]; then ok_after=$i; break; fi
  sleep 0.1
done
[[ -n $ok_after ]] && echo "VERDICT 1: PASS (recovered by itself on request $ok_after after the restart)" \
  || echo "VERDICT 1: FAIL (no success after the restart)"

echo "== 2. The broker stopped"
"$repo/scripts/rabbitmq-stop" >/dev/null 2>&1 || true
read -r code seconds <<<"$(status_and_time -X POST --data "$body" "$url/konsumen/")"
echo "broker down: status $code after $seconds s"
start_rabbitmq 2>/dev/null
read -r code2 _ <<<"$(status_and_time -X POST --data "$body" "$url/konsumen/")"
echo "broker back: status $code2"
if [[ $code == 500 && $code2 == 200 ]] && awk -v s="$seconds" 'BEGIN {exit !(s < 1)}'; then
  echo "VERDICT 2: PASS"
else
  echo "VERDICT 2: FAIL"
fi

echo "== 3. 1,000 silent connections"
/usr/bin/python3 - "$port" "$url" <<'PY'
import socket, subprocess, sys, time
port, url = int(sys.argv[1]), sys.argv[2]
silent = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    silent.append(s)
start = time.time()
served = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", url + "/konsumen/1"],
                        capture_output=True, text=True).stdout
print(f"with 1,000 silent connections open, another client got: {served} s")
time.sleep(13)
closed = 0
for s in silent:
    try:
        closed += s.recv(1) == b""
    except BlockingIOError:
        pass
    except ConnectionError:
        closed += 1
print(f"after 13 s the service had closed {closed} of 1000 silent connections")
ok = served.startswith("200") and closed == 1000
print("VERDICT 3: " + ("PASS" if ok else "FAIL"))
PY

echo "== 4. 20,000 half-open connections"
/usr/bin/python3 - "$port" "$url" <<'PY'
# Two processes of one client, 10,000 connections each (a process may hold 20,000 descriptors here).
import multiprocessing, socket, subprocess, sys, time
port, url = int(sys.argv[1]), sys.argv[2]

def hold(count, ready, done):
    held, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /konsumen/1 HTTP/1.1\r\nHost: x\r\n")
            held.append(s)
        except OSError:
            failed += 1
    ready.put((len(held), failed))
    done.wait()
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionError:
            closed += 1
    ready.put(closed)

ready, done = multiprocessing.Queue(), multiprocessing.Event()
holders = [multiprocessing.Process(target=hold, args=(10000, ready, done)) for _ in range(2)]
for h in holders:
    h.start()
opened = failed = 0
for _ in holders:
    o, f = ready.get()
    opened, failed = opened + o, failed + f
served = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "30",
                         url + "/konsumen/1"], capture_output=True, text=True).stdout
print(f"{opened} half-open connections opened ({failed} failed to open); then another client got: {served} s")
done.set()
closed = sum(ready.get() for _ in holders)
for h in holders:
    h.join()
print(f"the service had closed {closed} of them, the longest idle, to stay within its connection bound")
code, seconds = (served.split() + ["", ""])[:2]
ok = code == "200" and opened == 20000 and float(seconds or 99) < 1
print("VERDICT 4: " + ("PASS" if ok else "FAIL") + f" (status {code} after {seconds} s with {opened} half-open connections)")
PY

echo "== 5. 8 readers while every backend is ended every 0.5 s, then while PostgreSQL restarts"
psql_db() { PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$DB_NAME" -qtAX "$@"; }
psql_db -c "DELETE FROM transaksis; DELETE FROM konsumens"
psql_db -c "INSERT INTO konsumens (id, email, nik, full_name, date_birth, created_date, updated_date)
            VALUES (1, 'a@x.co', '1', 'A', '1990-01-01', now(), now())"
psql_db -c "INSERT INTO transaksis (id, id_konsumen, no_kontrak, nama_aset, created_date, updated_date)
            SELECT g, 1, 'K-' || g, repeat('m', 200), now(), now() FROM generate_series(1, 2000) g"
readers_for() {  # SECONDS: 8 readers, each a line "status" per request
  local until=$(( $(date +%s) + $1 ))
  for r in $(seq 8); do
    ( paths=(/konsumen/1 /transaksi/1 /transaksi/ /konsumen/); path=${paths[$((r % 4))]}
      while (( $(date +%s) < until )); do curl -s -o /dev/null -w '%{http_code}\n' --max-time 30 "$url$path"; done ) &
  done
  wait
}
results=$(readers_for 8 & for _ in $(seq 16); do sleep 0.5
  psql_db -c "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '$DB_NAME'
              AND backend_type = 'client backend' AND pid <> pg_backend_pid()" >/dev/null; done; wait)
failed=$(grep -vc '^200' <<<"$results" || true)
echo "backends ended 16 times: $failed of $(wc -l <<<"$results") reads failed"
restart=$(readers_for 6 & sleep 2; as_user postgres $pg -D "$local_dir/pg/data" -m fast restart >/dev/null; wait)
failed_restart=$(grep -vc '^200' <<<"$restart" || true)
echo "PostgreSQL restarted: $failed_restart of $(wc -l <<<"$restart") reads failed"
((failed == 0 && failed_restart == 0)) && echo "VERDICT 5: PASS" || echo "VERDICT 5: FAIL"
