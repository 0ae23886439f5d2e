#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate signed by it, for the local
# SMTP relay's STARTTLS in tests and local runs.
#
#   tools/make_test_cert.sh DIR SAN...      e.g. tools/make_test_cert.sh /tmp/certs DNS:localhost IP:127.0.0.1
#
# Writes DIR/ca.pem (point SSL_CERT_FILE at it to trust it), DIR/server.pem and DIR/server.key
# (give them to tools/smtp_relay.py as --tls-cert and --tls-key). Valid for two days.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 DIR SAN... (SAN as DNS:name or IP:address)" >&2
  exit 2
fi
dir=$1
shift
names=$(IFS=,; echo "$*")
mkdir -p "$dir"
cd "$dir"

curve=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${curve[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=selatan test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${curve[@]}" -keyout server.key -out server.csr -subj "/CN=selatan test relay" 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$names
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext
