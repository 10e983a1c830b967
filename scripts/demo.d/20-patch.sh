#!/bin/sh
# fixorder: the analysis report, the install order, an install into two
# simulated zones of the sample system in examples/patch/system and a
# removal from them, run
# chrooted over a copy of it so that the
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

# --- fixinstall into all zones of the sample system, with fake back-ends.
# Two simulated zones: z1 running with the global zone's packages, z2
# installed (state 2) with a VLTRcore that lacks 100001-02. /usr of the
# sample root is an overlay carrying fixorder as /usr/lib/patch/fixorder (the
# zones inherit /usr, so the in-zone check really runs it) and a back-end that
# only prints the vector it was given.
layer=$tmp/.layer
mkdir -p "$layer/lib/patch" "$layer/bin" "$tmp/.usr-upper" "$tmp/.usr-work"
cp "$build/bin/fixorder" "$layer/lib/patch/fixorder"
cat >"$layer/lib/patch/fixinstall" <<'SH'
#!/bin/sh
zone=global
[ -r /etc/orvane/zone-root ] && zone=$(cut -d: -f1 /etc/orvane/zone-root)
echo "  [back-end in $zone] $0 $*"
SH
printf '#!/bin/sh\nexit 1\n' >"$layer/bin/pkgstate"
cp "$layer/lib/patch/fixinstall" "$layer/lib/patch/fixremove"
chmod 755 "$layer/lib/patch/fixinstall" "$layer/lib/patch/fixremove" "$layer/bin/pkgstate"
mkdir -p "$tmp/etc/orvane/zones" "$tmp/var/run/orvane/zones" "$tmp/var/run/orvane/svc" "$tmp/var/log"
printf 'z1:1:4:/zones/z1::/usr\nz2:2:2:/zones/z2::/usr\n' >"$tmp/etc/orvane/zones/index"
for z in z1 z2; do
  zr=$tmp/zones/$z/root
  mkdir -p "$zr/usr" "$zr/proc" "$zr/dev" "$zr/tmp" "$zr/var/tmp" "$zr/var/run" "$zr/var/log" "$zr/etc/orvane"
  for l in bin lib lib64 sbin; do ln -s "usr/$l" "$zr/$l"; done
  echo "$z:${z#z}" >"$zr/etc/orvane/zone-root"
  cp -a "$here/examples/patch/system/var" "$zr/"
done
sed -i 's/^PATCHLIST=100001-01 100001-02 /PATCHLIST=100001-01 /; /^PATCH_INFO_100001-02=/d' \
  "$tmp/zones/z2/root/var/sadm/pkg/VLTRcore/pkginfo"

# in_zones PROGRAM ARGS: fixinstall or fixremove over the sample with zones.
in_zones() {
  unshare --mount --fork sh -c '
    root=$1 bin=$2 layer=$3 prog=$4; shift 4
    mount --make-rprivate /
    mount --bind "$root" "$root"
    mount -t overlay overlay -o "lowerdir=$layer:/usr,upperdir=$root/.usr-upper,workdir=$root/.usr-work" \
      "$root/usr" || exit 90
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$bin" "$root/opt/fixorder"
    exec chroot "$root" /opt/fixorder/$prog "$@"' sh "$tmp" "$build/bin" "$layer" "$@"
}

echo
echo "--- fixinstall -M /patches (zones: z1 running, z2 installed; fake back-ends)"
status=0
in_zones fixinstall -M /patches 2>&1 || status=$?
if [ "$status" = 90 ]; then
  echo "(skipped: overlayfs is refused here)"
else
  echo "fixinstall exit status: $status"
  echo
  echo "Zone operations (var/log/orvane-zones.log):"
  sed 's/^/  /' "$tmp/var/log/orvane-zones.log"
  echo "Zone registry afterwards (z2 is back in state 2):"
  sed 's/^/  /' "$tmp/etc/orvane/zones/index"
fi

# --- fixremove from the same system: 100001-02 was installed without
# saving its backout data, so it is refused; 100010-03 has its backout data
# and goes from z1, z2 (booted for its check and its removal, then restored)
# and the global zone.
if [ "$status" != 90 ]; then
  mkdir -p "$tmp/var/sadm/pkg/VLTRcore/save/100010-03"
  echo "backout data" >"$tmp/var/sadm/pkg/VLTRcore/save/100010-03/undo"
  : >"$tmp/var/log/orvane-zones.log"
  echo
  echo "--- fixremove 100001-02 100010-03 (zones: z1 running, z2 installed; fake back-ends)"
  status=0
  in_zones fixremove 100001-02 100010-03 2>&1 || status=$?
  echo "fixremove exit status: $status"
  echo "Zone operations (var/log/orvane-zones.log):"
  sed 's/^/  /' "$tmp/var/log/orvane-zones.log"
fi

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
