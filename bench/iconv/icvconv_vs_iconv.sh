#!/bin/sh
# Whole processes, every converter: icvconv against the iconv command on the
# same files, interleaved run by run; prints the median seconds of each side
# and glibc/ours (above 1.00x ours is faster) per pair and text class.
#   icvconv_vs_iconv [MB of UTF-32 per file, default 48] [rounds, default 5] [icvconv -M DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
icvconv=$here/../icvconv
mb=${1:-48}
rounds=${2:-5}
moddir=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same text classes as the in-process benchmark: words with Turkish
# letters, mixed scripts, CJK, emoji between words. Each class is written as
# UTF-32BE, UTF-32LE, UTF-32LE behind a byte-order mark (for the reader that
# looks for one) and UTF-8; ASCII text also as plain bytes.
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
    blocks = {"be": struct.pack(">%dI" % piece, *t), "le": struct.pack("<%dI" % piece, *t),
              "u8": "".join(map(chr, t)).encode("utf-8")}
    if kind == "ascii":
        blocks["a"] = bytes(t)
    for name, block in blocks.items():
        with open("%s/%s.%s" % (work, kind, name), "wb") as f:
            for _ in range(mb // 4):
                f.write(block)
    with open("%s/%s.bom" % (work, kind), "wb") as f:
        f.write(b"\xff\xfe\x00\x00")
        for _ in range(mb // 4):
            f.write(blocks["le"])
PY

# Timed from one process, so that no helper process of the timing itself
# falls inside a measured run.
python3 - "$work" "$icvconv" "$rounds" "$moddir" <<'PY'
import statistics, subprocess, sys, time
work, icvconv, rounds, moddir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
# from, to, file suffix, the classes the target code set can hold
pairs = [("UTF-32BE", "UTF-8", "be", "ascii turkish mixed cjk emoji"),
         ("UTF-32LE", "UTF-8", "le", "ascii turkish mixed cjk emoji"),
         ("UTF-32", "ASCII", "bom", "ascii"),
         ("UTF-32BE", "CP1254", "be", "ascii turkish"),
         ("ASCII", "UTF-32", "a", "ascii"),
         ("UTF-8", "UTF-7", "u8", "ascii turkish mixed cjk emoji")]
ours_cmd = [icvconv] + (["-M", moddir] if moddir else [])

def seconds(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t

print("%-9s %-7s %-9s %10s %10s %10s" % ("from", "to", "class", "ours_s", "glibc_s", "glibc/ours"))
for frm, to, suffix, classes in pairs:
    for kind in classes.split():
        f = "%s/%s.%s" % (work, kind, suffix)
        ours, glibc = [], []
        for i in range(rounds):
            # Alternate which side goes first, so a burst of load elsewhere on
            # the machine does not always fall on the same side.
            sides = [(ours, ours_cmd), (glibc, ["iconv"])]
            for times, cmd in sides if i % 2 == 0 else reversed(sides):
                times.append(seconds(cmd + ["-f", frm, "-t", to, f]))
        a, b = statistics.median(ours), statistics.median(glibc)
        print("%-9s %-7s %-9s %10.4f %10.4f %9.2fx" % (frm, to, kind, a, b, b / a), flush=True)
PY
