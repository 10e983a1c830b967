#!/bin/sh
# Converts a few sample texts with icvconv and the six converter modules.
set -u
build=$1
icv="$(cd "$build" && pwd)/bin/icvconv"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# conv text|hex TITLE INPUT-FILE icvconv-arguments...: shows one conversion,
# its messages and its exit status.
conv() {
    form=$1 title=$2 input=$3
    shift 3
    printf '\n-- %s\n   icvconv %s\n' "$title" "$*"
    "$icv" "$@" <"$input" >"$tmp/out" 2>"$tmp/err"
    rc=$?
    if [ "$form" = hex ]; then
        od -An -tx1 -v "$tmp/out" | sed 's/^ */   out: /'
    else
        printf '   out: %s\n' "$(cat "$tmp/out")"
    fi
    sed 's/^/   msg: /' "$tmp/err"
    echo "   exit status $rc"
}

printf 'Hi \303\251! 1+1=2, \346\227\245\346\234\254\350\252\236 \360\237\230\200\n' >"$tmp/utf8"
printf '\n-- sample text (UTF-8)\n   %s\n' "$(cat "$tmp/utf8")"
conv text "UTF-8 to UTF-7; the character above U+FFFF becomes U+FFFD" "$tmp/utf8" \
    -v -f UTF-8 -t UTF-7
conv text "The same in 1-byte input chunks with 3 bytes of output room" "$tmp/utf8" \
    -f utf-8 -t utf-7 --in-chunk 1 --out-chunk 3

# Turkish text as big-endian UTF-32, made by the system's own iconv.
printf '\304\260stanbul, \304\237\303\274\305\237\303\266\303\247 \342\202\254 5' >"$tmp/tr8"
iconv -f UTF-8 -t UTF-32BE "$tmp/tr8" >"$tmp/tr32"
conv text "UTF-32BE to UTF-8 (Turkish)" "$tmp/tr32" -f UTF-32BE -t UTF-8
conv hex "UTF-32BE to Windows-1254: one byte per character" "$tmp/tr32" -f UTF-32BE -t WINDOWS-1254
printf '\000\000\116\000\000\000\000\101' >"$tmp/cjk32"
conv hex "U+4E00 has no Windows-1254 byte: written as ?" "$tmp/cjk32" -v -f UTF-32BE -t CP1254

printf 'Hi' >"$tmp/hi"
conv hex "ASCII to UTF-32: little-endian, a byte-order mark per file (two files)" /dev/null \
    -f ASCII -t UTF-32 hi hi
printf '\000\000\376\377\000\000\000\103\000\000\000\351\000\000\000\146\000\000\000\351' >"$tmp/be32"
conv text "UTF-32 to ASCII: the mark selects big-endian; U+00E9 becomes ?" "$tmp/be32" \
    -v -f UTF-32 -t US-ASCII
printf 'A\000\000\000\000\366\001\000' >"$tmp/le32"
conv text "UTF-32LE to UTF-8" "$tmp/le32" -f UTF-32LE -t UTF-8

printf 'ok\200' >"$tmp/bad"
conv hex "Invalid input: the converted prefix is written and the offset named" "$tmp/bad" \
    -f ASCII -t UTF-32
conv text "A code-set name that would leave the module directory" /dev/null -f ../../etc/x -t UTF-8
exit 0
