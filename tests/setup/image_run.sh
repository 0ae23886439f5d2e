#!/usr/bin/env bash
# The service's image runs as operators run it:
#   tests/setup/image_run.sh        (after scripts/image; needs root and the DB_* and AMQP_URL settings of the
#                                    local PostgreSQL and RabbitMQ: scripts/lib.sh start_postgres, start_rabbitmq)
# checks the image's configuration (a numeric non-root user, the working folder, the port, the export volume, the
# labels, no secret) and its size, then runs it with podman on a read-only root with every capability dropped,
# against the local PostgreSQL and RabbitMQ (DB_* and AMQP_URL from the environment), its settings from the
# environment: /readyz, a listing and an export answer, the export lands in the folder mounted from the host, the
# process runs as the image's user, a probe run in the container as that user can write to the export folder and
# nowhere else, the log is on the container's output, and SIGTERM stops the service (PID 1) with status 0.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
[[ $(id -u) -eq 0 ]] || { echo "image_run.sh needs root (podman's root store, where scripts/image puts the image)" >&2; exit 1; }
: "${DB_PASSWORD:?the settings of the local PostgreSQL are needed (scripts/lib.sh start_postgres)}"
: "${AMQP_URL:?the URL of the local broker is needed (scripts/lib.sh start_rabbitmq)}"
export CONTAINERS_CONF=${CONTAINERS_CONF:-$repo/tests/setup/containers.conf}

version=$(sed -nE 's/^project\(selatan VERSION ([0-9.]+).*/\1/p' "$repo/CMakeLists.txt")
image=localhost/selatan:$version
uid=10001
name=selatan-image-run
port=${IMAGE_RUN_HTTP_PORT:-18380}
token=image-run-token-$RANDOM$RANDOM
export DB_NAME=selatan_image_run

fail() {
  echo "FAIL: $*" >&2
  podman logs "$name" 2>&1 | tail -n 30 >&2 || true
  exit 1
}
inspect() { podman image inspect --format "$1" "$image"; }

exports=$(mktemp -d /var/tmp/selatan-image-run.XXXXXX)
cleanup() {
  podman rm -f -t 0 "$name" >/dev/null 2>&1 || true
  rm -rf "$exports"
  PGPASSWORD=$DB_PASSWORD dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists --force "$DB_NAME" 2>/dev/null || true
}
trap cleanup EXIT

echo "-- the image's configuration"
podman image exists "$image" || fail "no image $image (scripts/image builds it)"
[[ $(inspect '{{.Config.User}}') == "$uid:$uid" ]] || fail "the image's user is $(inspect '{{.Config.User}}'), not $uid:$uid"
[[ $(inspect '{{.Config.WorkingDir}}') == /var/lib/selatan ]] || fail "the working folder is not /var/lib/selatan"
[[ $(inspect '{{json .Config.Entrypoint}}') == '["/usr/bin/selatan"]' ]] || fail "the entry point is not the service"
[[ $(inspect '{{json .Config.ExposedPorts}}') == '{"8080/tcp":{}}' ]] || fail "the image does not expose 8080/tcp alone"
[[ $(inspect '{{json .Config.Volumes}}') == '{"/var/lib/selatan/static/excel":{}}' ]] || fail "the export folder is not the one volume"
[[ $(inspect '{{json .Config.Env}}') == '["HTTP_ADDR=0.0.0.0:8080"]' ]] || fail "the image's environment is $(inspect '{{json .Config.Env}}')"
for label in title description source licenses; do
  [[ -n $(inspect "{{index .Config.Labels \"org.opencontainers.image.$label\"}}") ]] || fail "no label org.opencontainers.image.$label"
done
[[ $(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}') == "$version" ]] || fail "the version label is not $version"
[[ $(inspect '{{index .Config.Labels "org.opencontainers.image.licenses"}}') == Apache-2.0 ]] || fail "the licence label is not Apache-2.0"
size=$(inspect '{{.Size}}')
echo "$image: user $uid:$uid, $((size / 1000000)) MB"
((size < 60 * 1000 * 1000)) || fail "the image is $size bytes, over 60 MB"

echo "-- podman run, read-only, every capability dropped, against the local PostgreSQL and RabbitMQ"
PGPASSWORD=$DB_PASSWORD dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists --force "$DB_NAME" 2>/dev/null
create_database
chown "$uid:$uid" "$exports"
chmod 750 "$exports"
busybox=$(command -v busybox) || fail "busybox is not installed (scripts/install-deps installs busybox-static)"
# The image has no shell: a static busybox mounted read-only beside it is the probe that runs inside.
podman run -d --name "$name" --network host --read-only --read-only-tmpfs=false --cap-drop all \
  --security-opt no-new-privileges \
  -v "$exports:/var/lib/selatan/static/excel" -v "$busybox:/probe/busybox:ro" \
  -e HTTP_ADDR="127.0.0.1:$port" -e DB_HOST -e DB_PORT -e DB_USER -e DB_PASSWORD -e DB_NAME -e AMQP_URL \
  -e SMTP_HOST=127.0.0.1 -e SMTP_PORT=1 -e SMTP_USER=image-run -e SMTP_PASSWORD=image-run-relay-password \
  -e MAIL_FROM=noreply@selatan.local -e API_TOKEN="$token" \
  "$image" >/dev/null
for _ in $(seq 100); do
  podman logs "$name" 2>&1 | grep -q "Running on http://127.0.0.1:$port" && break
  [[ $(podman inspect --format '{{.State.Running}}' "$name") == true ]] || fail "the service ended"
  sleep 0.2
done
podman logs "$name" 2>&1 | grep -q "Running on http://127.0.0.1:$port" || fail "no 'Running on' in the container's log"

api() { curl -s -H "Authorization: Bearer $token" "$@"; }
reply=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/readyz")
[[ $reply == '{"ready":true,"checks":{"database":"ok"}} 200' ]] || fail "/readyz: $reply"
PGPASSWORD=$DB_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$DB_NAME" <<'SQL'
INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth,
                       created_date, updated_date) VALUES
  ('rina@image.example', '3171000000000101', 'Rina Image', 'Rina Image', 'Jakarta', 9000000, 'k.jpg', 's.jpg',
   '1991-02-03', now(), now()),
  ('tono@image.example', '3171000000000102', 'Tono Image', 'Tono Image', 'Medan', 7000000, 'k.jpg', 's.jpg',
   '1989-05-06', now(), now());
SQL
reply=$(api -w ' %{http_code}' "http://127.0.0.1:$port/konsumen/")
[[ $reply == *'"Full_name":"Rina Image"'*'"Full_name":"Tono Image"'*' 200' ]] || fail "GET /konsumen/: $reply"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/konsumen/") == 401 ]] || fail "a listing without the token was not refused"
for f in "" /page.js /swagger-ui-bundle.js /swagger-ui.css; do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/docs$f") == 200 ]] || fail "GET /docs$f in the image"
done
status=$(api -o "$exports.download" -w '%{http_code}' "http://127.0.0.1:$port/konsumen_excel/image_run")
[[ $status == 200 ]] || fail "GET /konsumen_excel/image_run: $status"
file=$exports/image_run.xlsx
[[ -f $file ]] || fail "the export is not in the mounted folder"
[[ $(stat -c %u "$file") == "$uid" ]] || fail "the export is not owned by $uid"
cmp -s "$file" "$exports.download" || fail "the export on the host differs from the reply"
rm -f "$exports.download"
names=$(/usr/bin/python3 -c 'import sys, openpyxl; [print(*r, sep="|") for r in openpyxl.load_workbook(sys.argv[1]).active.values]' "$file")
grep -q '|Rina Image|' <<<"$names" && grep -q '|Tono Image|' <<<"$names" || fail "the export lacks the consumers: $names"
echo "/readyz, GET /konsumen/ and the export answer; image_run.xlsx is in the mounted folder"

echo "-- who runs, and where it may write"
pid=$(podman inspect --format '{{.State.Pid}}' "$name")
[[ $(podman top "$name" pid huser | awk 'NR == 2 { print $1, $2 }') == "1 $uid" ]] || fail "PID 1 is not the service as $uid: $(podman top "$name" pid huser args)"
[[ $(awk '/^Uid:|^Gid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status" | sort -u) == "$uid $uid $uid $uid" ]] ||
  fail "the process's ids are not all $uid: $(grep -E '^(Uid|Gid):' "/proc/$pid/status")"
grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "the process holds capabilities"
probe() { podman exec "$name" /probe/busybox "$@" 2>&1; }
[[ $(probe id -u):$(probe id -g) == "$uid:$uid" ]] || fail "podman exec does not run as $uid"
probe touch /var/lib/selatan/static/excel/probe >/dev/null || fail "the export folder is not writable"
[[ -f $exports/probe ]] || fail "the probe's file is not in the mounted folder"
for dir in / /etc /usr/bin /var/lib/selatan /var/lib/selatan/static; do
  if out=$(probe touch "$dir/probe"); then fail "$dir is writable"; fi
  [[ $out == *"Read-only file system"* ]] || fail "touch $dir/probe: $out"
done
echo "PID 1 is /usr/bin/selatan as $uid:$uid without capabilities; it can write the export folder and nothing else"
podman logs "$name" 2>&1 | grep -qE "$DB_PASSWORD|$token|image-run-relay-password" && fail "a secret shows in the log"

echo "-- SIGTERM"
started=$(date +%s%N)
podman stop -t 20 "$name" >/dev/null
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
status=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[[ $status == 0 ]] || fail "the service ended with status $status after SIGTERM"
((elapsed_ms < 10000)) || fail "the service took $elapsed_ms ms to stop"
echo "stopped with status 0 in $elapsed_ms ms"
echo "PASS"
