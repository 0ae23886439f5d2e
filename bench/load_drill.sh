#!/usr/bin/env bash
# The load drill, run by hand: wrk at 256 connections for 60 s over the read routes and a mix of writes
# (bench/load_drill.lua) against the service over 1,000 consumers, 2,000 contracts and 20,000 instalments.
# Prints the requests, the errors (target: none) and the service's resident memory at 10 s, at the end and at
# its peak (target: flat after the first 10 s).
#   MIX=reads bench/load_drill.sh    the read routes only: nothing grows, so the memory must stay flat
#   DURATION=60 (seconds)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
duration=${DURATION:-60}
export DB_NAME=selatan_load_drill
FRESH_DATABASE=yes source "$repo/bench/drill_service.sh" "${PORT:-18090}"
psql() { PGPASSWORD=$DB_PASSWORD command psql -q -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER" -d "$DB_NAME" "$@"; }
psql -c "INSERT INTO konsumens (email, nik, full_name, legal_name, place_birth, salary, foto_ktp, foto_selfie,
  date_birth, created_date, updated_date) SELECT 'k' || g || '@x.co', g, 'Name ' || g, 'Legal ' || g, 'Jakarta',
  5000000, 'k.jpg', 's.jpg', '1990-01-01', now(), now() FROM generate_series(1, 1000) g"
psql -c "INSERT INTO transaksis (id_konsumen, no_kontrak, otr, admin_fee, jml_cicilan, jml_bunga, nama_aset,
  created_date, updated_date) SELECT g % 1000 + 1, 'K-' || g, 12000000, 500000, 12, 2, 'Motor', now(), now()
  FROM generate_series(1, 2000) g"
psql -c "INSERT INTO transaksi_details (id__transaksi, bulan, cicilan, created_date, updated_date)
  SELECT g % 2000 + 1, g % 12 + 1, 1000000, now(), now() FROM generate_series(1, 20000) g"

rss() { awk '/VmRSS/ {print $2}' /proc/$service/status; }
peak() { awk '/VmHWM/ {print $2}' /proc/$service/status; }
echo "resident before the load: $(rss) KiB"
echo "mix: ${MIX:-reads and writes}, 256 connections, ${duration} s"
wrk -t2 -c256 -d"${duration}s" --timeout 10s -s "$repo/bench/load_drill.lua" "http://127.0.0.1:$port" -- "${MIX:-mixed}" &
load=$!
sleep 10; at10=$(rss)
wait $load
end=$(rss)
echo "resident at 10 s: $at10 KiB, at the end: $end KiB, peak: $(peak) KiB"
awk -v a="$at10" -v b="$end" 'BEGIN { printf "growth after the first 10 s: %+.1f%% (%+d KiB)\n", (b - a) * 100 / a, b - a }' 
kill -0 $service && echo "service still running"
