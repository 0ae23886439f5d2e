# Sourced by the drills: builds the service, starts PostgreSQL and RabbitMQ (unless DRILL_SERVICES=given), makes the database DB_NAME (afresh
# with FRESH_DATABASE=yes) and starts the service on 127.0.0.1:$1 with dummy mail settings, its output in $log;
# it ends with the script.
build_service "$repo/build" >/dev/null
# DRILL_SERVICES=given: DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and AMQP_URL name running services to use instead.
if [[ ${DRILL_SERVICES:-} != given ]]; then
  start_postgres
  start_rabbitmq 2>/dev/null
fi
if [[ ${FRESH_DATABASE:-} == yes ]]; then
  PGPASSWORD=$DB_PASSWORD dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists --force "$DB_NAME"
fi
create_database
export SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd SMTP_PASSWORD=fedcba98765432 MAIL_FROM=d@x.test
port=$1
log=$(mktemp)
HTTP_ADDR=127.0.0.1:$port "$repo/build/selatan" > "$log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q "Running on" "$log" && break; sleep 0.1; done
