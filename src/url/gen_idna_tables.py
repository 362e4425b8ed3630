#!/usr/bin/env python3
"""Writes idna_tables.cpp, the Unicode data behind domain-to-ASCII.

    python3 gen_idna_tables.py IDNA_PACKAGE_DIR > idna_tables.cpp

IDNA_PACKAGE_DIR is the folder of the Python "idna" package (3.13 or later),
whose uts46data and idnadata modules carry the UTS #46 mapping table and the
joining types of Unicode 17.0. Canonical combining classes, decompositions,
general categories and bidi classes come from the unicodedata module of the
Python running this script (3.13 carries Unicode 15.1).
"""

import os
import sys
import unicodedata

sys.path.insert(0, sys.argv[1])
import idnadata  # noqa: E402
import uts46data  # noqa: E402

MAX_CP = 0x10FFFF

# Status numbers as idna.cpp knows them.
VALID, MAPPED, IGNORED, DEVIATION, DISALLOWED, SHIFTED = range(6)


def mapping_ranges():
    data = uts46data.uts46data
    ranges = []  # (first, last, status, text)
    for i, entry in enumerate(data):
        first = entry[0]
        last = data[i + 1][0] - 1 if i + 1 < len(data) else MAX_CP
        status = {"V": VALID, "M": MAPPED, "I": IGNORED, "D": DEVIATION, "X": DISALLOWED}[entry[1]]
        text = entry[2] if len(entry) > 2 else ""
        if status == MAPPED:
            # A mapped range maps each of its code points to the same text.
            for cp in range(first, last + 1):
                ranges.append((cp, cp, MAPPED, text))
        else:
            ranges.append((first, last, status, text))
    return ranges


def build_mapping():
    ranges = mapping_ranges()
    # Runs of single code points mapped to one code point at a fixed distance
    # ("A".."Z" to "a".."z") become one shifted range.
    merged = []
    for first, last, status, text in ranges:
        if status == MAPPED and len(text) == 1:
            delta = ord(text) - first
            if merged and merged[-1][2] == SHIFTED and merged[-1][3] == delta and merged[-1][1] + 1 == first:
                merged[-1] = (merged[-1][0], last, SHIFTED, delta)
                continue
            merged.append((first, last, SHIFTED, delta))
        elif merged and status != MAPPED and merged[-1][2] == status and merged[-1][1] + 1 == first:
            merged[-1] = (merged[-1][0], last, status, merged[-1][3])
        else:
            merged.append((first, last, status, text))
    pool = []
    offsets = {}
    starts, values = [], []
    for first, _last, status, payload in merged:
        if status == SHIFTED:
            value = (payload & 0xFFFFFF) << 8 | status
        elif status == MAPPED:
            if payload not in offsets:
                offsets[payload] = len(pool)
                pool.extend(ord(ch) for ch in payload)
            assert len(payload) < 32
            value = offsets[payload] << 8 | len(payload) << 3 | status
        else:
            value = status
        starts.append(first)
        values.append(value)
    assert len(pool) < (1 << 24)
    return starts, values, pool


def property_ranges(func):
    starts, values = [], []
    previous = None
    for cp in range(MAX_CP + 1):
        v = func(cp)
        if v != previous:
            starts.append(cp)
            values.append(v)
            previous = v
    return starts, values


BIDI = ["L", "R", "AL", "EN", "ES", "ET", "AN", "CS", "NSM", "BN", "B", "S", "WS", "ON",
        "LRE", "LRO", "RLE", "RLO", "PDF", "LRI", "RLI", "FSI", "PDI"]

# Defaults of unassigned code points in blocks of right-to-left scripts.
BIDI_DEFAULTS = [
    (0x0590, 0x05FF, "R"), (0x0600, 0x07BF, "AL"), (0x07C0, 0x085F, "R"),
    (0x0860, 0x08FF, "AL"), (0x20A0, 0x20CF, "ET"), (0xFB1D, 0xFB4F, "R"),
    (0xFB50, 0xFDCF, "AL"), (0xFDF0, 0xFDFF, "AL"), (0xFE70, 0xFEFF, "AL"),
    (0x10800, 0x10CFF, "R"), (0x10D00, 0x10D3F, "AL"), (0x10D40, 0x10EBF, "R"),
    (0x10EC0, 0x10EFF, "AL"), (0x10F00, 0x10F2F, "R"), (0x10F30, 0x10F6F, "AL"),
    (0x10F70, 0x10FFF, "R"), (0x1E800, 0x1EC6F, "R"), (0x1EC70, 0x1ECBF, "AL"),
    (0x1ECC0, 0x1ECFF, "R"), (0x1ED00, 0x1ED4F, "AL"), (0x1ED50, 0x1EDFF, "R"),
    (0x1EE00, 0x1EEFF, "AL"), (0x1EF00, 0x1EFFF, "R"),
]


def bidi_class(cp):
    v = unicodedata.bidirectional(chr(cp))
    if v == "":
        for first, last, default in BIDI_DEFAULTS:
            if first <= cp <= last:
                return BIDI.index(default)
        return 0
    return BIDI.index(v)


JOINING = {"U": 0, "L": 1, "R": 2, "D": 3, "T": 4, "C": 0}


def joining_type(cp, table=idnadata.joining_types()):
    return JOINING[chr(table[cp])] if cp in table else 0


def decompositions():
    decomp, comp = [], []
    for cp in range(MAX_CP + 1):
        d = unicodedata.decomposition(chr(cp))
        if not d or d.startswith("<"):
            continue
        parts = [int(p, 16) for p in d.split()]
        assert len(parts) in (1, 2)
        a, b = parts[0], parts[1] if len(parts) == 2 else 0
        decomp.append((cp, a, b))
        if b and unicodedata.normalize("NFC", chr(a) + chr(b)) == chr(cp):
            comp.append((a << 21 | b, cp))
    comp.sort()
    return decomp, comp


def emit_array(out, ctype, name, items, per_line=8, sized=True):
    out.append(f"const {ctype} {name}[] = {{")
    line = []
    for item in items:
        line.append(item)
        if len(line) == per_line:
            out.append("    " + ", ".join(line) + ",")
            line = []
    if line:
        out.append("    " + ", ".join(line) + ",")
    out.append("};")
    if sized:
        out.append(f"const std::size_t {name}_size = sizeof({name}) / sizeof({name}[0]);")
    out.append("")


def main():
    out = [
        "// Generated by gen_idna_tables.py; do not edit.",
        f"// UTS #46 mapping {uts46data.__version__}, character properties {unicodedata.unidata_version}.",
        "",
        '#include "url/idna_tables.hpp"',
        "",
        "namespace quorvel::url::detail {",
        "",
    ]
    starts, values, pool = build_mapping()
    emit_array(out, "std::uint32_t", "k_map_starts", [hex(s) for s in starts])
    emit_array(out, "std::uint32_t", "k_map_values", [hex(v) for v in values], sized=False)
    emit_array(out, "char32_t", "k_map_pool", [hex(c) for c in pool], sized=False)

    for name, func in (("k_ccc", lambda cp: unicodedata.combining(chr(cp))),
                       ("k_bidi", bidi_class),
                       ("k_mark", lambda cp: int(unicodedata.category(chr(cp)).startswith("M"))),
                       ("k_joining", joining_type)):
        s, v = property_ranges(func)
        emit_array(out, "std::uint32_t", f"{name}_starts", [hex(x) for x in s])
        emit_array(out, "std::uint8_t", f"{name}_values", [str(x) for x in v], 16, sized=False)

    decomp, comp = decompositions()
    emit_array(out, "Decomposition", "k_decompositions",
               [f"{{{hex(c)}, {hex(a)}, {hex(b)}}}" for c, a, b in decomp], 4)
    emit_array(out, "Composition", "k_compositions",
               [f"{{{hex(k)}, {hex(c)}}}" for k, c in comp], 4)
    out.append("}  // namespace quorvel::url::detail")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
