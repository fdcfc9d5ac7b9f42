#!/usr/bin/env python3
"""Paired install benchmark against the development service on loopback HTTPS.

For each release it runs interleaved rounds (launcher install, curl, launcher install, curl ...)
and then interleaved verification rounds (launcher verify pass, sha256sum ...), and reports the
median of each side and the median and min-max of the per-pair ratios, so that load from other
work on the machine hits both sides of a pair alike. It also counts the system calls of one
install, one curl fetch, one verify pass and one sha256sum run with `strace -c -f`, and prints
the machine's conditions (CPU model, SHA extensions, load, CPU pressure) with the figures.

  bench.py BUILD_DIR WORK_DIR

Environment (all optional):
  TORVI_BENCH_PAIRS       rounds per side and release (default 5)
  TORVI_BENCH_SETS        releases to run, comma-separated, from: release, big, 2000, 5000,
                          10000, 20000 (default all). "release" is one big file and small files
                          up to 20,000 entries, "big" the big file alone, a number that many
                          entries of small files.
  TORVI_BENCH_SMALL_FILES small files of "release" (default 19994)
  TORVI_BENCH_BIG_MIB     size of the big file in MiB (default 1024)
  TORVI_BENCH_STRACE      the release whose system calls are counted (default 2000; "none" skips)
  TORVI_BENCH_BEFORE      a second build folder (the code before a change): each round then runs
                          its install and verification too, beside the first build's, and the
                          report adds the ratios of the first build to this one
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

# Every release names these five besides its game data (the layout file is the one the launcher
# writes for the project, so that it verifies after the install).
STANDARD_FILES = 5
ENTRY_LIMIT = 20000
ROUND_TIMEOUT = 900


def log(text):
    print(text, file=sys.stderr, flush=True)


def run_measured(argv, cwd=None, env=None, stdout=subprocess.DEVNULL, stderr=None):
    """Runs argv to its end; gives (wall seconds, CPU seconds of it and its children, stdout, stderr)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdout=stdout, stderr=stderr)
    deadline = start + ROUND_TIMEOUT
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise RuntimeError("timed out: %s" % " ".join(argv))
        time.sleep(0.002)
    wall = time.monotonic() - start
    out = process.stdout.read().decode() if process.stdout else ""
    err = process.stderr.read().decode() if process.stderr else ""
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError("%s ended with %d: %s" % (argv[0], code, err.strip()))
    return wall, usage.ru_utime + usage.ru_stime, out, err


def machine_conditions():
    model = "unknown"
    sha_ni = 0
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name") and model == "unknown":
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags") and " sha_ni" in line:
                sha_ni += 1
    with open("/proc/loadavg") as load:
        loadavg = " ".join(load.read().split()[:3])
    pressure = "n/a"
    try:
        with open("/proc/pressure/cpu") as cpu:
            pressure = cpu.readline().strip()
    except OSError:
        pass
    return {"model": model, "sha_ni": sha_ni, "cpus": os.cpu_count(), "load": loadavg, "pressure": pressure}


def sync():
    subprocess.run(["sync"], check=True)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


class Pool:
    """The generated contents every release links its files from: one big file and the small files."""

    def __init__(self, work, big_mib, small):
        self.root = os.path.join(work, "pool")
        self.big = os.path.join(self.root, "big.pak")
        self.small = []
        os.makedirs(self.root, exist_ok=True)
        log("generating the contents: one %d MiB file and %d small files" % (big_mib, small))
        with open("/dev/urandom", "rb") as random, open(self.big, "wb") as out:
            for _ in range(big_mib):
                out.write(random.read(1 << 20))
        folder = os.path.join(self.root, "small")
        os.makedirs(folder, exist_ok=True)
        for i in range(small):
            path = os.path.join(folder, "asset%05d.bin" % i)
            with open(path, "wb") as out:
                out.write(os.urandom(512 + (i * 37) % 7680))
            self.small.append(path)


class Release:
    """One published release and the development service that serves it."""

    def __init__(self, name, build, work, pool, big, small):
        self.name = name
        self.build = build
        self.work = work
        self.root = os.path.join(work, name)
        self.rounds = 0
        self.project = os.path.join(self.root, "project0")
        self.local = os.path.join(self.root, "local0")
        self.entries = small + STANDARD_FILES + (1 if big else 0)
        self.small = small
        self.big = big
        files = os.path.join(self.root, "files")
        remove(self.root)
        os.makedirs(os.path.join(files, "Game", "Data"))
        os.makedirs(os.path.join(files, "Runtime", "native", "python"))
        if big:
            os.link(pool.big, os.path.join(files, "Game", "Data", "big.pak"))
        for i in range(small):
            folder = os.path.join(files, "Game", "Assets", "%03d" % (i // 200))
            os.makedirs(folder, exist_ok=True)
            os.link(pool.small[i], os.path.join(folder, os.path.basename(pool.small[i])))
        for path, text in (("Game/torvi.exe", "game"), ("Launcher.exe", "launcher"), ("Runtime.exe", "runtime"),
                           ("Runtime/native/python/runtime.json", "{}")):
            with open(os.path.join(files, path), "w") as out:
                out.write(text)
        # The install places and checks the catalog's layout file, then writes its own for the project.
        with open(os.path.join(files, "Runtime", "layout.json"), "w") as out:
            out.write('{"client_root":"..","client_runtime":".","game_root":"%s","schema_version":1}'
                      % os.path.join(self.project, "GameFiles", "Game"))
        self.published = os.path.join(self.root, "published")
        subprocess.run([os.path.join(build, "tools/sign_envelope/torvi_sign_envelope"), "publish",
                        os.path.join(work, "pki/update-key.seed"), files, "1", self.published], check=True)
        self.bytes = sum(os.path.getsize(os.path.join(self.published, "blobs", f))
                         for f in os.listdir(os.path.join(self.published, "blobs")))
        with open(os.path.join(work, "pki/update-key.pub")) as key:
            self.key = key.read().strip()
        self.ca = os.path.join(work, "pki/ca.pem")
        self.service = None

    def start(self):
        ports = os.path.join(self.root, "ports")
        self.service = subprocess.Popen(
            [os.path.join(self.build, "tools/dev_update_service/torvi_dev_update_service"),
             "--published", self.published, "--cert", os.path.join(self.work, "pki/server.pem"),
             "--key", os.path.join(self.work, "pki/server-key.pem"), "--docs-port", "0", "--cdn-port", "0",
             "--port-file", ports], stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(ports) and os.path.getsize(ports) > 0:
                break
            time.sleep(0.05)
        with open(ports) as f:
            docs, cdn = f.read().split()
        self.catalog_url = "https://127.0.0.1:%s/desktop-updates/game.json" % docs
        self.base = "https://127.0.0.1:%s/windows/game" % cdn
        with open(os.path.join(self.root, "curl.cfg"), "w") as cfg:
            for blob in sorted(os.listdir(os.path.join(self.published, "blobs"))):
                cfg.write('url = "%s/blobs/%s"\noutput = "%s/curl/%s"\n' % (self.base, blob, self.root, blob))

    def stop(self):
        if self.service:
            self.service.kill()
            self.service.wait()
            self.service = None

    def bench_binary(self, build=None):
        return os.path.join(build or self.build, "bench/install/torvi_bench_install")

    def install_argv(self, build=None):
        return [self.bench_binary(build), "install", self.catalog_url, self.base, self.key, self.ca,
                os.path.join(self.project, "GameFiles")]

    def verify_argv(self, build=None):
        return [self.bench_binary(build), "verify", self.key, os.path.join(self.project, "GameFiles")]

    def curl_argv(self):
        return ["curl", "-sS", "--fail", "--cacert", self.ca, "-K", os.path.join(self.root, "curl.cfg")]

    def env(self):
        env = dict(os.environ)
        env["LOCALAPPDATA"] = self.local
        return env

    def fresh_project(self, last=False):
        # A new folder each round rather than removing the last one, so that no round waits on the
        # clean-up of another; they all go when the release is done. The last round installs into
        # the project the release's layout file names, so that the verification rounds find every
        # file in place.
        self.rounds += 1
        number = 0 if last else self.rounds
        self.project = os.path.join(self.root, "project%d" % number)
        self.local = os.path.join(self.root, "local%d" % number)
        remove(self.project)
        remove(self.local)
        os.makedirs(self.project)
        os.makedirs(self.local)
        sync()

    def fresh_curl(self):
        remove(os.path.join(self.root, "curl"))
        os.makedirs(os.path.join(self.root, "curl"))
        sync()

    def install(self, last=False, build=None):
        self.fresh_project(last)
        wall, cpu, _, err = run_measured(self.install_argv(build), env=self.env(), stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
        phases = {}
        for line in err.splitlines():
            name, _, seconds = line.strip().partition(": ")
            if seconds.endswith(" s"):
                phases[name] = float(seconds[:-2])
        return wall, cpu, phases

    def curl(self):
        self.fresh_curl()
        wall, cpu, _, _ = run_measured(self.curl_argv())
        return wall, cpu

    def sha256sum_argv(self):
        # Every installed file: the game files below GameFiles, the runtime files in the runtime folder.
        runtime = None
        for folder, _, names in os.walk(self.local):
            if "Runtime.exe" in names:
                runtime = folder
        game = os.path.join(self.project, "GameFiles")
        listing = os.path.join(self.root, "installed.list")
        with open(listing, "wb") as out:
            for folder, _, names in os.walk(os.path.join(game, "Game")):
                for n in names:
                    out.write(os.path.join(folder, n).encode() + b"\0")
            for n in ("Runtime.exe", "Launcher.exe", "Runtime/layout.json", "Runtime/native/python/runtime.json"):
                out.write(os.path.join(runtime, n).encode() + b"\0")
        return ["sh", "-c", 'xargs -0 sha256sum < "$0" > /dev/null', listing]

    def verify(self, build=None):
        wall, cpu, _, _ = run_measured(self.verify_argv(build), env=self.env(), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        return wall, cpu

    def sha256sum(self, argv):
        wall, cpu, _, _ = run_measured(argv)
        return wall, cpu


def strace_calls(argv, env, out_file, cwd=None):
    run_measured(["strace", "-c", "-f", "-o", out_file] + argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                 stderr=subprocess.PIPE)
    with open(out_file) as summary:
        for line in summary:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    raise RuntimeError("no total in " + out_file)


def summary(values):
    return statistics.median(values), min(values), max(values)


def ratio_cell(pairs):
    ratios = [a / b for a, b in pairs]
    median, low, high = summary(ratios)
    return "%.2f (%.2f–%.2f)" % (median, low, high)


def seconds_cell(values):
    return "%.2f s" % statistics.median(values)


def bench_release(release, pairs, count_calls, before=None):
    """`before`, a second build folder or None: its rounds run beside the first build's, the two in
    alternating order, and the rows compare the two as well."""
    sides = [("", None)] + ([(" before", before)] if before else [])
    release.start()
    try:
        rows = []
        installs, curls, phase_runs = {name: [] for name, _ in sides}, [], []
        for i in range(pairs):
            order = sides if i % 2 == 0 else sides[::-1]
            for j, (name, build) in enumerate(order):
                wall, cpu, phases = release.install(last=i == pairs - 1 and j == len(order) - 1, build=build)
                installs[name].append((wall, cpu))
                if not name:
                    phase_runs.append(phases)
                log("  %s pair %d: install%s %.2f s (cpu %.2f)" % (release.name, i + 1, name, wall, cpu))
            cwall, ccpu = release.curl()
            curls.append((cwall, ccpu))
            log("  %s pair %d: curl %.2f s (cpu %.2f)" % (release.name, i + 1, cwall, ccpu))
        remove(os.path.join(release.root, "curl"))
        for name, _ in sides:
            walls = [w for w, _ in installs[name]]
            rows.append(("install" + name, walls, "curl", [w for w, _ in curls], list(zip(walls, [w for w, _ in curls]))))
        if before:
            walls, before_walls = [w for w, _ in installs[""]], [w for w, _ in installs[" before"]]
            rows.append(("install", walls, "install before", before_walls, list(zip(walls, before_walls))))
        # The project of the last install stays for the verification rounds.
        checks, sums = {name: [] for name, _ in sides}, []
        sha_argv = release.sha256sum_argv()
        for i in range(pairs):
            for name, build in (sides if i % 2 == 0 else sides[::-1]):
                checks[name].append(release.verify(build))
                log("  %s verify pair %d%s: %.2f s (cpu %.2f)" % (release.name, i + 1, name, checks[name][-1][0],
                                                                  checks[name][-1][1]))
            sums.append(release.sha256sum(sha_argv))
            log("  %s verify pair %d: sha256sum %.2f s (cpu %.2f)" % (release.name, i + 1, sums[-1][0], sums[-1][1]))
        for name, _ in sides:
            rows.append(("verify" + name, [w for w, _ in checks[name]], "sha256sum", [w for w, _ in sums],
                         list(zip([w for w, _ in checks[name]], [w for w, _ in sums]))))
            rows.append(("verify CPU" + name, [c for _, c in checks[name]], "sha256sum CPU", [c for _, c in sums],
                         list(zip([c for _, c in checks[name]], [c for _, c in sums]))))
        if before:
            cpus, before_cpus = [c for _, c in checks[""]], [c for _, c in checks[" before"]]
            rows.append(("verify CPU", cpus, "verify CPU before", before_cpus, list(zip(cpus, before_cpus))))
        phases = {}
        for run in phase_runs:
            for name, seconds in run.items():
                phases.setdefault(name, []).append(seconds)
        calls = None
        if count_calls:
            # Kept beside the releases, for a look at which calls dominate.
            out = os.path.join(release.work, "strace-" + release.name)
            calls = {"verify": strace_calls(release.verify_argv(), release.env(), out + ".verify"),
                     "sha256sum": strace_calls(sha_argv, None, out + ".sha256sum")}
            release.fresh_project()
            # The phases are not sampled there: the sampling thread's sleeps are the bench's own calls.
            install_env = release.env()
            install_env["TORVI_BENCH_PHASES"] = "0"
            calls["install"] = strace_calls(release.install_argv(), install_env, out + ".install")
            release.fresh_curl()
            calls["curl"] = strace_calls(release.curl_argv(), None, out + ".curl")
            remove(os.path.join(release.root, "curl"))
        return rows, phases, calls
    finally:
        release.stop()


def main():
    build, work = os.path.realpath(sys.argv[1]), sys.argv[2]
    source = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    pairs = int(os.environ.get("TORVI_BENCH_PAIRS", "5"))
    sets = os.environ.get("TORVI_BENCH_SETS", "release,big,2000,5000,10000,20000").split(",")
    big_mib = int(os.environ.get("TORVI_BENCH_BIG_MIB", "1024"))
    release_small = int(os.environ.get("TORVI_BENCH_SMALL_FILES", str(ENTRY_LIMIT - STANDARD_FILES - 1)))
    strace_set = os.environ.get("TORVI_BENCH_STRACE", "2000")
    before_build = os.environ.get("TORVI_BENCH_BEFORE")
    if before_build:
        before_build = os.path.realpath(before_build)

    def small_of(name):
        if name == "release":
            return release_small
        if name == "big":
            return 0
        return int(name) - STANDARD_FILES

    remove(work)
    os.makedirs(work)
    work = os.path.realpath(work)
    subprocess.run([os.path.join(source, "tools/dev-pki.sh"), os.path.join(work, "pki")], check=True,
                   stdout=subprocess.DEVNULL)
    pool = Pool(work, big_mib if {"release", "big"} & set(sets) else 0, max(small_of(s) for s in sets))
    before = machine_conditions()
    fs_type = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", "-T", work], capture_output=True,
                             text=True).stdout.strip()
    results = []
    for name in sets:
        release = Release(name, build, work, pool, name in ("release", "big"), small_of(name))
        log("release %s: %d entries, %.0f MiB" % (name, release.entries, release.bytes / 1048576))
        rows, phases, calls = bench_release(release, pairs, name == strace_set, before_build)
        results.append((release, rows, phases, calls))
        remove(release.root)
    after = machine_conditions()
    remove(pool.root)

    print("CPU: %s, %d logical CPUs, sha_ni on %d of them; file system of the work folder: %s" % (
        before["model"], before["cpus"], before["sha_ni"], fs_type))
    print("load average before / after: %s / %s; CPU pressure after: %s" % (before["load"], after["load"],
                                                                           after["pressure"]))
    if before_build:
        print("before: %s (its rounds alternate with those of %s)" % (before_build, build))
    print("%d interleaved pairs per measure; medians, ratio as median (min–max) of the pairs\n" % pairs)
    print("| release | measure | launcher | peer | ratio |")
    print("|---|---|---|---|---|")
    for release, rows, _, _ in results:
        label = "%s: %d files, %.0f MiB" % (release.name, release.entries, release.bytes / 1048576)
        for ours, mine, peer, theirs, paired in rows:
            print("| %s | %s / %s | %s | %s | %s |" % (label, ours, peer, seconds_cell(mine), seconds_cell(theirs),
                                                      ratio_cell(paired)))
    print()
    for release, rows, phases, calls in results:
        if phases:
            # "complete" would be the time from the last phase to the end of the process.
            print("%s phases (median): %s" % (release.name, ", ".join(
                "%s %.2f s" % (name, statistics.median(values)) for name, values in phases.items()
                if name != "complete")))
        if release.small:
            cpu = next(r for r in rows if r[0] == "verify CPU")
            print("%s verify CPU per file: launcher %.1f µs, sha256sum %.1f µs" % (
                release.name, statistics.median(cpu[1]) / release.entries * 1e6,
                statistics.median(cpu[3]) / release.entries * 1e6))
        if calls:
            print("%s system calls per file (strace -c -f): install %.1f, curl %.1f, verify %.1f, sha256sum %.1f" % (
                release.name, calls["install"] / release.entries, calls["curl"] / release.entries,
                calls["verify"] / release.entries, calls["sha256sum"] / release.entries))


if __name__ == "__main__":
    main()
