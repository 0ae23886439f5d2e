#!/usr/bin/env bash
# The Debian package installs on a clean Debian 12 and runs there:
#   tests/setup/package_install.sh build/selatan_<version>_amd64.deb      (made by `cpack -G DEB` in build/)
# makes a minimal Debian 12 root with debootstrap, installs the package into it with apt-get (which must pull
# every library it needs), then checks that the system user, the settings file and the export folder are
# there with their modes, that `selatan orm help` runs as that user against the local PostgreSQL (DB_* settings
# from the environment) and prints the schema tool's usage, and that the unit passes `systemd-analyze verify`.
# Needs root. DEBIAN_MIRROR picks the mirror (default: the host's first one).
set -euo pipefail
deb=$(realpath "${1:?the .deb to install}")
[[ $(id -u) -eq 0 ]] || { echo "package_install.sh needs root (debootstrap, chroot)" >&2; exit 1; }
: "${DB_PASSWORD:?the settings of the local PostgreSQL are needed (scripts/lib.sh start_postgres)}"

fail() { echo "FAIL: $*" >&2; exit 1; }
mirror=${DEBIAN_MIRROR:-$(grep -rhoE '^URIs: *http[^ ]*/debian$|^deb +http[^ ]*/debian +bookworm' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null | head -n1 | grep -oE 'http[^ ]*/debian' || true)}
mirror=${mirror:-http://deb.debian.org/debian}

echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
# The package states its licence the Debian way.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/selatan/copyright | grep -qx 'License: Apache-2.0' ||
  fail "the package's copyright file does not state Apache-2.0"

root=$(mktemp -d /var/tmp/selatan-debroot.XXXXXX)
chmod 755 "$root"
log=$root.log
database=selatan_package_check
pg() { PGPASSWORD=$DB_PASSWORD "$@" -h "$DB_HOST" -p "$DB_PORT" -U "$DB_USER"; }
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root" "$log"
  pg dropdb --if-exists --force "$database" 2>/dev/null || true
}
trap cleanup EXIT

echo "-- a clean Debian 12 root ($mirror)"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1 || { tail -n 30 "$log"; fail "debootstrap"; }
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

echo "-- apt-get install ./$(basename "$deb")"
{
  in_root apt-get update -qq &&
  in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" &&
  in_root apt-get install -y -qq --no-install-recommends systemd
} >"$log" 2>&1 || { tail -n 30 "$log"; fail "apt-get install"; }
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' selatan

echo "-- what the package made"
in_root getent passwd selatan | grep -q ':/var/lib/selatan:/usr/sbin/nologin$' || fail "no system user selatan"
[[ $(in_root stat -c '%a %U %G' /etc/selatan/selatan.env) == "640 root selatan" ]] || fail "selatan.env is not 640 root:selatan"
[[ $(in_root stat -c '%a %U' /var/lib/selatan/static/excel) == "750 selatan" ]] || fail "no export folder"
grep -q '^DB_PASSWORD=$' "$root/etc/selatan/selatan.env" || fail "selatan.env lacks its settings"
for f in index.html page.js swagger-ui-bundle.js swagger-ui.css; do
  [[ -s $root/usr/share/selatan/docs/$f ]] || fail "the API page's file $f is not in the package"
done

echo "-- selatan orm help, as the user selatan"
pg dropdb --if-exists --force "$database" 2>/dev/null
pg createdb "$database"
set +e
out=$(chroot --userspec=selatan:selatan "$root" env -i PATH=/usr/bin:/bin \
  DB_HOST="$DB_HOST" DB_PORT="$DB_PORT" DB_USER="$DB_USER" DB_PASSWORD="$DB_PASSWORD" DB_NAME="$database" \
  AMQP_URL=amqp://guest:guest@127.0.0.1:5672/ SMTP_HOST=127.0.0.1 SMTP_USER=0123456789abcd \
  SMTP_PASSWORD=fedcba98765432 MAIL_FROM=p@x.test HTTP_ADDR=off /usr/bin/selatan orm help 2>&1)
status=$?
set -e
grep -q '^orm command usage:$' <<<"$out" || { echo "$out"; fail "selatan orm help printed no usage"; }
[[ $status -eq 2 ]] || fail "selatan orm help ended with status $status, not 2"
echo "usage printed, exit status $status"

echo "-- systemd-analyze verify"
in_root systemd-analyze verify /lib/systemd/system/selatan.service || fail "the unit does not verify"
echo "PASS"
