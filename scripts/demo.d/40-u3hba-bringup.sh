#!/bin/sh
# Brings a simulated u3hba adapter up in both sequencer firmware modes with
# adapter-sim and prints the summary of each run. The real sequencer images
# are not part of the project: the driver runs only against the chip model.
set -eu
build=$1
sim="$build/bin/adapter-sim"
for mode in standard swapping; do
  echo "--- $mode 160m firmware (cold chip, wide bus)"
  "$sim" --mode "$mode" | grep -E '^(call|mode|config|termination|result|reg|program|rst-pulses|time-us|violations) '
done
echo "--- a program that does not read back is refused"
"$sim" --mode standard --readback-fault 1971 | grep -E '^(call SCSIHInitialize |reg HCNTRL=|program )' || true
