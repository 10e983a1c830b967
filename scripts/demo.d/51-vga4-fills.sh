#!/bin/sh
# 16-colour VGA screen module: a test card of rectangle fills drawn by the
# module at 1280x1024: the 16 solid colours, every raster op against every
# plane mask over a striped background, and one fill through a 600-box clip.
# Each request is judged against the reference renderer when the runner has
# one (test builds).
set -eu
build=$(cd "$1" && pwd)
modes=$(cd "$(dirname "$0")/../../platform/display/modes" && pwd)
out="$build/demo/vga4"
mkdir -p "$out"
conf=$(mktemp "$out/vga4-XXXXXX.conf")
script=$(mktemp "$out/vga4-XXXXXX.txt")
trap 'rm -f "$conf" "$script"' EXIT
cat > "$conf" <<EOF2
[XSCREENCONFIG vga4_0]
pmifile = $modes/vga1280.pmi
res = 1280x1024
EOF2
png="$out/vga4-fills-1280x1024.png"
alus="clear and andReverse copy andInverted noop xor or nor equiv invert orReverse copyInverted orInverted nand set"
{
  echo start
  echo strict
  i=0
  while [ $i -lt 16 ]; do
    echo "gc s$i fg=$i"
    echo "fillrect s$i root $((16 + i * 78)) 16 70 60"
    i=$((i + 1))
  done
  # Background stripes of pixels 3, 6, 9 and 12 under every matrix cell.
  for c in 0 1 2 3; do echo "gc b$c fg=$((3 * c + 3))"; done
  r=0
  for alu in $alus; do
    echo "gc m$r alu=$alu fg=10"
    p=0
    while [ $p -lt 16 ]; do
      x=$((16 + p * 44)); y=$((100 + r * 24))
      for c in 0 1 2 3; do echo "fillrect b$c root $((x + c * 10)) $y 10 20"; done
      echo "gc m$r pm=$p"
      echo "fillrect m$r root $((x + 5)) $((y + 4)) 30 12"
      p=$((p + 1))
    done
    r=$((r + 1))
  done
  clip=""
  k=0
  while [ $k -lt 600 ]; do
    cx=$((740 + (k % 30) * 17)); cy=$((100 + (k / 30) * 17))
    clip="$clip${clip:+;}$cx,$cy,13,13"
    k=$((k + 1))
  done
  echo "gc big fg=14 clip=$clip"
  echo "fillrect big root 730 90 530 360"
  echo "expect latches"
  echo "expect resting"
  echo "png virtual $png"
} > "$script"
"$build/bin/vga4-run" --config "$conf" "$script" | grep -v '^ok:' || true
echo "vga4: test card of solid, raster-op x plane-mask and 600-box clipped fills: $png"
