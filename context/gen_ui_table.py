"""Writes the C++ source of a compiled-in UI file table.

usage: gen_ui_table.py --brotli BROTLI --function NAME UI_BUILD_DIR OUTPUT.cpp

Every file under UI_BUILD_DIR becomes one entry: its URL path ("/" + the path below the
folder) and one brotli stream of its content; identical files share one stream. Entries
are sorted by path (byte order) for listing, and a perfect hash (hash and displace) finds
an entry with one hash of the path and one comparison. Each script gets its SHA-256 source
expression. A missing folder gives an empty table (and says so).
"""

import argparse
import base64
import hashlib
import os
import subprocess
import sys

SCRIPT_EXTENSIONS = (".js", ".mjs")
MASK = (1 << 64) - 1


# Must match context/ui_files.cpp.
def path_hash(path: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in path:
        h = ((h ^ b) * 0x100000001B3) & MASK
    return h


def mix(h: int, seed: int) -> int:
    z = h ^ ((seed * 0x9E3779B97F4A7C15) & MASK)
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def perfect_hash(paths):
    """Per-bucket seeds and the slot table (entry index per slot, -1 for none)."""
    n = len(paths)
    slots_count = n + n // 4 + 1
    bucket_count = n // 2 + 1
    hashes = [path_hash(p) for p in paths]
    if len(set(hashes)) != n:
        raise SystemExit("two UI paths share a 64-bit hash; change path_hash")
    buckets = [[] for _ in range(bucket_count)]
    for i, h in enumerate(hashes):
        buckets[(h >> 32) % bucket_count].append(i)
    seeds = [0] * bucket_count
    slots = [-1] * slots_count
    for b in sorted(range(bucket_count), key=lambda b: -len(buckets[b])):
        members = buckets[b]
        if not members:
            continue
        for seed in range(1 << 24):
            chosen = [mix(hashes[i], seed) % slots_count for i in members]
            if len(set(chosen)) == len(chosen) and all(slots[c] == -1 for c in chosen):
                break
        else:
            raise SystemExit("no perfect hash found for the UI paths")
        seeds[b] = seed
        for i, c in zip(members, chosen):
            slots[c] = i
    return seeds, slots


def literal(data: bytes) -> str:
    """A C++ string literal (split over lines) holding exactly these bytes."""
    out, line = [], []
    width = 0
    for b in data:
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C, 0x3F):
            escaped = chr(b)
        elif b == 0x3F:
            escaped = "\\?"  # "??=" and its kind would be trigraphs
        else:
            escaped = "\\%03o" % b
        line.append(escaped)
        width += len(escaped)
        if width >= 120:
            out.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not out:
        out.append('"' + "".join(line) + '"')
    return "\n    ".join(out)


def collect(root: str):
    files = []
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in names:
            full = os.path.join(folder, name)
            if not os.path.isfile(full):
                continue
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            files.append(("/" + rel, full))
    files.sort(key=lambda item: item[0].encode("utf-8"))
    return files


def compress(brotli: str, data: bytes) -> bytes:
    result = subprocess.run([brotli, "-c", "-q", "11"], input=data, stdout=subprocess.PIPE, check=True)
    return result.stdout


def generate(root: str, brotli: str, function: str) -> str:
    lines = [
        "// Generated at build time by context/gen_ui_table.py: do not edit.",
        '#include "context/ui_files.h"',
        "",
        "namespace harkwell::context {",
        "namespace {",
        "",
    ]
    if not os.path.isdir(root):
        lines += [
            "constinit const UiFileTable kTable{{}, {}, {}, false};",
        ]
    else:
        files = collect(root)
        blobs = {}  # content digest -> (name, size)
        entries, hashes = [], []
        for path, full in files:
            with open(full, "rb") as f:
                content = f.read()
            digest = hashlib.sha256(content).digest()
            if digest not in blobs:
                stored = compress(brotli, content)
                name = "kBlob%d" % len(blobs)
                blobs[digest] = (name, len(stored))
                lines.append("constexpr char %s[] =\n    %s;" % (name, literal(stored)))
            name, size = blobs[digest]
            entries.append("    {%s, std::string_view(%s, %d)}," % (literal(path.encode("utf-8")), name, size))
            if path.endswith(SCRIPT_EXTENSIONS):
                hashes.append("    \"'sha256-%s'\"," % base64.b64encode(digest).decode("ascii"))
        lines.append("")
        lookup = "{}"
        if entries:
            seeds, slots = perfect_hash([path.encode("utf-8") for path, _ in files])
            lines += ["constexpr UiEntry kEntries[] = {"] + entries + ["};"]
            lines.append("constexpr std::uint32_t kSeeds[] = {%s};" % ", ".join(map(str, seeds)))
            lines.append("constexpr std::int32_t kSlots[] = {%s};" % ", ".join(map(str, slots)))
            lookup = "UiFileTable::Lookup{kSeeds, kSlots}"
        if hashes:
            lines += ["constexpr std::string_view kHashes[] = {"] + hashes + ["};"]
        lines.append(
            "constinit const UiFileTable kTable{%s, %s, %s, true};"
            % ("kEntries" if entries else "{}", lookup, "kHashes" if hashes else "{}")
        )
    lines += [
        "",
        "}  // namespace",
        "",
        "const UiFileTable& %s() { return kTable; }" % function,
        "",
        "}  // namespace harkwell::context",
        "",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--brotli", default="brotli")
    parser.add_argument("--function", default="embedded_ui_files")
    parser.add_argument("root")
    parser.add_argument("output")
    args = parser.parse_args()
    if not os.path.isdir(args.root):
        print(
            "note: %s does not exist: the compiled-in UI table is empty (build the UI first, scripts/build does)"
            % args.root
        )
    source = generate(args.root, args.brotli, args.function)
    # Rewrite only on change, so an unchanged UI recompiles nothing.
    try:
        with open(args.output, "r", encoding="utf-8") as f:
            if f.read() == source:
                return 0
    except FileNotFoundError:
        pass
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
