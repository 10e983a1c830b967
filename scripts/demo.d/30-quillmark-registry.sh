#!/bin/sh
# Quillmark registry: create a registry in a temporary root, add and list a
# few records with qmreg, and validate the file with xmllint.
set -eu
build=$1
qmreg=$build/bin/qmreg
root=$(mktemp -d /tmp/qmdemo.XXXXXX)
trap 'rm -rf "$root"' EXIT
dir=$root/var/sadm/quillmark/registry
mkdir -p "$dir"
cp "$build/share/quillmark/quillmark.dtd" "$dir/"

echo "--- new registry under $root"
"$qmreg" -r "$root" info | grep -E '^(registry|registry_urn|registry_version)='
for p in "Office Suite:7.2:urn:prod:office" "Compiler:12.1:urn:prod:cc" "Office Suite:7.3:urn:prod:office"; do
  name=${p%%:*}; rest=${p#*:}; ver=${rest%%:*}; purn=${rest#*:}
  urn=$("$qmreg" -r "$root" add "product_name=$name" "product_version=$ver" "product_urn=$purn" \
        product_parent=Demo product_vendor=Example platform_arch=i386 container=global source=demo |
        sed -n 's/^instance_urn=//p')
  echo "added $urn ($name $ver)"
done
echo "--- all records (instance URN, product URN, name)"
"$qmreg" -r "$root" list
echo "--- instances of urn:prod:office"
"$qmreg" -r "$root" list urn:prod:office
echo "--- a refused add"
"$qmreg" -r "$root" add product_name=Incomplete 2>&1 || true
echo "--- xmllint --valid"
xmllint --noout --valid "$dir/quillmark.xml" && echo "quillmark.xml is valid against quillmark.dtd"
ls -l "$dir/quillmark.xml" | awk '{print "mode " $1}'
