#!/usr/bin/env python3
"""The benchmark driver behind bench/run.sh (see bench/README.md).

For each corpus (generated at the given sizes, or a real folder with --dir):
  1. pack it with ombrix-pack at the default level and find the payload block in the exe;
  2. under Wine, with ombrix_bench.exe, after one warm-up, N runs each of: the decode floor
     (launcher build and -O3 build), the write floor and the launcher's extraction phase (each in a
     fresh process, interleaved), then N end-to-end runs of the packed no-op application, N
     runs split at run_code, and N memory runs;
  3. launcher overhead (exe size minus block size);
  4. pack time and exe size at a few levels against the zstd command line at the same level
     and -T2 on the same bytes (the entry stream, decoded from the exe's frame with zstd -d).
Every figure is the median of its runs. Writes results.md, results.json and plot.png.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import payload_block  # noqa: E402

MiB = 1024 * 1024
DEFAULT_LEVEL = 19
OVERHEAD_LIMIT = 256 * 1024


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def log(message):
    print(message, flush=True)


def parse_pairs(text):
    values = {}
    for line in text.splitlines():
        for word in line.split():
            if "=" in word:
                key, value = word.split("=", 1)
                values[key] = value
    return values


def clear(path):
    """Removes a tree and flushes the file system, so that no write-back of one run spills
    into the next."""
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def median(values):
    return statistics.median(values) if values else float("nan")


def hash_bytes(data):
    return int(hashlib.sha256(data).hexdigest()[:12], 16)


def check_tree(written, corpus):
    """The floors and the extraction must have written the corpus: same files, same sizes."""
    def listing(top):
        result = {}
        for base, _, files in os.walk(top):
            for name in files:
                path = os.path.join(base, name)
                result[os.path.relpath(path, top)] = os.path.getsize(path)
        return result
    if listing(written) != listing(corpus):
        raise SystemExit("bench: the tree written under %s differs from the corpus" % written)


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.work = os.path.join(self.out, "work")
        win = os.path.join(ROOT, "out", "win", "bench")
        self.bench_exe = os.path.join(win, "ombrix_bench.exe")
        self.bench_o3 = os.path.join(win, "ombrix_bench_o3.exe")
        self.bench_split = os.path.join(win, "ombrix_bench_split.exe")
        self.noop_dll = os.path.join(win, "ombrix_bench_noop.dll")
        self.packer = os.path.abspath(args.packer)
        os.makedirs(self.work, exist_ok=True)

    def wine(self, *arguments, exe=None):
        result = subprocess.run(["wine", exe or self.bench_exe] + list(arguments), capture_output=True, text=True)
        if result.returncode != 0:
            raise SystemExit("ombrix_bench %s failed (status %d):\n%s%s" %
                             (arguments[0], result.returncode, result.stdout, result.stderr))
        return result.stdout

    def baseline(self):
        """Wine's own share: start-to-end time of a process that does nothing, and the peak
        working set of one that idles (polled the same way as the launcher's parent)."""
        runs = self.args.runs
        out = self.wine("spawn", "--warmup", "1", "--runs", str(runs), "--", win_path(self.bench_exe), "idle")
        start = [float(parse_pairs(line)["e2e_s"]) for line in out.splitlines() if line.startswith("run ")]
        peaks = []
        for _ in range(runs):
            out = self.wine("spawn", "--memory", "--", win_path(self.bench_exe), "idle", "300")
            peaks.append(parse_pairs(out))
        b = {"process_s": median(start), "process_runs": start}
        for key in ("parent_peak_working_set", "parent_peak_pagefile", "parent_private"):
            b[key] = median([int(p[key]) for p in peaks])
        log("== Wine baseline: empty process %.3f s, idle peak working set %.1f MiB" %
            (b["process_s"], b["parent_peak_working_set"] / MiB))
        return b

    # -- corpus ---------------------------------------------------------------------------
    def generated_corpus(self, size_mb):
        directory = os.path.join(self.out, "corpus", "gen-%gmb-seed%d" % (size_mb, self.args.seed))
        stamp = directory + ".stamp"
        with open(self.noop_dll, "rb") as f:
            noop = f.read()
        with open(os.path.join(HERE, "gen_corpus.py"), "rb") as f:
            generator = f.read()
        key = "%d %d %d" % (len(noop), hash_bytes(noop), hash_bytes(generator))
        if not (os.path.isdir(directory) and os.path.exists(stamp) and open(stamp).read() == key):
            subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), "--size-mb", str(size_mb),
                            "--seed", str(self.args.seed), "--main", self.noop_dll, directory], check=True)
            with open(stamp, "w") as f:
                f.write(key)
        return directory, "ombrix_bench_noop.dll"

    def folder_corpus(self, folder):
        """A real folder, staged with hard links (copies across file systems) next to the
        no-op main library, so that the packed exe runs as a no-op application."""
        folder = os.path.abspath(folder)
        directory = os.path.join(self.out, "corpus", "dir-" + os.path.basename(folder.rstrip("/")))
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(os.path.dirname(directory), exist_ok=True)
        if subprocess.run(["cp", "-al", folder, directory], capture_output=True).returncode != 0:
            shutil.rmtree(directory, ignore_errors=True)
            shutil.copytree(folder, directory, symlinks=False)
        main = "ombrix_bench_noop.dll"
        if os.path.exists(os.path.join(directory, main)):
            raise SystemExit("bench: %s already holds a file named %s" % (folder, main))
        shutil.copyfile(self.noop_dll, os.path.join(directory, main))
        return directory, main

    # -- packing --------------------------------------------------------------------------
    def pack(self, corpus, main, exe, level):
        command = [self.packer, "--quiet", "--main", main, "--level", str(level), "-o", exe, corpus]
        start = time.perf_counter()
        subprocess.run(command, check=True)
        return time.perf_counter() - start

    def zstd_cli(self, stream, level, output):
        command = ["zstd", "-q", "-f", "-T2", "-%d" % level, stream, "-o", output]
        if level > 19:
            command.insert(1, "--ultra")
        start = time.perf_counter()
        subprocess.run(command, check=True)
        return time.perf_counter() - start

    # -- one corpus -----------------------------------------------------------------------
    def measure(self, label, corpus, main):
        args = self.args
        runs, warmup = args.runs, 1
        tag = label.replace("/", "_").replace(" ", "")
        exe = os.path.join(self.work, "app-%s.exe" % tag)
        block = os.path.join(self.work, "app-%s.block" % tag)
        frame = os.path.join(self.work, "app-%s.zst" % tag)
        stream = os.path.join(self.work, "app-%s.stream" % tag)
        # --pack-only measures pack times alone: its first pack (which yields the entry stream
        # for the zstd command line) runs at the lowest level asked for.
        first_level = min(args.levels) if args.pack_only else DEFAULT_LEVEL
        log("== %s: packing %s (level %d)" % (label, corpus, first_level))
        first_pack = self.pack(corpus, main, exe, first_level)
        with open(exe, "rb") as f:
            data = f.read()
        offset, block_size = payload_block.find_block(data)
        with open(block, "wb") as f:
            f.write(data[offset:offset + block_size])
        with open(frame, "wb") as f:
            f.write(data[offset + 3:offset + block_size - 13])
        subprocess.run(["zstd", "-q", "-d", "-f", frame, "-o", stream], check=True)
        os.remove(frame)
        exe_size = len(data)
        stream_size = os.path.getsize(stream)
        del data
        r = {"label": label, "first_pack_s": first_pack, "exe_size": exe_size, "block_size": block_size,
             "stream_size": stream_size, "overhead": exe_size - block_size}
        if args.pack_only:
            self.pack_levels(r, corpus, main, stream)
            return r

        # Floors and extraction phase: one process per run, kinds interleaved so that a busy
        # moment of the machine hits all of them alike.
        floor_dir = os.path.join(self.work, "floor")
        times = {"decode": [], "decode_o3": [], "write": [], "extract": [], "split_decode": [], "split_rest": []}
        extract_memory = []
        for run in range(warmup + runs):
            values = parse_pairs(self.wine("decode", win_path(block)))
            if run >= warmup:
                times["decode"].append(float(values["decode_s"]))
            r["files"] = int(values["files"])
            r["content_bytes"] = int(values["content_bytes"])
            values = parse_pairs(self.wine("decode", win_path(block), exe=self.bench_o3))
            if run >= warmup:
                times["decode_o3"].append(float(values["decode_s"]))
            for kind in ("write", "extract"):
                clear(floor_dir)
                values = parse_pairs(self.wine(kind, win_path(block), win_path(floor_dir)))
                if run >= warmup:
                    times[kind].append(float(values[kind + "_s"]))
                if kind == "extract" and run >= warmup:
                    extract_memory.append(int(values["after_peak_working_set"]) - int(values["before_working_set"]))
                if run == 0:
                    check_tree(floor_dir, corpus)
            # The extraction again, its time split into decoding (read_payload) and the rest.
            clear(floor_dir)
            values = parse_pairs(self.wine("extract", win_path(block), win_path(floor_dir), exe=self.bench_split))
            if run >= warmup:
                decoding = float(values["split_read_payload_s"])
                times["split_decode"].append(decoding)
                times["split_rest"].append(float(values["extract_s"]) - decoding)
            clear(floor_dir)
        for kind, values in times.items():
            r[kind + "_runs"] = values
            r[kind + "_s"] = median(values)
        r["floor_sum_s"] = r["decode_s"] + r["write_s"]
        r["extract_growth_bytes"] = median(extract_memory)
        log("   decode %.3f s (-O3 build %.3f s), write %.3f s, extraction %.3f s" %
            (r["decode_s"], r["decode_o3_s"], r["write_s"], r["extract_s"]))

        # End to end: the packed no-op application, started from a Windows process with its own
        # TEMP (Wine takes TEMP from its registry, not from the Unix environment).
        temp = os.path.join(self.work, "temp")
        clear(temp)
        os.makedirs(temp)
        env = ["--env", "TEMP=" + win_path(temp), "--env", "TMP=" + win_path(temp)]
        out = self.wine("spawn", *env, "--warmup", str(warmup), "--runs", str(runs), "--", win_path(exe))
        e2e = [float(parse_pairs(line)["e2e_s"]) for line in out.splitlines() if line.startswith("run ")]
        if len(e2e) != runs:
            raise SystemExit("bench: end-to-end runs missing:\n" + out)
        left = os.listdir(temp)
        if left:
            raise SystemExit("bench: the launcher left %s in its temporary folder" % left)
        r["e2e_runs"] = e2e
        r["e2e_s"] = median(e2e)

        # Where the end-to-end time goes: the no-op library stamps the moment run_code is
        # called (QueryPerformanceCounter counts alike in every process), which splits a run
        # into "until the application runs" (parent start, extraction, child start, library
        # load) and "after it" (child exit, the parent's deletion of the directory, its exit).
        stamp = os.path.join(self.work, "run-code-stamp.txt")
        before, after = [], []
        for run in range(runs):
            if os.path.exists(stamp):
                os.remove(stamp)
            out = parse_pairs(self.wine("spawn", *env, "--env", "OMBRIX_BENCH_TIMESTAMP=" + win_path(stamp),
                                        "--", win_path(exe)))
            called = int(parse_pairs(open(stamp).read())["run_code_qpc"])
            frequency = float(out["qpc_frequency"])
            before.append((called - int(out["start_qpc"])) / frequency)
            after.append((int(out["end_qpc"]) - called) / frequency)
        r["to_app_runs"], r["after_app_runs"] = before, after
        r["to_app_s"], r["after_app_s"] = median(before), median(after)
        log("   end to end %.3f s (split runs: until run_code %.3f s, after it %.3f s)" %
            (r["e2e_s"], r["to_app_s"], r["after_app_s"]))

        # Memory: the harness polls the parent's counters every 2 ms while it runs; the no-op
        # library reports the child's own counters when it is called.
        parent, child = [], []
        report = os.path.join(self.work, "child-memory.txt")
        for run in range(runs):
            if os.path.exists(report):
                os.remove(report)
            out = self.wine("spawn", *env, "--env", "OMBRIX_BENCH_MEMORY_REPORT=" + win_path(report),
                            "--memory", "--", win_path(exe))
            parent.append(parse_pairs(out))
            child.append(parse_pairs(open(report).read()))
        for key in ("parent_peak_working_set", "parent_peak_pagefile", "polls"):
            r[key] = median([int(p[key]) for p in parent])
        for key in ("child_peak_working_set", "child_peak_pagefile"):
            r[key] = median([int(c[key]) for c in child])
        log("   parent peak working set %.1f MiB, child %.1f MiB" %
            (r["parent_peak_working_set"] / MiB, r["child_peak_working_set"] / MiB))

        self.pack_levels(r, corpus, main, stream)
        return r

    def pack_levels(self, r, corpus, main, stream):
        """Pack time and size per level, against the zstd command line on the entry stream."""
        args = self.args
        runs = args.runs
        large = r["stream_size"] > args.all_levels_up_to_mb * 1e6
        levels = [DEFAULT_LEVEL] if large and not args.pack_only else args.levels
        pack_runs = args.pack_runs if args.pack_runs else runs
        if large and not args.pack_only:
            pack_runs = min(pack_runs, args.large_pack_runs)
        r["pack"] = []
        level_exe = os.path.join(self.work, "level.exe")
        level_zst = os.path.join(self.work, "level.zst")
        for level in levels:
            pack_times, zstd_times = [], []
            # The warm-up that matters here is the page cache: the corpus was read by the
            # first pack above, the stream written by zstd -d.
            for run in range(pack_runs):
                pack_times.append(self.pack(corpus, main, level_exe, level))
                zstd_times.append(self.zstd_cli(stream, level, level_zst))
            row = {"level": level, "pack_s": median(pack_times), "zstd_s": median(zstd_times),
                   "pack_runs": pack_times, "zstd_runs": zstd_times,
                   "exe_size": os.path.getsize(level_exe), "zstd_size": os.path.getsize(level_zst)}
            r["pack"].append(row)
            log("   level %d: pack %.2f s -> %d bytes; zstd -T2 %.2f s -> %d bytes" %
                (level, row["pack_s"], row["exe_size"], row["zstd_s"], row["zstd_size"]))
        for path in (level_exe, level_zst, stream):
            if os.path.exists(path):
                os.remove(path)


def verdict(ok):
    return "PASS" if ok else "MISS"


def targets(r, base):
    rows = []
    ratio = r["extract_s"] / r["floor_sum_s"] if r["floor_sum_s"] else float("nan")
    rows.append(("extraction phase <= 1.10 x (decode floor + write floor)",
                 "%.3f s / (%.3f + %.3f) s = %.2f x" % (r["extract_s"], r["decode_s"], r["write_s"], ratio),
                 verdict(ratio <= 1.10)))
    rows.append(("launcher overhead <= 256 KiB", "%.1f KiB" % (r["overhead"] / 1024),
                 verdict(r["overhead"] <= OVERHEAD_LIMIT)))
    slow = r["decode_s"] / r["decode_o3_s"]
    rows.append(("... decode floor, launcher build (-O2) <= 1.05 x speed build (-O3)",
                 "%.3f s / %.3f s = %.3f x" % (r["decode_s"], r["decode_o3_s"], slow), verdict(slow <= 1.05)))
    ws_limit = min(r["stream_size"], 128 * MiB) + 16 * MiB
    rows.append(("parent peak working set <= min(content, 128 MiB) + 16 MiB",
                 "%.1f MiB (limit %.1f MiB; %.1f MiB above Wine's idle process)" % (
                     r["parent_peak_working_set"] / MiB, ws_limit / MiB,
                     (r["parent_peak_working_set"] - base["parent_peak_working_set"]) / MiB),
                 verdict(r["parent_peak_working_set"] <= ws_limit)))
    return rows + pack_targets(r)


# Pack time against the zstd command line on the same entry stream, both with two threads:
# at the default level, and at level 3, where reading files and writing the exe weigh most.
PACK_TARGETS = ((DEFAULT_LEVEL, 1.1), (3, 1.3))


def pack_targets(r):
    rows = []
    for level, limit in PACK_TARGETS:
        for p in [p for p in r["pack"] if p["level"] == level]:
            rows.append(("pack time at level %d <= %.1f x zstd -%d -T2" % (level, limit, level),
                         "%.2f s / %.2f s = %.2f x" % (p["pack_s"], p["zstd_s"], p["pack_s"] / p["zstd_s"]),
                         verdict(p["pack_s"] <= limit * p["zstd_s"])))
    return rows


def pack_table(results):
    lines = ["## Pack time and size per level", "",
             "| corpus | level | ombrix-pack (s) | exe size | zstd -T2 CLI (s) | zstd output | pack / zstd | "
             "pack runs | zstd runs |", "|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in results:
        for p in r["pack"]:
            lines.append("| %s | %d | %.2f | %d | %.2f | %d | %.2f | %s | %s |" % (
                r["label"], p["level"], p["pack_s"], p["exe_size"], p["zstd_s"], p["zstd_size"],
                p["pack_s"] / p["zstd_s"], ", ".join("%.2f" % v for v in p["pack_runs"]),
                ", ".join("%.2f" % v for v in p["zstd_runs"])))
    return lines


def pack_markdown(results, meta):
    lines = ["# Ombrix onefile benchmarks: pack time", "",
             "Measured %s on %s (%s cores, %s). Each figure is the median of the runs listed, after the "
             "corpus and the stream are in the page cache. ombrix-pack writes the exe itself (no tool chain); "
             "the zstd command line compresses the same entry stream with -T2." %
             (meta["date"], meta["host"], meta["cores"], meta["memory"]), ""]
    lines += pack_table(results)
    lines += ["", "## Targets", "", "| corpus | target | measured | result |", "|---|---|---|---|"]
    for r in results:
        for name, value, result in pack_targets(r):
            lines.append("| %s | %s | %s | %s |" % (r["label"], name, value, result))
    lines.append("")
    return "\n".join(lines)


def markdown(results, meta, base):
    lines = ["# Ombrix onefile benchmarks", "",
             "Measured %s on %s (%s cores, %s); Windows side under %s. Each figure is the median of %d runs "
             "after one warm-up (pack times: runs listed; the corpus and the stream are in the page cache). "
             "Times in seconds, sizes in bytes unless stated." %
             (meta["date"], meta["host"], meta["cores"], meta["memory"], meta["wine"], meta["runs"]), ""]
    lines += ["Wine baseline: a process that does nothing takes %.3f s from CreateProcessW to its end "
              "(runs: %s); one that idles has a peak working set of %.1f MiB and peak private bytes "
              "(pagefile) of %.1f MiB. The end-to-end time holds two process starts (parent and child); every "
              "memory figure below holds one such baseline." % (
                  base["process_s"], ", ".join("%.3f" % v for v in base["process_runs"]),
                  base["parent_peak_working_set"] / MiB, base["parent_peak_pagefile"] / MiB), ""]
    lines += ["## Corpora", "",
              "| corpus | files | content (MiB) | payload block (MiB) | ratio | exe size | launcher overhead (KiB) |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| %s | %d | %.1f | %.2f | %.2f | %d | %.1f |" % (
            r["label"], r["files"], r["content_bytes"] / MiB, r["block_size"] / MiB,
            r["stream_size"] / r["block_size"], r["exe_size"], r["overhead"] / 1024))
    lines += ["", "## Times (Wine)", "",
              "| corpus | end to end | extraction phase | decode floor | write floor | floors sum | "
              "extraction / floors | extraction MB/s | decode floor, -O3 build |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.0f | %.3f |" % (
            r["label"], r["e2e_s"], r["extract_s"], r["decode_s"], r["write_s"], r["floor_sum_s"],
            r["extract_s"] / r["floor_sum_s"], r["content_bytes"] / 1e6 / r["extract_s"], r["decode_o3_s"]))
    lines += ["", "The extraction phase split (separate runs of `ombrix_bench_split`, whose link routes the "
              "launcher's read_payload calls through a counter): decoding = time inside read_payload, rest = "
              "directories, file creation, writes and closes. Compare with the decode and write floors.", "",
              "| corpus | decoding inside extraction | decode floor | rest of extraction | write floor |",
              "|---|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| %s | %.3f | %.3f | %.3f | %.3f |" % (
            r["label"], r["split_decode_s"], r["decode_s"], r["split_rest_s"], r["write_s"]))
    lines += ["", "End to end, split at the moment run_code is called (separate runs): until then = parent "
              "start, extraction, child start, library load; after = child exit, the parent's deletion of "
              "the directory, parent exit.", "",
              "| corpus | until run_code | after run_code |", "|---|---:|---:|"]
    for r in results:
        lines.append("| %s | %.3f | %.3f |" % (r["label"], r["to_app_s"], r["after_app_s"]))
    lines += ["", "Individual runs:", ""]
    for r in results:
        for kind in ("e2e", "to_app", "after_app", "extract", "decode", "decode_o3", "write", "split_decode",
                     "split_rest"):
            lines.append("- %s %s: %s" % (r["label"], kind, ", ".join("%.3f" % v for v in r[kind + "_runs"])))
    lines += ["", "## Peak memory (Wine, MiB)", "",
              "Private bytes: Wine leaves PrivateUsage at 0, so the peak private commit is read as "
              "PeakPagefileUsage (the same quantity on Windows). Extraction's own growth: peak working set of "
              "`ombrix_bench extract` minus its working set just before the extraction phase (payload already "
              "in memory).", "",
              "| corpus | parent peak working set | parent minus idle process | parent peak private (pagefile) | "
              "child peak working set | child peak private (pagefile) | extraction's own growth |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |" % (
            r["label"], r["parent_peak_working_set"] / MiB,
            (r["parent_peak_working_set"] - base["parent_peak_working_set"]) / MiB,
            r["parent_peak_pagefile"] / MiB, r["child_peak_working_set"] / MiB,
            r["child_peak_pagefile"] / MiB, r["extract_growth_bytes"] / MiB))
    lines += [""] + pack_table(results)
    lines += ["", "## Targets", "", "| corpus | target | measured | result |", "|---|---|---|---|"]
    for r in results:
        for name, value, result in targets(r, base):
            lines.append("| %s | %s | %s | %s |" % (r["label"], name, value, result))
    lines.append("")
    return "\n".join(lines)


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("bench: matplotlib is missing, no plot")
        return False
    results = sorted(results, key=lambda r: r["content_bytes"])
    x = [r["content_bytes"] / MiB for r in results]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=110)
    for key, label, style in (("e2e_s", "end to end (packed no-op app)", "o-"),
                              ("extract_s", "extraction phase", "s-"),
                              ("floor_sum_s", "decode floor + write floor", "^--"),
                              ("decode_s", "decode floor", "v:"),
                              ("write_s", "write floor", "d:")):
        ax.plot(x, [r[key] for r in results], style, label=label)
    for r in results:
        ax.annotate(r["label"], (r["content_bytes"] / MiB, r["e2e_s"]), textcoords="offset points",
                    xytext=(4, 6), fontsize=8)
    if len(x) > 1 and x[-1] / x[0] > 20:
        ax.set_xscale("log")
        ax.set_yscale("log")
    ax.set_xlabel("payload content (MiB)")
    ax.set_ylabel("time (s), median")
    ax.set_title("Ombrix onefile under Wine: time against payload size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    return True


def main():
    parser = argparse.ArgumentParser(description="Ombrix onefile benchmarks")
    parser.add_argument("--sizes", default=None, help="corpus sizes in MB, comma-separated (default 5,55 "
                        "without --dir, none with it)")
    parser.add_argument("--dir", action="append", default=[], help="benchmark this folder (repeatable)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--levels", default="3,9,19")
    parser.add_argument("--pack-runs", type=int, default=0, help="pack timing runs (default: --runs)")
    parser.add_argument("--all-levels-up-to-mb", type=float, default=100,
                        help="larger corpora are packed at the default level only")
    parser.add_argument("--large-pack-runs", type=int, default=1)
    parser.add_argument("--packer", default=os.path.join(ROOT, "out", "bin", "ombrix-pack"))
    parser.add_argument("--pack-only", action="store_true",
                        help="measure pack times only (no Wine): --levels, --pack-runs")
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "bench"))
    args = parser.parse_args()
    args.levels = [int(v) for v in args.levels.split(",") if v]
    if args.sizes is None:
        args.sizes = "" if args.dir else "5,55"
    if args.runs < 5:
        log("bench: note: fewer than 5 runs per figure")
    bench = Bench(args)
    corpora = []
    for size in [float(v) for v in args.sizes.split(",") if v]:
        directory, main_name = bench.generated_corpus(size)
        corpora.append(("%g MB" % size, directory, main_name))
    for folder in args.dir:
        directory, main_name = bench.folder_corpus(folder)
        corpora.append((os.path.basename(folder.rstrip("/")), directory, main_name))
    if not corpora:
        raise SystemExit("bench: nothing to measure")

    base = None if args.pack_only else bench.baseline()
    results = [bench.measure(label, directory, main_name) for label, directory, main_name in corpora]
    now = datetime.datetime.now()
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    meta = {"date": now.strftime("%Y-%m-%d %H:%M"), "host": platform.platform(), "cores": os.cpu_count(),
            "memory": "%.0f GiB" % mem, "runs": args.runs}
    if not args.pack_only:
        meta["wine"] = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    folder = os.path.join(bench.out, "results", now.strftime("%Y-%m-%d-%H%M%S"))
    os.makedirs(folder, exist_ok=True)
    text = pack_markdown(results, meta) if args.pack_only else markdown(results, meta, base)
    with open(os.path.join(folder, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump({"meta": meta, "baseline": base, "results": results}, f, indent=1)
    plotted = False if args.pack_only else plot(results, os.path.join(folder, "plot.png"))
    print()
    print(text)
    print("bench: results in %s%s" % (folder, " (with plot.png)" if plotted else ""))
    rows = [row for r in results for row in (pack_targets(r) if args.pack_only else targets(r, base))]
    missed = [1 for _, _, v in rows if v != "PASS"]
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
