#!/usr/bin/env python3
"""ombrix-pack --list and --extract beside the zstd command line, on the bench corpora.

    bench/inspect_bench.py [--sizes 55,500:20000] [--runs 3] [--pack-level 3] [--out out/bench]

For each corpus (bench/gen_corpus.py; SIZE:FILES fixes the number of files) it packs one exe
with the Linux packer (out/bin/ombrix-pack) and times, with warm caches, the median of --runs
runs after one warm-up:

  list          ombrix-pack --list EXE > /dev/null   (decodes all, SHA-256 of every file)
  zstd -d       zstd -d of the exe's own frame (bench/payload_block.py) to /dev/null: the
                same stream decoded, nothing else
  extract       ombrix-pack --extract EXE -o DIR
  zstd | tar    zstd -d -c of a tar of the same files, compressed at the same level and window,
                into tar -x -C DIR: the same files written from one zstd stream

and the peak resident memory of each (GNU time's maximum resident set; of a pipe, the larger of
its two processes). Targets:
list <= 1.2 x zstd -d, extract <= 1.2 x zstd | tar, and the packer's peak memory at the largest
corpus at most 1.2 x its peak at the smallest (flat with payload size). Writes results.md and
results.json under OUT/results/<date-time>-inspect/; exit status 1 when a target is missed.

    bench/inspect_bench.py --deep [--entries 400] [--depth 400] [--runs 3]

instead measures --list and --extract of a payload of ENTRIES files each DEPTH folders deep
(every file in a chain of folders of its own: ENTRIES x DEPTH folders) against a shallow
payload of as many files side by side at the top, its entry stream of the same size (each file
longer by the bytes the deep name adds). Target: peak memory
of the deep one at most 1.2 x the shallow one's, for each command (memory does not follow the
number of folders). Results in OUT/results/<date-time>-inspect-deep/.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKER = os.path.join(ROOT, "out", "bin", "ombrix-pack")
NOOP = os.path.join(ROOT, "out", "win", "bench", "ombrix_bench_noop.dll")
RUN_DIR = os.path.join(ROOT, "out", "bench", "inspect")
TARGET_RATIO = 1.2
MEMORY_RATIO = 1.2


def write_results(args, kind, lines, data, missed):
    """Writes the table lines and the data to out/bench/results/<date-time>-<kind>/results.md and
    results.json, prints the table and returns the exit status (1 when a target was missed)."""
    text = "\n".join(lines) + "\n"
    directory = os.path.join(args.out, "results", f"{datetime.datetime.now():%Y-%m-%d-%H%M}-{kind}")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(directory, "results.json"), "w") as f:
        json.dump(data, f, indent=2)
    print("\n" + text + f"\nwritten to {directory}")
    return 1 if missed else 0


def run_measured(commands, stdout_path=os.devnull):
    """Runs one command, or a pipe of two, and returns (seconds, peak KiB of the larger).

    Each command runs under GNU time (-f %M), which reports the program's own maximum resident
    set: a child of this Python counts the forked interpreter's pages too."""
    start = time.perf_counter()
    reports = [os.path.join(RUN_DIR, f"maxrss-{i}") for i in range(len(commands))]
    wrapped = [["/usr/bin/time", "-f", "%M", "-o", report] + command for report, command in zip(reports, commands)]
    with open(stdout_path, "wb") as sink:
        if len(wrapped) == 1:
            procs = [subprocess.Popen(wrapped[0], stdout=sink)]
        else:
            first = subprocess.Popen(wrapped[0], stdout=subprocess.PIPE)
            second = subprocess.Popen(wrapped[1], stdin=first.stdout, stdout=sink)
            first.stdout.close()
            procs = [first, second]
        for proc in procs:
            if proc.wait() != 0:
                raise SystemExit(f"inspect bench: {commands} failed with status {proc.returncode}")
    seconds = time.perf_counter() - start
    peak = 0
    for report in reports:
        with open(report) as f:
            peak = max(peak, int(f.read().split()[-1]))
    return seconds, peak


def measure(label, commands, runs, before=None):
    """Median seconds and the highest peak over one warm-up and runs runs."""
    times, peaks = [], []
    for i in range(runs + 1):
        if before:
            before()
        seconds, peak = run_measured(commands)
        if i > 0:
            times.append(seconds)
            peaks.append(peak)
    result = {"label": label, "median_s": statistics.median(times), "runs_s": times, "peak_kib": max(peaks)}
    print(f"  {label:12s} {result['median_s']:8.3f} s  peak {result['peak_kib'] / 1024:7.1f} MiB", flush=True)
    return result


def corpus(out, spec, seed):
    size, _, files = spec.partition(":")
    name = f"corpus-{size}mb" + (f"-{files}files" if files else "") + f"-seed{seed}"
    path = os.path.join(out, "inspect", name)
    if not os.path.isdir(path):
        args = [sys.executable, os.path.join(HERE, "gen_corpus.py"), "--size-mb", size, "--seed", str(seed),
                "--main", NOOP, path + ".part"]
        if files:
            args[2:2] = ["--files", files]
        shutil.rmtree(path + ".part", ignore_errors=True)
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        os.rename(path + ".part", path)
    return path


def bench_corpus(out, spec, args):
    app = corpus(out, spec, args.seed)
    work = os.path.join(out, "inspect", os.path.basename(app) + f"-level{args.pack_level}")
    os.makedirs(work, exist_ok=True)
    exe, frame, tar_zst = (os.path.join(work, n) for n in ("app.exe", "frame.zst", "app.tar.zst"))
    if not os.path.exists(exe):
        subprocess.run([PACKER, "--quiet", "--level", str(args.pack_level), "-o", exe, app], check=True)
        subprocess.run([sys.executable, os.path.join(HERE, "payload_block.py"), exe, os.path.join(work, "block.bin"),
                        "--frame", frame], check=True, stdout=subprocess.DEVNULL)
    if not os.path.exists(tar_zst):
        # The same window cap as the packer's frames (window log 27 at most, the level's own below).
        tar = subprocess.Popen(["tar", "-c", "-C", app, "."], stdout=subprocess.PIPE)
        with open(tar_zst + ".part", "wb") as f:
            subprocess.run(["zstd", "-q", f"-{args.pack_level}", "-T2", "-c"], stdin=tar.stdout, stdout=f, check=True)
        tar.wait()
        os.rename(tar_zst + ".part", tar_zst)
    files = sum(len(f) for _, _, f in os.walk(app))
    size = sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(app) for n in fs)
    print(f"{spec}: {files} files, {size / 1e6:.1f} MB, exe {os.path.getsize(exe) / 1e6:.1f} MB", flush=True)
    target = os.path.join(work, "extracted")

    def clear():
        shutil.rmtree(target, ignore_errors=True)

    def clear_and_make():
        clear()
        os.makedirs(target)

    rows = {
        "list": measure("list", [[PACKER, "--list", exe]], args.runs),
        "zstd -d": measure("zstd -d", [["zstd", "-q", "-d", "-c", frame]], args.runs),
        "extract": measure("extract", [[PACKER, "--extract", exe, "-o", target]], args.runs, before=clear),
        "zstd | tar": measure("zstd | tar", [["zstd", "-q", "-d", "-c", tar_zst], ["tar", "-x", "-C", target]],
                              args.runs, before=clear_and_make),
    }
    clear()
    return {"corpus": spec, "files": files, "bytes": size, "exe_bytes": os.path.getsize(exe), "rows": rows}


def deep_and_shallow(out, entries, depth):
    """Two application folders with entry streams of the same size (so the same zstd window and
    decode work): each file below DEPTH folders of its own, and all of them at the top, each
    longer by the bytes its deep name adds. Made once, kept under OUT/inspect."""
    apps = {}
    for kind in ("deep", "shallow"):
        path = os.path.join(out, "inspect", f"{kind}-{entries}x{depth}")
        if not os.path.isdir(path):
            shutil.rmtree(path + ".part", ignore_errors=True)
            part = path + ".part"
            os.makedirs(part)
            shutil.copyfile(NOOP, os.path.join(part, "main.dll"))
            for i in range(entries):
                deep_name = "\\".join([f"e{i}"] + ["d"] * (depth - 1) + ["file.bin"])
                size = 1000
                if kind == "deep":
                    folder = os.path.join(part, f"e{i}", *["d"] * (depth - 1))
                    os.makedirs(folder)
                    name = os.path.join(folder, "file.bin")
                else:
                    name = os.path.join(part, f"e{i}.bin")
                    size += 2 * (len(deep_name) - len(f"e{i}.bin"))  # the UTF-16 units the deep name adds
                with open(name, "wb") as f:
                    f.write(bytes((i * 7 + k) % 251 for k in range(size)))
            os.rename(part, path)
        apps[kind] = path
    return apps


def bench_deep(args):
    apps = deep_and_shallow(args.out, args.entries, args.depth)
    rows = {}
    for kind, app in apps.items():
        work = os.path.join(args.out, "inspect", os.path.basename(app) + "-work")
        os.makedirs(work, exist_ok=True)
        exe, target = os.path.join(work, "app.exe"), os.path.join(work, "extracted")
        if not os.path.exists(exe):
            subprocess.run([PACKER, "--quiet", "--level", str(args.pack_level), "-o", exe, app], check=True)
        print(f"{kind}: {args.entries} files, exe {os.path.getsize(exe) / 1e3:.0f} kB", flush=True)
        clear = lambda: shutil.rmtree(target, ignore_errors=True)
        rows[kind] = {"list": measure(f"{kind} list", [[PACKER, "--list", exe]], args.runs),
                      "extract": measure(f"{kind} extract", [[PACKER, "--extract", exe, "-o", target]], args.runs,
                                         before=clear)}
        clear()
    lines = [f"# ombrix-pack --list and --extract of a deep payload ({datetime.datetime.now():%Y-%m-%d %H:%M})", "",
             f"{args.entries} files of 1,000 bytes, each below {args.depth} folders of its own "
             f"({args.entries * args.depth:,} folders), against as many files at the top, each longer by what "
             "its deep name adds (the same entry stream size); Linux packer, level "
             f"{args.pack_level}, median of {args.runs} runs after a warm-up; peak memory the highest maximum "
             "resident set of the runs (GNU time).", "",
             "| command | deep | shallow | deep, peak | shallow, peak | peak ratio |", "|---|---:|---:|---:|---:|---:|"]
    missed = False
    for command in ("list", "extract"):
        deep, shallow = rows["deep"][command], rows["shallow"][command]
        ratio = deep["peak_kib"] / shallow["peak_kib"]
        missed |= ratio > MEMORY_RATIO
        lines.append(f"| {command} | {deep['median_s']:.3f} s | {shallow['median_s']:.3f} s | "
                     f"{deep['peak_kib'] / 1024:.1f} MiB | {shallow['peak_kib'] / 1024:.1f} MiB | "
                     f"{ratio:.2f} {'PASS' if ratio <= MEMORY_RATIO else 'MISS'} (target <= {MEMORY_RATIO}) |")
    return write_results(args, "inspect-deep", lines, {"entries": args.entries, "depth": args.depth, "rows": rows},
                         missed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="55,500:20000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pack-level", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "bench"))
    parser.add_argument("--deep", action="store_true", help="a deep payload against a shallow one (memory)")
    parser.add_argument("--entries", type=int, default=400)
    parser.add_argument("--depth", type=int, default=400)
    args = parser.parse_args()
    global RUN_DIR
    RUN_DIR = os.path.join(args.out, "inspect")
    os.makedirs(RUN_DIR, exist_ok=True)
    if not os.path.exists("/usr/bin/time"):
        raise SystemExit("inspect bench: /usr/bin/time (Debian's time package) is missing")
    for tool in (PACKER, NOOP):
        if not os.path.exists(tool):
            raise SystemExit(f"inspect bench: {tool} is missing (scripts/build.sh, then the bench_noop target)")
    if args.deep:
        return bench_deep(args)
    results = [bench_corpus(args.out, spec, args) for spec in args.sizes.split(",")]

    missed = False
    lines = [f"# ombrix-pack --list and --extract beside zstd ({datetime.datetime.now():%Y-%m-%d %H:%M})", "",
             f"Linux packer, exes packed at level {args.pack_level}, warm caches, median of {args.runs} runs after "
             "a warm-up; peak memory is the highest maximum resident set of the runs (GNU time; of a pipe, "
             "its larger process).", "",
             "| corpus | files | list | zstd -d (same frame) | ratio | extract | zstd \\| tar -x | ratio | "
             "peak list | peak extract | peak zstd -d | peak zstd \\| tar |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        rows = r["rows"]
        list_ratio = rows["list"]["median_s"] / rows["zstd -d"]["median_s"]
        extract_ratio = rows["extract"]["median_s"] / rows["zstd | tar"]["median_s"]
        r["list_ratio"], r["extract_ratio"] = list_ratio, extract_ratio

        def verdict(ratio):
            return "PASS" if ratio <= TARGET_RATIO else "MISS"

        missed |= list_ratio > TARGET_RATIO or extract_ratio > TARGET_RATIO
        mib = lambda row: f"{rows[row]['peak_kib'] / 1024:.1f} MiB"
        lines.append(f"| {r['corpus']} MB | {r['files']:,} | {rows['list']['median_s']:.3f} s | "
                     f"{rows['zstd -d']['median_s']:.3f} s | {list_ratio:.2f} {verdict(list_ratio)} | "
                     f"{rows['extract']['median_s']:.3f} s | {rows['zstd | tar']['median_s']:.3f} s | "
                     f"{extract_ratio:.2f} {verdict(extract_ratio)} | {mib('list')} | {mib('extract')} | "
                     f"{mib('zstd -d')} | {mib('zstd | tar')} |")
    if len(results) > 1:
        for row in ("list", "extract"):
            small, large = results[0]["rows"][row]["peak_kib"], results[-1]["rows"][row]["peak_kib"]
            ratio = large / small
            missed |= ratio > MEMORY_RATIO
            lines += ["", f"Peak memory of {row}, {results[-1]['corpus']} MB against {results[0]['corpus']} MB: "
                          f"{ratio:.2f} ({'PASS' if ratio <= MEMORY_RATIO else 'MISS'}, target <= {MEMORY_RATIO})"]
    lines += ["", "Every run (s):", ""]
    for r in results:
        for label, row in r["rows"].items():
            lines.append(f"- {r['corpus']} MB, {label}: " + ", ".join(f"{t:.3f}" for t in row["runs_s"]))
    return write_results(args, "inspect", lines, {"pack_level": args.pack_level, "runs": args.runs, "results": results},
                         missed)


if __name__ == "__main__":
    sys.exit(main())
