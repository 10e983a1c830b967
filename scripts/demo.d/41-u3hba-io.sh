#!/bin/sh
# Runs requests through the u3hba interface module's entry table against two
# simulated disks (IDs 0 and 3) in both firmware modes: writes, reads back and
# verifies against the disk model, then shows a CHECK CONDITION whose sense
# data the automatic REQUEST SENSE fetched.
set -eu
build=$1
sim="$build/bin/adapter-sim"
for mode in standard swapping; do
  echo "--- $mode 160m firmware: write, read back, verify (S/G of 1 to 32 elements)"
  "$sim" io --mode "$mode" --disk 0 --disk 3 \
    write:0:0:100:16:3 read:0:0:100:16:7 write:3:0:2000:8:1 read:3:0:2000:8:32 \
    check:3:6:0x29:0 tur:3:0 read:5:0:0:1 |
    grep -E '^(mode|request|sense|summary) '
done
