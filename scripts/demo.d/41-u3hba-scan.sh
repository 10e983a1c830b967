#!/bin/sh
# u3hba bus scan: a simulated adapter scans a bus of several targets and
# LUNs in both firmware modes, prints what it found (one profile line per
# target handle), then reads from one of the LUNs. Absent IDs take the
# selection time-out of simulated time. Then domain validation against an
# Ultra160 disk that sees a CRC error on every DATA IN while the agreement
# is DT: each validation command with the rate it ran at, and the throttle
# step that takes the disk down to Ultra2 speed.
set -eu
build=$1
for mode in standard swapping; do
  echo "--- $mode firmware"
  "$build/bin/adapter-sim" io --mode "$mode" --timed \
    --disk 0 --disk 2:0 --disk 2:1 --disk 2:5 --disk 9:0 --disk 12:0 --disk 12:3 \
    read:2:5:0:8 read:12:3:100:16:4 |
    grep -E '^(scan|mode|profile|request|summary)'
done
for mode in standard swapping; do
  echo "--- $mode firmware, domain validation, CRC errors while DT on ID 0"
  "$build/bin/adapter-sim" io --mode "$mode" --timed --u160 --dv --crc-dt 0 --disk 0 \
    --disk 3:0 --disk 3:1 --disk 3:2 read:0:0:0:8 |
    grep -E '^(scan|dv|profile|request|summary)'
done
