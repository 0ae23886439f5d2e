#!/usr/bin/env bash
# The RabbitMQ broker of the tests that alarm, freeze or stop their broker (the shared one of AMQP_URL must never
# be): CTest starts it once before those tests (the fixture own_broker) and stops it after them, however they
# ended.
#
#   tests/support/own_broker.sh start STATE_DIR   a fresh broker on a free loopback port (scripts/rabbitmq-start);
#                                                 its URL in STATE_DIR/url, its port in STATE_DIR/port
#   tests/support/own_broker.sh stop STATE_DIR    the broker woken (a test may have left it frozen) and stopped,
#                                                 and STATE_DIR removed
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
action=${1:?start or stop}
state=${2:?the state folder}
[[ $state == /* && $state != / ]] || { echo "own_broker: the state folder must be an absolute path" >&2; exit 2; }

# No socket has the port as its own (a listener, or a connection's end: the broker's distribution port lies in the
# range of ports the system hands out for connections).
port_free() { [[ -z $(ss -Htan exclude time-wait "( sport = :$1 )" 2>/dev/null) ]]; }

stop() {
  [[ -d $state ]] || return 0
  if [[ -s $state/rabbitmq.pid ]]; then kill -CONT "$(cat "$state/rabbitmq.pid")" 2>/dev/null || true; fi
  "$repo/scripts/rabbitmq-stop" "$state" || true
  rm -rf "$state"
}

case $action in
  start)
    stop  # what a run that was killed left behind
    # rabbitmq-start also takes the port + 20000 to + 20011. Below the ports the system hands out for
    # connections (ip_local_port_range) none of them can be taken by a connection meanwhile; a port is tried only
    # when all are free, so a start that fails (and waits out its 90 s) is rare.
    low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 0)
    top=$((low - 20012))
    for _ in $(seq 1 10); do
      if ((top > 1200)); then port=$((1100 + RANDOM % (top - 1100))); else port=$((20000 + RANDOM % 10000)); fi
      all_free=yes
      for p in "$port" $(seq $((port + 20000)) $((port + 20011))); do
        port_free "$p" || all_free=no
      done
      [[ $all_free == yes ]] || continue
      mkdir -p "$state"
      if url=$(RABBITMQ_PORT=$port "$repo/scripts/rabbitmq-start" "$state" | tail -n1) && [[ -n $url ]]; then
        echo "$port" >"$state/port"
        echo "$url" >"$state/url"
        echo "own broker: $url ($state)"
        exit 0
      fi
      stop
    done
    echo "own_broker: no broker could be started" >&2
    exit 1 ;;
  stop)
    stop ;;
  *)
    echo "own_broker: start or stop, not '$action'" >&2
    exit 2 ;;
esac
