#!/bin/sh
# What the seed corpus and dictionary give the registry fuzzer: coverage and
# corpus after the same time from an empty corpus and from the seeds.
#   fuzz_seed_gain.sh FUZZER [SECONDS]
set -eu
FUZZER=$1 SECONDS_EACH=${2:-30}
HERE=$(cd "$(dirname "$0")/../../../fuzz/quillmark/registry" && pwd)
T=$(mktemp -d /tmp/qmfuzz-gain.XXXXXX)
trap 'rm -rf "$T"' EXIT
run() { # name, extra arguments...
  name=$1; shift
  mkdir -p "$T/$name"
  "$FUZZER" -max_total_time="$SECONDS_EACH" -seed=1 -print_final_stats=1 "$@" "$T/$name" ${SEEDS:-} \
    >"$T/$name.log" 2>&1 || true
  first=$(grep -m1 -E '#[0-9]+.*(INITED|pulse|NEW)' "$T/$name.log" | sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p')
  last=$(grep -E 'cov: ' "$T/$name.log" | tail -1 | sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p')
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$T/$name.log")
  printf '%-16s %-22s %-22s %9s %7s\n' "$name" "${first:-?}" "${last:-?}" "${runs:-?}" "$(ls "$T/$name" | wc -l)"
}
printf '%-16s %-22s %-22s %9s %7s\n' start "at start" "after ${SECONDS_EACH}s" runs corpus
SEEDS= run empty
SEEDS="$HERE/corpus" run seeds+dict -dict="$HERE/registry.dict"
