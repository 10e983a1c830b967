#!/usr/bin/env python3
# Writes the seed corpus of the converter fuzzers: valid text of each
# module's input code set, plus a few inputs that stop at an invalid or
# cut-off character. Run again after changing it; the files are kept in git.
import struct, os
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
# Each input starts with two bytes the harness reads: the input piece size and
# the output room (below 200: tiny pieces; 200 and up: large ones).
def u32(cps, order):
    return b"".join(struct.pack(order + "I", c) for c in cps)
texts = {
    "ascii": [ord(c) for c in "Hello, world. The stream converter writes one byte per character.\n"],
    "turkish": [ord(c) for c in "T\u00fcrk\u00e7e metin: \u011fi\u015f \u0130stanbul \u00c7\u00d6\u00dc \u0131\u015f\u0131k\n"],
    "cp1254": [0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
               0x0152, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161,
               0x203A, 0x0153, 0x0178, 0xA0, 0xC0, 0xD0, 0xDD, 0xDE, 0xFF, 0x41],
    "unmapped": [0x80, 0x81, 0x9F, 0xD0, 0xF0, 0xFE, 0x100, 0x2FF, 0x2200, 0x4E00, 0x1F600, 0x10FFFF],
    "cjk": [0x65E5, 0x672C, 0x8A9E, 0x4E2D, 0x6587, 0x20, 0xD55C, 0xAD6D, 0x3042, 0x30A2],
    "emoji": [0x1F600, 0x20, 0x1F44D, 0x41, 0x1F680, 0x10000, 0x10FFFF, 0xFFFD, 0xFEFF],
    "edges": [0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFDD0, 0xFFFD, 0x10000, 0x1FFFE, 0x10FFFF],
}
invalid_be = [b"\x00\x00\x00\x41\x00\x00\xd8\x00\x00\x00\x00\x42", b"\x00\x00\x00\x41\x00\x00\xff\xfe",
              b"\x00\x00\x00\x41\x00\x11\x00\x00", b"\x00\x00\x00\x41\x00\x00"]
def little_endian(be):
    """The same characters in the other byte order; a cut-off tail stays."""
    whole = len(be) - len(be) % 4
    return b"".join(be[j:j + 4][::-1] for j in range(0, whole, 4)) + be[whole:]
prefixes = [b"\x03\x05", b"\xc8\xe0"]
def put(mod, name, data):
    d = os.path.join(root, mod)
    os.makedirs(d, exist_ok=True)
    for i, p in enumerate(prefixes):
        # Large pieces only where the input is long enough for the block paths.
        if i == 0 or len(data) >= 64:
            open(os.path.join(d, "%s%s" % (name, "-large" if i else "")), "wb").write(p + data)
for order, mod in ((">", "utf32be_utf8"), ("<", "utf32le_utf8")):
    for k in ("ascii", "turkish", "cjk", "emoji", "edges"):
        put(mod, k, u32(texts[k] * 4, order))
    for i, bad in enumerate(invalid_be):
        put(mod, "invalid%d" % i, bad if order == ">" else little_endian(bad))
for k in ("ascii", "turkish", "cp1254", "unmapped", "cjk"):
    put("utf32be_cp1254", k, u32(texts[k] * 4, ">"))
for i, bad in enumerate(invalid_be):
    put("utf32be_cp1254", "invalid%d" % i, bad)
# The ASCII reader looks for a byte-order mark first and reads little-endian without one.
put("utf32_ascii", "bom-be", b"\x00\x00\xfe\xff" + u32(texts["ascii"] * 4, ">"))
put("utf32_ascii", "bom-le", b"\xff\xfe\x00\x00" + u32(texts["ascii"] * 4, "<"))
put("utf32_ascii", "no-bom", u32(texts["ascii"] * 4, "<"))
put("utf32_ascii", "unmapped", b"\xff\xfe\x00\x00" + u32(texts["turkish"] + texts["emoji"], "<"))
put("utf32_ascii", "invalid", b"\x41\x00\x00\x00\x00\xd8\x00\x00")
put("utf32_ascii", "short-mark", b"\x00\x00\xfe")
put("ascii_utf32", "ascii", bytes(texts["ascii"]) * 4)
put("ascii_utf32", "controls", bytes(range(0, 128)))
put("ascii_utf32", "invalid", b"AB\x80C\xff")
def u8(cps):
    return "".join(map(chr, cps)).encode("utf-8")
put("utf8_utf7", "ascii", u8(texts["ascii"]) * 4)
put("utf8_utf7", "direct-and-base64", b"A+B 1-2 'x'(y),z./:? \t\r\n!\"#$%&*;<=>@[]^_`{|}\\~" * 2)
for k in ("turkish", "cjk", "emoji", "edges"):
    put("utf8_utf7", k, u8(texts[k] * 4))
put("utf8_utf7", "runs", "é.é1é-é/éA日本語-x".encode() * 3)
put("utf8_utf7", "invalid", b"A\xc0\x80B\xe0\x80\x80\xed\xa0\x80\xef\xbf\xbe\xef\xb7\x90\xf4\x90\x80\x80")
put("utf8_utf7", "cut", b"AB\xc3")
