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

# --- Diskless-client spool: a server keeps its clients' patches in
# /export/diskless/Patches; its client service area /export/Orvane_11_i386
# carries the sample system's installed patches.
area="$tmp/export/Orvane_11_i386"
mkdir -p "$area/var/sadm/system/admin" "$tmp/export/diskless/Patches" "$tmp/spoolpatches"
printf 'OS=Orvane\nVERSION=11\n' > "$area/var/sadm/system/admin/INST_RELEASE"
cp -a "$tmp/var/sadm" "$area/var/"
cp -a "$here/examples/patch/system/patches/100002-01" "$tmp/export/diskless/Patches/"
cp -a "$here/examples/patch/system/patches/100010-02" "$tmp/spoolpatches/"
# new_patch ID PKG REQUIRES: a patch directory in /spoolpatches.
new_patch() {
  mkdir -p "$tmp/spoolpatches/$1/$2"
  printf 'PKG=%s\nARCH=i386\nVERSION=11.0,REV=2026.01.05\nVLTR_PATCHID=%s\nVLTR_REQUIRES=%s\nVLTR_OBSOLETES=\nVLTR_INCOMPAT=\n' \
    "$2" "$1" "$3" > "$tmp/spoolpatches/$1/$2/pkginfo"
  printf 'PATCHID=%s\nPATCH_ARCH=i386\nPATCH_OSRELEASE=11\n' "$1" > "$tmp/spoolpatches/$1/patchinfo"
}
new_patch 100002-02 VLTRcore 100001-02
new_patch 100030-01 VLTRnet 100002-02
echo "release notes" > "$tmp/spoolpatches/100002-02/.README"
echo
echo "Spool before: $(ls "$tmp/export/diskless/Patches" | tr '\n' ' ')"
echo "--- fixorder check_spool /spoolpatches (what spool would do; nothing changes)"
run check_spool /spoolpatches
echo "--- fixorder spool /spoolpatches"
run spool /spoolpatches
echo "Spool after: $(ls -A "$tmp/export/diskless/Patches" | tr '\n' ' ')"
echo "100002-02 in the spool: $(ls -A "$tmp/export/diskless/Patches/100002-02" | tr '\n' ' ')"
