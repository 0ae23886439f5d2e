#!/usr/bin/env bash
# What the named credentials cost, run by hand: GET /konsumen/:id over random ids (10,000 consumers, 32
# connections, wrk) against two services on the same database, side by side: one without credentials, one with
# API_TOKENS_FILE of CREDENTIALS lines (default 20) whose last one is the client's, so that every request's hash
# is compared with all of them. Every request to both carries the same Authorization field, which the open
# service ignores, so that only the service's work differs. A third service takes a signed token (JWT_KEYS_FILE of
# an RS256 and an ES256 key, made by bench_jwt_verify, which also states an uncached verification's cost) and is
# asked with that token, so that all but its first request find it cached. Each round runs all three, in turn
# forwards and backwards. The services are
# pinned to SERVICE_CPUS (default 2,3) and wrk to CLIENT_CPUS (default 4,5). Prints each rate with the service's
# CPU per request (from /proc/PID/stat), and the median over the rounds of the difference in CPU per request.
# It uses the PostgreSQL server of DB_HOST, DB_PORT, DB_USER and DB_PASSWORD, which must be running.
#   ROUNDS=4 DURATION=5 (seconds of each wrk run) CREDENTIALS=20
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-4}
duration=${DURATION:-5}
credentials=${CREDENTIALS:-20}
service_cpus=${SERVICE_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
db=selatan_bench_credentials
token=bench-credential-0123456789abcdef

cmake --build "$repo/build" --target selatan bench_konsumen_seed bench_jwt_verify >/dev/null
"$repo/build/bench/bench_konsumen_seed" "$db" 10000 fresh

work=$(mktemp -d /tmp/selatan-bench-credentials.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq $((credentials - 1))); do
  echo "other-$i read $(printf %s "other-token-$i" | sha256sum | cut -d' ' -f1)"
done >"$work/tokens"
echo "bench read $(printf %s "$token" | sha256sum | cut -d' ' -f1)" >>"$work/tokens"
"$repo/build/bench/bench_jwt_verify" keys "$work"
jwt=$(cat "$work/token")

# start NAME PORT [SETTING=VALUE ...]: a service on 127.0.0.1:PORT; its pid in the variable NAME.
start() {
  local name=$1 port=$2
  shift 2
  (
    cd "$work"
    export DB_NAME=$db HTTP_ADDR=127.0.0.1:$port SMTP_HOST=127.0.0.1 SMTP_PORT=1 SMTP_USER=0123456789abcd \
      SMTP_PASSWORD=fedcba98765432 MAIL_FROM=noreply@selatan.test NOTIFY_SCHEDULE="0 0 30 2 *" \
      AMQP_URL=${AMQP_URL:-amqp://guest:guest@127.0.0.1:1/}
    exec env "$@" taskset -c "$service_cpus" "$repo/build/selatan"
  ) >"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "$name" '%s' "$!"
  for _ in $(seq 100); do grep -q "Running on" "$work/$name.out" && return; sleep 0.1; done
  cat "$work/$name.out" >&2
  echo "credentials_overhead: the $name service did not start" >&2
  exit 1
}
start open 18121
start guarded 18122 API_TOKENS_FILE="$work/tokens"
start signed 18123 JWT_KEYS_FILE="$work/jwks.json"

ticks() { local s; read -r -a s <"/proc/$1/stat"; echo $((s[13] + s[14])); }

# run PID PORT [TOKEN]: one wrk run; prints the rate and the service's CPU per request in us.
run() {
  local pid=$1 port=$2 bearer=${3:-$token} t0 t1 rate
  t0=$(ticks "$pid")
  AUTHORIZATION="Bearer $bearer" taskset -c "$client_cpus" wrk -t2 -c32 -d"${duration}s" \
    -s "$repo/bench/konsumen_by_id.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
  t1=$(ticks "$pid")
  grep -q "Non-2xx" "$work/wrk.out" && { cat "$work/wrk.out" >&2; echo "credentials_overhead: errors" >&2; exit 1; }
  rate=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  awk -v r="$rate" -v t=$((t1 - t0)) -v d="$duration" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %.2f\n", r, t * 1e6 / hz / (r * d) }'
}

echo "== GET /konsumen/:id, 32 connections, ${duration} s per run, $rounds rounds, $credentials credentials"
taskset -c "${service_cpus%%,*}" "$repo/build/bench/bench_jwt_verify"
diffs=()
jdiffs=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then a=$(run "$open" 18121); b=$(run "$guarded" 18122); c=$(run "$signed" 18123 "$jwt")
  else c=$(run "$signed" 18123 "$jwt"); b=$(run "$guarded" 18122); a=$(run "$open" 18121); fi
  echo "round $r  no credential: ${a% *} req/s, ${a#* } us CPU per request;  credential from the file: ${b% *} req/s, ${b#* } us CPU per request;  cached JWT: ${c% *} req/s, ${c#* } us CPU per request"
  diffs+=("$(awk -v a="${a#* }" -v b="${b#* }" 'BEGIN { printf "%.2f", b - a }')")
  jdiffs+=("$(awk -v a="${a#* }" -v b="${c#* }" 'BEGIN { printf "%.2f", b - a }')")
done
median() {
  printf '%s\n' "$@" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "service CPU per request, with the credential minus without, each round: ${diffs[*]} us; median $(median "${diffs[@]}") us"
echo "service CPU per request, with a cached JWT minus without, each round: ${jdiffs[*]} us; median $(median "${jdiffs[@]}") us"
