#!/usr/bin/env bash
# Benchmark of the consumer writes: the service against a bare rabbitmq-c loop (bench/konsumen_publish.cpp).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build_service "$repo/build" >/dev/null
start_postgres
start_rabbitmq 2>/dev/null
export DB_NAME=selatan_bench_publish
create_database
export SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432 MAIL_FROM=b@x.test
port=${SELATAN_BENCH_PORT:-18081}
HTTP_ADDR=127.0.0.1:$port "$repo/build/selatan" > /tmp/selatan-bench-publish.log 2>&1 &
service=$!
trap 'kill $service 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q "Running on" /tmp/selatan-bench-publish.log && break; sleep 0.1; done
SELATAN_BENCH_PORT=$port SELATAN_BENCH_BROKER_PORT=$(echo "$AMQP_URL" | sed -E "s|.*:([0-9]+)/?$|\1|") "$repo/build/bench/bench_konsumen_publish"
