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
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import payload_block  # noqa: E402

MiB = 1024 * 1024
DEFAULT_LEVEL = 19
OVERHEAD_LIMIT = 256 * 1024
# Where the windows bench writes its trees when the folder is there (a tmpfs on Debian).
RAM_FOLDER = "/dev/shm"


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
        self.test_tool = os.path.join(ROOT, "out", "win", "tests", "support", "test_tool.exe")
        self.packer = os.path.abspath(args.packer)
        os.makedirs(self.work, exist_ok=True)

    def spawn_timed(self, exe, env, stamp):
        """One timed start of exe: the harness's figures, the counter at run_code's call (written
        to stamp by the application) and the counter's frequency."""
        if os.path.exists(stamp):
            os.remove(stamp)
        out = parse_pairs(self.wine("spawn", *env, "--env", "OMBRIX_BENCH_TIMESTAMP=" + win_path(stamp),
                                    "--", win_path(exe)))
        called = int(parse_pairs(open(stamp).read())["run_code_qpc"])
        return out, called, float(out["qpc_frequency"])

    def wine(self, *arguments, exe=None):
        # Output goes through files, not pipes: a process that creates the first window starts
        # Wine's desktop process, which inherits the handles and would keep a pipe open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            returncode = subprocess.run(["wine", exe or self.bench_exe] + list(arguments), stdout=out,
                                        stderr=err).returncode
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
        if returncode != 0:
            raise SystemExit("%s %s failed (status %d):\n%s%s" % (os.path.basename(exe or self.bench_exe), arguments[0],
                                                                returncode, stdout, stderr))
        return stdout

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
    def generated_corpus(self, size_mb, files=0):
        directory = os.path.join(self.out, "corpus", "gen-%gmb-seed%d%s" % (
            size_mb, self.args.seed, "-%dfiles" % files if files else ""))
        stamp = directory + ".stamp"
        with open(self.noop_dll, "rb") as f:
            noop = f.read()
        with open(os.path.join(HERE, "gen_corpus.py"), "rb") as f:
            generator = f.read()
        key = "%d %d %d" % (len(noop), hash_bytes(noop), hash_bytes(generator))
        if not (os.path.isdir(directory) and os.path.exists(stamp) and open(stamp).read() == key):
            subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), "--size-mb", str(size_mb),
                            "--seed", str(self.args.seed), "--files", str(files), "--main", self.noop_dll,
                            directory], check=True)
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

    # -- stale directory sweep ----------------------------------------------------------------
    def target_names(self, values):
        """The launcher's own target directory names (test_tool.exe target-names) for (process
        ID, six-digit microseconds, 11-character token) each, as a parent exports them."""
        arguments = [str(part) for triple in values for part in triple]
        names = self.wine("target-names", *arguments, exe=self.test_tool).split()
        if len(names) != len(values):
            raise SystemExit("bench: test_tool target-names gave %d names for %d" % (len(names), len(values)))
        return names

    def sweep_cost(self, exe, env, stamp, temp, runs):
        """The start with 0 and with 100 directories that killed runs left in TEMP (each 12
        files in 3 folders): time to run_code, whole run, and how many were left afterwards."""
        result = {}
        names = self.target_names([(90000 + index, "%06d" % index, "sweep%06d" % index) for index in range(100)])
        for stale in (0, 100):
            to_app, e2e, left = [], [], []
            for run in range(runs):
                for name in names[:stale]:
                    for sub in range(3):
                        folder = os.path.join(temp, name, "sub%d" % sub)
                        os.makedirs(folder, exist_ok=True)
                        for number in range(4):
                            with open(os.path.join(folder, "f%d.bin" % number), "wb") as f:
                                f.write(b"x" * 2048)
                out, called, frequency = self.spawn_timed(exe, env, stamp)
                to_app.append((called - int(out["start_qpc"])) / frequency)
                e2e.append(float(out["e2e_s"]))
                left.append(len(os.listdir(temp)))
                clear(temp)
                os.makedirs(temp)
            result[stale] = {"to_app_s": median(to_app), "e2e_s": median(e2e), "left": max(left),
                             "to_app_runs": to_app, "e2e_runs": e2e}
            log("   start with %d stale directories: until run_code %.3f s, whole run %.3f s, %d left" %
                (stale, median(to_app), median(e2e), max(left)))
        return result

    # -- peers ----------------------------------------------------------------------------
    def seven_zip(self):
        """7-Zip's command-line 7za (Windows x64 and Linux x64) from the 7zip-bin package,
        installed once into the output folder; never part of the tree."""
        base = os.path.join(self.out, "peers", "node_modules", "7zip-bin")
        if not os.path.exists(os.path.join(base, "win", "x64", "7za.exe")):
            os.makedirs(os.path.join(self.out, "peers"), exist_ok=True)
            subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund", "7zip-bin@5.2.0"],
                           cwd=os.path.join(self.out, "peers"), check=True)
        linux = os.path.join(base, "linux", "x64", "7za")
        os.chmod(linux, 0o755)
        return os.path.join(base, "win", "x64", "7za.exe"), linux

    def nsis(self):
        makensis = shutil.which("makensis")
        if makensis is None:
            log("bench: installing nsis")
            subprocess.run(["apt-get", "install", "-y", "-q", "nsis"], check=True, capture_output=True,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            makensis = shutil.which("makensis")
        return makensis

    def peer_runs(self, command, target, corpus, warmup, runs):
        """Start-to-end times of a peer that writes the corpus into target, a fresh folder each
        run; the first run's tree is checked against the corpus."""
        times = []
        for run in range(warmup + runs):
            clear(target)
            out = self.wine("spawn", "--", *command)
            if run == 0:
                check_tree(target, corpus)
            if run >= warmup:
                times.append(float(parse_pairs(out)["e2e_s"]))
        clear(target)
        return times

    def peers(self, r, corpus, tag, warmup, runs):
        """The same files from two tools people use: 7-Zip's 7za extracting a .7z (LZMA2,
        level 5, solid), and an NSIS self-extractor (LZMA, solid) run silently into a folder."""
        seven_win, seven_linux = self.seven_zip()
        archive = os.path.join(self.work, "peer-%s.7z" % tag)
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run([seven_linux, "a", "-t7z", "-mx=5", "-bd", "-y", archive, "."], cwd=corpus, check=True,
                       capture_output=True)
        sfx = os.path.join(self.work, "peer-%s-nsis.exe" % tag)
        script = os.path.join(self.work, "peer-%s.nsi" % tag)
        target = os.path.join(self.work, "peer-out")
        # Silent by the script itself, folder fixed in it: NSIS reads its own command line raw
        # (an unquoted /D= last), which the harness's quoting of every argument would break.
        with open(script, "w") as f:
            f.write("Unicode true\nTarget amd64-unicode\nSetCompressor /SOLID lzma\nSilentInstall silent\n"
                    "RequestExecutionLevel user\nOutFile \"%s\"\nInstallDir \"%s\"\n"
                    "Section\nSetOutPath \"$INSTDIR\"\nFile /r \"%s/*\"\nSectionEnd\n" % (
                        sfx, win_path(target), corpus))
        subprocess.run([self.nsis(), "-V1", script], check=True, capture_output=True)
        r["peer_7za_runs"] = self.peer_runs([win_path(seven_win), "x", "-y", "-bd", "-o" + win_path(target),
                                             win_path(archive)], target, corpus, warmup, runs)
        r["peer_nsis_runs"] = self.peer_runs([win_path(sfx)], target, corpus, warmup, runs)
        r["peer_7za_s"], r["peer_nsis_s"] = median(r["peer_7za_runs"]), median(r["peer_nsis_runs"])
        r["peer_7z_size"], r["peer_nsis_size"] = os.path.getsize(archive), os.path.getsize(sfx)
        for path in (archive, sfx, script):
            os.remove(path)
        log("   peers: 7za %.3f s, NSIS self-extractor %.3f s" % (r["peer_7za_s"], r["peer_nsis_s"]))

    # -- one corpus -----------------------------------------------------------------------
    def pack_block(self, label, corpus, main, level):
        """Packs the corpus and writes the exe's payload block beside it: (exe, block, the exe's
        bytes, the block's offset and size, the pack time)."""
        tag = label.replace("/", "_").replace(" ", "")
        exe = os.path.join(self.work, "app-%s.exe" % tag)
        block = os.path.join(self.work, "app-%s.block" % tag)
        log("== %s: packing %s (level %d)" % (label, corpus, level))
        pack_s = self.pack(corpus, main, exe, level)
        with open(exe, "rb") as f:
            data = f.read()
        offset, block_size = payload_block.find_block(data)
        with open(block, "wb") as f:
            f.write(data[offset:offset + block_size])
        return exe, block, data, offset, block_size, pack_s

    def measure(self, label, corpus, main):
        args = self.args
        runs, warmup = args.runs, 1
        tag = label.replace("/", "_").replace(" ", "")
        frame = os.path.join(self.work, "app-%s.zst" % tag)
        stream = os.path.join(self.work, "app-%s.stream" % tag)
        # --pack-only measures pack times alone: its first pack (which yields the entry stream
        # for the zstd command line) runs at the lowest level asked for.
        first_level = min(args.levels) if args.pack_only else args.pack_level
        exe, block, data, offset, block_size, first_pack = self.pack_block(label, corpus, main, first_level)
        with open(frame, "wb") as f:
            f.write(data[offset + len(payload_block.HEADER):offset + block_size - payload_block.TRAILER])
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
        times = {"decode": [], "decode_o3": [], "write": [], "extract": [], "cleanup": [], "split_decode": [],
                 "split_rest": [], "unchecked_delete": [], "linux_rm": []}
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
                # After the warm-up the extraction is followed, in the same process, by the
                # clean-up of what it wrote (the warm-up's tree is checked instead).
                clean = ["--cleanup"] if kind == "extract" and run >= warmup else []
                values = parse_pairs(self.wine(kind, win_path(block), win_path(floor_dir), *clean))
                if run >= warmup:
                    times[kind].append(float(values[kind + "_s"]))
                if clean:
                    if values.get("cleanup_left") != "0" or os.path.exists(floor_dir):
                        raise SystemExit("bench: the clean-up left %s behind" % floor_dir)
                    times["cleanup"].append(float(values["cleanup_s"]))
                if kind == "extract" and run >= warmup:
                    extract_memory.append(int(values["after_peak_working_set"]) - int(values["before_working_set"]))
                if run == 0:
                    check_tree(floor_dir, corpus)
            # The delete floors on a tree just written the same way: the fewest calls a Windows
            # program can delete it with, checking nothing, and Linux's own rm -rf (no Wine).
            if run >= warmup:
                clear(floor_dir)
                values = parse_pairs(self.wine("extract", win_path(block), win_path(floor_dir),
                                               "--unchecked-delete"))
                if values.get("unchecked_delete_left") != "0" or os.path.exists(floor_dir):
                    raise SystemExit("bench: the unchecked delete left %s behind" % floor_dir)
                times["unchecked_delete"].append(float(values["unchecked_delete_s"]))
            # The extraction again, its time split into decoding (read_payload) and the rest.
            clear(floor_dir)
            values = parse_pairs(self.wine("extract", win_path(block), win_path(floor_dir), exe=self.bench_split))
            if run >= warmup:
                decoding = float(values["split_read_payload_s"])
                times["split_decode"].append(decoding)
                times["split_rest"].append(float(values["extract_s"]) - decoding)
                start = time.perf_counter()
                subprocess.run(["rm", "-rf", floor_dir], check=True)
                times["linux_rm"].append(time.perf_counter() - start)
            clear(floor_dir)
        for kind, values in times.items():
            r[kind + "_runs"] = values
            r[kind + "_s"] = median(values)
        r["floor_sum_s"] = r["decode_s"] + r["write_s"]
        r["extract_growth_bytes"] = median(extract_memory)
        r["cleanup_per_1000_files_s"] = r["cleanup_s"] / r["files"] * 1000
        log("   decode %.3f s (-O3 build %.3f s), write %.3f s, extraction %.3f s, clean-up %.3f s "
            "(unchecked walk %.3f s, Linux rm -rf %.3f s)" %
            (r["decode_s"], r["decode_o3_s"], r["write_s"], r["extract_s"], r["cleanup_s"],
             r["unchecked_delete_s"], r["linux_rm_s"]))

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

        # The peers and the sweep are compared on the smaller corpora: at 500 MB the NSIS build
        # alone takes many minutes, and the sweep's cost does not depend on the corpus.
        small = r["content_bytes"] <= args.peers_up_to_mb * MiB
        if small:
            self.peers(r, corpus, tag, warmup, runs)

        # Where the end-to-end time goes: the no-op library stamps the moment run_code is
        # called (QueryPerformanceCounter counts alike in every process), which splits a run
        # into "until the application runs" (parent start, extraction, child start, library
        # load) and "after it" (child exit, the parent's deletion of the directory, its exit).
        stamp = os.path.join(self.work, "run-code-stamp.txt")
        before, after = [], []
        for run in range(runs):
            out, called, frequency = self.spawn_timed(exe, env, stamp)
            before.append((called - int(out["start_qpc"])) / frequency)
            after.append((int(out["end_qpc"]) - called) / frequency)
        r["to_app_runs"], r["after_app_runs"] = before, after
        if small:
            r["sweep"] = self.sweep_cost(exe, env, stamp, temp, runs)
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

    def measure_cache(self, label, corpus, main):
        """The verified cache beside the per-run mode and the unpacked floor: end to end, cold
        (empty cache folder before every run), warm with the full and with the light check, the
        application started unpacked by a plain loader, the check alone, peak working sets."""
        args = self.args
        runs, warmup = args.runs, 1
        tag = label.replace("/", "_").replace(" ", "")
        temp = os.path.join(self.work, "temp")
        clear(temp)
        os.makedirs(temp)
        env = ["--env", "TEMP=" + win_path(temp), "--env", "TMP=" + win_path(temp)]
        exes = {}
        for kind, options in (("per_run", []), ("full", ["--cache", "--cache-dir", "{TEMP}\\cache-full"]),
                              ("light", ["--cache", "--cache-check", "light", "--cache-dir", "{TEMP}\\cache-light"])):
            exes[kind] = os.path.join(self.work, "cache-%s-%s.exe" % (tag, kind))
            log("== %s: packing %s (%s, level %d)" % (label, corpus, kind, args.pack_level))
            subprocess.run([self.packer, "--quiet", "--main", main, "--level", str(args.pack_level)] + options +
                           ["-o", exes[kind], corpus], check=True)
        r = {"label": label}

        def timed(exe, n, w):
            out = self.wine("spawn", *env, "--warmup", str(w), "--runs", str(n), "--", win_path(exe))
            values = [float(parse_pairs(line)["e2e_s"]) for line in out.splitlines() if line.startswith("run ")]
            if len(values) != n:
                raise SystemExit("bench: runs missing:\n" + out)
            return values

        def peak(exe):
            return median([int(parse_pairs(self.wine("spawn", *env, "--memory", "--", win_path(exe)))
                                ["parent_peak_working_set"]) for _ in range(runs)])

        r["per_run_runs"] = timed(exes["per_run"], runs, warmup)
        cold = []
        for _ in range(runs):
            clear(os.path.join(temp, "cache-full"))
            cold += timed(exes["full"], 1, 0)
        r["cold_runs"] = cold
        r["cold_peak_working_set"] = 0
        cold_peaks = []
        for _ in range(runs):
            clear(os.path.join(temp, "cache-full"))
            cold_peaks.append(int(parse_pairs(self.wine("spawn", *env, "--memory", "--", win_path(exes["full"])))
                                  ["parent_peak_working_set"]))
        r["cold_peak_working_set"] = median(cold_peaks)
        # Where each mode's application ran (one untimed run each): a start that cannot use the
        # cache falls back to per run silently, and its time is then no cache figure.
        clear(os.path.join(temp, "cache-full"))
        r["cold_from"] = self.ran_from(exes["full"], env, os.path.join(temp, "cache-full"))
        r["warm_full_from"] = self.ran_from(exes["full"], env, os.path.join(temp, "cache-full"))
        r["warm_light_from"] = self.ran_from(exes["light"], env, os.path.join(temp, "cache-light"))
        r["warm_full_runs"] = timed(exes["full"], runs, warmup)
        r["warm_light_runs"] = timed(exes["light"], runs, warmup)
        r["warm_peak_working_set"] = peak(exes["full"])
        r["per_run_peak_working_set"] = peak(exes["per_run"])
        loader = os.path.join(ROOT, "out", "win", "tests", "support", "load_main.exe")
        out = self.wine("spawn", *env, "--warmup", str(warmup), "--runs", str(runs), "--", win_path(loader),
                        win_path(os.path.join(corpus, main)))
        r["unpacked_runs"] = [float(parse_pairs(line)["e2e_s"]) for line in out.splitlines() if line.startswith("run ")]
        entries = [d for d in os.listdir(os.path.join(temp, "cache-full")) if len(d) == 32]
        if len(entries) != 1:
            raise SystemExit("bench: cache folder holds %s" % entries)
        entry = os.path.join(temp, "cache-full", entries[0])
        checks, light_checks = [], []
        for _ in range(runs):
            values = parse_pairs(self.wine("cache-check", win_path(exes["full"]), win_path(entry)))
            checks.append(float(values["check_s"]))
            r["check_held"] = values.get("held") == "1"
            r["files"], r["content_bytes"] = int(values["files"]), int(values["content_bytes"])
            light_checks.append(float(parse_pairs(self.wine("cache-check", win_path(exes["light"]), win_path(entry)))
                                      ["check_s"]))
        r["check_runs"], r["light_check_runs"] = checks, light_checks
        for key in ("per_run", "cold", "warm_full", "warm_light", "unpacked", "check", "light_check"):
            r[key + "_s"] = median(r[key + "_runs"])
        r["check_per_1000_files_s"] = r["check_s"] / r["files"] * 1000
        r["check_per_100_mb_s"] = r["check_s"] / (r["content_bytes"] / 1e8)
        log("   per run %.3f s, cold %.3f s, warm full %.3f s, warm light %.3f s, unpacked %.3f s, check %.3f s "
            "(light %.3f s)" % (r["per_run_s"], r["cold_s"], r["warm_full_s"], r["warm_light_s"], r["unpacked_s"],
                               r["check_s"], r["light_check_s"]))
        log("   ran from: cold %s, warm full %s, warm light %s; the check %s" % (
            r["cold_from"], r["warm_full_from"], r["warm_light_from"],
            "held the entry" if r["check_held"] else "ran out of handles (not held)"))
        return r

    def window_runs(self, label, corpus, main):
        """The extraction phase with the parent's window thread beside it, against the phase
        alone, on the same block, in fresh processes: alone, with the session window only (an
        exe packed with --no-progress-window) and with the progress window as well. The windows
        need a display: the caller runs this under an X server.

        The comparison is of a few per cent, and on these machines one extraction to disk varies
        by 20 % from the next (the kernel writing back the run before): the tree goes to a
        RAM-backed folder where there is one. Each round runs the three kinds in an order turned
        by one from the round before, so that no kind always follows the same one."""
        runs, warmup = self.args.runs, 1
        _, block, _, _, _, _ = self.pack_block(label, corpus, main, self.args.pack_level)
        floor_dir = os.path.join(RAM_FOLDER if os.path.isdir(RAM_FOLDER) else self.work, "ombrix-bench-floor")
        kinds = {"alone": [], "session": ["--session-window"], "progress": ["--progress-window"]}
        order = list(kinds)
        times = {kind: [] for kind in kinds}
        shown = 0
        for run in range(warmup + runs):
            turned = order[run % len(order):] + order[:run % len(order)]
            for kind in turned:
                clear(floor_dir)
                values = parse_pairs(self.wine("extract", win_path(block), win_path(floor_dir), *kinds[kind]))
                if run >= warmup:
                    times[kind].append(float(values["extract_s"]))
                    shown += kind == "progress" and values.get("progress_window_shown") == "1"
        clear(floor_dir)
        # An extraction shorter than the delay never shows the window (nor does one without a
        # display): then there is nothing to hold against the target.
        r = {"label": label, "runs": times, "progress_shown": shown, "progress_runs": runs,
             "floor_dir": floor_dir}
        for kind in kinds:
            r[kind + "_s"] = median(times[kind])
        # The same round's runs side by side: the ratio of each round, then their median.
        r["progress_paired"] = median([p / a for p, a in zip(times["progress"], times["alone"])])
        log("   extraction alone %.3f s, with the session window %.3f s, with the progress window %.3f s "
            "(rounds' median ratio %.3f)" % (r["alone_s"], r["session_s"], r["progress_s"], r["progress_paired"]))
        return r

    def ran_from(self, exe, env, cache_folder):
        """'cache' when the application's library lay in an entry of cache_folder, 'per run'
        otherwise, from the no-op library's stamp."""
        stamp = os.path.join(self.work, "ran-from-stamp.txt")
        if os.path.exists(stamp):
            os.remove(stamp)
        self.wine("spawn", *env, "--env", "OMBRIX_BENCH_TIMESTAMP=" + win_path(stamp), "--", win_path(exe))
        with open(stamp, encoding="utf-8") as f:
            path = [line[len("library_path="):] for line in f.read().splitlines() if line.startswith("library_path=")]
        if not path:
            raise SystemExit("bench: the no-op library reported no path")
        entry = path[0].rsplit("\\", 1)[0].rsplit("\\", 1)[0]
        return "cache" if entry.lower() == win_path(cache_folder).lower() else "per run"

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
    rows.append(("clean-up <= 0.5 x extraction phase",
                 "%.3f s / %.3f s = %.2f x (%.3f s per 1,000 files; unchecked walk %.2f x, Linux rm -rf %.2f x)" % (
                     r["cleanup_s"], r["extract_s"], r["cleanup_s"] / r["extract_s"], r["cleanup_per_1000_files_s"],
                     r["unchecked_delete_s"] / r["extract_s"], r["linux_rm_s"] / r["extract_s"]),
                 verdict(r["cleanup_s"] <= 0.5 * r["extract_s"])))
    limit = 1.6 * r["extract_s"] + 2 * base["process_s"]
    rows.append(("end to end <= 1.6 x extraction phase + two empty process starts",
                 "%.3f s (limit 1.6 x %.3f + 2 x %.3f = %.3f s)" % (r["e2e_s"], r["extract_s"], base["process_s"],
                                                                    limit),
                 verdict(r["e2e_s"] <= limit)))
    if "peer_7za_s" not in r:
        return rows + pack_targets(r)
    rows.append(("end to end faster than 7za extracting the same files",
                 "%.3f s against %.3f s" % (r["e2e_s"], r["peer_7za_s"]), verdict(r["e2e_s"] < r["peer_7za_s"])))
    rows.append(("end to end faster than an NSIS self-extractor writing the same files",
                 "%.3f s against %.3f s" % (r["e2e_s"], r["peer_nsis_s"]), verdict(r["e2e_s"] < r["peer_nsis_s"])))
    return rows + pack_targets(r)


# Pack time against the zstd command line on the same entry stream, both with two threads:
# at the default level, and at level 3, where reading files and writing the exe weigh most.
PACK_TARGETS = ((DEFAULT_LEVEL, 1.1), (3, 1.3))


# The progress window is for an unpack of several seconds: there the target holds. A shorter one
# that still outlasts the delay pays the making of the process's first window (some 50 ms under
# Wine, once) out of less; its ratio is in the table, without a verdict.
SEVERAL_SECONDS = 3.0


def window_targets(r):
    if r["progress_shown"] < r["progress_runs"] or r["alone_s"] < SEVERAL_SECONDS:
        return []
    ratio = r["progress_s"] / r["alone_s"]
    return [("%s: extraction phase with the progress window <= 1.02 x without any window" % r["label"],
             "%.3f s / %.3f s = %.3f x" % (r["progress_s"], r["alone_s"], ratio), verdict(ratio <= 1.02))]


def window_markdown(results, meta):
    lines = ["# The extraction phase beside the parent's windows", "",
             "Measured %s on %s (%d cores, %s); %s under Xvfb. Medians of %d runs after one warm-up, "
             "seconds; the exe packed at level %d. Each run is `ombrix_bench extract` in a fresh process: alone, "
             "with the window thread showing the session window only (`--session-window`, as an exe packed with "
             "`--no-progress-window`), and with the progress window as well (`--progress-window`); the three kinds "
             "run in each round, in an order turned by one from round to round. The tree is written to %s "
             "(RAM-backed where `/dev/shm` is there: to disk, one run varies by some 20 %% from the next). "
             "\"rounds' ratio\": the median of each round's progress / alone." % (
                 meta["date"], meta["host"], meta["cores"], meta["memory"], meta["wine"], meta["runs"],
                 meta["pack_level"], "`" + results[0]["floor_dir"] + "`" if results else "-"), "",
             "| corpus | alone | session window | progress window | session / alone | progress / alone | "
             "rounds' ratio | progress window shown |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %d of %d runs |" % (
            r["label"], r["alone_s"], r["session_s"], r["progress_s"], r["session_s"] / r["alone_s"],
            r["progress_s"] / r["alone_s"], r["progress_paired"], r["progress_shown"], r["progress_runs"]))
    lines += ["", "Target: for a corpus whose extraction alone takes %g s or more and shows the progress window in "
              "every run (an unpack of several seconds, which the window is for); the shorter ones' ratios above "
              "carry no verdict." % SEVERAL_SECONDS,
              "", "| target | measured | |", "|---|---|---|"]
    for r in results:
        for row in window_targets(r):
            lines.append("| %s | %s | %s |" % row)
    lines += ["", "Individual runs:", ""]
    for r in results:
        for kind, values in r["runs"].items():
            lines.append("- %s %s: %s" % (r["label"], kind, ", ".join("%.3f" % v for v in values)))
    return "\n".join(lines) + "\n"


def start_x_server():
    """Xvfb on a display number of its own choosing: (process, ":N")."""
    read_end, write_end = os.pipe()
    # -noreset: the server stays as it is when its last client goes, as Wine's processes come and go.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-noreset",
                               "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        raise SystemExit("bench: Xvfb did not start")
    return server, ":" + number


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
             "Measured %s on %s (%s cores, %s); Windows side under %s, with no display. Each figure is the median of %d runs "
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
    lines += ["", "## Clean-up and peers (Wine)", "",
              "Clean-up: `cleanup_target` on the tree the extraction phase has just written, timed in the same "
              "process right after it. Peers, on the same files, each run into a fresh folder: 7-Zip's `7za.exe` "
              "(7zip-bin 5.2.0, Windows x64) extracting a .7z made at level 5, and an NSIS %s self-extractor "
              "(LZMA, solid, silent) writing into a folder; neither runs anything or deletes anything, where the "
              "packed exe also starts the application and removes its files." % meta.get("nsis", ""), "",
              "The delete floors, each on a tree the extraction phase has just written: the unchecked walk is the "
              "fewest calls a Windows program can delete the tree with (FindFirstFileExW per directory, DeleteFileW "
              "per file, RemoveDirectoryW per directory, nothing verified, so it would follow a link out of the "
              "tree); Linux's `rm -rf` deletes it without Wine, which is what the file system alone costs.", "",
              "| corpus | files | clean-up | per 1,000 files | unchecked walk | Linux rm -rf | extraction phase | "
              "clean-up / extraction | unchecked walk / extraction | end to end | 7za | NSIS | .7z size | "
              "NSIS exe size |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        peers = ("%.3f | %.3f | %d | %d" % (r["peer_7za_s"], r["peer_nsis_s"], r["peer_7z_size"], r["peer_nsis_size"])
                 if "peer_7za_s" in r else "(not run) | | |")
        lines.append("| %s | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.3f | %s |" % (
            r["label"], r["files"], r["cleanup_s"], r["cleanup_per_1000_files_s"], r["unchecked_delete_s"],
            r["linux_rm_s"], r["extract_s"], r["cleanup_s"] / r["extract_s"],
            r["unchecked_delete_s"] / r["extract_s"], r["e2e_s"], peers))
    if len(results) > 1:
        lines += ["", "Growth against the smallest corpus (time per file and per MiB should stay about the same; "
                  "peak working set of the parent should not follow the content):", "",
                  "| corpus | clean-up per 1,000 files | extraction per MiB | end to end per MiB | "
                  "parent peak working set (MiB) |", "|---|---:|---:|---:|---:|"]
        for r in sorted(results, key=lambda r: r["content_bytes"]):
            lines.append("| %s | %.3f | %.4f | %.4f | %.1f |" % (
                r["label"], r["cleanup_per_1000_files_s"], r["extract_s"] / (r["content_bytes"] / MiB),
                r["e2e_s"] / (r["content_bytes"] / MiB), r["parent_peak_working_set"] / MiB))
    lines += ["", "## Stale directory sweep at start (Wine)", "",
              "The same packed exe started with an empty TEMP and with 100 directories of the target "
              "directory's name form that no run holds (12 files in 3 folders each). The sweep runs in the "
              "parent once the child has started, so it does not stand between the start and run_code; it "
              "is bounded to about 1 s and 256 candidates per start.", "",
              "| corpus | stale directories | until run_code | whole run | left afterwards |",
              "|---|---:|---:|---:|---:|"]
    for r in results:
        for stale, v in sorted(r.get("sweep", {}).items()):
            lines.append("| %s | %d | %.3f | %.3f | %d |" % (r["label"], stale, v["to_app_s"], v["e2e_s"], v["left"]))
    lines += ["", "End to end, split at the moment run_code is called (separate runs): until then = parent "
              "start, extraction, child start, library load; after = child exit, the parent's deletion of "
              "the directory, parent exit.", "",
              "| corpus | until run_code | after run_code |", "|---|---:|---:|"]
    for r in results:
        lines.append("| %s | %.3f | %.3f |" % (r["label"], r["to_app_s"], r["after_app_s"]))
    lines += ["", "Individual runs:", ""]
    for r in results:
        for kind in ("e2e", "to_app", "after_app", "extract", "cleanup", "unchecked_delete", "linux_rm", "peer_7za",
                     "peer_nsis", "decode", "decode_o3", "write", "split_decode", "split_rest"):
            if kind + "_runs" in r:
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


def plot_frame(results):
    """(results by payload size, their sizes in MiB, figure, axes) for a plot against payload
    size, or None without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("bench: matplotlib is missing, no plot")
        return None
    results = sorted(results, key=lambda r: r["content_bytes"])
    x = [r["content_bytes"] / MiB for r in results]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=110)
    return results, x, fig, ax


def label_axes(ax, x):
    """Log scales when the sizes span more than 20 times, and the axes' labels."""
    if len(x) > 1 and x[-1] / x[0] > 20:
        ax.set_xscale("log")
        ax.set_yscale("log")
    ax.set_xlabel("payload content (MiB)")
    ax.set_ylabel("time (s), median")


def plot(results, path):
    frame = plot_frame(results)
    if frame is None:
        return False
    results, x, fig, ax = frame
    for key, label, style in (("e2e_s", "end to end (packed no-op app)", "o-"),
                              ("extract_s", "extraction phase", "s-"),
                              ("cleanup_s", "clean-up", "x-"),
                              ("peer_7za_s", "7za extracting the same files", "P--"),
                              ("peer_nsis_s", "NSIS self-extractor, same files", "*--"),
                              ("floor_sum_s", "decode floor + write floor", "^--"),
                              ("decode_s", "decode floor", "v:"),
                              ("write_s", "write floor", "d:")):
        points = [(r["content_bytes"] / MiB, r[key]) for r in results if key in r]
        if points:
            ax.plot([p[0] for p in points], [p[1] for p in points], style, label=label)
    for r in results:
        ax.annotate(r["label"], (r["content_bytes"] / MiB, r["e2e_s"]), textcoords="offset points",
                    xytext=(4, 6), fontsize=8)
    label_axes(ax, x)
    ax.set_title("Ombrix onefile under Wine: time against payload size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    return True


def cache_verdict(ok, ran_from):
    return verdict(ok) if ran_from == "cache" else "MISS (ran per run)"


def cache_targets(r):
    return [
        ("warm, full check <= 0.35 x per run (%s)" % r["label"], "%.3f / %.3f = %.2f" % (
            r["warm_full_s"], r["per_run_s"], r["warm_full_s"] / r["per_run_s"]),
         cache_verdict(r["warm_full_s"] <= 0.35 * r["per_run_s"], r["warm_full_from"])),
        ("warm, light check <= 1.5 x unpacked (%s)" % r["label"], "%.3f / %.3f = %.2f" % (
            r["warm_light_s"], r["unpacked_s"], r["warm_light_s"] / r["unpacked_s"]),
         cache_verdict(r["warm_light_s"] <= 1.5 * r["unpacked_s"], r["warm_light_from"])),
        ("cold <= 0.75 x per run (%s)" % r["label"], "%.3f / %.3f = %.2f" % (
            r["cold_s"], r["per_run_s"], r["cold_s"] / r["per_run_s"]),
         cache_verdict(r["cold_s"] <= 0.75 * r["per_run_s"], r["cold_from"])),
    ]


def run_meta(now, args):
    """What every results file says of its run: when, where and how many runs per figure."""
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return {"date": now.strftime("%Y-%m-%d %H:%M"), "host": platform.platform(), "cores": os.cpu_count(),
            "memory": "%.0f GiB" % mem, "runs": args.runs}


def wine_version():
    return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()


def save_results(out, now, suffix, text, record):
    """Writes results.md (text) and results.json (record) into a new folder under out/results,
    named by the time and suffix; returns the folder."""
    folder = os.path.join(out, "results", now.strftime("%Y-%m-%d-%H%M%S") + suffix)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump(record, f, indent=1)
    return folder


def save_and_show(out, now, suffix, text, record):
    """save_results, then the text and where it went on standard output."""
    folder = save_results(out, now, suffix, text, record)
    print()
    print(text)
    print("bench: results in %s" % folder)
    return folder


def cache_main(bench, corpora):
    base = bench.baseline()
    results = [bench.measure_cache(label, directory, main_name) for label, directory, main_name in corpora]
    now = datetime.datetime.now()
    lines = ["# Verified cache, %s" % now.strftime("%Y-%m-%d %H:%M"), "",
             "Wine %s with no display, %d cores, pack level %d, median of %d runs; Wine's empty process %.3f s, idle peak working "
             "set %.1f MiB." % (subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip(),
                               os.cpu_count(), bench.args.pack_level, bench.args.runs, base["process_s"],
                               base["parent_peak_working_set"] / MiB), "",
             "| corpus | files | per run | cold | warm full | warm light | unpacked (loader) | check full | check light "
             "| full check per 1,000 files | per 100 MB | peak WS per run (parent) | cold | warm | ran from (cold, "
             "warm full, warm light) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        held = "" if r["check_held"] else " (not held)"
        lines.append("| %s | %d | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s | %.3f s%s | %.3f s%s | %.3f s%s | %.3f s%s "
                     "| %.1f MiB | %.1f MiB | %.1f MiB | %s, %s, %s |" % (
                         r["label"], r["files"], r["per_run_s"], r["cold_s"], r["warm_full_s"], r["warm_light_s"],
                         r["unpacked_s"], r["check_s"], held, r["light_check_s"], held, r["check_per_1000_files_s"],
                         held, r["check_per_100_mb_s"], held, r["per_run_peak_working_set"] / MiB,
                         r["cold_peak_working_set"] / MiB, r["warm_peak_working_set"] / MiB, r["cold_from"],
                         r["warm_full_from"], r["warm_light_from"]))
    if not all(r["check_held"] for r in results):
        lines += ["", "(not held): the check ran out of handles before the end of the entry (under Wine the "
                  "server's open-file limit, ulimit -n %s here, against one handle per file and folder held); "
                  "such a start runs per run and its times are no cache figures." % bench.open_file_limit]
    lines += ["", "| target | measured | verdict |", "|---|---|---|"]
    rows = [row for r in results for row in cache_targets(r)]
    lines += ["| %s | %s | %s |" % row for row in rows]
    text = "\n".join(lines) + "\n"
    folder = save_results(bench.out, now, "-cache", text, {"baseline": base, "results": results})
    plotted = cache_plot(results, os.path.join(folder, "plot.png"))
    print()
    print(text)
    print("bench: results in %s%s" % (folder, " (with plot.png)" if plotted else ""))
    return 1 if [1 for _, _, v in rows if v != "PASS"] else 0


def cache_plot(results, path):
    """The cache's modes, the per-run mode and the unpacked start against payload size; the
    check alone dotted. A mode that ran per run is marked with a cross."""
    frame = plot_frame(results)
    if frame is None:
        return False
    results, x, fig, ax = frame
    for key, label, style, source in (("per_run_s", "per run (no cache)", "o-", None),
                                      ("cold_s", "cache, cold", "s-", "cold_from"),
                                      ("warm_full_s", "cache, warm, full check", "^-", "warm_full_from"),
                                      ("warm_light_s", "cache, warm, light check", "v-", "warm_light_from"),
                                      ("unpacked_s", "unpacked (plain loader)", "d--", None),
                                      ("check_s", "full check alone", "x:", None)):
        line, = ax.plot(x, [r[key] for r in results], style, label=label)
        fell_back = [(xi, r[key]) for xi, r in zip(x, results) if source and r[source] != "cache"]
        if fell_back:
            ax.plot([p[0] for p in fell_back], [p[1] for p in fell_back], "X", markersize=11,
                    color=line.get_color(), label=label + ": ran per run")
    label_axes(ax, x)
    ax.set_title("Ombrix onefile under Wine: the verified cache against payload size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    return True


def main():
    parser = argparse.ArgumentParser(description="Ombrix onefile benchmarks")
    parser.add_argument("--sizes", default=None, help="corpus sizes in MB, comma-separated, each optionally "
                        "with :FILES for a fixed number of files (default 5,55 without --dir, none with it)")
    parser.add_argument("--pack-level", type=int, default=DEFAULT_LEVEL,
                        help="level of the exe that is measured (default %d)" % DEFAULT_LEVEL)
    parser.add_argument("--dir", action="append", default=[], help="benchmark this folder (repeatable)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--levels", default="3,9,19")
    parser.add_argument("--pack-runs", type=int, default=0, help="pack timing runs (default: --runs)")
    parser.add_argument("--all-levels-up-to-mb", type=float, default=100,
                        help="larger corpora are packed at the default level only")
    parser.add_argument("--peers-up-to-mb", type=float, default=100,
                        help="larger corpora are measured without the peers and the sweep")
    parser.add_argument("--large-pack-runs", type=int, default=1)
    parser.add_argument("--packer", default=os.path.join(ROOT, "out", "bin", "ombrix-pack"))
    parser.add_argument("--pack-only", action="store_true",
                        help="measure pack times only (no Wine): --levels, --pack-runs")
    parser.add_argument("--cache", action="store_true",
                        help="measure the verified cache only: per run, cold, warm (full, light), unpacked")
    parser.add_argument("--windows", action="store_true",
                        help="only the extraction phase with and without the parent's windows (under Xvfb)")
    parser.add_argument("--start-vs-baseline", action="store_true",
                        help="only the start (per run; cold and warm where the baseline has the cache) of the "
                        "console and the GUI exe beside a baseline release's, with no display and on X servers")
    parser.add_argument("--baseline", default=None, help="the baseline's git revision (default: the latest "
                        "release tag, else %s)" % BASELINE_COMMIT)
    parser.add_argument("--no-bare-x", action="store_true",
                        help="--start-vs-baseline without the X server without a window manager")
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "bench"))
    args = parser.parse_args()
    args.levels = [int(v) for v in args.levels.split(",") if v]
    if args.sizes is None:
        args.sizes = "" if args.dir else "55" if args.start_vs_baseline else "5,55"
    if args.runs < 5:
        log("bench: note: fewer than 5 runs per figure")
    bench = Bench(args)
    bench.open_file_limit = subprocess.run(["sh", "-c", "ulimit -n"], capture_output=True, text=True).stdout.strip()
    corpora = []
    for spec in [v for v in args.sizes.split(",") if v]:
        size, _, files = spec.partition(":")
        directory, main_name = bench.generated_corpus(float(size), int(files or 0))
        corpora.append(("%g MB" % float(size) + (" / %s files" % files if files else ""), directory, main_name))
    for folder in args.dir:
        directory, main_name = bench.folder_corpus(folder)
        corpora.append((os.path.basename(folder.rstrip("/")), directory, main_name))
    if not corpora:
        raise SystemExit("bench: nothing to measure")

    # The windows and the start comparison choose their displays; the rest runs with none, as the
    # results say (run.sh's Wine server was started so).
    if not (args.windows or args.start_vs_baseline):
        os.environ["DISPLAY"] = ""
    if args.cache:
        return cache_main(bench, corpora)
    if args.windows:
        return window_main(bench, corpora, args)
    if args.start_vs_baseline:
        return start_vs_baseline_main(bench, corpora, args)
    base = None if args.pack_only else bench.baseline()
    results = [bench.measure(label, directory, main_name) for label, directory, main_name in corpora]
    now = datetime.datetime.now()
    meta = run_meta(now, args)
    if not args.pack_only:
        meta["wine"] = wine_version()
        meta["nsis"] = subprocess.run([bench.nsis(), "-VERSION"], capture_output=True, text=True).stdout.strip()
        meta["pack_level"] = args.pack_level
    text = pack_markdown(results, meta) if args.pack_only else markdown(results, meta, base)
    folder = save_results(bench.out, now, "", text, {"meta": meta, "baseline": base, "results": results})
    plotted = False if args.pack_only else plot(results, os.path.join(folder, "plot.png"))
    print()
    print(text)
    print("bench: results in %s%s" % (folder, " (with plot.png)" if plotted else ""))
    rows = [row for r in results for row in (pack_targets(r) if args.pack_only else targets(r, base))]
    missed = [1 for _, _, v in rows if v != "PASS"]
    return 1 if missed else 0


def restart_wine_server(display):
    """The run's Wine server, restarted so that the next Wine process makes the session's desktop
    on display (none for ""): Wine fixes a desktop's display driver when it makes it."""
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=env, stderr=subprocess.DEVNULL)
    # The first Wine process of a server starts the session's services, which keep the standard
    # handles they were given for as long as the server runs: theirs go nowhere, not into a pipe
    # that a measured start is read through.
    subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def window_main(bench, corpora, args):
    server, display = start_x_server()
    os.environ["DISPLAY"] = display
    restart_wine_server(display)
    try:
        results = [bench.window_runs(label, directory, main_name) for label, directory, main_name in corpora]
    finally:
        os.environ["DISPLAY"] = ""
        restart_wine_server("")
        server.terminate()
        server.wait()
    now = datetime.datetime.now()
    meta = dict(run_meta(now, args), pack_level=args.pack_level, wine=wine_version())
    text = window_markdown(results, meta)
    save_and_show(bench.out, now, "-windows", text, {"meta": meta, "results": results})
    missed = [1 for r in results for _, _, v in window_targets(r) if v != "PASS"]
    return 1 if missed else 0


# -- the start against a baseline release -------------------------------------------------------
# The named commit the comparison falls back to when the repository has no release tag: the last
# release before the launcher made windows.
BASELINE_COMMIT = "9b08412"
# A start may take at most this much longer than the baseline's (medians).
BASELINE_LIMIT = 1.03


def git(*arguments):
    return subprocess.run(["git", "-C", ROOT] + list(arguments), check=True, capture_output=True,
                          text=True).stdout.strip()


def default_baseline():
    """The latest release tag (v<digits>..., by version order), else BASELINE_COMMIT."""
    tags = git("tag", "--list", "v[0-9]*", "--sort=-v:refname").split()
    return tags[0] if tags else BASELINE_COMMIT


def build_baseline(rev, out):
    """The packer of revision rev, built by that revision's own scripts/build.sh from a git archive
    of it in OUT/baseline-<short hash>/ (kept: a later run with the same revision builds nothing).
    Returns (packer, full commit, short hash)."""
    try:
        commit = git("rev-parse", "--verify", "--quiet", rev + "^{commit}")
    except subprocess.CalledProcessError:
        raise SystemExit("bench: --baseline %s is no commit of this repository" % rev)
    short = git("rev-parse", "--short=7", commit)
    folder = os.path.join(out, "baseline-" + short)
    packer = os.path.join(folder, "out", "bin", "ombrix-pack")
    stamp = os.path.join(folder, "baseline-commit")
    if os.path.exists(stamp) and open(stamp).read().strip() == commit and os.access(packer, os.X_OK):
        return packer, commit, short
    log("== baseline %s (%s): building in %s" % (rev, short, folder))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", "--format=tar", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", folder], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise SystemExit("bench: git archive %s failed" % commit)
    # zstd for both sides is set-up, not build: this tree's copies serve when the revision's own
    # set-up accepts them (it checks their version and builds them otherwise).
    for name in ("zstd-win64", "zstd-host"):
        mine = os.path.join(ROOT, "out", "deps", name)
        if os.path.exists(os.path.join(mine, "VERSION")):
            shutil.copytree(mine, os.path.join(folder, "out", "deps", name))
    build_log = os.path.join(folder, "build.log")
    with open(build_log, "w") as f:
        for script in ("setup-zstd.sh", "build.sh"):
            if os.path.exists(os.path.join(folder, "scripts", script)):
                if subprocess.run(["bash", os.path.join(folder, "scripts", script)], stdout=f,
                                  stderr=subprocess.STDOUT).returncode != 0 and script == "setup-zstd.sh":
                    raise SystemExit("bench: the baseline's set-up failed; see %s" % build_log)
    # A failure elsewhere in the baseline's tree (a test, say) does not matter once its packer is in place.
    if not os.access(packer, os.X_OK):
        raise SystemExit("bench: the baseline's build made no packer; see %s" % build_log)
    with open(stamp, "w") as f:
        f.write(commit + "\n")
    return packer, commit, short


def packer_has(packer, option):
    help_text = subprocess.run([packer, "--help"], capture_output=True, text=True)
    return option in help_text.stdout + help_text.stderr


def wine_temp_folder():
    """The Unix path of the Windows TEMP of the run's prefix, as run.sh's wine_up found it
    (scripts/wine-env.sh)."""
    temp = os.environ.get("OMBRIX_WINE_TEMP")
    if not temp or not os.path.isdir(temp):
        raise SystemExit("bench: OMBRIX_WINE_TEMP names no folder: run the benchmarks through bench/run.sh")
    return temp


def wine_desktop_processes():
    """The process IDs of the desktop processes (explorer.exe /desktop) of this run's Wine prefix."""
    prefix = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode()
    found = []
    for pid in [p for p in os.listdir("/proc") if p.isdigit()]:
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read()
            if b"explorer.exe" not in command.lower():
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if prefix in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_for_no_desktop(timeout_s=30):
    """Waits until the session has no desktop process. One that is still there from the start
    before (it ends about a second after the session's last window) would serve the next start,
    which then makes none of its own: back to back, every start but the first would be spared it."""
    deadline = time.monotonic() + timeout_s
    while wine_desktop_processes():
        if time.monotonic() > deadline:
            raise SystemExit("bench: Wine's desktop process did not end within %d s" % timeout_s)
        time.sleep(0.05)


def timed_script_start(exe):
    """One start of exe as a script starts it, `wine EXE` with its output on a pipe read to the
    end: (seconds until the pipe closed, seconds until the exe's process ended). A process the exe
    leaves behind with its standard handles (Wine's desktop process, when the exe made the
    session's first window) keeps the pipe open after the exe has ended."""
    ended = {}
    start = time.perf_counter()
    process = subprocess.Popen(["wine", exe], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)

    def wait():
        process.wait()
        ended["at"] = time.perf_counter()
    waiter = threading.Thread(target=wait)
    waiter.start()
    output = process.stdout.read()
    closed = time.perf_counter()
    waiter.join()
    process.stdout.close()
    if process.returncode != 0:
        raise SystemExit("bench: %s ended with status %d:\n%s" % (exe, process.returncode,
                                                                   output.decode(errors="replace")))
    return closed - start, ended["at"] - start


# The displays a start is measured on: (key, words for the table, window manager?, X server?).
START_DISPLAYS = (("none", "no display", False, False),
                  ("wm", "X server with a window manager (openbox)", True, True),
                  ("x", "X server without a window manager", False, True))


def window_manager():
    openbox = shutil.which("openbox")
    if openbox is None:
        log("bench: installing openbox")
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "openbox"], check=True,
                       capture_output=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        openbox = shutil.which("openbox")
    return openbox


def start_window_manager(display, work):
    """openbox on display, returned once it has started (its --startup command ran)."""
    ready = os.path.join(work, "window-manager-ready")
    if os.path.exists(ready):
        os.remove(ready)
    manager = subprocess.Popen([window_manager(), "--sm-disable", "--startup", "touch " + ready],
                               env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not os.path.exists(ready):
        if manager.poll() is not None or time.monotonic() > deadline:
            manager.kill()
            raise SystemExit("bench: openbox did not start on %s" % display)
        time.sleep(0.05)
    return manager


class StartKind:
    """One exe of the comparison: which build, which subsystem, which start."""
    def __init__(self, build, subsystem, start, exe, cache_folder=None):
        self.build, self.subsystem, self.start, self.exe, self.cache_folder = build, subsystem, start, exe, cache_folder

    @property
    def key(self):
        return "%s %s %s" % (self.build, self.subsystem, self.start)


def start_kinds(bench, label, corpus, main, packers, with_cache):
    """Packs the corpus with each build's own packer, console and GUI; with_cache adds a cache exe of
    each subsystem for the cold start and one for the warm start (each a cache folder of its own)."""
    tag = label.replace("/", "_").replace(" ", "")
    temp = wine_temp_folder()
    kinds = []
    for build, packer in packers:
        for subsystem, subsystem_options in (("console", ["--console"]), ("GUI", [])):
            starts = [("per run", [])]
            if with_cache:
                starts += [(start, ["--cache", "--cache-dir", "{TEMP}\\ombrix-start-%s-%s-%s" % (
                    build, subsystem.lower(), start)]) for start in ("cold", "warm")]
            for start, options in starts:
                exe = os.path.join(bench.work, "start-%s-%s-%s-%s.exe" % (tag, build, subsystem.lower(),
                                                                          start.replace(" ", "-")))
                log("== %s: packing with the %s packer (%s, %s)" % (label, build, subsystem, start))
                subprocess.run([packer, "--quiet", "--main", main, "--level", str(bench.args.pack_level)] +
                               subsystem_options + options + ["-o", exe, corpus], check=True)
                folder = os.path.join(temp, options[-1].split("\\", 1)[1]) if options else None
                kinds.append(StartKind(build, subsystem, start, exe, folder))
    return kinds


def start_rounds(kinds, runs, warmup):
    """warmup + runs rounds of one start of each kind, in an order turned by one from round to round;
    a cold start gets an emptied cache folder first. {kind key: (pipe times, exit times)}."""
    times = {kind.key: ([], []) for kind in kinds}
    for run in range(warmup + runs):
        turned = kinds[run % len(kinds):] + kinds[:run % len(kinds)]
        for kind in turned:
            if kind.start == "cold":
                clear(kind.cache_folder)
            wait_for_no_desktop()
            pipe_s, exit_s = timed_script_start(win_path(kind.exe))
            if run >= warmup:
                times[kind.key][0].append(pipe_s)
                times[kind.key][1].append(exit_s)
    return times


def start_vs_baseline_main(bench, corpora, args):
    rev = args.baseline or default_baseline()
    baseline_packer, commit, short = build_baseline(rev, bench.out)
    with_cache = packer_has(baseline_packer, "--cache")
    packers = (("current", bench.packer), ("baseline", baseline_packer))
    head = git("rev-parse", "--short=7", "HEAD")
    dirty = bool(git("status", "--porcelain", "--untracked-files=no"))
    server, display = start_x_server()
    manager = None
    results = []
    try:
        for label, corpus, main in corpora:
            kinds = start_kinds(bench, label, corpus, main, packers, with_cache)
            r = {"label": label, "displays": {}}
            for key, words, with_manager, with_x in START_DISPLAYS:
                if key == "x" and args.no_bare_x:
                    continue
                shown = display if with_x else ""
                if with_manager and manager is None:
                    manager = start_window_manager(display, bench.work)
                if not with_manager and manager is not None:
                    manager.terminate()
                    manager.wait()
                    manager = None
                # The desktop's display driver is fixed when the session's first window is made.
                os.environ["DISPLAY"] = shown
                restart_wine_server(shown)
                measured = [k for k in kinds if key != "x" or k.subsystem == "GUI"]
                log("== %s, %s: %d rounds of %d starts" % (label, words, args.runs + 1, len(measured)))
                times = start_rounds(measured, args.runs, 1)
                r["displays"][key] = {k: {"pipe_runs": p, "exit_runs": e, "pipe_s": median(p), "exit_s": median(e)}
                                      for k, (p, e) in times.items()}
                for k in measured:
                    if k.build == "current":
                        mine = r["displays"][key][k.key]
                        theirs = r["displays"][key][k.key.replace("current", "baseline", 1)]
                        log("   %s %s: %.3f s against %.3f s (%.2f x)" % (
                            k.subsystem, k.start, mine["pipe_s"], theirs["pipe_s"], mine["pipe_s"] / theirs["pipe_s"]))
            results.append(r)
    finally:
        if manager is not None:
            manager.terminate()
            manager.wait()
        os.environ["DISPLAY"] = ""
        restart_wine_server("")
        server.terminate()
        server.wait()
    now = datetime.datetime.now()
    meta = dict(run_meta(now, args), pack_level=args.pack_level, wine=wine_version(), **{
            "current": head + (" with uncommitted changes" if dirty else ""), "baseline": "%s (%s)" % (rev, short),
            "baseline_commit": commit, "baseline_cache": with_cache,
            "command": " ".join(["bench/run.sh"] + sys.argv[1:])})
    text = start_markdown(results, meta)
    save_and_show(bench.out, now, "-start-vs-baseline", text, {"meta": meta, "results": results})
    missed = [1 for r in results for row in start_rows(r) if row[-1] not in ("PASS", "")]
    return 1 if missed else 0


# Which (subsystem, display) pairs are held against the limit. The GUI exe with no display is not
# how users run a windowed application (Wine then makes its desktop without a driver), nor is an X
# server without a window manager: their ratios are shown without a verdict.
START_VERDICTS = {("console", "none"), ("console", "wm"), ("GUI", "wm")}
START_CASES = (("console", "none"), ("GUI", "none"), ("GUI", "wm"), ("console", "wm"), ("GUI", "x"))
# The figure a verdict is on: a console exe is read through a pipe by the scripts that run it, so its
# start lasts until the pipe closes; a GUI exe is started from the desktop, and its start lasts until
# its process ends (Wine's desktop process, which a window of the exe starts and which outlives it by
# about a second, holds a pipe it was started with; that figure is shown beside).
START_JUDGED = {"console": "pipe", "GUI": "exit"}
START_JUDGED_WORDS = {"pipe": "pipe closed", "exit": "process ended"}


def start_rows(r):
    """(case, display words, start, pipe: current, baseline, ratio; process ended: current, baseline,
    ratio; the figure judged, verdict) per case measured."""
    words = {key: text for key, text, _, _ in START_DISPLAYS}
    rows = []
    for subsystem, display in START_CASES:
        measured = r["displays"].get(display)
        if measured is None:
            continue
        for start in ("per run", "cold", "warm"):
            mine = measured.get("current %s %s" % (subsystem, start))
            theirs = measured.get("baseline %s %s" % (subsystem, start))
            if mine is None or theirs is None:
                continue
            ratios = {figure: mine[figure + "_s"] / theirs[figure + "_s"] for figure in ("pipe", "exit")}
            judged = START_JUDGED[subsystem]
            result = verdict(ratios[judged] <= BASELINE_LIMIT) if (subsystem, display) in START_VERDICTS else ""
            rows.append(("%s exe" % subsystem, words[display], start, mine["pipe_s"], theirs["pipe_s"], ratios["pipe"],
                         mine["exit_s"], theirs["exit_s"], ratios["exit"],
                         START_JUDGED_WORDS[judged] if result else "", result))
    return rows


def start_markdown(results, meta):
    lines = ["# The start against a baseline release", "", "`%s`" % meta["command"], "",
             "Measured %s on %s (%d cores, %s); %s. This tree: %s; the baseline: %s, built by its own "
             "`scripts/build.sh` and packed with its own packer. Each corpus packed at level %d with the no-op main "
             "library, console (`--console`) and GUI. Each figure is the median of %d starts after one warm-up "
             "round; every round starts each exe of the display once, in an order turned by one from round to "
             "round (this tree's and the baseline's exes alternate in the same run). Each start begins when the Wine session has no desktop process (`explorer.exe /desktop`) left from the one before, as when a script runs the exe once: one still running would serve the start, which then makes none of its own. A start is `wine EXE` from "
             "the bench, as a script runs it, with its output on a pipe: the time until the pipe closed (what "
             "`$(...)` or a CI log waits for), and beside it the time until the exe's process ended. Wine runs "
             "without address space randomisation, a fresh Wine server per display." % (
                 meta["date"], meta["host"], meta["cores"], meta["memory"], meta["wine"], meta["current"],
                 meta["baseline"], meta["pack_level"], meta["runs"]), ""]
    if not meta["baseline_cache"]:
        lines += ["The baseline's packer has no `--cache`: the cache's cold and warm starts are not compared.", ""]
    lines += ["Verdict: PASS when this tree's start takes at most %.2f x the baseline's (medians), for the console "
              "exe with no display and both exes on an X server with a window manager; judged for the console exe "
              "until the pipe closed (scripts read it through one), for the GUI exe until its process ended (it is "
              "started from the desktop; Wine's desktop process, which the exe's first window starts and which "
              "outlives it by about a second, holds a pipe it was started with, shown beside). The GUI exe with no "
              "display (Wine makes its desktop without a display driver, not how users run a windowed application) "
              "and on an X server without a window manager are shown without a verdict." % BASELINE_LIMIT, ""]
    for r in results:
        lines += ["## %s" % r["label"], "",
                  "| case | display | start | pipe closed: this tree | baseline | ratio | process ended: this tree | "
                  "baseline | ratio | judged on | verdict |", "|---|---|---|---:|---:|---:|---:|---:|---:|---|---|"]
        for row in start_rows(r):
            lines.append("| %s | %s | %s | %.3f s | %.3f s | %.2f | %.3f s | %.3f s | %.2f | %s | %s |" % row)
        lines.append("")
    lines += ["Individual runs (pipe closed; process ended), seconds:", ""]
    words = {key: text for key, text, _, _ in START_DISPLAYS}
    for r in results:
        for display, measured in r["displays"].items():
            for key, values in measured.items():
                lines.append("- %s, %s, %s: %s; %s" % (r["label"], words[display], key,
                                                       ", ".join("%.3f" % v for v in values["pipe_runs"]),
                                                       ", ".join("%.3f" % v for v in values["exit_runs"])))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
