#!/usr/bin/env python3
"""Generates the FAT codepage files (resources/codepages/*.codepage[.gz]).

Each file holds two bytecode programs (codepage -> UTF-8 and UTF-8 ->
codepage) and the tables they index, built from the mappings of Python's
own codecs. Output is deterministic: rerunning gives the same bytes.

Usage: make_codepages.py [--out DIR] [--big-endian] [--plain] [--only N,N]
  --out DIR     folder to write into (default: resources/codepages)
  --big-endian  write images in big-endian order (magic "CPGE")
  --plain       write every file uncompressed
  --only        comma-separated codepage numbers (default: all)
"""

import argparse
import gzip
import os
import struct
import sys

# (number, Python codec, double-byte)
CODEPAGES = [
    (720, "cp720", False),
    (737, "cp737", False),
    (850, "cp850", False),
    (852, "cp852", False),
    (855, "cp855", False),
    (857, "cp857", False),
    (861, "cp861", False),
    (862, "cp862", False),
    (864, "cp864", False),
    (874, "cp874", False),
    (932, "cp932", True),
    (936, "gbk", True),
    (949, "cp949", True),
    (950, "cp950", True),
]

MAGIC = 0x43504745  # bytes "EGPC" little-endian, "CPGE" big-endian
FORMAT_VERSION = 1
TABLE_BASE = 2      # offset-array index of table 1

# Table kinds of the 0x6Knn instruction.
BYTE, U16, U32 = 0, 1, 2

# Branch conditions (0x3Xnn) and emit conditions (0x7?cc).
ALWAYS, EQ, NE, LE, LT, GE, GT = range(7)
CC_ALWAYS, CC_EQ, CC_NE = 0x00, 0x10, 0x20
CC_GE = 0x50


class Program:
    """A small assembler: words, 32-bit units and relative branches."""

    def __init__(self):
        self.items = []   # ("w", v) | ("d", v) | ("br", cond, label) | ("label", name)

    def w(self, *vals):
        for v in vals:
            assert 0 <= v <= 0xFFFF
            self.items.append(("w", v))

    def d(self, v):
        assert 0 <= v <= 0xFFFFFFFF
        self.items.append(("d", v))

    def label(self, name):
        self.items.append(("label", name))

    def cmp(self, v):
        if 0 < v < 0x1000:
            self.w(0x1000 | v)
        else:
            self.w(0x1000, v)

    def cmp32(self, v):
        if 0 < v < 0x1000:
            self.w(0x2000 | v)
        else:
            self.w(0x2000)
            self.d(v)

    def within(self, lo, hi):
        self.w(0xA000, lo, hi)

    def sub(self, v):
        if 0 < v < 0x1000:
            self.w(0x8000 | v)
        elif v:
            self.w(0x8000, v)

    def table(self, kind, t):
        if 0 < t < 0x100:
            self.w(0x6000 | kind << 8 | t)
        else:
            self.w(0x6000 | kind << 8, t)

    def branch(self, cond, label):
        self.items.append(("br", cond, label))

    def emit(self, cc=CC_ALWAYS):
        self.w(0x7000 | cc)

    def unconvertible(self, cc=CC_ALWAYS):
        self.w(0x7100 | cc)

    def lead(self, cc=CC_ALWAYS):
        self.w(0x7200 | cc)

    def assemble(self):
        """Returns a list of ("w", v) / ("d", v) units with branches resolved."""
        short = {}  # branch index -> fits in imm8
        while True:
            pc, labels, sizes = 0, {}, []
            for i, it in enumerate(self.items):
                if it[0] == "label":
                    labels[it[1]] = pc
                    size = 0
                elif it[0] == "w":
                    size = 1
                elif it[0] == "d":
                    size = 2
                else:
                    size = 1 if short.get(i, True) else 2
                sizes.append(size)
                pc += size
            changed = False
            pc, out = 0, []
            for i, it in enumerate(self.items):
                size = sizes[i]
                if it[0] == "br":
                    rel = labels[it[2]] - (pc + size)
                    fits = size == 1 and rel != 0 and -128 <= rel <= 127
                    if size == 1 and not fits:
                        short[i] = False  # grows only, so layout settles
                        changed = True
                    if fits:
                        out.append(("w", 0x3000 | it[1] << 8 | (rel & 0xFF)))
                    else:
                        assert -0x8000 <= rel <= 0x7FFF
                        out.append(("w", 0x3000 | it[1] << 8))
                        out.append(("w", rel & 0xFFFF))
                elif it[0] in ("w", "d"):
                    out.append(it)
                pc += size
            if not changed:
                return out


def decode_maps(codec, dbcs):
    """Codepage -> Unicode: single bytes, lead bytes and pairs."""
    single, leads, pairs = {}, [], {}
    for b in range(256):
        try:
            s = bytes([b]).decode(codec)
        except UnicodeDecodeError:
            s = None
        if s is not None and len(s) == 1:
            single[b] = ord(s)
            continue
        if not dbcs:
            continue
        found = {}
        for t in range(256):
            try:
                s = bytes([b, t]).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(s) == 1:
                found[b << 8 | t] = ord(s)
        if found:
            leads.append(b)
            pairs.update(found)
    return single, leads, pairs


def encode_map(codec):
    """Unicode (BMP, not U+0000) -> codepage value (byte, or lead << 8 | trail)."""
    rev = {}
    for u in range(1, 0x10000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        try:
            b = chr(u).encode(codec)
        except UnicodeEncodeError:
            continue
        if len(b) == 1:
            rev[u] = b[0]
        elif len(b) == 2:
            rev[u] = b[0] << 8 | b[1]
    return rev


# Characters with two double-byte encodings where Windows writes another
# than Python's codec: cp932 has the IBM extensions twice, as the
# NEC-selected rows 0xED-0xEE and the IBM rows 0xFA-0xFC; Windows (and
# glibc) encode into the IBM rows.
PREFERRED_LEADS = {932: ({0xED, 0xEE}, {0xFA, 0xFB, 0xFC})}


# Single bytes a codepage's common vendor form assigns where Python's codec
# has none: Windows' code page 936 (and glibc's) has the euro sign at 0x80.
SINGLE_OVERRIDES = {936: {0x80: 0x20AC}}


def override(number, single, rev):
    for b, u in SINGLE_OVERRIDES.get(number, {}).items():
        single[b] = u
        rev[u] = b


def prefer(number, rev, pairs):
    if number not in PREFERRED_LEADS:
        return rev
    avoid, want = PREFERRED_LEADS[number]
    better = {}
    for v, u in sorted(pairs.items()):
        if v >> 8 in want:
            better.setdefault(u, v)
    out = dict(rev)
    for u, v in rev.items():
        if v >> 8 in avoid and u in better:
            out[u] = better[u]
    return out


def ranges(values):
    """Sorted values -> list of (lo, hi) runs of consecutive numbers."""
    out = []
    for v in sorted(values):
        if out and v == out[-1][1] + 1:
            out[-1][1] = v
        else:
            out.append([v, v])
    return [tuple(r) for r in out]


def segments(keys, width):
    """Groups sorted code points into table segments; a gap is bridged when
    filling it costs less than a new segment."""
    segs = []
    for k in sorted(keys):
        if segs and (k - segs[-1][1] - 1) * width <= 24:
            segs[-1][1] = k
        else:
            segs.append([k, k])
    return [tuple(s) for s in segs]


class Tables:
    def __init__(self):
        self.items = []  # (kind, values)

    def add(self, kind, values):
        self.items.append((kind, values))
        return len(self.items)  # table number


def build_to_utf8(single, leads, pairs, tables):
    p = Program()
    if leads:
        p.cmp(0x100)
        p.branch(GE, "pair")
        for lo, hi in ranges(leads):
            p.within(lo, hi)
            p.lead(CC_EQ)
    p.cmp(0)
    p.branch(NE, "single")
    p.emit()
    p.label("single")
    t = tables.add(U16, [single.get(b, 0) for b in range(256)])
    p.table(U16, t)
    p.emit(CC_NE)
    p.unconvertible()
    if leads:
        first = min(leads) << 8
        last = max(leads) << 8 | 0xFF
        values = []
        for v in range(first, last + 1):
            u = pairs.get(v, 0)
            assert u <= 0xFFFF
            values.append(u)
        p.label("pair")
        p.sub(first)
        t = tables.add(U16, values)
        p.table(U16, t)
        p.emit(CC_NE)
        p.unconvertible()
    return p


def build_from_utf8(rev, dbcs, tables):
    p = Program()
    kind, width = (U16, 2) if dbcs else (BYTE, 1)
    p.cmp(0)
    p.branch(NE, "nonzero")
    p.emit()
    p.label("nonzero")
    p.cmp32(0x10000)
    p.unconvertible(CC_GE)
    for i, (lo, hi) in enumerate(segments(rev.keys(), width)):
        t = tables.add(kind, [rev.get(u, 0) for u in range(lo, hi + 1)])
        nxt = "seg%d" % (i + 1)
        p.within(lo, hi)
        p.branch(NE, nxt)
        p.sub(lo)
        p.table(kind, t)
        p.emit(CC_NE)
        p.unconvertible()
        p.label(nxt)
    p.unconvertible()
    return p


def serialize(number, codec, programs, tables, big_endian):
    e = ">" if big_endian else "<"
    count = 2 + len(tables.items)

    def align(buf):
        while len(buf) % 4:
            buf.append(0)

    def program_bytes(units):
        words = sum(1 if u[0] == "w" else 2 for u in units)
        assert words <= 0xFFFF
        out = bytearray(struct.pack(e + "IH", 0, words))
        for kind, v in units:
            out += struct.pack(e + ("H" if kind == "w" else "I"), v)
        return out

    blobs = [program_bytes(p.assemble()) for p in programs]
    fmt = {BYTE: "B", U16: "H", U32: "I"}
    for kind, values in tables.items:
        blobs.append(bytearray(struct.pack(e + "%d%s" % (len(values), fmt[kind]), *values)))

    body = bytearray()
    offsets = []
    start = 148 + 4 * count
    start += (-start) % 4
    for blob in blobs:
        offsets.append(start + len(body))
        body += blob
        align(body)

    name = ("%s, from Python codecs" % codec).encode("ascii")
    head = bytearray(struct.pack(e + "III", MAGIC, FORMAT_VERSION, number))
    head += name.ljust(128, b"\0")
    head += struct.pack(e + "IHH", 0, TABLE_BASE, count)
    head += struct.pack(e + "%dI" % count, *offsets)
    align(head)
    assert len(head) == offsets[0]
    return bytes(head + body)


def make(number, codec, dbcs, big_endian):
    single, leads, pairs = decode_maps(codec, dbcs)
    rev = prefer(number, encode_map(codec), pairs)
    override(number, single, rev)
    tables = Tables()
    to_utf8 = build_to_utf8(single, leads, pairs, tables)
    from_utf8 = build_from_utf8(rev, dbcs, tables)
    return serialize(number, codec, [to_utf8, from_utf8], tables, big_endian)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "resources", "codepages"))
    ap.add_argument("--big-endian", action="store_true")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    only = {int(n) for n in args.only.split(",") if n}
    os.makedirs(args.out, exist_ok=True)
    for number, codec, dbcs in CODEPAGES:
        if only and number not in only:
            continue
        image = make(number, codec, dbcs, args.big_endian)
        # Double-byte images are large and compress well; ship them gzipped.
        name = os.path.join(args.out, "cp%d.codepage" % number)
        if dbcs and not args.plain:
            with open(name + ".gz", "wb") as f:
                f.write(gzip.compress(image, compresslevel=9, mtime=0))
        else:
            with open(name, "wb") as f:
                f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
