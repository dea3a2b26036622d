#!/usr/bin/env python3
"""plaxond side by side with the bare pty, tmux, GNU screen and dtach.

Every line is measured for every program in one run, the programs
interleaved round by round (the keystroke and short lines block by block
and command by command), and printed as medians with the ratio to the bare
pty and to tmux. Uses the instruments of the shared bench tools
(ptyrun, lat, reattach, gen_data.py), built by side_by_side.sh.

  side_by_side.py --build BUILD --tools TOOLS_BIN --gen GEN_DATA [--rounds N] [--only LINES]
                  [--base OTHER_BUILD] [--load | --load-here]

LINES is a comma-separated subset of: throughput, keystroke, reattach,
memory, flood, startup, short (all when empty). --base adds the plaxond of
another build as the peer "base", to compare a change with the tree before
it in the same run. --load runs the lines with every core busy: one
stress-ng CPU hog per core, bounded in time, stopped at the end. The hogs
run in a session of their own, as a build in another terminal does;
--load-here keeps them in the bench's session, as a build in the shell
that runs the commands. Linux shares the processors between sessions
first (autogroups), so the two are different loads.

The short line times the commands that scripts run all day (`tab ls`,
`tab read`, `tab send`, `tab create`, detach by the detach key) against
tmux's (`ls`, `capture-pane`, `send-keys`, `new-session -d`, C-b d).

Sizes follow PLAXON_BENCH_MIB (the stream, default 64),
PLAXON_BENCH_FLOOD (the numbers of sessions flooding at once, default
1,2,4,8,50) and PLAXON_BENCH_SESSIONS (the idle sessions of the memory
line, default 40).
"""
import argparse
import os
import pty
import select
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")
PEERS = ["bare", "plaxon", "tmux", "screen", "dtach"]


def run(cmd, timeout=600, env=None, check=False):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, check=check)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def become_subreaper():
    """Daemons the bench starts (screen and dtach servers) reparent to this
    process instead of init, so they can be told from everyone else's."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return False


def own_servers(name, root):
    """Live processes called NAME that this bench started for the peer
    living in ROOT: children of this process (as subreaper) whose command
    line names ROOT. Zombies among them are reaped."""
    me, out = os.getpid(), []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace")
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        if comm.lower() != name or int(fields[1]) != me or root not in cmdline:
            continue
        if fields[0] == "Z":
            try:
                os.waitpid(int(p), os.WNOHANG)
            except ChildProcessError:
                pass
            continue
        out.append(int(p))
    return out


def cpu_ticks(stat_text):
    fields = stat_text.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


class Peer:
    """How one program starts a session running CMD with a client attached."""

    def __init__(self, name, root, build):
        self.name, self.root, self.build = name, root, build
        self.plaxon = name in ("plaxon", "base")
        os.makedirs(root, exist_ok=True)
        self.env = dict(os.environ)
        self.server = None
        if self.plaxon:
            for d in ("run", "state", "home"):
                os.makedirs(f"{root}/{d}", exist_ok=True)
            self.env.update(XDG_RUNTIME_DIR=f"{root}/run", XDG_STATE_HOME=f"{root}/state", HOME=f"{root}/home")
            self.env.pop("PLAXOND_SOCK", None)
            err = open(f"{root}/daemon.err", "w")
            # In a session of its own, as `plaxon` starts it and as tmux's
            # server puts itself.
            self.server = subprocess.Popen([f"{build}/bin/plaxond", "serve"], env=self.env, stderr=err,
                                           stdout=subprocess.DEVNULL, start_new_session=True)
            sock = f"{root}/run/plaxond/plaxond.sock"
            for _ in range(500):
                if os.path.exists(sock):
                    break
                time.sleep(0.02)
        elif name == "tmux":
            self.sock = f"{root}/tmux.sock"
            run(["tmux", "-S", self.sock, "-f", "/dev/null", "new", "-d", "-s", "keep", "sleep", "1000000"], env=self.env)
        elif name == "screen":
            os.makedirs(f"{root}/screens", mode=0o700, exist_ok=True)
            self.env["SCREENDIR"] = f"{root}/screens"
            with open(f"{root}/screenrc", "w") as f:
                f.write("startup_message off\ndefscrollback 1000\n")
        self.n = 0

    def fresh_name(self):
        self.n += 1
        return f"b{self.n}"

    def client(self, name, cmd):
        """A client creating session NAME running CMD and staying attached."""
        if self.name == "bare":
            return cmd
        if self.plaxon:
            return [f"{self.build}/bin/plaxon", "tab", "attach", name, "--"] + cmd
        if self.name == "tmux":
            return ["tmux", "-S", self.sock, "-f", "/dev/null", "new", "-A", "-s", name] + cmd
        if self.name == "screen":
            return ["screen", "-c", f"{self.root}/screenrc", "-S", name, "-q", "-D", "-R"] + cmd
        return ["dtach", "-A", f"{self.root}/{name}.dtach", "-z", "-r", "winch"] + cmd

    def detach_keys(self):
        return {"plaxon": "\\x1c", "base": "\\x1c", "tmux": "\\x02d", "screen": "\\x01d", "dtach": "\\x1c"}.get(self.name, "")

    def server_pids(self):
        if self.plaxon:
            return [self.server.pid]
        if self.name == "tmux":
            out = run(["tmux", "-S", self.sock, "display", "-p", "#{pid}"], env=self.env).stdout.strip()
            return [int(out)] if out.isdigit() else []
        if self.name in ("screen", "dtach"):
            return own_servers(self.name, self.root)  # a process per session (the clients have exited)
        return []

    def close(self):
        if self.plaxon and self.server:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
        elif self.name == "tmux":
            run(["tmux", "-S", self.sock, "kill-server"], env=self.env)
        elif self.name in ("screen", "dtach"):
            pids = self.server_pids()
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            for pid in pids:
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def throughput(peer, tools, data, size):
    """MB/s of `cat DATA` with a client attached until the session ended
    (None when the client left before), and the server's CPU seconds."""
    stamp = f"{peer.root}/cpu.{peer.fresh_name()}"
    script = f"cat /proc/$PPID/stat > {stamp}.a; cat {data}; sleep 1; cat /proc/$PPID/stat > {stamp}.b"
    name = peer.fresh_name()
    t0 = time.monotonic()
    r = run([f"{tools}/ptyrun", "-T", "--"] + peer.client(name, ["sh", "-c", script]), timeout=900, env=peer.env)
    secs = time.monotonic() - t0 - 1.0
    m = re.search(r"bytes=(\d+)", r.stderr)
    got = int(m.group(1)) if m else 0
    ok = r.returncode == 0 and os.path.exists(f"{stamp}.b")  # the client saw the session end
    cpu = None
    if peer.name != "bare":
        try:
            a, b = open(f"{stamp}.a").read(), open(f"{stamp}.b").read()
            cpu = (cpu_ticks(b) - cpu_ticks(a)) / TICK * (64 * MiB / size)
        except (OSError, IndexError, ValueError):
            pass
    return size / secs / 1e6 if ok else None, cpu, ok, got


def keystrokes(peer, tools, n=200):
    # Enter ends the typed line, then ^D on the empty line ends cat and the session
    r = run([f"{tools}/lat", "-n", str(n), "-W", "20", "-k", "\\x0d\\x04", "--"] + peer.client(peer.fresh_name(), ["cat"]),
            timeout=300, env=peer.env)
    m = re.search(r"timeouts=(\d+).*median_us=([\d.]+)", r.stdout)
    return float(m.group(2)) / 1000.0 if m and m.group(1) == "0" else None


def reattach(peer, tools, screen_file, n=30):
    """Milliseconds until each of N attaching clients drew the full screen
    (None for a round with misses)."""
    if peer.name == "dtach":
        return []  # keeps no screen: nothing to redraw on attach
    cmd = ["cat", screen_file] if peer.name == "bare" else peer.client(
        "scr", ["sh", "-c", f"cat {screen_file}; exec sleep 1000000"])
    samples = f"{peer.root}/reattach.samples"
    r = run([f"{tools}/reattach", "-n", str(n), "-W", "3", "-q", "100", "-d", peer.detach_keys() or "\\x1c",
             "-s", samples, "--"] + cmd, timeout=300, env=peer.env)
    m = re.search(r"misses=(\d+)", r.stdout)
    if not m or m.group(1) != "0":
        return [None]
    with open(samples) as f:
        return [int(line.split()[0]) / 1e6 for line in f if line.strip()]


def background_sessions(peer, tools, count, cmd):
    """COUNT sessions running CMD, created through clients that then go away."""
    clients = []
    for _ in range(count):
        name = peer.fresh_name()
        if peer.name == "tmux":
            run(["tmux", "-S", peer.sock, "new", "-d", "-s", name] + cmd, env=peer.env)
        elif peer.name == "screen":
            run(["screen", "-c", f"{peer.root}/screenrc", "-dmS", name] + cmd, env=peer.env)
        elif peer.name == "dtach":
            run(["dtach", "-n", f"{peer.root}/{name}.dtach", "-z"] + cmd, env=peer.env)
        else:
            clients.append(subprocess.Popen([f"{tools}/ptyrun", "--"] + peer.client(name, cmd), env=peer.env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(2.0)
    for c in clients:
        c.terminate()
    for c in clients:
        try:
            c.wait(10)
        except subprocess.TimeoutExpired:
            c.kill()
    time.sleep(1.0)


def memory(peer, tools, count, cmd):
    """Server RSS added per session running CMD, in KiB."""
    if peer.name == "bare":
        return None
    before = sum(rss_kib(p) for p in peer.server_pids())  # screen, dtach: a process per session
    background_sessions(peer, tools, count, cmd)
    after = sum(rss_kib(p) for p in peer.server_pids())
    return (after - before) / count


def flood(peer, tools, data, sessions):
    """Total MB/s of SESSIONS clients each running `cat DATA` (repeated so that
    a few sessions still move 32 MiB together) at once, and the server's CPU
    seconds per 64 MiB moved (None where the server is a process per session
    that is gone by then)."""
    repeat = max(1, 8 // sessions)
    size = os.path.getsize(data) * repeat
    servers = peer.server_pids() if peer.name in ("plaxon", "base", "tmux") else []

    def ticks():
        total = 0
        for pid in servers:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    total += cpu_ticks(f.read())
            except (OSError, IndexError, ValueError):
                return None
        return total

    before = ticks()
    t0 = time.monotonic()
    procs = [subprocess.Popen([f"{tools}/ptyrun", "--"] + peer.client(peer.fresh_name(), ["cat"] + [data] * repeat),
                              env=peer.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(sessions)]
    ok = all(p.wait(900) == 0 for p in procs)
    secs = time.monotonic() - t0
    after = ticks()
    cpu = (after - before) / TICK * (64 * MiB / (size * sessions)) if servers and None not in (before, after) else None
    return (size * sessions / secs / 1e6 if ok else None), cpu


def startup(cmds, n=30):
    """Median milliseconds of each command, the commands run in turn."""
    times = [[] for _ in cmds]
    for _ in range(n):
        for i, cmd in enumerate(cmds):
            t0 = time.monotonic()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times[i].append((time.monotonic() - t0) * 1000)
    return [statistics.median(t) for t in times]


SHORT = ["ls", "read", "send", "create", "detach"]


def short_commands(peer):
    """The short commands (SHORT but detach) of PEER, against one session
    running sh, made on the first call."""
    first = not getattr(peer, "short_session", False)
    peer.short_session = True
    if peer.plaxon:
        cli = [f"{peer.build}/bin/plaxon"]
        if first:
            run(cli + ["tab", "create", "--name", "sc", "--", "sh"], env=peer.env, check=True)
        return {"ls": lambda: cli + ["tab", "ls"], "read": lambda: cli + ["tab", "read", "sc"],
                "send": lambda: cli + ["tab", "send", "sc", ":"],
                "create": lambda: cli + ["tab", "create", "--name", peer.fresh_name(), "--", "sleep", "1000000"]}
    t = ["tmux", "-S", peer.sock, "-f", "/dev/null"]
    if first:
        run(t + ["new-session", "-d", "-s", "sc", "sh"], env=peer.env, check=True)
    return {"ls": lambda: t + ["ls"], "read": lambda: t + ["capture-pane", "-p", "-t", "sc"],
            "send": lambda: t + ["send-keys", "-t", "sc", ":", "Enter"],
            "create": lambda: t + ["new-session", "-d", "-s", peer.fresh_name(), "sleep", "1000000"]}


def short_rounds(peers, n):
    """Milliseconds of each short command (SHORT) per peer, N times each.
    Every command runs for each peer in turn before the next command, the
    order of the peers reversed every other time, so that a load that
    moves meets them alike."""
    cmds = {p.name: short_commands(p) for p in peers}
    times = {p.name: {k: [] for k in SHORT} for p in peers}
    for i in range(n):
        for k in SHORT:
            for p in (peers if i % 2 == 0 else peers[::-1]):
                if k == "detach":
                    times[p.name][k].append(detach_ms(p))
                    continue
                argv = cmds[p.name][k]()
                t0 = time.monotonic()
                r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=p.env)
                times[p.name][k].append((time.monotonic() - t0) * 1000 if r.returncode == 0 else None)
    return times


def detach_ms(peer):
    """Milliseconds from the detach key, typed into a client that sat
    attached and quiet, until the client has exited (the caller's prompt
    would be back)."""
    name = peer.fresh_name()
    master, slave = pty.openpty()
    proc = subprocess.Popen(peer.client(name, ["sh"]), stdin=slave, stdout=slave, stderr=slave, env=peer.env,
                            start_new_session=True, preexec_fn=None)
    os.close(slave)
    pidfd = os.pidfd_open(proc.pid)
    result = None
    try:
        # attached once the output has been quiet for 300 ms (5 s at most)
        start, last = time.monotonic(), None
        while time.monotonic() - start < 5:
            ready, _, _ = select.select([master], [], [], 0.3)
            if not ready:
                if last is not None:
                    break
                continue
            try:
                os.read(master, 65536)
            except OSError:
                break
            last = time.monotonic()
        key = {"tmux": b"\x02d"}.get(peer.name, b"\x1c")
        t0 = time.monotonic()
        os.write(master, key)
        while time.monotonic() - t0 < 5:
            ready, _, _ = select.select([master, pidfd], [], [], 5)
            if pidfd in ready:
                result = (time.monotonic() - t0) * 1000
                break
            if master in ready:
                try:
                    os.read(master, 65536)
                except OSError:
                    select.select([pidfd], [], [], 5)
                    result = (time.monotonic() - t0) * 1000 if proc.poll() is not None else None
                    break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(pidfd)
        os.close(master)
    return result


def cores():
    """The processors this bench may run on (all of them unless taskset
    narrowed it)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


class Load:
    """One CPU hog per core the bench runs on (stress-ng), bounded in time;
    stopped by its pid. More hogs than cores would put two on some. HERE
    keeps them in the bench's session."""

    def __init__(self, secs, here):
        self.proc = None
        if shutil.which("stress-ng"):
            self.proc = subprocess.Popen(["stress-ng", "--cpu", str(cores()), "--timeout", f"{secs}s",
                                          "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=not here)
            time.sleep(2.0)  # the hogs running before the first measure

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # stress-ng stops its own workers
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def fmt(v, unit):
    return "-" if v is None else f"{v:.2f} {unit}" if abs(v) < 100 else f"{v:.0f} {unit}"


def ratio(v, ref, better_low):
    if v is None or ref is None or ref == 0:
        return "-"
    return f"{v / ref:.2f}x"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--base")
    loads = ap.add_mutually_exclusive_group()
    loads.add_argument("--load", action="store_true")
    loads.add_argument("--load-here", action="store_true")
    args = ap.parse_args()
    reaper = become_subreaper()
    if not reaper:
        print("side_by_side: cannot become a subreaper; screen and dtach are left out")
    lines = {"throughput", "keystroke", "reattach", "memory", "flood", "startup", "short"}
    only = {w for w in args.only.split(",") if w}
    if only - lines:
        ap.error(f"--only takes {', '.join(sorted(lines))}")
    want = only or lines
    build, tools = os.path.abspath(args.build), os.path.abspath(args.tools)
    mib = int(os.environ.get("PLAXON_BENCH_MIB", "64"))
    idle_sessions = int(os.environ.get("PLAXON_BENCH_SESSIONS", "40"))
    flood_ns = [int(n) for n in os.environ.get("PLAXON_BENCH_FLOOD", "1,2,4,8,50").split(",") if n]
    peers = [p for p in PEERS if p in ("bare", "plaxon") or shutil.which(p) and (reaper or p == "tmux")]
    if args.base:
        peers.insert(peers.index("plaxon") + 1, "base")

    work = tempfile.mkdtemp(prefix="plaxon-side-")
    data, screen_file, sb = f"{work}/data.stream", f"{work}/data.screen", f"{work}/data.history"
    flood_data = f"{work}/data.flood"
    if "throughput" in want:
        run(["python3", args.gen, "stream", data, str(mib * MiB)], check=True)
    run(["python3", args.gen, "screen", screen_file, "50", "200"], check=True)
    if "memory" in want:
        run(["python3", args.gen, "screen", sb, "1050", "200"], check=True)
    if "flood" in want:
        run(["python3", args.gen, "stream", flood_data, str(max(1, mib // 16) * MiB)], check=True)
    size = os.path.getsize(data) if "throughput" in want else 0

    res = {p: {} for p in peers}
    model_rate = []
    loaded = args.load or args.load_here
    load = Load(int(os.environ.get("PLAXON_BENCH_LOAD_SECS", "1800")), args.load_here) if loaded else None
    if loaded and not load.proc:
        print("side_by_side: the load needs stress-ng (scripts/install-deps --bench)")
        return 1
    load_start = open("/proc/loadavg").read().split()[:3]
    objs = {}
    try:
        objs = {p: Peer(p, f"{work}/{p}", os.path.abspath(args.base) if p == "base" else build) for p in peers}
        for rnd in range(args.rounds):
            for p in peers:
                if "throughput" in want:
                    rate, cpu, ok, got = throughput(objs[p], tools, data, size)
                    res[p].setdefault("rate", []).append(rate)
                    res[p].setdefault("cpu", []).append(cpu)
                    res[p].setdefault("attached", []).append(ok)
                if "reattach" in want:  # interleaved too: the load moves
                    res[p].setdefault("reattach", []).extend(
                        reattach(objs[p], tools, screen_file, max(10, 30 // args.rounds)))
                if "flood" in want:
                    for n in flood_ns:
                        rate, cpu = flood(objs[p], tools, flood_data, n)
                        res[p].setdefault(f"flood{n}", []).append(rate)
                        res[p].setdefault(f"floodcpu{n}", []).append(cpu)
            if "keystroke" in want:
                # In blocks of 100 keys, the programs in turn and the order
                # reversed every other block, so that a load that moves
                # meets them alike.
                for block in range(4):
                    for p in (peers if (rnd * 4 + block) % 2 == 0 else peers[::-1]):
                        res[p].setdefault("lat", []).append(keystrokes(objs[p], tools, 100))
            if "short" in want:
                short_peers = [objs[p] for p in peers if p in ("plaxon", "base", "tmux")]
                for name, rows in short_rounds(short_peers, max(10, 40 // args.rounds)).items():
                    for k, v in rows.items():
                        res[name].setdefault(f"short_{k}", []).extend(v)
            if "throughput" in want:
                r = run([f"{build}/bench/vt/vt_feed", data, "50", "200"], timeout=600)
                m = re.search(r"model ([\d.]+) MB/s", r.stdout)
                model_rate.append(float(m.group(1)) if m else None)
        try:
            given_up = open(f"{work}/plaxon/daemon.err").read().count("fell more than")
        except OSError:
            given_up = None
        for o in objs.values():
            o.close()
        objs = {}
        if "memory" in want:
            # A fresh server each, warmed by a few sessions first, so neither
            # the memory the other lines leave behind nor the server's first
            # start-up pages count per session.
            for p in (p for p in peers if p != "bare"):
                objs[p] = Peer(p, f"{work}/memory-{p}", os.path.abspath(args.base) if p == "base" else build)
                background_sessions(objs[p], tools, 4, ["sh"])
                res[p]["idle"] = memory(objs[p], tools, idle_sessions, ["sh"])
                res[p]["scroll"] = memory(objs[p], tools, 10, ["sh", "-c", f"cat {sb}; exec sleep 1000000"])
                objs.pop(p).close()
        t_plaxon = t_tmux = None
        if "startup" in want:
            cmds = [[f"{build}/bin/plaxon", "--version"]] + ([["tmux", "-V"]] if "tmux" in peers else [])
            t_plaxon, *t_tmux = startup(cmds, 30 * args.rounds)
            t_tmux = t_tmux[0] if t_tmux else None
    finally:
        for o in objs.values():  # what a failed line left running
            o.close()
        if load:
            load.stop()
        shutil.rmtree(work, ignore_errors=True)

    for p in peers:
        got = res[p].get("reattach")
        res[p]["reattach"] = None if not got or None in got else statistics.median(got)
    floor = res["bare"]["reattach"]
    load_end = open("/proc/loadavg").read().split()[:3]
    where = "in the bench's session" if args.load_here else "in a session of their own"
    hogs = f", {cores()} CPU hogs running {where}" if loaded else ""
    ran_on = f"{cores()} of {os.cpu_count()}" if cores() != os.cpu_count() else f"{os.cpu_count()}"
    print(f"side by side, 200x50, {args.rounds} rounds, medians; {ran_on} cores{hogs}, "
          f"load {' '.join(load_start)} at the start, {' '.join(load_end)} at the end")
    print(f"{'measure':34} " + " ".join(f"{p:>12}" for p in peers) + f" {'plaxon/bare':>12} {'plaxon/tmux':>12}")

    def line(label, key, unit, value=None):
        vals = {p: value(p) if value else med(res[p].get(key, [])) for p in peers}
        cells = " ".join(f"{fmt(vals[p], unit):>12}" for p in peers)
        print(f"{label:34} {cells} {ratio(vals['plaxon'], vals['bare'], False):>12} "
              f"{ratio(vals['plaxon'], vals.get('tmux'), False):>12}")

    line(f"cat {mib} MiB, client attached", "rate", "MB/s")
    print(f"{'  client stayed attached':34} " + " ".join(
        f"{str(sum(res[p].get('attached', []))) + '/' + str(len(res[p].get('attached', []))):>12}" for p in peers))
    mr = med(model_rate)
    bare_rate = med(res["bare"].get("rate", []))
    print(f"{'terminal model (vt_feed)':34} {fmt(mr, 'MB/s'):>12}   model/bare pty {ratio(mr, bare_rate, False)}"
          f"   plaxond gave the model up {given_up} times")
    line("server CPU per 64 MiB", "cpu", "s")
    line("keystroke round trip, cooked cat", "lat", "ms")
    line("reattach to a full screen", "reattach", "ms", lambda p: res[p].get("reattach"))
    rv = {p: (res[p]["reattach"] - floor if res[p].get("reattach") is not None and floor is not None else None)
          for p in peers}
    print(f"{'  over the floor (bare = floor)':34} " + " ".join(f"{fmt(rv[p], 'ms'):>12}" for p in peers))
    line(f"RSS per extra idle sh ({idle_sessions})", "idle", "KiB", lambda p: res[p].get("idle"))
    line("RSS per session, 1000x200 history", "scroll", "KiB", lambda p: res[p].get("scroll"))
    if "flood" in want:
        for n in flood_ns:
            line(f"{n} session{'s' if n > 1 else ''} flooding at once", f"flood{n}", "MB/s")
            line(f"  server CPU per 64 MiB", f"floodcpu{n}", "s")
    if "short" in want:
        for k, label in zip(SHORT, ["tab ls / ls", "tab read / capture-pane", "tab send / send-keys",
                                    "tab create / new-session -d", "detach key until exit"]):
            line(label, f"short_{k}", "ms")
    print(f"{'start-up: plaxon --version':34} {fmt(t_plaxon, 'ms'):>12}   tmux -V {fmt(t_tmux, 'ms')}")


if __name__ == "__main__":
    sys.exit(main())
