#!/usr/bin/env python3
"""Paired install benchmark against the development service on loopback HTTPS.

For each release it runs interleaved rounds (launcher install and its peers: curl over one
connection, curl over four, and a careful script that fetches over four connections, checks every
digest with sha256sum and flushes every file; in an order that changes from round to round) and then
interleaved verification rounds (launcher verify pass, sha256sum ...), and reports the median of
each side and the median and min-max of the per-pair ratios, of wall and of CPU time (user and
system, children included), so that load from other work on the machine hits both sides of a pair
alike. Every round writes into folders of its own, which go only when the release is done (the
file system skips inodes freed within the last minute, so a removal right before a round would
slow it); before the next release the bench waits that minute out. It also counts the system
calls of one install, one curl fetch, one verify pass and one sha256sum run with `strace -c -f`,
and prints the machine's conditions (CPU model, SHA extensions, load, CPU pressure) with the
figures.

  bench.py BUILD_DIR WORK_DIR

Environment (all optional):
  TORVI_BENCH_PAIRS       rounds per side and release (default 5)
  TORVI_BENCH_SETS        releases to run, comma-separated, from: release, big, game, 2000, 5000,
                          10000, 20000 (default all). "release" is one big file and small files
                          up to 20,000 entries, "big" the big file alone, "game" 2,000 entries of
                          game-sized files (64 KiB to 4 MiB), a number that many entries of
                          small files.
  TORVI_BENCH_PEERS       peers of the install, comma-separated, from: curl, curl4, careful
                          (default all)
  TORVI_BENCH_SETTLE      seconds to wait between two releases after the removal of the first
                          one's folders (default 65)
  TORVI_BENCH_SMALL_FILES small files of "release" (default 19994)
  TORVI_BENCH_BIG_MIB     size of the big file in MiB (default 1024)
  TORVI_BENCH_GAME_FILES  game-sized files of "game" (default 1995)
  TORVI_BENCH_STRACE      the release whose system calls are counted (default 2000; "none" skips)
  TORVI_BENCH_BEFORE      a second build folder (the code before a change): each round then runs
                          its install and verification too, beside the first build's, and the
                          report adds the ratios of the first build to this one
"""

import math
import os
import random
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
GAME_FILE_MIN = 64 * 1024
GAME_FILE_MAX = 4 * 1024 * 1024
HERE = os.path.dirname(os.path.realpath(__file__))
PEERS = {"curl": "curl", "curl4": "curl ×4", "careful": "careful script"}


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


def game_file_size(i, count):
    """Sizes spread evenly on a log scale from 64 KiB to 4 MiB (1.9 GiB for 1,995 files), in an
    order that mixes large and small."""
    k = (i * 769) % count
    return int(GAME_FILE_MIN * math.exp(math.log(GAME_FILE_MAX / GAME_FILE_MIN) * k / max(count - 1, 1)))


class Pool:
    """The generated contents every release links its files from: one big file, the small files and
    the game-sized files."""

    def __init__(self, work, big_mib, small, game):
        self.root = os.path.join(work, "pool")
        self.big = os.path.join(self.root, "big.pak")
        self.small = []
        self.game = []
        os.makedirs(self.root, exist_ok=True)
        log("generating the contents: one %d MiB file, %d small files and %d game-sized files" % (big_mib, small, game))
        with open("/dev/urandom", "rb") as random, open(self.big, "wb") as out:
            for _ in range(big_mib):
                out.write(random.read(1 << 20))
        self.small = self.generate("small", "asset%05d.bin", small, lambda i: 512 + (i * 37) % 7680)
        self.game = self.generate("game", "pack%04d.pak", game, lambda i: game_file_size(i, game))

    def generate(self, folder_name, pattern, count, size_of):
        folder = os.path.join(self.root, folder_name)
        os.makedirs(folder, exist_ok=True)
        paths = []
        with open("/dev/urandom", "rb") as random:
            for i in range(count):
                path = os.path.join(folder, pattern % i)
                with open(path, "wb") as out:
                    out.write(random.read(size_of(i)))
                paths.append(path)
        return paths


class Release:
    """One published release and the development service that serves it."""

    def __init__(self, name, build, work, pool, big, small, game):
        self.name = name
        self.build = build
        self.work = work
        self.root = os.path.join(work, name)
        self.rounds = 0
        self.project = os.path.join(self.root, "project0")
        self.local = os.path.join(self.root, "local0")
        self.entries = small + game + STANDARD_FILES + (1 if big else 0)
        self.small = small + game
        self.big = big
        files = os.path.join(self.root, "files")
        remove(self.root)
        os.makedirs(os.path.join(files, "Game", "Data"))
        os.makedirs(os.path.join(files, "Runtime", "native", "python"))
        if big:
            os.link(pool.big, os.path.join(files, "Game", "Data", "big.pak"))
        for group, count in (("Assets", small), ("Packs", game)):
            sources = pool.small if group == "Assets" else pool.game
            for i in range(count):
                folder = os.path.join(files, "Game", group, "%03d" % (i // 200))
                os.makedirs(folder, exist_ok=True)
                os.link(sources[i], os.path.join(folder, os.path.basename(sources[i])))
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
        self.blobs = sorted(os.listdir(os.path.join(self.published, "blobs")))
        self.bytes = sum(os.path.getsize(os.path.join(self.published, "blobs", f)) for f in self.blobs)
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
        # The careful script checks every file it fetched against its digest, which is its name.
        with open(os.path.join(self.root, "digests"), "w") as out:
            for blob in self.blobs:
                out.write("%s  %s\n" % (blob, blob))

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

    def fresh_folder(self, kind):
        """A new folder for one round of a peer, with the curl configuration that fetches every
        content into it."""
        self.rounds += 1
        folder = os.path.join(self.root, "%s%d" % (kind, self.rounds))
        os.makedirs(folder)
        config = folder + ".cfg"
        with open(config, "w") as cfg:
            for blob in self.blobs:
                cfg.write('url = "%s/blobs/%s"\noutput = "%s/%s"\n' % (self.base, blob, folder, blob))
        sync()
        return folder, config

    def peer_argv(self, peer, folder, config):
        curl = ["curl", "-sS", "--fail", "--cacert", self.ca]
        if peer == "curl":
            return curl + ["-K", config]
        if peer == "curl4":
            return curl + ["--parallel", "--parallel-max", "4", "-K", config]
        return ["sh", os.path.join(HERE, "careful.sh"), self.ca, config, os.path.join(self.root, "digests"), folder]

    def env(self):
        env = dict(os.environ)
        env["LOCALAPPDATA"] = self.local
        return env

    def fresh_project(self, last=False):
        # A new folder each round, never a removal before a round; they all go when the release is
        # done. The last round installs into the project the release's layout file names, so that
        # the verification rounds find every file in place.
        self.rounds += 1
        number = 0 if last else self.rounds
        self.project = os.path.join(self.root, "project%d" % number)
        self.local = os.path.join(self.root, "local%d" % number)
        os.makedirs(self.project)
        os.makedirs(self.local)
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

    def peer(self, peer):
        folder, config = self.fresh_folder(peer)
        wall, cpu, _, _ = run_measured(self.peer_argv(peer, folder, config), stderr=subprocess.PIPE)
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


def paired_rows(ours, mine, peer, theirs):
    """The wall row and the CPU row of two sides measured in the same rounds."""
    walls, peer_walls = [w for w, _ in mine], [w for w, _ in theirs]
    cpus, peer_cpus = [c for _, c in mine], [c for _, c in theirs]
    return [(ours, walls, peer, peer_walls, list(zip(walls, peer_walls))),
            (ours + " CPU", cpus, peer + " CPU", peer_cpus, list(zip(cpus, peer_cpus)))]


def round_orders(installs, peers, pairs):
    """The order of the steps in each round. The installs run one right after the other, first
    one build, then the other, in turns; the peers are shuffled anew every round (seeded, so that
    a run repeats it) and the installs move one place further among them each round, so that no
    side always runs right after the same other one."""
    orders = []
    for i in range(pairs):
        order = list(peers)
        random.Random(i).shuffle(order)
        block = installs if i % 2 == 0 else installs[::-1]
        at = i % (len(peers) + 1)
        orders.append(order[:at] + block + order[at:])
    return orders


def install_rounds(release, pairs, peers, sides):
    """Rounds of every install side and every peer. Gives the rows and the phases of the first
    side's installs."""
    installs = {name: [] for name, _ in sides}
    others = {peer: [] for peer in peers}
    phase_runs = []
    orders = round_orders([("install", side) for side in sides], [("peer", peer) for peer in peers], pairs)
    # The install that runs last in the last round goes into the project the verification reads.
    last_install = [step for step in orders[-1] if step[0] == "install"][-1]
    for i, order in enumerate(orders):
        for kind, what in order:
            if kind == "install":
                name, build = what
                wall, cpu, phases = release.install(last=i == pairs - 1 and (kind, what) == last_install, build=build)
                installs[name].append((wall, cpu))
                if not name:
                    phase_runs.append(phases)
                log("  %s pair %d: install%s %.2f s (cpu %.2f)" % (release.name, i + 1, name, wall, cpu))
            else:
                wall, cpu = release.peer(what)
                others[what].append((wall, cpu))
                log("  %s pair %d: %s %.2f s (cpu %.2f)" % (release.name, i + 1, PEERS[what], wall, cpu))
    rows = []
    for name, _ in sides:
        for peer in peers:
            rows += paired_rows("install" + name, installs[name], PEERS[peer], others[peer])
    if len(sides) > 1:
        rows += paired_rows("install", installs[""], "install before", installs[" before"])
    return rows, phase_runs


def verify_rounds(release, pairs, sides):
    checks, sums = {name: [] for name, _ in sides}, []
    sha_argv = release.sha256sum_argv()
    for i in range(pairs):
        for name, build in (sides if i % 2 == 0 else sides[::-1]):
            checks[name].append(release.verify(build))
            log("  %s verify pair %d%s: %.2f s (cpu %.2f)" % (release.name, i + 1, name, checks[name][-1][0],
                                                              checks[name][-1][1]))
        sums.append(release.sha256sum(sha_argv))
        log("  %s verify pair %d: sha256sum %.2f s (cpu %.2f)" % (release.name, i + 1, sums[-1][0], sums[-1][1]))
    rows = []
    for name, _ in sides:
        rows += paired_rows("verify" + name, checks[name], "sha256sum", sums)
    if len(sides) > 1:
        rows += paired_rows("verify", checks[""], "verify before", checks[" before"])[1:]
    return rows, sha_argv


def count_calls(release, sha_argv):
    # Kept beside the releases, for a look at which calls dominate.
    out = os.path.join(release.work, "strace-" + release.name)
    calls = {"verify": strace_calls(release.verify_argv(), release.env(), out + ".verify"),
             "sha256sum": strace_calls(sha_argv, None, out + ".sha256sum")}
    release.fresh_project()
    # The phases are not sampled there: the sampling thread's sleeps are the bench's own calls.
    install_env = release.env()
    install_env["TORVI_BENCH_PHASES"] = "0"
    calls["install"] = strace_calls(release.install_argv(), install_env, out + ".install")
    folder, config = release.fresh_folder("curl")
    calls["curl"] = strace_calls(release.peer_argv("curl", folder, config), None, out + ".curl")
    return calls


def bench_release(release, pairs, peers, counted, before=None):
    """`before`, a second build folder or None: its rounds run beside the first build's, in turns,
    and the rows compare the two as well."""
    sides = [("", None)] + ([(" before", before)] if before else [])
    release.start()
    try:
        rows, phase_runs = install_rounds(release, pairs, peers, sides)
        # The project of the last install stays for the verification rounds.
        checked, sha_argv = verify_rounds(release, pairs, sides)
        rows += checked
        phases = {}
        for run in phase_runs:
            for name, seconds in run.items():
                phases.setdefault(name, []).append(seconds)
        calls = count_calls(release, sha_argv) if counted else None
        return rows, phases, calls
    finally:
        release.stop()


def print_report(results, conditions, fs_type, pairs, before_build, build):
    before, after = conditions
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


def main():
    build, work = os.path.realpath(sys.argv[1]), sys.argv[2]
    source = os.path.realpath(os.path.join(HERE, "..", ".."))
    pairs = int(os.environ.get("TORVI_BENCH_PAIRS", "5"))
    sets = os.environ.get("TORVI_BENCH_SETS", "release,big,game,2000,5000,10000,20000").split(",")
    peers = os.environ.get("TORVI_BENCH_PEERS", "curl,curl4,careful").split(",")
    settle = float(os.environ.get("TORVI_BENCH_SETTLE", "65"))
    big_mib = int(os.environ.get("TORVI_BENCH_BIG_MIB", "1024"))
    release_small = int(os.environ.get("TORVI_BENCH_SMALL_FILES", str(ENTRY_LIMIT - STANDARD_FILES - 1)))
    game_files = int(os.environ.get("TORVI_BENCH_GAME_FILES", "1995"))
    strace_set = os.environ.get("TORVI_BENCH_STRACE", "2000")
    before_build = os.environ.get("TORVI_BENCH_BEFORE")
    if before_build:
        before_build = os.path.realpath(before_build)
    if not set(peers) <= set(PEERS):
        raise SystemExit("TORVI_BENCH_PEERS names an unknown peer: " + ",".join(peers))

    def small_of(name):
        if name == "release":
            return release_small
        if name in ("big", "game"):
            return 0
        return int(name) - STANDARD_FILES

    remove(work)
    os.makedirs(work)
    work = os.path.realpath(work)
    subprocess.run([os.path.join(source, "tools/dev-pki.sh"), os.path.join(work, "pki")], check=True,
                   stdout=subprocess.DEVNULL)
    pool = Pool(work, big_mib if {"release", "big"} & set(sets) else 0, max(small_of(s) for s in sets),
                game_files if "game" in sets else 0)
    before = machine_conditions()
    fs_type = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", "-T", work], capture_output=True,
                             text=True).stdout.strip()
    results = []
    for n, name in enumerate(sets):
        release = Release(name, build, work, pool, name in ("release", "big"), small_of(name),
                          game_files if name == "game" else 0)
        log("release %s: %d entries, %.0f MiB" % (name, release.entries, release.bytes / 1048576))
        rows, phases, calls = bench_release(release, pairs, peers, name == strace_set, before_build)
        results.append((release, rows, phases, calls))
        remove(release.root)
        if n + 1 < len(sets):
            log("waiting %.0f s for the inodes just freed to become usable again" % settle)
            sync()
            time.sleep(settle)
    after = machine_conditions()
    remove(pool.root)
    print_report(results, (before, after), fs_type, pairs, before_build, build)


if __name__ == "__main__":
    main()
