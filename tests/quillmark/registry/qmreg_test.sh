#!/bin/sh
# qmreg end to end: every command, its errors, and the file it leaves
# (checked with xmllint), including a run under another uid with setpriv.
#   qmreg_test.sh QMREG DTD
set -u
QMREG=$1 DTD=$2
R=$(mktemp -d /tmp/qmreg-sh.XXXXXX)
trap 'rm -rf "$R"' EXIT
chmod 755 "$R"
D=$R/var/sadm/quillmark/registry
mkdir -p "$D" && cp "$DTD" "$D/"
REG=$D/quillmark.xml
fails=0
check() { # description, expected, actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2] got [$3]"; fails=$((fails+1)); fi
}
q() { "$QMREG" -r "$R" "$@"; }
rec='product_name=Tool product_version=2.0 product_urn=urn:prod:tool product_parent=Suite
     product_vendor=Example platform_arch=i386 container=global source=pkg'

check "info creates the registry" 1.1.4 "$(q info | sed -n 's/^registry_version=//p')"
check "registry mode" 600 "$(stat -c %a "$REG")"
# shellcheck disable=SC2086
U1=$(q add $rec | sed -n 's/^instance_urn=//p')
# shellcheck disable=SC2086
U2=$(q add $rec instance_urn=urn:qm:given 'product_parent_urn=a & b' | sed -n 's/^instance_urn=//p')
check "given URN kept" urn:qm:given "$U2"
check "list by product" "$U1 urn:qm:given" "$(q list urn:prod:tool | tr '\n' ' ' | sed 's/ $//')"
check "list all" 2 "$(q list | wc -l)"
check "get" "a & b" "$(q get urn:qm:given | sed -n 's/^product_parent_urn=//p')"
check "update" "x<y" "$(q update urn:qm:given 'product_defined_inst_id=x<y' | sed -n 's/^product_defined_inst_id=//p')"
check "xml shows the record" 1 "$(q xml | grep -c '<product_defined_inst_id>x&lt;y</product_defined_inst_id>')"
check "file valid" 0 "$(xmllint --noout --valid "$REG" >/dev/null 2>&1; echo $?)"

# shellcheck disable=SC2086
check "duplicate" "qmreg: add: Duplicate record (-32030)" "$(q add $rec instance_urn=urn:qm:given 2>&1)"
check "missing field" "qmreg: add: Missing required field(s) (-32032)" "$(q add product_name=x 2>&1)"
v64=1234567890123456789012345678901234567890123456789012345678901234
# shellcheck disable=SC2086
check "too long" "qmreg: add: Max. field length exceeded (-32033)" "$(q add $rec product_version=$v64 2>&1)"
check "update nothing" "qmreg: update: Missing required field(s) (-32032)" "$(q update urn:qm:given 2>&1)"
check "get unknown exit" 1 "$(q get urn:qm:none 2>/dev/null; echo $?)"
check "bad usage exit" 2 "$(q frobnicate 2>/dev/null; echo $?)"
check "missing root" "qmreg: open: Unable to open directory or file (-32010)" "$("$QMREG" -r "$R/nowhere" info 2>&1)"

if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 644 "$REG"
  nob() { setpriv --reuid=65534 --regid=65534 --clear-groups "$QMREG" -r "$R" "$@"; }
  check "other uid reads" "$U1" "$(nob get "$U1" | sed -n 's/^instance_urn=//p')"
  check "other uid may not delete" "qmreg: delete: Not authorized (-32011)" "$(nob delete "$U1" 2>&1)"
  check "other uid cannot write a 0644 file" "qmreg: add: File error (-32050)" "$(nob add $rec 2>&1)"
  chmod 600 "$REG"
else
  echo "skip setpriv cases: not root or no setpriv"
fi

# Concurrent commands: each reuses what its own opening parsed only while the
# file is unchanged, and each removes stale temporary files only under the
# lock, so no record and no live temporary file is lost.
before=$(q list | wc -l)
touch "$D/quillmark.xml.Stale1"
for w in 1 2 3 4 5 6; do
  # shellcheck disable=SC2086
  ( for i in 1 2 3 4 5; do q add $rec >/dev/null || echo "add failed" >&2; done ) &
done
wait
check "concurrent adds all kept" $((before + 30)) "$(q list | wc -l)"
check "no temporary file left" "" "$(ls "$D" | grep -v '^quillmark\.\(xml\|dtd\)$')"
check "file valid after concurrent adds" 0 "$(xmllint --noout --valid "$REG" >/dev/null 2>&1; echo $?)"

check "delete" 0 "$(q delete "$U1"; echo $?)"
check "deleted" $((before + 30 - 1)) "$(q list | wc -l)"
check "file still valid" 0 "$(xmllint --noout --valid "$REG" >/dev/null 2>&1; echo $?)"
[ "$fails" -eq 0 ]
