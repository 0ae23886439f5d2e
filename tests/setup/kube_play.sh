#!/usr/bin/env bash
# The Kubernetes manifests of deploy/kubernetes run as written, under podman kube play:
#   tests/setup/kube_play.sh        (after scripts/image all and tools/manifest_check/install; needs root)
# checks every manifest against the Kubernetes API's schemas (tools/manifest_check) and that each names the images
# of the project's version, then plays the trial services (PostgreSQL, RabbitMQ, the mail sink) and then selatan's
# Deployment on a network of the test's own, with the Secret's values as podman secrets (selatan's as files of a
# secret volume) and the ConfigMap given as it is but for the greeting's schedule, every minute; a throw-away CA
# (tools/make_test_cert.sh) signs the mail sink's certificate and goes to the replicas as the ConfigMap
# selatan-relay-ca. Checks that both replicas answer
# /readyz on their port (the broker reached, the database over TLS), that their secrets are files of a read-only volume and in no environment, that the token
# guards the API, that a consumer write reaches the broker, that each replica runs as the image's user on a
# read-only root and exports into its volume, and that at the first whole minute after three consumers are written
# each of them gets exactly one greeting from the pair, nightly_runs showing one run for that minute, held by one
# replica while the other prints that it does not run there. podman kube down cleans up, also on failure.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "kube_play.sh needs root (podman's root store, nsenter)" >&2; exit 1; }
export CONTAINERS_CONF=${CONTAINERS_CONF:-$repo/tests/setup/containers.conf}

manifests=$repo/deploy/kubernetes
version=$(sed -nE 's/^project\(selatan VERSION ([0-9.]+).*/\1/p' "$repo/CMakeLists.txt")
network=selatan-kube-play
uid=10001
trial=(postgres rabbitmq mailsink)
work=$(mktemp -d /var/tmp/selatan-kube-play.XXXXXX)

fail() {
  echo "FAIL: $*" >&2
  local container
  for container in selatan-pod-0-selatan selatan-pod-1-selatan postgres-pod-0-postgres rabbitmq-pod-0-rabbitmq \
      mailsink-pod-0-mailsink; do
    podman container exists "$container" 2>/dev/null || continue
    echo "--- $container" >&2
    podman logs --tail 15 "$container" 2>&1 | cut -c1-300 >&2 || true
  done
  exit 1
}

down() {
  podman kube down "$manifests/deployment.yaml" >/dev/null 2>&1 || true
  local service
  for service in "${trial[@]}"; do podman kube down "$manifests/trial/$service.yaml" >/dev/null 2>&1 || true; done
}
cleanup() {
  down
  podman volume rm -f selatan-relay-ca selatan-exports selatan-secrets >/dev/null 2>&1 || true
  podman secret rm selatan-secrets mailsink-tls >/dev/null 2>&1 || true
  podman network rm -f "$network" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Reads the manifests with PyYAML; the documents of FILE of KIND as JSON, one a line.
documents() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys, yaml
for doc in yaml.safe_load_all(open(sys.argv[1])):
    if doc and doc.get("kind") == sys.argv[2]:
        print(json.dumps(doc))
PY
}
# A value of selatan's Secret (stringData).
secret_value() { documents "$manifests/secret.yaml" Secret | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["stringData"][sys.argv[1]])' "$1"; }

echo "-- the manifests"
node "$repo/tools/manifest_check/check.js" "$manifests"/*.yaml "$manifests"/trial/*.yaml >"$work/check.log" 2>&1 ||
  { cat "$work/check.log" >&2; fail "the manifests do not fit the Kubernetes API's schemas"; }
echo "$(grep -c '^valid: ' "$work/check.log") documents fit the Kubernetes API's schemas"
for file in "$manifests"/*.yaml "$manifests"/trial/*.yaml; do
  documents "$file" Deployment | /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    for c in json.loads(line)["spec"]["template"]["spec"]["containers"]:
        print(c["image"])' | while read -r image; do
    [[ $image == localhost/selatan:$version || $image == localhost/selatan-trial:$version ]] ||
      { echo "FAIL: $file names the image $image, not version $version" >&2; exit 1; }
  done
done
for image in selatan selatan-trial; do
  podman image exists "localhost/$image:$version" || fail "no image localhost/$image:$version (scripts/image all builds it)"
done

echo "-- a clean start: the test's network, the secrets, the ConfigMaps"
cleanup
mkdir -p "$work"
"$repo/tools/make_test_cert.sh" "$work/certs" DNS:mailsink >/dev/null
podman network create --internal "$network" >/dev/null
# podman keeps a Secret's data as JSON of base64 values.
documents "$manifests/secret.yaml" Secret | /usr/bin/python3 -c '
import base64, json, sys
secret = json.load(sys.stdin)
data = dict(secret.get("data") or {})
data.update({k: base64.b64encode(str(v).encode()).decode() for k, v in (secret.get("stringData") or {}).items()})
print(json.dumps(data))' >"$work/selatan-secrets.json"
podman secret create selatan-secrets "$work/selatan-secrets.json" >/dev/null
/usr/bin/python3 - "$work/certs" >"$work/mailsink-tls.json" <<'PY'
import base64, json, sys
print(json.dumps({name: base64.b64encode(open(f"{sys.argv[1]}/{name}", "rb").read()).decode()
                  for name in ("server.pem", "server.key")}))
PY
podman secret create mailsink-tls "$work/mailsink-tls.json" >/dev/null
rm -f "$work"/*.json
# The ConfigMap as it is, but for the greeting every minute; and the mail sink's CA for the replicas.
documents "$manifests/configmap.yaml" ConfigMap | /usr/bin/python3 -c '
import json, sys, yaml
settings = json.load(sys.stdin)
settings["data"]["NOTIFY_SCHEDULE"] = "* * * * *"
print(yaml.safe_dump(settings))' >"$work/configmap.yaml"
/usr/bin/python3 - "$work/certs/ca.pem" >"$work/relay-ca.yaml" <<'PY'
import sys, yaml
print(yaml.safe_dump({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "selatan-relay-ca"},
                      "data": {"ca.pem": open(sys.argv[1]).read()}}))
PY

pid_of() { podman inspect --format '{{.State.Pid}}' "$1" 2>/dev/null || echo 0; }
# Waits until something listens on PORT inside the network namespace of CONTAINER.
wait_port() {
  local container=$1 port=$2 pid
  for _ in $(seq 120); do
    pid=$(pid_of "$container")
    if [[ $pid != 0 ]] && nsenter -t "$pid" -n bash -c "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null"; then return 0; fi
    sleep 1
  done
  fail "$container does not listen on port $port"
}

echo "-- podman kube play: the trial services"
started=$(date +%s)
for service in "${trial[@]}"; do
  podman kube play --network "$network:alias=$service" --configmap "$work/configmap.yaml" \
    "$manifests/trial/$service.yaml" >/dev/null 2>"$work/play.log" || { cat "$work/play.log" >&2; fail "kube play $service"; }
done
# PostgreSQL listens before it takes connections: pg_isready tells when it does.
for _ in $(seq 60); do
  podman exec postgres-pod-0-postgres pg_isready -q -h 127.0.0.1 -p 5432 2>/dev/null && break
  sleep 1
done
podman exec postgres-pod-0-postgres pg_isready -q -h 127.0.0.1 -p 5432 2>/dev/null || fail "PostgreSQL is not ready"
wait_port rabbitmq-pod-0-rabbitmq 5672
wait_port mailsink-pod-0-mailsink 2525
echo "PostgreSQL, RabbitMQ and the mail sink listen ($(($(date +%s) - started)) s)"

echo "-- podman kube play: selatan's Deployment"
# podman 4.3 reads a Secret's values for the environment (the trial services') from JSON of base64 values, but
# those of a secret volume (selatan's) from the "data" of a Kubernetes Secret, taken as they stand (no base64, no
# stringData): the trial containers have theirs already, so the podman secret is made again in the second form.
podman secret rm selatan-secrets >/dev/null
documents "$manifests/secret.yaml" Secret | /usr/bin/python3 -c '
import json, sys
secret = json.load(sys.stdin)
print(json.dumps({"data": secret["stringData"]}))' >"$work/selatan-secrets.json"
podman secret create selatan-secrets "$work/selatan-secrets.json" >/dev/null
rm -f "$work/selatan-secrets.json"
podman kube play --network "$network" --configmap "$work/configmap.yaml,$work/relay-ca.yaml" \
  "$manifests/deployment.yaml" >/dev/null 2>"$work/play.log" || { cat "$work/play.log" >&2; fail "kube play deployment.yaml"; }
replicas=(selatan-pod-0 selatan-pod-1)
# An HTTP request on a replica's own port 8080, from inside its pod's network namespace.
on() {
  local pod=$1; shift
  nsenter -t "$(pid_of "$pod-selatan")" -n curl -s --max-time 10 "$@"
}
token=$(secret_value API_TOKEN)
# Ready once the database answers (over TLS: the ConfigMap's DB_SSLMODE=require), and the broker reached at the
# first look (BROKER_CHECK_INTERVAL).
ready='{"ready":true,"checks":{"database":"ok"},"broker":"ok"} 200'
for pod in "${replicas[@]}"; do
  reply=""
  for _ in $(seq 90); do
    reply=$(on "$pod" -w ' %{http_code}' http://127.0.0.1:8080/readyz 2>/dev/null || true)
    [[ $reply == "$ready" ]] && break
    sleep 1
  done
  [[ $reply == "$ready" ]] || fail "$pod: /readyz: $reply"
done
ssl=$(podman exec postgres-pod-0-postgres psql -X -tA -h /var/lib/postgresql/run -U postgres -d postgres -c \
  "SELECT count(*) FILTER (WHERE s.ssl), count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) WHERE a.client_addr IS NOT NULL")
[[ ${ssl%|*} -gt 0 && ${ssl%|*} == "${ssl#*|}" ]] || fail "the replicas' database connections are not all over TLS: $ssl"
echo "both replicas answer /readyz on port 8080, reach the broker and the database over TLS ($(($(date +%s) - started)) s)"

echo "-- each replica: its user, its root, its exports; the token; a consumer write to the broker"
for pod in "${replicas[@]}"; do
  pid=$(pid_of "$pod-selatan")
  [[ $(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status") == "$uid $uid $uid $uid" ]] || fail "$pod does not run as $uid"
  grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" || fail "$pod holds capabilities"
  grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "$pod may gain privileges"
  [[ $(awk '$5 == "/" { split($6, o, ","); print o[1] }' "/proc/$pid/mountinfo") == ro ]] || fail "$pod's root is writable"
  # The secrets are files of a read-only volume: none is in the process's environment.
  [[ $(awk '$5 == "/etc/selatan/secrets" { split($6, o, ","); print o[1] }' "/proc/$pid/mountinfo") == ro ]] ||
    fail "$pod's secrets are not on a read-only volume"
  for key in DB_PASSWORD SMTP_PASSWORD API_TOKEN AMQP_URL; do
    tr '\0' '\n' <"/proc/$pid/environ" | grep -qF -- "$(secret_value "$key")" && fail "$pod has $key in its environment"
  done
  [[ $(on "$pod" -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/konsumen/) == 401 ]] || fail "$pod: a listing without the token was not refused"
  [[ $(on "$pod" -H "Authorization: Bearer $token" -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/konsumen_excel/$pod") == 200 ]] ||
    fail "$pod: the export failed"
  [[ -s /proc/$pid/root/var/lib/selatan/static/excel/$pod.xlsx ]] || fail "$pod: the export is not in its volume"
done
reply=$(on selatan-pod-0 -H "Authorization: Bearer $token" -d '{"Nik":"3171000000000301","Full_name":"Kube Play","Legal_name":"Kube Play","Email":"kube@play.example","Place_birth":"Medan","Date_birth":"1992-03-04","Salary":7000000,"Foto_ktp":"k.jpg","Foto_selfie":"s.jpg"}' \
  http://127.0.0.1:8080/konsumen/)
[[ $reply == '"Successfully insert data"' ]] || fail "POST /konsumen/: $reply"
# amqp-get reads a URL's trailing / as the empty vhost.
amqp_url=$(secret_value AMQP_URL | sed -e 's/@rabbitmq:/@127.0.0.1:/' -e 's|/$||')
message=$(nsenter -t "$(pid_of rabbitmq-pod-0-rabbitmq)" -n amqp-get --url "$amqp_url" --queue createKonsumens 2>&1 || true)
[[ $message == *'"Full_name":"Kube Play"'* ]] || fail "the broker's queue createKonsumens: $message"
echo "both run as $uid on a read-only root with their secrets as files and export into their volume; 401 without the token; the write is queued"

echo "-- the greeting of the next whole minute, from the pair"
psql_in_pod() {
  podman exec -i postgres-pod-0-postgres psql -X -q -v ON_ERROR_STOP=1 -h /var/lib/postgresql/run -U postgres \
    -d "$(documents "$manifests/configmap.yaml" ConfigMap | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["DB_NAME"])')" "$@"
}
# Written between the 5th and the 45th second of a minute: the activation before has claimed its run (without
# them), the next one is the first to see them.
while (($(date +%s) % 60 < 5 || $(date +%s) % 60 > 45)); do sleep 1; done
addresses=(ayu@kube.example bima@kube.example citra@kube.example)
psql_in_pod <<SQL
INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie, date_birth,
                       created_date, updated_date) VALUES
  ('${addresses[0]}', '3171000000000201', 'Ayu Kube', 'Ayu Kube', 'Jakarta', 9000000, 'k.jpg', 's.jpg', '1991-02-03', now(), now()),
  ('${addresses[1]}', '3171000000000202', 'Bima Kube', 'Bima Kube', 'Medan', 7000000, 'k.jpg', 's.jpg', '1989-05-06', now(), now()),
  ('${addresses[2]}', '3171000000000203', 'Citra Kube', 'Citra Kube', 'Bandung', 8000000, 'k.jpg', 's.jpg', '1993-07-08', now(), now());
SQL
minute=$((($(date +%s) / 60 + 1) * 60))
listing=$(on selatan-pod-1 -H "Authorization: Bearer $token" http://127.0.0.1:8080/konsumen/)
[[ $listing == *'"Full_name":"Ayu Kube"'*'"Full_name":"Citra Kube"'* ]] || fail "the other replica's listing: $listing"
echo "three consumers written; waiting for the run of $(TZ=Asia/Jakarta date -d "@$minute" '+%H:%M %Z')"
run=""
for _ in $(seq 150); do
  run=$(psql_in_pod -tA -F ' ' -c "SELECT instance, consumers_total, mails_sent, mails_failed FROM nightly_runs
                                    WHERE scheduled_at = to_timestamp($minute) AND ended_at IS NOT NULL" 2>/dev/null || true)
  [[ -n $run ]] && break
  sleep 1
done
mails=$(podman logs mailsink-pod-0-mailsink 2>&1)
[[ -n $run ]] || fail "no ended run for the minute $(date -u -d "@$minute" +%H:%M) in nightly_runs"
read -r holder total sent failed <<<"$run"
[[ $total == 3 && $sent == 3 && $failed == 0 ]] || fail "the run: $run"
runs=$(psql_in_pod -tA -c "SELECT count(*) FROM nightly_runs WHERE scheduled_at = to_timestamp($minute)")
[[ $runs == 1 ]] || fail "$runs runs for one minute"
for address in "${addresses[@]}"; do
  count=$(grep -c "^=== mail [0-9]* from <[^>]*> to <$address>" <<<"$mails" || true)
  [[ $count == 1 ]] || fail "$address got $count greetings"
done
case $holder in
  selatan-pod-0) other=selatan-pod-1 ;;
  selatan-pod-1) other=selatan-pod-0 ;;
  *) fail "the run's holder is $holder, not a replica's pod name" ;;
esac
when=$(TZ=Asia/Jakarta date -d "@$minute" '+%Y-%m-%d %H:%M %Z')
podman logs "$other-selatan" 2>&1 | grep -qF "Nightly greeting of $when runs on instance $holder, not here." ||
  fail "$other does not say that $holder holds the run of $when"
echo "the run of $when: held by $holder, 3 consumers, one greeting each; $other watched it"

echo "-- podman kube down"
down
for pod in "${replicas[@]}" postgres-pod-0 rabbitmq-pod-0 mailsink-pod-0; do
  podman pod exists "$pod" && fail "$pod is still there"
done
echo "PASS ($(($(date +%s) - started)) s)"
