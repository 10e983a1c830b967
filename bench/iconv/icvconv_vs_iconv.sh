#!/bin/sh
# Whole-process UTF-32 to UTF-8: icvconv against the iconv command on the same
# files, interleaved, best of ROUNDS; prints seconds and glibc/ours per class.
#   icvconv_vs_iconv [MB per file, default 200] [rounds, default 5]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
icvconv=$here/../icvconv
mb=${1:-200}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same text classes as the in-process benchmark: words with Turkish
# letters, mixed scripts, CJK, emoji between words.
python3 - "$work" "$mb" <<'PY'
import random, struct, sys
work, mb = sys.argv[1], int(sys.argv[2])
words = ["the", "of", "and", "converter", "module", "stream", "text", "is", "a", "to",
         "in", "Orvane", "byte", "mark"]
turkish = [0x11F, 0x11E, 0xFC, 0xDC, 0x15F, 0x15E, 0x131, 0x130, 0xF6, 0xD6, 0xE7, 0xC7]
piece = 1 << 20
for kind in ["ascii", "turkish", "mixed", "cjk", "emoji"]:
    rng = random.Random(12345)
    t = []
    while len(t) < piece:
        r = rng.randrange(100)
        if kind == "cjk":
            t.append(0x4E00 + rng.randrange(0x5000))
        elif kind == "emoji" and r < 50:
            t.append(0x1F600 + rng.randrange(0x50))
        elif kind == "turkish" and r < 15:
            t.append(turkish[rng.randrange(12)])
        elif kind == "mixed" and r < 30:
            t.append(0xE9 if r < 10 else 0x20AC if r < 20 else 0x4E00 + rng.randrange(0x5000))
        else:
            t.extend(ord(ch) for ch in words[rng.randrange(14)])
            t.append(ord(".") if r < 5 else ord("\n") if r < 8 else ord(" "))
    t = t[:piece]
    for order, name in (("<", "le"), (">", "be")):
        block = struct.pack(order + "%dI" % piece, *t)
        with open("%s/%s.%s" % (work, kind, name), "wb") as f:
            for _ in range(mb // 4):
                f.write(block)
PY

now() { date +%s%N; }
printf '%-8s %-9s %10s %10s %7s\n' class from ours_s glibc_s ratio
for kind in ascii turkish mixed cjk emoji; do
  for order in be le; do
    from=UTF-32$(echo "$order" | tr a-z A-Z)
    f=$work/$kind.$order
    best_ours=0 best_glibc=0
    i=0
    while [ "$i" -lt "$rounds" ]; do
      t0=$(now); "$icvconv" -f "$from" -t UTF-8 "$f" >/dev/null
      t1=$(now); iconv -f "$from" -t UTF-8 "$f" >/dev/null
      t2=$(now)
      a=$((t1 - t0)) b=$((t2 - t1))
      { [ "$best_ours" -eq 0 ] || [ "$a" -lt "$best_ours" ]; } && best_ours=$a
      { [ "$best_glibc" -eq 0 ] || [ "$b" -lt "$best_glibc" ]; } && best_glibc=$b
      i=$((i + 1))
    done
    awk -v k="$kind" -v f="$from" -v a="$best_ours" -v b="$best_glibc" \
      'BEGIN { printf "%-8s %-9s %10.3f %10.3f %6.2fx\n", k, f, a / 1e9, b / 1e9, b / a }'
  done
done
