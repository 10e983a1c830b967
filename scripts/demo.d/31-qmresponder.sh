#!/bin/sh
# qmresponder on a loopback port over a demo registry: the agent document and
# the record list, plain and encrypted (each line decrypted with openssl).
set -eu
B=$1
T=$(mktemp -d)
PIDS=""
cleanup() { for p in $PIDS; do kill "$p" 2>/dev/null || true; done; rm -rf "$T"; }
trap cleanup EXIT INT TERM
R=$T/root
mkdir -p "$R/var/sadm/quillmark/registry"
cp "$B/share/quillmark/quillmark.dtd" "$R/var/sadm/quillmark/registry/"
for name in "Demo Editor" "Demo Compiler"; do
  "$B/bin/qmreg" -r "$R" add product_name="$name" product_version=2.1 product_urn=urn:prod:demo \
    product_parent="Demo Suite" product_vendor="Demo & Sons" platform_arch=i386 container=global \
    source=demo >/dev/null
done
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { i=0; while ! curl -s -o /dev/null "http://127.0.0.1:$1/qmv1/agent/version/"; do
  i=$((i+1)); [ $i -lt 100 ] || { echo "responder did not start" >&2; exit 1; }; sleep 0.05; done; }
P=$(port)
"$B/bin/qmresponder" -f -L x -r "$R" -t "$P" 2>"$T/err" & PIDS="$PIDS $!"
printf 'demo-pass\n' >"$T/pass"
chmod 600 "$T/pass"
E=$(port)
"$B/bin/qmresponder" -f -L x -r "$R" -t "$E" -p "$T/pass" 2>"$T/err2" & PIDS="$PIDS $!"
wait_up "$P"
wait_up "$E"

echo "--- curl http://127.0.0.1:$P/qmv1/agent/"
curl -s "http://127.0.0.1:$P/qmv1/agent/"
echo "--- curl http://127.0.0.1:$P/qmv1/quillmark/"
curl -s "http://127.0.0.1:$P/qmv1/quillmark/"

KEY=$(printf %s demo-pass | od -An -tx1 | tr -d ' \n')
KEY=$(printf %-32s "$KEY" | tr ' ' 0)
for doc in agent/ quillmark/; do
  echo "--- encrypted /qmv1/$doc (first lines as sent)"
  curl -s "http://127.0.0.1:$E/qmv1/$doc" >"$T/enc"
  head -n 3 "$T/enc"
  echo "--- each line decrypted with openssl (key = passphrase, fixed IV)"
  while IFS= read -r line; do
    printf %s "$line" | openssl enc -d -aes-128-cbc -a -A -nopad -K "$KEY" \
      -iv 7e2b94c1d05a8f36b1c4e9027d5a3f68 | sed 's/ *$//'
  done <"$T/enc" | sed -n '1,40p'
  echo
done
echo "--- stopped"
