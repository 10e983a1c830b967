#!/bin/sh
# u3hba bus scan: a simulated adapter scans a bus of several targets and
# LUNs in both firmware modes, prints what it found (one profile line per
# target handle), then reads from one of the LUNs. Absent IDs take the
# selection time-out of simulated time.
set -eu
build=$1
for mode in standard swapping; do
  echo "--- $mode firmware"
  "$build/bin/adapter-sim" io --mode "$mode" --timed \
    --disk 0 --disk 2:0 --disk 2:1 --disk 2:5 --disk 9:0 --disk 12:0 --disk 12:3 \
    read:2:5:0:8 read:12:3:100:16:4 |
    grep -E '^(scan|mode|profile|request|summary)'
done
