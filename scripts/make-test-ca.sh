#!/usr/bin/env bash
# make-test-ca.sh OUTDIR [HOST...]
#
# Makes a throw-away test CA and a server certificate signed by it, for the
# stand-in launcher service. The certificate names, for every HOST, HOST and
# its environment forms dev-HOST, test-HOST and sandbox-HOST, plus localhost
# and the address 127.0.0.1. HOSTs default to the two launcher hosts.
#
# Writes OUTDIR/ca.pem, OUTDIR/server.pem and OUTDIR/server.key (the CA's own
# key is not kept: nothing else is ever signed with it). The files appear
# together or not at all, so a reader never sees a half-made set.
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 OUTDIR [HOST...]" >&2
  exit 2
fi
outdir=$1
shift
hosts=("$@")
if [ "${#hosts[@]}" -eq 0 ]; then
  hosts=(api.launcher.localhost upload.launcher.localhost)
fi

mkdir -p "$outdir"
work=$(mktemp -d "${outdir%/}/.make-test-ca.XXXXXX")
trap 'rm -rf "$work"' EXIT

san="DNS:localhost,IP:127.0.0.1"
for h in "${hosts[@]}"; do
  for prefix in "" dev- test- sandbox-; do
    san="$san,DNS:${prefix}${h}"
  done
done

openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -subj "/CN=Launcher stand-in test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null

openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -subj "/CN=${hosts[0]}" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null

cat > "$work/server.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EOF

openssl x509 -req -sha256 -days 3650 -in "$work/server.csr" \
  -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

openssl verify -CAfile "$work/ca.pem" "$work/server.pem" >/dev/null

chmod 600 "$work/server.key"
mv -f "$work/server.key" "$outdir/server.key"
mv -f "$work/server.pem" "$outdir/server.pem"
mv -f "$work/ca.pem" "$outdir/ca.pem"
