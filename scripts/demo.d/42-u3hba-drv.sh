#!/bin/sh
# Loads the u3hba module into the kernel host over three simulated adapters:
# a Standard-mode 0x8F with disks at IDs 0 and 3, a 0x90 that the probe
# refuses, and a Swapping-mode 0xCF with disks at 1 and 2 (LUN 1). Shows the
# probe and attach records, the console lines, the targets found by the scan,
# 15 seconds of watchdog time, a detach, the unload and the ledger line.
set -eu
build=$1
"$build/bin/u3hba-host" --adapter 0x008F:standard --disk 0:0 --disk 0:3 \
  --adapter 0x0090 --adapter 0x00CF:swapping --disk 2:1 --disk 2:2:1 \
  wait:15 detach:0
