#!/bin/sh
# Scenarios of adapter-sim io, each as a user types it (docs/u3hba-io.md):
# frozen queues answered with a release, a refused answer to a target's own
# negotiation, targets lacking wide, synchronous or DT transfers, IDENTIFY
# and the tag message refused, a SCSI-2 disk, validation failing at every
# rate, abort task set and release queue, a command parked in each queue the
# abort searches, and RST held on.
set -eu
build=$1
sim="$build/bin/adapter-sim"
show() { grep -E '^(request|answer|sense|event|message|agreed|nego|reject|accept|park|unpark|rst|scan|dv (throttle|result)|disk|summary|violation) '; }
for mode in standard swapping; do
  echo "--- $mode: BUSY, TASK SET FULL, CHECK CONDITION, selection time-out, under- and overrun; 18 requests"
  "$sim" io --mode "$mode" busy:0 tsf:3 check:0:6:0x29:0 write:0:0:0:4 write:3:0:0:4 read:0:0:0:4 \
    read:3:0:0:4 tur:0:0 short:0:100 read:0:0:8:1 long:3:1000 read:3:0:8:1 read:5:0:0:1 write:0:0:20:2:2 \
    read:0:0:20:2 write:3:0:20:2 read:3:0:20:2:2 read:0:0:0:4 read:3:0:0:4 tur:3:0 read:0:0:100:8:4 \
    read:3:0:100:8 write:3:0:30:1 | grep -E '^(request|answer|summary) '
  for kind in wdtr sdtr ppr; do
    echo "--- $mode: disk 0 starts $kind and refuses our answer; the next command negotiates again"
    "$sim" io --mode "$mode" --u160 --disk 0 read:0:0:1:1 nego:0:$kind reject:0:answer read:0:0:2:1 \
      agreed:0 accept:0 read:0:0:3:1 | show
  done
done
echo "--- disk 1 narrow, disk 2 asynchronous, disk 4 without DT, disk 0 without PPR"
"$sim" io --u160 --disk 0 --disk 1 --disk 2 --disk 4 --narrow 1 --async 2 --no-dt 4 --no-ppr 0 \
  read:0:0:1:1 read:1:0:1:1 read:2:0:1:1 read:4:0:1:1 | grep -E '^(message|agreed|summary) '
echo "--- IDENTIFY refused by disk 0, the tag message by disk 3: last-resort recovery, then they run"
"$sim" io reject:0:identify read:0:0:1:1 accept:0 read:0:0:2:1 reject:3:tag read:3:0:1:1 accept:3 \
  read:3:0:2:1 | show
echo "--- a SCSI-2 disk (INQUIRY version 2) at LUN 0"
"$sim" io --disk 0:0:2 --disk 3 read:0:0:1:1 | grep -E '^(disk|profile|request|summary) '
echo "--- validation of disk 0 fails at every rate"
"$sim" io --u160 --dv --dv-fail 0 --disk 0 --disk 3 read:0:0:1:1 | show
echo "--- abort task set, then release queue after BUSY"
"$sim" io hold:3 read:3:0:1:1 read:3:0:2:1 abortset:3:0 release:3 busy:3 read:3:0:3:1 relqueue:3:0 \
  read:3:0:4:1 | show
for where in newq exeq selecting seqdone hostdone channel; do
  echo "--- standard: a command parked in $where, then aborted"
  "$sim" io --mode standard park:$where read:3:0:5:1 abort:1 unpark read:3:0:6:1 | show
done
echo "--- RST held on by disk 3: eleven reset passes in one interrupt, then let go and rescanned"
"$sim" io hold:3 read:3:0:1:1 rst:3:on rst:3:0 scan release:3 read:0:0:1:1 | show | uniq -c
