# Shared by the run and test commands: the build and the local services, each with its state under .local/.
# Source it; it defines functions and exports the settings the service and the tests read.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
local_dir="$repo/.local"

# Runs a command as the given system user when we are root (initdb and pg_ctl refuse root).
as_user() {
  local user=$1; shift
  if [[ $(id -u) -eq 0 ]]; then (cd / && runuser -u "$user" -- "$@"); else "$@"; fi
}

build_service() {
  local dir=${1:-$repo/build}; shift || true
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir"
}

# A PostgreSQL 15 cluster of our own with password authentication, on SELATAN_PG_PORT (default 55432).
# Exports DB_HOST, DB_PORT, DB_USER and DB_PASSWORD; the password is made once and kept in .local/pg/password.
start_postgres() {
  local dir="$local_dir/pg" bin=/usr/lib/postgresql/15/bin
  local port=${SELATAN_PG_PORT:-55432}
  mkdir -p "$dir/sock"
  if [[ ! -s "$dir/password" ]]; then
    (umask 077; head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$dir/password")
  fi
  if [[ $(id -u) -eq 0 ]]; then chown -R postgres:postgres "$dir"; fi
  if [[ ! -f "$dir/data/PG_VERSION" ]]; then
    as_user postgres "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/password" \
      --auth-host=scram-sha-256 --auth-local=scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  if ! as_user postgres "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_user postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
      -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" start >/dev/null
  fi
  export DB_HOST=127.0.0.1 DB_PORT=$port DB_USER=postgres
  DB_PASSWORD=$(cat "$dir/password")
  export DB_PASSWORD
}

# Creates the database named by DB_NAME (default selatan) when it is missing.
create_database() {
  local name=${DB_NAME:-selatan}
  if ! PGPASSWORD=$DB_PASSWORD psql -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname = '$name'" | grep -q 1; then
    PGPASSWORD=$DB_PASSWORD createdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" "$name"
  fi
}

# The local SMTP relay on SELATAN_SMTP_PORT (default 2525), printing every mail it accepts; exports the SMTP
# settings that point the service at it. It shares the terminal's process group, so Ctrl+C ends it too.
start_mail_relay() {
  local port=${SELATAN_SMTP_PORT:-2525}
  /usr/bin/python3 "$repo/tools/smtp_relay.py" --port "$port" --print &
  export SMTP_HOST=127.0.0.1 SMTP_PORT=$port SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432
  export MAIL_FROM=${MAIL_FROM:-noreply@selatan.local}
}

# A RabbitMQ broker of our own on 127.0.0.1 (RABBITMQ_PORT, default 5673), state under .local/rabbitmq;
# exports AMQP_URL for it.
start_rabbitmq() {
  AMQP_URL=$("$repo/scripts/rabbitmq-start" | tail -n1)
  export AMQP_URL
}
