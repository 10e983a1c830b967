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
# A workload through the disk target driver: 16- and 40-cookie writes read
# back, a polled INQUIRY, a CHECK CONDITION with its sense, a held target
# the watchdog recovers, a bus reset, quiesce and unquiesce; then a short
# threaded read-back run on two adapters with its statistics.
"$build/bin/u3hba-host" --adapter 0x008F:standard --disk 0:3 workload:0 | grep -v '^target '
"$build/bin/u3hba-host" --mode threaded --threads 8 --adapter 0x008F:standard --disk 0:3 \
  --adapter 0x00CF:swapping --disk 1:2 stress:0:400:7 stress:1:400:8 | grep -v '^target '
# Single requests from the command line: a write read back and verified, then
# a read to a held target that the watchdog times out and the bus reset ends.
"$build/bin/u3hba-host" --adapter 0x008F:standard --disk 0:3 write:0:3:0:0:8 read:0:3:0:0:8 \
  hold:0:3 read:0:3:0:0:1:time=5 wait:40 release:0:3 | grep -v '^target '
