#!/usr/bin/env bash
# The local services start from a checkout that nobody else can enter, the way a newcomer clones: into a mode-700
# home. Copies this checkout into a mode-700 folder, starts PostgreSQL and RabbitMQ from the copy on ports of their
# own, serves the API from the copy against them, checks that a listing answers, then stops and resets them and
# checks that nothing runs and no state is left. As root it does this twice: as root, and as a fresh ordinary user
# whose home is mode 700 (removed afterwards); as anyone else, once, as that user. Needs a built build/selatan.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
binary=$repo/build/selatan
[[ -x $binary ]] || { echo "build $binary first" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# copy_checkout DEST: the checkout's files (tracked and new, not ignored) and the service binary.
copy_checkout() {
  mkdir -p "$1/build"
  git -C "$repo" ls-files -z -co --exclude-standard | (cd "$repo" && tar --null -cf - -T -) | tar -C "$1" -xf -
  cp "$binary" "$1/build/selatan"
}

# The steps run in the copy, as its owner: start, serve, request, reset. Ports come from the environment.
read -r -d '' steps <<'STEPS' || true
set -euo pipefail
cd "$CHECKOUT"
source scripts/lib.sh
start_postgres
export DB_NAME=selatan_private_checkout
create_database
start_rabbitmq 2>/dev/null
case $local_dir in "$CHECKOUT"/*) owner=checkout;; *) owner=elsewhere;; esac
echo "state: $local_dir ($owner)"
export SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432 MAIL_FROM=c@x.test
export HTTP_ADDR=127.0.0.1:$HTTP_PORT
build/selatan >service.log 2>&1 &
service=$!
for _ in $(seq 100); do grep -q "Running on" service.log && break; sleep 0.1; done
reply=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$HTTP_PORT/konsumen/")
kill $service; wait $service || true
echo "reply: $reply"
scripts/services reset >/dev/null
[[ ! -e $local_dir ]] || { echo "state left in $local_dir"; exit 1; }
STEPS

# check_as USER DEST: runs the steps as USER in a copy at DEST (DEST's parent mode 700), checks what they print.
check_as() {
  local user=$1 dest=$2 pg=$3 amqp=$4 http=$5 out as_user=""
  [[ $user == "$(id -un)" ]] || as_user="runuser -u $user --"
  copy_checkout "$dest"
  [[ $user == "$(id -un)" ]] || chown -R "$user:" "$dest"
  echo "-- as $user, checkout in $dest (its folder mode $(stat -c %a "$(dirname "$dest")"))"
  out=$( cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME="$(getent passwd "$user" | cut -d: -f6)" \
      CHECKOUT="$dest" SELATAN_PG_PORT="$pg" RABBITMQ_PORT="$amqp" HTTP_PORT="$http" \
      $as_user bash -c "$steps" 2>&1 ) || { echo "$out"; fail "the set-up failed as $user"; }
  echo "$out" | grep -E '^(state|reply):'
  grep -qx 'reply: null 200' <<<"$out" || fail "GET /konsumen/ did not answer null/200 as $user"
  if [[ $user == root ]]; then
    grep -q '^state: /var/lib/selatan-local/.* (elsewhere)$' <<<"$out" || fail "root's state is not under /var/lib/selatan-local"
  else
    grep -q '^state: .* (checkout)$' <<<"$out" || fail "$user's state is not in the checkout"
  fi
  for p in "$pg" "$amqp" "$http"; do port_open "$p" && fail "port $p still open after the reset"; done
  return 0
}

private=$(mktemp -d)
chmod 700 "$private"
user=""
cleanup() {
  rm -rf "$private"
  if [[ -n $user ]]; then pkill -u "$user" 2>/dev/null || true; sleep 0.5; userdel -r "$user" 2>/dev/null || true; fi
}
trap cleanup EXIT

# A port from $1 upward (by $2) that a server can bind now: a client connection of another program may hold a
# port in the system's ephemeral range, which no connect test shows. A taken one is named, with what holds it.
free_port() {
  local port=$1
  until /usr/bin/python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1])))' \
      "$port" 2>/dev/null; do
    echo "port $port is taken: $(ss -tanp 2>/dev/null | grep -F ":$port " | head -n 3 | tr -s ' ')" >&2
    port=$((port + $2))
  done
  echo "$port"
}

# Ports of their own, beside those of the checkout's services (SELATAN_PG_PORT, RABBITMQ_PORT).
pg=${SELATAN_PG_PORT:-25432} amqp=${RABBITMQ_PORT:-5673} http=${SETUP_HTTP_PORT:-18181}
check_as "$(id -un)" "$private/project" "$(free_port $((pg + 20)) 1)" "$(free_port $((amqp + 20)) 100)" "$http"
if [[ $(id -u) -eq 0 ]]; then
  user=selatan-newcomer-$$
  useradd -m -s /bin/bash "$user"
  home=$(getent passwd "$user" | cut -d: -f6)
  chmod 700 "$home"
  check_as "$user" "$home/project" "$(free_port $((pg + 30)) 1)" "$(free_port $((amqp + 30)) 100)" $((http + 1))
fi
echo "PASS"
