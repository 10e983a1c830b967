#!/bin/sh
# Recovery in the u3hba interface module, in both firmware modes: target 3
# holds the commands it takes; one is aborted (the request answers 73, the
# command ends 64 once ABORT TAG went out), the next ends 69 in a bus device
# reset; a reset driven by target 3 ends a held command 67 between the events
# 4 (freeze) and 1 (bus reset), and the rescan releases the OS layer (5).
set -eu
build=$1
sim="$build/bin/adapter-sim"
for mode in standard swapping; do
  echo "--- $mode 160m firmware: abort, bus device reset, reset seen"
  "$sim" io --mode "$mode" --disk 0 --disk 3 \
    hold:3 read:3:0:10:1 read:3:0:11:1 abort:1 bdr:3:0 \
    read:3:0:12:1 rst:3:50 scan release:3 read:0:0:5:2:2 |
    grep -E '^(hold|release|abort|rst|event|request|summary) '
done
