#!/usr/bin/env bash
# The run command's pieces (scripts/lib.sh), on ports and in a state folder of their own, never the services
# others use:
#   tests/setup/run_command.sh ports-logs-and-stop   a port in use is named with its setting; a PostgreSQL that
#       does not start tells where its log is and shows its last lines; Ctrl+C (SIGINT to the process group, as a
#       terminal sends it) stops the service and the mail sink, and so does a service that fails to start
#   tests/setup/run_command.sh services-start        scripts/services start starts PostgreSQL and RabbitMQ on
#       ports outside the ephemeral range by default, status tells that they run, reset stops them
# The Ctrl+C case serves from a fresh database of the PostgreSQL in DB_HOST/DB_PORT and the broker in AMQP_URL.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A loopback port nothing listens on, picked by the system below the ephemeral range when it can.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 10000))
    port_open "$port" || { echo "$port"; return; }
  done
  fail "no free port"
}

work=$(mktemp -d /tmp/selatan-run-command.XXXXXX)
chmod 755 "$work"
export SELATAN_STATE_DIR=$work/state
holder=""
cleanup() {
  [[ -n $holder ]] && kill "$holder" 2>/dev/null
  (source "$repo/scripts/lib.sh" && stop_postgres) >/dev/null 2>&1 || true
  [[ -d $SELATAN_STATE_DIR/rabbitmq ]] && "$repo/scripts/rabbitmq-stop" "$SELATAN_STATE_DIR/rabbitmq" >/dev/null 2>&1
  [[ -n ${database:-} ]] && PGPASSWORD=$DB_PASSWORD dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists --force "$database" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Listens on the port until killed; sets holder to its process id.
hold_port() {
  /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(600)' "$1" &
  holder=$!
  for _ in $(seq 1 50); do port_open "$1" && return; sleep 0.1; done
  fail "the port $1 could not be held"
}

# Runs the command in a session and process group of its own with SIGINT as a terminal leaves it (a program
# started in the background of a script ignores it), so that SIGINT to the group is a Ctrl+C.
# Called in the background (&), it becomes that process.
as_in_a_terminal() {
  exec /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL); os.setsid(); os.execvp(sys.argv[1], sys.argv[1:])' "$@"
}

# Waits up to 20 s for the file to hold the text.
wait_for() { for _ in $(seq 1 200); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# Waits up to 10 s for the process group to be empty.
group_ends() { for _ in $(seq 1 100); do pgrep -g "$1" >/dev/null || return 0; sleep 0.1; done; return 1; }

ports_logs_and_stop() {
  echo "-- a port in use"
  local taken
  taken=$(free_port)
  hold_port "$taken"
  local out
  if out=$(SELATAN_PG_PORT=$taken bash -c 'source "$0/scripts/lib.sh" && start_postgres' "$repo" 2>&1); then
    fail "PostgreSQL started on a port in use"
  fi
  grep -qx "port $taken on 127.0.0.1 is taken by another program; choose another with SELATAN_PG_PORT" <<<"$out" ||
    fail "the taken port was not named: $out"
  if out=$(SELATAN_SMTP_PORT=$taken bash -c 'source "$0/scripts/lib.sh" && start_mail_relay' "$repo" 2>&1); then
    fail "the mail sink started on a port in use"
  fi
  grep -qx "port $taken on 127.0.0.1 is taken by another program; choose another with SELATAN_SMTP_PORT" <<<"$out" ||
    fail "the taken port was not named: $out"
  kill "$holder"; wait "$holder" 2>/dev/null || true; holder=""

  echo "-- a PostgreSQL that does not start"
  # The cluster made above, with a setting its server refuses.
  local conf=$SELATAN_STATE_DIR/pg/data/postgresql.conf
  [[ -f $conf ]] || fail "no cluster was made in $SELATAN_STATE_DIR"
  echo "no_such_setting = 1" >>"$conf"
  if out=$(SELATAN_PG_PORT=$(free_port) bash -c 'source "$0/scripts/lib.sh" && start_postgres' "$repo" 2>&1); then
    fail "PostgreSQL started with a setting it does not know"
  fi
  grep -qE "^PostgreSQL did not start on 127\.0\.0\.1:[0-9]+; the last lines of its log, $SELATAN_STATE_DIR/pg/server\.log:$" <<<"$out" ||
    fail "no word of the log: $out"
  grep -qE '^  .*unrecognized configuration parameter "no_such_setting"' <<<"$out" || fail "no line of the log: $out"

  echo "-- Ctrl+C stops the service and the mail sink"
  [[ -x $repo/build/selatan ]] || fail "build $repo/build/selatan first"
  database=selatan_run_command_$$
  PGPASSWORD=$DB_PASSWORD createdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" "$database"
  local smtp log=$work/run.log pid status
  smtp=$(free_port)
  DB_NAME=$database SELATAN_SMTP_PORT=$smtp HTTP_ADDR=127.0.0.1:0 \
    as_in_a_terminal bash -c 'source "$0/scripts/lib.sh" && serve_with_mail_sink' "$repo" >"$log" 2>&1 &
  pid=$!
  wait_for "$log" "http server Running on http://127.0.0.1:" || { cat "$log" >&2; fail "the service did not start"; }
  [[ $(ps -o pgid= -p "$pid" | tr -d ' ') == "$pid" ]] || fail "the run has no process group of its own"
  port_open "$smtp" || fail "the mail sink does not listen"
  kill -INT -- "-$pid"
  group_ends "$pid" || { ps -o pid,args -g "$pid" >&2; fail "Ctrl+C left processes running"; }
  status=0; wait "$pid" || status=$?
  ((status == 0)) || { cat "$log" >&2; fail "the run ended with status $status after Ctrl+C"; }
  port_open "$smtp" && fail "the mail sink still listens"

  echo "-- a service that does not start takes the mail sink with it"
  taken=$(free_port)
  hold_port "$taken"
  DB_NAME=$database SELATAN_SMTP_PORT=$smtp HTTP_ADDR=127.0.0.1:$taken \
    as_in_a_terminal bash -c 'source "$0/scripts/lib.sh" && serve_with_mail_sink' "$repo" >"$log" 2>&1 &
  pid=$!
  status=0; wait "$pid" || status=$?
  ((status == 2)) || { cat "$log" >&2; fail "the run ended with status $status, not the service's 2"; }
  grep -qF "selatan: cannot serve the API: " "$log" || { cat "$log" >&2; fail "no word of the failure"; }
  group_ends "$pid" || { ps -o pid,args -g "$pid" >&2; fail "the mail sink outlived the service"; }
  port_open "$smtp" && fail "the mail sink still listens"
  echo "PASS"
}

services_start() {
  local pg amqp out
  # Ports of their own, in the range the defaults keep to.
  pg=$(free_port)
  amqp=$((1100 + RANDOM % 4000))
  for p in "$amqp" $(seq $((amqp + 20000)) $((amqp + 20011))); do port_open "$p" && fail "port $p is in use"; done
  echo "-- scripts/services start"
  out=$(SELATAN_PG_PORT=$pg RABBITMQ_PORT=$amqp "$repo/scripts/services" start 2>&1) || { echo "$out" >&2; fail "start"; }
  grep -qF "PostgreSQL: 127.0.0.1:$pg (runs)" <<<"$out" || fail "PostgreSQL does not run: $out"
  grep -qF "RabbitMQ:   127.0.0.1:$amqp (runs)" <<<"$out" || fail "RabbitMQ does not run: $out"
  out=$(SELATAN_PG_PORT=$pg RABBITMQ_PORT=$amqp "$repo/scripts/services" reset 2>&1) || { echo "$out" >&2; fail "reset"; }
  port_open "$pg" && fail "PostgreSQL still runs after reset"
  port_open "$amqp" && fail "RabbitMQ still runs after reset"
  [[ -e $SELATAN_STATE_DIR ]] && fail "the state stays after reset"

  echo "-- the defaults lie outside the ephemeral range (32768-60999)"
  local defaults
  defaults=$(grep -ohE 'SELATAN_PG_PORT:-[0-9]+|RABBITMQ_PORT:-[0-9]+|SELATAN_SMTP_PORT:-[0-9]+' \
    "$repo/scripts/lib.sh" "$repo/scripts/services" "$repo/scripts/rabbitmq-start" | sort -u)
  [[ $(wc -l <<<"$defaults") -ge 3 ]] || fail "no defaults found: $defaults"
  local port
  for port in ${defaults//[A-Z_:-]/ }; do
    ((port < 32768 || port > 60999)) || fail "the default port $port lies in the ephemeral range"
  done
  # The broker's tools take ports up to its port + the offset of RABBITMQ_CTL_DIST_PORT_MAX.
  port=$(grep -ohE 'RABBITMQ_PORT:-[0-9]+' "$repo/scripts/rabbitmq-start" | head -n1 | cut -d- -f2)
  local offset max
  offset=$(grep -oE 'CTL_DIST_PORT_MAX=\$\(\(port \+ [0-9]+\)\)' "$repo/scripts/rabbitmq-start" | grep -oE '[0-9]+')
  [[ -n $offset ]] || fail "no offset of the broker's tools' ports"
  max=$((port + offset))
  ((max < 32768)) || fail "the broker's tools take ports up to $max"
  echo "PASS"
}

case ${1:-} in
  ports-logs-and-stop) ports_logs_and_stop ;;
  services-start) services_start ;;
  *) sed -n '2,10p' "$0" >&2; exit 2 ;;
esac
