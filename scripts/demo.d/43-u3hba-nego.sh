#!/bin/sh
# Transfer negotiation of the u3hba interface module against two simulated
# disks that offer Ultra160: disk 0 agrees to DT at period factor 9 through
# PARALLEL PROTOCOL REQUEST; disk 3 rejects it, and the module falls back to
# WIDE and SYNCHRONOUS DATA TRANSFER REQUEST. The message bytes as they went
# over the bus and the rates the chip was loaded with are printed.
set -eu
build=$1
sim="$build/bin/adapter-sim"
for mode in standard swapping; do
  echo "--- $mode 160m firmware: Ultra160 with disk 0, WDTR/SDTR with disk 3"
  "$sim" io --mode "$mode" --u160 --no-ppr 3 read:0:0:10:4 read:3:0:10:4 read:0:0:20:1 |
    grep -E '^(request|message|agreed|summary) '
done
