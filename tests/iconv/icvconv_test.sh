#!/bin/sh
# End-to-end runs of icvconv: icvconv_test.sh BUILD_DIR
set -u
bin="$1/bin/icvconv"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0

# check NAME WANT_EXIT WANT_STDOUT_HEX [STDERR_PATTERN] -- command...
check() {
    name=$1 want_rc=$2 want_out=$3 pattern=$4
    shift 5
    "$@" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    out=$(od -An -tx1 -v "$tmp/out" | tr -d ' \n')
    if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] ||
        { [ -n "$pattern" ] && ! grep -q -- "$pattern" "$tmp/err"; }; then
        echo "FAIL $name: exit $rc (want $want_rc), stdout $out (want $want_out)"
        sed 's/^/    stderr: /' "$tmp/err"
        fails=$((fails + 1))
    else
        echo "ok   $name"
    fi
}

printf 'Hi \303\251!' >"$tmp/hi"
printf 'A' >"$tmp/a"
printf 'A\200' >"$tmp/bad"
printf '\303\251' >"$tmp/e"
printf 'x\342\202' >"$tmp/cut"
: >"$tmp/empty"

# The module directory beside the executable is the default.
unset ICV_MODULE_DIR
check utf7 0 "4869202b414f6b4149512d" "" -- "$bin" -f UTF-8 -t UTF-7 "$tmp/hi"
check utf7-stdin 0 "4869202b414f6b4149512d" "" -- sh -c "\"$bin\" -f utf-8 -t utf-7 <\"$tmp/hi\""
check utf7-small-chunks 0 "4869202b414f6b4149512d" "" -- \
    "$bin" -f UTF-8 -t UTF-7 --in-chunk 1 --out-chunk 3 "$tmp/hi"
check utf7-per-file-runs 0 "2b414f6b2d2b414f6b2d" "" -- "$bin" -f UTF-8 -t UTF-7 "$tmp/e" "$tmp/e"
check utf32-mark-per-file 0 "fffe000041000000fffe000041000000" "" -- \
    "$bin" -f ASCII -t UTF-32 "$tmp/a" "$tmp/a"
check utf32-aliases 0 "fffe000041000000" "" -- "$bin" -f us-ascii -t UTF_32 "$tmp/a"
check illegal 1 "fffe000041000000" "illegal input sequence at byte offset 1" -- \
    "$bin" -f ASCII -t UTF-32 "$tmp/bad"
check illegal-second-file 1 "fffe000041000000fffe000041000000" "bad: illegal input sequence at byte offset 1" -- \
    "$bin" -f ASCII -t UTF-32 "$tmp/a" "$tmp/bad" "$tmp/a"
check incomplete 1 "78" "incomplete character at end of input" -- "$bin" -f UTF-8 -t UTF-7 "$tmp/cut"
check empty 0 "" "" -- "$bin" -f UTF-32 -t ASCII "$tmp/empty"
check substitutions 0 "3f41" "icvconv: 1 substitutions" -- sh -c \
    "printf '\377\376\000\000\351\000\000\000A\000\000\000' | \"$bin\" -v -f UTF-32 -t ASCII"
check cp1254 0 "80d0ff413f" "" -- sh -c \
    "printf '\000\000\040\254\000\000\001\036\000\000\000\377\000\000\000A\000\000\000\201' | \"$bin\" -f UTF-32BE -t WINDOWS-1254"
check room-too-small 2 "" "output buffer too small" -- \
    "$bin" -f ASCII -t UTF-32 --out-chunk 7 "$tmp/a"
check unknown-pair 2 "" "not supported" -- "$bin" -f UTF-8 -t CP1254 "$tmp/a"
check path-name 2 "" "invalid code-set name" -- "$bin" -f ../../tmp/x -t UTF-8 "$tmp/a"
check path-name2 2 "" "invalid code-set name" -- "$bin" -f UTF-8 -t 'utf8/../x' "$tmp/a"
check usage 2 "" "usage" -- "$bin" -f UTF-8 "$tmp/a"
check bad-chunk 2 "" "usage" -- "$bin" -f UTF-8 -t UTF-7 --in-chunk 0 "$tmp/a"
check missing-file 1 "" "nosuch" -- "$bin" -f UTF-8 -t UTF-7 "$tmp/nosuch"

# Another module directory, by option and by environment.
mkdir "$tmp/mods"
cp "$1/lib/iconv/conv_utf8_utf7.so" "$tmp/mods/"
check dir-option 0 "41" "" -- "$bin" -M "$tmp/mods" -f UTF-8 -t UTF-7 "$tmp/a"
check dir-option-missing 2 "" "not supported" -- "$bin" -M "$tmp/mods" -f ASCII -t UTF-32 "$tmp/a"
check dir-env 2 "" "not supported" -- env ICV_MODULE_DIR="$tmp/mods" "$bin" -f ASCII -t UTF-32 "$tmp/a"

# An invalid name never reaches the file system.
if command -v strace >/dev/null 2>&1; then
    strace -f -e trace=openat,open,stat,newfstatat -o "$tmp/trace" \
        "$bin" -f ../../tmp/x -t UTF-8 "$tmp/a" >/dev/null 2>&1
    if grep -q 'tmp/x' "$tmp/trace"; then
        echo "FAIL path-name-trace: the name reached a system call"
        fails=$((fails + 1))
    else
        echo "ok   path-name-trace"
    fi
else
    echo "skip path-name-trace: strace is not installed"
fi

# The call-script driver prints one line per call.
check icvcall 0 "723d3020696e3d32206f75743d3262343134660a723d4532424947206f75743d0a723d30206f75743d366232640a" "" -- \
    "$1/tests/icvcall" UTF-8 UTF-7 C3A9 @1 R @2 R

# Other UTF-7 decoders read our output back (above U+FFFF as U+FFFD).
printf 'A+B \303\251. \346\227\245\346\234\254-x/ \360\237\230\200!\n' >"$tmp/rt"
printf 'A+B \303\251. \346\227\245\346\234\254-x/ \357\277\275!\n' >"$tmp/rt.want"
"$bin" -f UTF-8 -t UTF-7 "$tmp/rt" >"$tmp/rt.7"
roundtrip() { # roundtrip NAME decoder-command...
    name=$1
    shift
    if "$@" <"$tmp/rt.7" >"$tmp/rt.back" 2>/dev/null && cmp -s "$tmp/rt.back" "$tmp/rt.want"; then
        echo "ok   roundtrip-$name"
    else
        echo "FAIL roundtrip-$name: $(cat "$tmp/rt.7")"
        fails=$((fails + 1))
    fi
}
roundtrip glibc iconv -f UTF-7 -t UTF-8
if command -v python3 >/dev/null 2>&1; then
    roundtrip python python3 -c 'import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode("utf-7").encode())'
else
    echo "skip roundtrip-python: python3 is not installed"
fi
if command -v uconv >/dev/null 2>&1; then
    roundtrip uconv uconv -f UTF-7 -t UTF-8
else
    echo "skip roundtrip-uconv: uconv is not installed"
fi

[ "$fails" -eq 0 ]
