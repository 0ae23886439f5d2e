# Shared by the run and test commands: the build and the local services, each with its state under .local/.
# Source it; it defines functions and exports the settings the service and the tests read.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Where the local services keep their state. An ordinary user runs PostgreSQL and RabbitMQ as themselves, with
# their state in the checkout's .local/ (git-ignored). Root runs them as their system users (initdb and pg_ctl
# refuse root), who may not enter the checkout (a clone under /root is mode 700): their state lives in a folder
# made for them under /var/lib/selatan-local/, keyed to the checkout so that two checkouts never share it.
# SELATAN_STATE_DIR chooses another folder.
if [[ -n ${SELATAN_STATE_DIR:-} ]]; then
  local_dir=$SELATAN_STATE_DIR
elif [[ $(id -u) -eq 0 ]]; then
  local_dir=/var/lib/selatan-local/$(basename "$repo")-$(printf '%s' "$repo" | sha256sum | cut -c1-10)
else
  local_dir=$repo/.local
fi

# Makes the state folder; as root, one that the services' users can enter and nobody else can write to.
make_state_dir() {
  if [[ $(id -u) -eq 0 ]]; then
    install -d -m 755 "$(dirname "$local_dir")" "$local_dir"
  else
    mkdir -p "$local_dir"
  fi
}

# What runs a command as root: nothing when we are root, else sudo (which `${SUDO:+--preserve-env=...}` tells to
# keep variables).
SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"

# Installs those of the given Debian packages that are missing, saying which.
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Where PostgreSQL 15's server programs (initdb, pg_ctl) are.
pg_bin=/usr/lib/postgresql/15/bin

# Runs a command as the given system user when we are root (initdb and pg_ctl refuse root).
as_user() {
  local user=$1; shift
  if [[ $(id -u) -eq 0 ]]; then (cd / && runuser -u "$user" -- "$@"); else "$@"; fi
}

# Where the broker's programs are: for root the wrappers that switch to the user rabbitmq, for anyone else the
# programs themselves.
rabbitmq_bin() { if [[ $(id -u) -eq 0 ]]; then echo /usr/sbin; else echo /usr/lib/rabbitmq/bin; fi; }

build_service() {
  local dir=${1:-$repo/build}; shift || true
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir"
}

# Whether something listens on the loopback port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Tells that a local service did not start, where its log is and the log's last lines.
tell_log() {
  local what=$1 log=$2
  echo "$what; the last lines of its log, $log:" >&2
  tail -n 20 "$log" 2>/dev/null | sed 's/^/  /' >&2 || true
}

# The local services' default ports lie below Linux's ephemeral range (32768-60999), which the system hands out
# for outgoing connections: a port there may be held by one for a while, and a start on it fails.
# A PostgreSQL 15 cluster of our own with password authentication, on SELATAN_PG_PORT (default 25432).
# Exports DB_HOST, DB_PORT, DB_USER and DB_PASSWORD; the password is made once and kept in pg/password of the
# state folder.
start_postgres() {
  local dir="$local_dir/pg" bin=$pg_bin
  local port=${SELATAN_PG_PORT:-25432}
  make_state_dir
  mkdir -p "$dir/sock"
  if [[ ! -s "$dir/password" ]]; then
    (umask 077; head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$dir/password")
  fi
  if [[ $(id -u) -eq 0 ]]; then chown -R postgres:postgres "$dir"; chmod 700 "$dir"; fi
  if [[ ! -f "$dir/data/PG_VERSION" ]]; then
    as_user postgres "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/password" \
      --auth-host=scram-sha-256 --auth-local=scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  if ! as_user postgres "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    if port_open "$port"; then
      echo "port $port on 127.0.0.1 is taken by another program; choose another with SELATAN_PG_PORT" >&2
      return 1
    fi
    if ! as_user postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
      -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" start >/dev/null; then
      tell_log "PostgreSQL did not start on 127.0.0.1:$port" "$dir/server.log"
      return 1
    fi
  fi
  # A cluster that was already running keeps the port it was started on.
  port=$(sed -n 4p "$dir/data/postmaster.pid")
  export DB_HOST=127.0.0.1 DB_PORT=$port DB_USER=postgres
  DB_PASSWORD=$(cat "$dir/password")
  export DB_PASSWORD
}

# Stops the local PostgreSQL cluster when it runs; its data stays.
stop_postgres() {
  local data="$local_dir/pg/data"
  [[ -f $data/PG_VERSION ]] || return 0
  if as_user postgres "$pg_bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    as_user postgres "$pg_bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null
  fi
}

# Creates the database named by DB_NAME (default selatan) when it is missing.
create_database() {
  local name=${DB_NAME:-selatan}
  if ! PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname = '$name'" | grep -q 1; then
    PGPASSWORD=$DB_PASSWORD createdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" "$name"
  fi
}

# The local SMTP relay on SELATAN_SMTP_PORT (default 2525), printing every mail it accepts, once it listens;
# exports the SMTP settings that point the service at it. Its process id is mail_relay_pid: a program started in
# the background of a script ignores Ctrl+C, so stop_mail_relay ends it.
start_mail_relay() {
  local port=${SELATAN_SMTP_PORT:-2525}
  if port_open "$port"; then
    echo "port $port on 127.0.0.1 is taken by another program; choose another with SELATAN_SMTP_PORT" >&2
    return 1
  fi
  /usr/bin/python3 "$repo/tools/smtp_relay.py" --port "$port" --print &
  mail_relay_pid=$!
  local _
  for _ in $(seq 1 100); do
    port_open "$port" && break
    if ! kill -0 "$mail_relay_pid" 2>/dev/null; then
      echo "the mail sink did not start on 127.0.0.1:$port (its messages are above)" >&2
      return 1
    fi
    sleep 0.1
  done
  export SMTP_HOST=127.0.0.1 SMTP_PORT=$port SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432
  export MAIL_FROM=${MAIL_FROM:-noreply@selatan.local}
}

stop_mail_relay() {
  [[ -n ${mail_relay_pid:-} ]] || return 0
  kill "$mail_relay_pid" 2>/dev/null || true
  wait "$mail_relay_pid" 2>/dev/null || true
  mail_relay_pid=""
}

# The service in the foreground, from the checkout (its static/excel), with the mail sink beside it: Ctrl+C stops
# the service and, as this shell ends, the mail sink. Ends with the service's exit status.
serve_with_mail_sink() {
  start_mail_relay
  trap stop_mail_relay EXIT
  cd "$repo"
  mkdir -p static/excel
  local status=0
  "$repo/build/selatan" "$@" || status=$?
  return "$status"
}

# A RabbitMQ broker of our own on 127.0.0.1 (RABBITMQ_PORT, default 5673), state in the state folder;
# exports AMQP_URL for it.
start_rabbitmq() {
  AMQP_URL=$("$repo/scripts/rabbitmq-start" "$local_dir/rabbitmq" | tail -n1)
  export AMQP_URL
}
