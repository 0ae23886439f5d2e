#!/usr/bin/env bash
# Every line of the README's "Try it" section, run as a newcomer runs them, each with a check of what it shows:
# the service command in the background (on ports and a database of this test's own), then each line of the
# second block in order from the checkout, then the mail sink's output within the next minute and a half.
# A line this test has no check for fails it, so the section cannot grow a line nobody runs.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"

http_port=${TRY_IT_HTTP_PORT:-18190}
smtp_port=${TRY_IT_SMTP_PORT:-12625}
amqp_port=${RABBITMQ_PORT:-5673}
export DB_NAME=selatan_try_it

fail() { echo "FAIL: $*" >&2; [[ -n ${log:-} && -f $log ]] && tail -n 40 "$log" >&2; exit 1; }

# The section's two code blocks: the service command, then the lines to try.
mapfile -t blocks < <(awk '
  /^## Try it$/ { inside = 1; next }
  inside && /^## / { exit }
  inside && /^```sh$/ { block++; code = 1; next }
  inside && /^```$/ { code = 0; next }
  inside && code { print block "\t" $0 }' "$repo/README.md")
service_line=""; lines=()
for entry in "${blocks[@]}"; do
  [[ ${entry#*$'\t'} =~ ^[[:space:]]*(#|$) ]] && continue
  case ${entry%%$'\t'*} in 1) service_line=${entry#*$'\t'} ;; 2) lines+=("${entry#*$'\t'}") ;; esac
done
[[ -n $service_line && ${#lines[@]} -gt 0 ]] || fail "no Try it section with two sh blocks in README.md"

# This run's ports in place of the defaults the README shows.
localise() { sed -e "s/127\.0\.0\.1:8080/127.0.0.1:$http_port/g" -e "s/127\.0\.0\.1:5673/127.0.0.1:$amqp_port/g" <<<"$1"; }

# What each line must show: a pattern that picks the line, then the texts its output must hold ('|' between).
# The first pattern that matches a line picks its check, so the narrower patterns come first.
checks=(
  'POST .*/konsumen/'                     '"Successfully insert data"'
  'POST .*/transaksi/'                    '"Successfully save data"'
  'konsumen_excel'                        'Budi Demo|Agus Demo|3578000000000003'
  'amqp-get'                              '"Full_name":"Dewi Demo"'
  'scripts/demo'                          'demo: 3 consumers, 3 contracts and 9 instalments'
  '/transaksi/konsumen/1 '                '"No_kontrak":"DEMO-0001"|"Full_name":"Budi Demo"'
  '/transaksidetails/1 '                  '"No_kontrak":"DEMO-0001"|"Bulan":3,"Cicilan":1600000'
  '/konsumen/1 '                          '"Id":1,"Email":"budi@demo.example"'
  '/konsumen/ '                           '"Full_name":"Budi Demo"|"Full_name":"Sari Demo"|"Full_name":"Agus Demo"'
)

log=$(mktemp)
service=""
cleanup() {
  [[ -n $service ]] && kill -- -"$service" 2>/dev/null
  sleep 0.5
  rm -f "$log" /tmp/konsumen.xlsx "$repo/static/excel/konsumen.xlsx"
  PGPASSWORD=$DB_PASSWORD dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists --force "$DB_NAME" 2>/dev/null || true
}
trap cleanup EXIT

start_postgres
PGPASSWORD=$DB_PASSWORD dropdb -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" --if-exists --force "$DB_NAME" 2>/dev/null
start_rabbitmq 2>/dev/null
for queue in createKonsumens sendEmailToKonsumens; do
  amqp-delete-queue --url "$AMQP_URL" --queue "$queue" >/dev/null 2>&1 || true
done

echo "-- $service_line"
cd "$repo"
HTTP_ADDR=127.0.0.1:$http_port SELATAN_SMTP_PORT=$smtp_port setsid bash -c "$service_line" >"$log" 2>&1 &
service=$!
for _ in $(seq 1200); do
  grep -q "Running on" "$log" && break
  kill -0 "$service" 2>/dev/null || fail "the service command ended"
  sleep 0.5
done
grep -q "Running on http://127.0.0.1:$http_port" "$log" || fail "the service did not start"

for line in "${lines[@]}"; do
  echo "-- $line"
  expected=""
  for ((i = 0; i < ${#checks[@]}; i += 2)); do
    if grep -qE -- "${checks[i]}" <<<"$line "; then expected=${checks[i + 1]}; break; fi
  done
  [[ -n $expected ]] || fail "no check for this line of the Try it section: $line"
  out=$(bash -c "$(localise "$line")" 2>&1) || { echo "$out"; fail "the line failed"; }
  IFS='|' read -r -a wanted <<<"$expected"
  for text in "${wanted[@]}"; do
    grep -qF -- "$text" <<<"$out" || { echo "$out" | head -c 2000; echo; fail "the output lacks $text"; }
  done
  echo "   ok: $expected"
done

echo "-- the mail sink, within a minute and a half"
for _ in $(seq 180); do
  (( $(grep -c '^Email sent successfully\.$' "$log") >= 3 )) && break
  sleep 0.5
done
for text in "Email sent successfully." "=== mail 1 from <noreply@selatan.local> to <" "to <budi@demo.example>" \
            "Hi, Good Night Budi Demo"; do
  grep -qF -- "$text" "$log" || fail "the service's terminal lacks $text"
done
echo "   ok: $(grep -c '^Email sent successfully\.$' "$log") greetings sent and shown by the mail sink"
echo "PASS"
