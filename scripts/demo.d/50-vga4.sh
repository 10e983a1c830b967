#!/bin/sh
# 16-colour VGA screen module: brings up a 640x480 screen from its mode file
# with vga4-run (the plug-in loaded by file), draws the 16 static colours as
# bars through the emulated VGA's planes, and writes a PNG screenshot.
set -eu
build=$(cd "$1" && pwd)
modes=$(cd "$(dirname "$0")/../../platform/display/modes" && pwd)
out="$build/demo/vga4"
mkdir -p "$out"
conf=$(mktemp "$out/vga4-XXXXXX.conf")
trap 'rm -f "$conf"' EXIT
cat > "$conf" <<EOF2
[XSCREENCONFIG vga4_0]
module = ddxVLTRvga4
pmifile = $modes/vga640.pmi
res = 640x480
visual = StaticColor
EOF2
png="$out/vga4-640x480.png"
"$build/bin/vga4-run" --config "$conf" - <<EOF2
start
expect mode graphics
expect dac 2 63 0 0
bars
png view $png
close
expect mode text
EOF2
echo "vga4: screenshot of the 640x480 start-up screen with the 16 colours: $png"

# The drawing test card (a line fan in 16 colours, dash styles, text in the
# console font, tiles and stipples) from the runner's card script, and three views
# of the 640x480 view panning over the 800x600 virtual screen.
tests="$(cd "$(dirname "$0")/../../tests/vga4/run" && pwd)"
card="$out/vga4-card.png"
grep -v '^expect ref' "$tests/card.txt" | sed "s|^png virtual .*|png virtual $card|" |
  "$build/bin/vga4-run" --config "$conf" - > /dev/null
echo "vga4: drawing test card: $card"
sed -i "s|^pmifile = .*|pmifile = $modes/vga640v800.pmi|" "$conf"
grep -v '^expect ref' "$tests/panning.txt" | sed "s|vga4run-pan-|$out/vga4-pan-|" |
  "$build/bin/vga4-run" --config "$conf" - > /dev/null
echo "vga4: the view after three cursor moves: $out/vga4-pan-1.png $out/vga4-pan-2.png $out/vga4-pan-3.png"
