#!/usr/bin/env python3
"""Turns the codec tables (JSON, one folder per standard) into C++ arrays under src/tables/.

Usage: gen_tables.py <tables folder> [<output folder>]

Each folder <std>/ becomes <std>_tables.h (extern declarations and scalar constants, namespace
vorn::engine::tables::<std>) and <std>_tables.cpp (the definitions). Variable-length-code tables
become arrays of small structs {code, length, symbol fields...}, the code word as an integer whose
low `length` bits are sent first bit first. Python 3 standard library only.
"""
import json
import os
import sys

STANDARDS = {
    "g729": "ITU-T G.729 with Annexes A and B",
    "g7221": "ITU-T G.722.1",
    "jpeg": "ITU-T T.81 (JPEG)",
    "mpeg4": "ISO/IEC 14496-2 and ITU-T H.263",
}
# Speech codec tables stay 16-bit words (the fixed-point routines take Word16 pointers).
WORD_TABLES = {"g729", "g7221"}
# Files whose tables get a namespace of their own (their names repeat those of other files).
NESTED = {("g729", "main_body")}


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def is_bits(v):
    return isinstance(v, str) and v != "" and set(v) <= {"0", "1"}


def flatten(v):
    if isinstance(v, list):
        for x in v:
            yield from flatten(x)
    else:
        yield v


def int_type(values, std):
    lo, hi = min(values), max(values)
    if std not in WORD_TABLES and lo >= 0 and hi <= 255:
        return "uint8_t"
    if lo >= -32768 and hi <= 32767:
        return "int16_t"
    if lo >= -(2**31) and hi <= 2**31 - 1:
        return "int32_t"
    raise SystemExit(f"value out of 32-bit range: {lo}..{hi}")


def nested_init(v, indent=2):
    if not isinstance(v, list) or not v or not isinstance(v[0], list):
        return "{" + format_list(v, indent) + "}"
    pad = " " * indent
    inner = (",\n" + pad).join(nested_init(x, indent) for x in v)
    return "{\n" + pad + inner + "}"


def format_list(values, indent):
    items = [str(x) for x in values]
    lines, line = [], []
    for it in items:
        line.append(it)
        if len(line) == 16:
            lines.append(", ".join(line))
            line = []
    if line:
        lines.append(", ".join(line))
    if len(lines) <= 1:
        return lines[0] if lines else ""
    pad = " " * indent
    return "\n" + pad + (",\n" + pad).join(lines) + "\n"


class Struct:
    """A row type of a table with fields; the first two fields of a code table are code and length."""

    def __init__(self, fields, rows):
        self.fields = fields
        self.kinds = []
        for i, f in enumerate(fields):
            col = [r[i] for r in rows]
            if all(is_bits(x) for x in col):
                self.kinds.append("bits")
            elif all(isinstance(x, int) for x in col):
                self.kinds.append("int")
            else:
                self.kinds.append("text")
        self.code_table = fields[:2] == ["code", "length"]
        rest = fields[2:] if self.code_table else fields
        self.name = ("Code" if self.code_table else "Row") + "".join(camel(f) for f in rest)

    def signature(self):
        return (tuple(self.fields), tuple(self.kinds))

    def declaration(self):
        members = []
        for i, (f, k) in enumerate(zip(self.fields, self.kinds)):
            if self.code_table and i == 0:
                members.append("  uint32_t code;  // code word, first bit sent = highest of `length` bits")
            elif self.code_table and i == 1:
                members.append("  uint8_t length;")
            elif k == "bits":
                members.append(f"  uint32_t {f};")
                members.append(f"  uint8_t {f}_length;")
            elif k == "int":
                members.append(f"  int16_t {f};")
            else:
                members.append(f"  const char* {f};")
        return f"struct {self.name} {{\n" + "\n".join(members) + "\n};\n"

    def row(self, r):
        out = []
        for i, (v, k) in enumerate(zip(r, self.kinds)):
            if self.code_table and i == 0:
                out.append(f"0x{int(v, 2):X}")
            elif self.code_table and i == 1:
                if v != len(r[0]):
                    raise SystemExit(f"code {r[0]} has length {v}")
                out.append(str(v))
            elif k == "bits":
                out.append(f"0x{int(v, 2):X}, {len(v)}")
            elif k == "int":
                out.append(str(v))
            else:
                out.append(json.dumps(v))
        return "{" + ", ".join(out) + "}"


def generate(std, folder, out_dir):
    files = sorted(f for f in os.listdir(folder) if f.endswith(".json"))
    structs = {}
    groups = []  # (namespace or None, file stem, [entries])
    for fname in files:
        stem = fname[:-5]
        with open(os.path.join(folder, fname)) as fh:
            doc = json.load(fh)
        ns = stem if (std, stem) in NESTED else None
        entries = []
        for t in doc["tables"]:
            name, shape, values = t["name"], t["shape"], t["values"]
            meaning = " ".join(t.get("meaning", "").split())
            if "fields" in t:
                st = Struct(t["fields"], values)
                known = structs.setdefault(st.name, st)
                if known.signature() != st.signature():
                    raise SystemExit(f"{std}/{fname}: row type {st.name} differs between tables")
                entries.append(("rows", name, shape, values, meaning, known))
            elif shape == []:
                entries.append(("scalar", name, shape, values, meaning, None))
            else:
                flat = list(flatten(values))
                if not all(isinstance(x, int) for x in flat):
                    raise SystemExit(f"{std}/{fname}: {name} holds values that are not integers")
                count = 1
                for d in shape:
                    count *= d
                if count != len(flat):
                    raise SystemExit(f"{std}/{fname}: {name} has {len(flat)} values for shape {shape}")
                entries.append(("array", name, shape, values, meaning, int_type(flat, std)))
        groups.append((ns, stem, entries))

    seen = {}
    for ns, stem, entries in groups:
        for e in entries:
            key = (ns, e[1])
            if key in seen:
                raise SystemExit(f"{std}: {e[1]} is defined in {seen[key]} and {stem}")
            seen[key] = stem

    title = STANDARDS.get(std, std)
    h, c = [], []
    h.append(f"// Tables of {title}; generated by tools/gen_tables.py, do not edit.")
    h.append("#pragma once")
    h.append("#include <cstdint>")
    h.append("")
    h.append(f"namespace vorn::engine::tables::{std} {{")
    h.append("")
    for st in structs.values():
        h.append(st.declaration())
    c.append(f"// Tables of {title}; generated by tools/gen_tables.py, do not edit.")
    c.append(f'#include "tables/{std}_tables.h"')
    c.append("")
    c.append(f"namespace vorn::engine::tables::{std} {{")
    c.append("")
    for ns, stem, entries in groups:
        if ns:
            h.append(f"namespace {ns} {{")
            h.append("")
            c.append(f"namespace {ns} {{")
            c.append("")
        h.append(f"// {stem}.json")
        for kind, name, shape, values, meaning, extra in entries:
            if meaning:
                h.append(f"// {name}: {meaning}")
            if kind == "scalar":
                if is_bits(values):
                    h.append(f"inline constexpr uint32_t {name} = 0x{int(values, 2):X};")
                    h.append(f"inline constexpr uint32_t {name}_length = {len(values)};")
                elif isinstance(values, int):
                    h.append(f"inline constexpr int32_t {name} = {values};")
                else:
                    raise SystemExit(f"{std}/{stem}: scalar {name} is neither a number nor a bit string")
            elif kind == "array":
                dims = "".join(f"[{d}]" for d in shape)
                h.append(f"extern const {extra} {name}{dims};")
                c.append(f"const {extra} {name}{dims} = {nested_init(values)};")
                c.append("")
            else:
                h.append(f"extern const {extra.name} {name}[{len(values)}];")
                rows = ",\n  ".join(extra.row(r) for r in values)
                c.append(f"const {extra.name} {name}[{len(values)}] = {{\n  {rows}}};")
                c.append("")
        h.append("")
        if ns:
            h.append(f"}}  // namespace {ns}")
            h.append("")
            c.append(f"}}  // namespace {ns}")
            c.append("")
    h.append(f"}}  // namespace vorn::engine::tables::{std}")
    c.append(f"}}  // namespace vorn::engine::tables::{std}")
    for suffix, lines in (("h", h), ("cpp", c)):
        path = os.path.join(out_dir, f"{std}_tables.{suffix}")
        with open(path, "w") as fh:
            fh.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    src = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "src", "tables")
    for std in sorted(os.listdir(src)):
        folder = os.path.join(src, std)
        if os.path.isdir(folder):
            generate(std, folder, out_dir)


if __name__ == "__main__":
    main()
