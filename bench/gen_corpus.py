#!/usr/bin/env python3
"""Deterministic application-like file tree for the benchmarks.

    gen_corpus.py --size-mb 55 [--seed 1] [--main FILE] OUTPUT_DIR

Same size, seed and main library give the same tree, byte for byte. The tree imitates a
packaged desktop application:

  - a main library at the top (copied from --main, e.g. the no-op ombrix_bench_noop.dll), next
    to a few runtime DLLs;
  - lib/<package>/<module>/... : text sources (.py, .txt, .json, .xml, .cfg), byte-code
    files (.pyc) and extension modules (.pyd), at most four directories deep;
  - a few large files: a core library, a resource data file and an already compressed archive;
  - a handful of small images (incompressible).

Content is synthetic but shaped after the real thing so that zstd sees similar
compressibility: sources are identifiers and keywords in lines with indentation (about 4.5:1 at
level 19), byte-code is opcode/argument pairs with interned names and constants (about 2.4:1),
DLL-like files mix machine-code-like bytes, zero padding, string and import tables and
relocation-like runs (about 2.2:1), archives and images are random bytes (1:1).

At 55 MB the tree has about 1,400 files. Other sizes scale both the number of files and their
size with the square root of the ratio, so 5 MB gives about 420 files and 500 MB about 4,200;
--files fixes the number of files instead (the sizes then scale to the total).
Every relative name (with its directories) is 8 to 57 characters long.
"""
import argparse
import hashlib
import math
import os
import random
import shutil
import sys

BASE_MB = 55.0
BASE_FILES = 1400

KEYWORDS = ("def", "class", "return", "if", "else", "elif", "for", "in", "while", "import",
            "from", "as", "with", "try", "except", "finally", "raise", "not", "and", "or",
            "is", "None", "True", "False", "self", "lambda", "yield", "pass", "break")
PUNCT = ("(", ")", ":", ",", ".", " = ", " == ", "[", "]", " + ", " - ", "{", "}", "'", '"')


def make_vocabulary(rng, count):
    syllables = ["get", "set", "buf", "str", "len", "item", "node", "tree", "path", "file",
                 "name", "data", "val", "key", "list", "dict", "map", "init", "read", "write",
                 "open", "close", "size", "pos", "idx", "err", "msg", "log", "cfg", "opt",
                 "arg", "obj", "type", "mod", "pkg", "cls", "fn", "ctx", "state", "cache",
                 "event", "handler", "parse", "emit", "load", "dump", "sock", "proto", "http",
                 "json", "xml", "text", "byte", "code", "unit", "test", "time", "date", "user"]
    words = set()
    while len(words) < count:
        n = rng.choice((1, 2, 2, 3))
        w = "_".join(rng.choice(syllables) for _ in range(n))
        if rng.random() < 0.15:
            w = w.title().replace("_", "")
        if rng.random() < 0.1:
            w += str(rng.randrange(100))
        words.add(w)
    return sorted(words)


def skewed_table(weights):
    """A bytes.translate table that turns uniform random bytes into bytes drawn with the
    given weights (in steps of 1/256)."""
    s = sum(weights)
    cum, acc = [], 0.0
    for w in weights:
        acc += w / s
        cum.append(acc)
    table = bytearray(256)
    j = 0
    for i in range(256):
        while (cum[j] < (i + 0.5) / 256 or weights[j] == 0) and j < 255:
            j += 1
        table[i] = j
    return bytes(table)


class Content:
    """Byte generators; all randomness comes from one seeded Random."""

    def __init__(self, rng):
        self.rng = rng
        self.vocab = make_vocabulary(rng, 4000)
        # Zipf-like weights: a few identifiers are everywhere, most are rare.
        self.vocab_cum = []
        total = 0.0
        for i in range(len(self.vocab)):
            total += 1.0 / (i + 1) ** 1.05
            self.vocab_cum.append(total)
        self.tokens = list(KEYWORDS) * 3 + list(PUNCT) * 2
        # Machine-code-like bytes: a skewed distribution over 256 values, applied to random
        # bytes with bytes.translate (fast).
        weights = [1.0 / (1 + (i * 37 % 256)) ** 1.2 for i in range(256)]
        weights[0x00] += 0.5
        weights[0xFF] += 0.06
        for b in (0x48, 0x89, 0x8B, 0xE8, 0x0F, 0x83, 0xC3, 0x4C, 0x24, 0x44):
            weights[b] += 0.04
        self.code_table = skewed_table(weights)
        # Byte-code opcodes: a few dozen, a handful of them very common.
        opcodes = [0.0] * 256
        for rank, op in enumerate((100, 124, 116, 106, 83, 131, 161, 1, 90, 125, 160, 114, 110,
                                   23, 25, 107, 113, 2, 3, 87, 101, 102, 105, 115, 122, 143)):
            opcodes[op] = 1.0 / (rank + 1) ** 1.1
        self.opcode_table = skewed_table(opcodes)

    def words(self, k):
        return self.rng.choices(self.vocab, cum_weights=self.vocab_cum, k=k)

    def text_source(self, size, kind):
        rng = self.rng
        out = []
        n = 0
        if kind == "py":
            out.append('"""%s."""\nimport %s\nfrom %s import %s\n\n' % tuple(self.words(4)))
        while n < size:
            words = self.words(64)
            pos = 0
            block = []
            for _ in range(12):
                indent = "    " * rng.choice((0, 1, 1, 2, 2, 3))
                k = rng.randrange(2, 7)
                parts = []
                for w in words[pos:pos + k]:
                    parts.append(w)
                    parts.append(rng.choice(self.tokens) if rng.random() < 0.6 else " ")
                pos += k
                if kind == "json":
                    line = '%s"%s": "%s",' % (indent, parts[0], "".join(parts[1:]).strip())
                elif kind == "xml":
                    line = "%s<%s>%s</%s>" % (indent, parts[0], "".join(parts[1:]), parts[0])
                elif kind == "cfg":
                    line = "%s = %s" % (parts[0], "".join(parts[1:]))
                else:
                    line = indent + "".join(parts)
                    if rng.random() < 0.1:
                        line += "  # " + " ".join(self.words(rng.randrange(3, 9)))
                block.append(line)
                if pos >= 56:
                    break
            chunk = "\n".join(block) + "\n"
            if rng.random() < 0.15:
                chunk += "\n"
            out.append(chunk)
            n += len(chunk)
        return "".join(out).encode("ascii")[:size]

    def bytecode(self, size):
        rng = self.rng
        out = bytearray(b"\xa7\x0d\x0d\x0a" + bytes(4) + rng.randbytes(8))
        while len(out) < size:
            # A code object: instructions, then its constants and names.
            n = rng.randrange(16, 256)
            ops = rng.randbytes(n * 2).translate(self.opcode_table)
            args = bytearray(ops)
            for i in range(1, len(args), 2):
                args[i] = args[i] % 8
            out += b"\xe3" + len(args).to_bytes(4, "little") + bytes(args)
            for w in self.words(rng.randrange(2, 12)):
                out += b"\xda" + bytes([len(w)]) + w.encode()
            for _ in range(rng.randrange(0, 4)):
                out += b"\xe9" + rng.randrange(1 << 16).to_bytes(4, "little")
        return bytes(out[:size])

    def dll(self, size):
        rng = self.rng
        out = bytearray(b"MZ\x90\x00\x03" + bytes(59) + b"PE\x00\x00" + bytes(444))
        while len(out) < size:
            section = rng.choices(("code", "zero", "strings", "imports", "reloc", "random"),
                                  weights=(50, 14, 16, 8, 8, 4))[0]
            n = rng.randrange(2048, 65536)
            if section == "code":
                out += rng.randbytes(n).translate(self.code_table)
            elif section == "zero":
                out += bytes(n - n % 512)
            elif section == "strings":
                out += b"\x00".join(w.encode() for w in self.words(n // 9))
            elif section == "imports":
                base = rng.randrange(1 << 24)
                for i in range(n // 16):
                    out += (base + i * rng.choice((8, 8, 16))).to_bytes(8, "little")
                    out += rng.choice(self.vocab).encode()[:8].ljust(8, b"\x00")
            elif section == "reloc":
                base = rng.randrange(1 << 20)
                for i in range(n // 4):
                    out += (0xA000 | ((base + i * rng.choice((4, 8, 8, 12))) & 0xFFF)).to_bytes(2, "little")
                    out += rng.randrange(256).to_bytes(2, "little")
            else:  # embedded compressed resources
                out += rng.randbytes(n // 2)
        return bytes(out[:size])

    def data_file(self, size):
        # A resource bundle: tables of small integers and strings.
        rng = self.rng
        out = bytearray()
        while len(out) < size:
            if rng.random() < 0.5:
                n = rng.randrange(1024, 16384)
                base = rng.randrange(1 << 16)
                out += b"".join(((base + rng.randrange(64)) & 0xFFFF).to_bytes(2, "little") for _ in range(n // 2))
            else:
                out += "\x00".join(self.words(rng.randrange(200, 2000))).encode()
        return bytes(out[:size])

    def random_bytes(self, size):
        return self.rng.randbytes(size)


def clamp_name(rng, directory, stem, ext, used):
    """A relative name of 8 to 57 characters, unique in the tree (case-insensitively)."""
    prefix = directory + "/" if directory else ""
    room = 57 - len(prefix) - len(ext)
    stem = stem[:max(room, 1)]
    name = prefix + stem + ext
    while len(name) < 8:
        stem += rng.choice("abcdefghij")
        name = prefix + stem + ext
    base_stem = stem
    i = 1
    while name.lower() in used or len(name) > 57:
        tail = str(i)
        stem = base_stem[:max(room - len(tail), 1)] + tail
        name = prefix + stem + ext
        i += 1
    used.add(name.lower())
    return name


def plan_tree(rng, content, size_bytes, files=0):
    """The list of (relative name, kind, size); files, when given, fixes the number of files."""
    scale = math.sqrt(size_bytes / (BASE_MB * 1e6))
    n_files = files if files else max(60, int(round(BASE_FILES * scale)))
    used = set()
    plan = []

    # A few large files: about 28% of the bytes.
    large = [("runtime/corelib_%s.dll", "dll", 0.13), ("resources/icudata_%s.dat", "data", 0.07),
             ("resources/bundle_%s.zip", "random", 0.04), ("runtime/gfxengine_%s.dll", "dll", 0.04)]
    for pattern, kind, share in large:
        stem = pattern % content.vocab[rng.randrange(200)]
        d, base = stem.rsplit("/", 1)
        name = clamp_name(rng, d, base.rsplit(".", 1)[0], "." + base.rsplit(".", 1)[1], used)
        plan.append((name, kind, int(size_bytes * share)))
    rest = size_bytes - sum(p[2] for p in plan)

    # Top-level runtime DLLs.
    top = []
    for _ in range(max(3, int(8 * scale))):
        top.append((clamp_name(rng, "", "lib" + rng.choice(content.vocab), ".dll", used), "dll"))

    # Packages: lib/<pkg>/<module>/<sub>/file, at most four directories deep.
    kinds = (("py", 38), ("pyc", 34), ("pyd", 7), ("txt", 5), ("json", 5), ("xml", 3), ("cfg", 4),
             ("png", 4))
    packages = []
    for _ in range(max(4, int(40 * scale))):
        pkg = "lib/" + rng.choice(content.vocab)[:14]
        packages.append(pkg)
        for _ in range(rng.randrange(0, 5)):
            sub = pkg + "/" + rng.choice(content.vocab)[:12]
            packages.append(sub)
            if rng.random() < 0.4:
                packages.append(sub + "/" + rng.choice(content.vocab)[:10])
    body = []
    remaining = n_files - len(plan) - len(top)
    for _ in range(max(remaining, 10)):
        kind = rng.choices([k for k, _ in kinds], weights=[w for _, w in kinds])[0]
        d = rng.choice(packages)
        ext = {"py": ".py", "pyc": ".pyc", "pyd": ".pyd", "txt": ".txt", "json": ".json",
               "xml": ".xml", "cfg": ".cfg", "png": ".png"}[kind]
        body.append((clamp_name(rng, d, rng.choice(content.vocab), ext, used), kind))

    # Sizes: log-normal, DLL-like files larger; then scaled so the total matches.
    median = {"dll": 120e3, "pyd": 60e3, "py": 9e3, "pyc": 7e3, "txt": 4e3, "json": 3e3,
              "xml": 5e3, "cfg": 1e3, "png": 6e3}
    raw = [(name, kind, rng.lognormvariate(math.log(median[kind]), 1.0)) for name, kind in top + body]
    total_raw = sum(r[2] for r in raw)
    factor = rest / total_raw
    for name, kind, s in raw:
        plan.append((name, kind, max(0, int(s * factor))))
    return plan


def generate(out_dir, size_mb, seed, main_library, files=0):
    rng = random.Random(seed)
    content = Content(rng)
    plan = plan_tree(rng, content, int(size_mb * 1e6), files)
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    makers = {"dll": content.dll, "pyd": content.dll, "pyc": content.bytecode,
              "data": content.data_file, "random": content.random_bytes, "png": content.random_bytes}
    total = 0
    digest = hashlib.sha256()
    for name, kind, size in plan:
        if kind in makers:
            data = makers[kind](size)
        else:
            data = content.text_source(size, kind)
        path = os.path.join(out_dir, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
        digest.update(name.encode() + b"\0" + hashlib.sha256(data).digest())
    if main_library:
        shutil.copyfile(main_library, os.path.join(out_dir, os.path.basename(main_library)))
    print("corpus: %s: %d files, %.1f MB, tree digest %s" %
          (out_dir, len(plan) + (1 if main_library else 0), total / 1e6, digest.hexdigest()[:16]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-mb", type=float, default=BASE_MB)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--main", help="main library copied to the top of the tree")
    parser.add_argument("--files", type=int, default=0, help="number of files (default: scaled with the size)")
    parser.add_argument("output")
    args = parser.parse_args()
    generate(args.output, args.size_mb, args.seed, args.main, args.files)


if __name__ == "__main__":
    sys.exit(main())
