#!/bin/sh
# fixorder: the analysis report and the install order of the sample system
# in examples/patch/system, run chrooted over a copy of it so that the
# program's fixed paths (/var/sadm/pkg, /var/tmp, /usr/bin/unzip) are the
# sample's.
set -eu
build=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/fixorder-demo.XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM
cp -a "$here/examples/patch/system/." "$tmp/"
chmod 755 "$tmp"
mkdir -p "$tmp/usr" "$tmp/proc" "$tmp/dev" "$tmp/opt/fixorder" "$tmp/var/tmp" "$tmp/tmp"
for l in bin lib lib64 sbin; do ln -s "usr/$l" "$tmp/$l"; done
# One patch travels as a .jar archive.
(cd "$tmp/patches" && zip -qr 100008-01.jar 100008-01 && rm -rf 100008-01)

run() {
  unshare --mount --fork sh -c '
    root=$1 bin=$2; shift 2
    mount --make-rprivate /
    mount --rbind /usr "$root/usr" && mount -o remount,bind,ro "$root/usr"
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$bin" "$root/opt/fixorder"
    exec chroot "$root" /opt/fixorder/fixorder "$@"' sh "$tmp" "$build/bin" "$@"
}

if ! unshare --mount --fork true 2>/dev/null; then
  echo "fixorder demo skipped: needs root and mount namespaces (unshare --mount)"
  exit 0
fi

echo "Installed patches (fixorder pdb /):"
run pdb /
echo
echo "Requested patches: $(ls "$tmp/patches" | tr '\n' ' ')"
echo
echo "--- fixorder report / /patches"
run report / /patches
echo "--- fixorder check / /patches (approved patches in installation order)"
run check / /patches
