#!/bin/sh
# qmfinder on loopback: a discovery probe with socat, its reply, and the
# same probe again, which the duplicate cache suppresses.
set -eu
B=$1
T=$(mktemp -d)
PID=""
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null || true; rm -rf "$T"; }
trap cleanup EXIT INT TERM
R=$T/root
mkdir -p "$R/var/sadm/quillmark/registry"
cp "$B/share/quillmark/quillmark.dtd" "$R/var/sadm/quillmark/registry/"
U=$(python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$B/bin/qmfinder" -f -r "$R" -u "$U" -t 6481 2>"$T/err" & PID=$!
i=0; while ! ss -Hlun "sport = :$U" | grep -q .; do i=$((i+1)); [ $i -lt 100 ] || exit 1; sleep 0.05; done
echo "--- printf demo-probe | socat - UDP4:127.0.0.1:$U"
printf demo-probe | socat -T1 - "UDP4:127.0.0.1:$U"
echo "--- the same probe again (suppressed by the cache: no reply)"
printf demo-probe | socat -T1 - "UDP4:127.0.0.1:$U" || true
echo "--- the daemon's trace"
cat "$T/err"
echo "--- stopped"
