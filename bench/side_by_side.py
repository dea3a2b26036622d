#!/usr/bin/env python3
"""plaxond side by side with the bare pty, tmux, GNU screen and dtach.

Every line is measured for every program in one run, the programs
interleaved round by round, and printed as medians with the ratio to the
bare pty and to tmux. Uses the instruments of the shared bench tools
(ptyrun, lat, reattach, gen_data.py), built by side_by_side.sh.

  side_by_side.py --build BUILD --tools TOOLS_BIN --gen GEN_DATA [--rounds N] [--only keystroke]

--only keystroke measures that line alone (quicker rounds, the same peers).

Sizes follow PLAXON_BENCH_MIB (the stream, default 64) and
PLAXON_BENCH_FLOOD (sessions flooding at once, default 50).
"""
import argparse
import os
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


def pids_named(name):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() == name:
                        out.append(int(p))
            except OSError:
                pass
    return out


def cpu_ticks(stat_text):
    fields = stat_text.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


class Peer:
    """How one program starts a session running CMD with a client attached."""

    def __init__(self, name, root, build):
        self.name, self.root, self.build = name, root, build
        os.makedirs(root, exist_ok=True)
        self.env = dict(os.environ)
        self.server = None
        if name == "plaxon":
            for d in ("run", "state", "home"):
                os.makedirs(f"{root}/{d}", exist_ok=True)
            self.env.update(XDG_RUNTIME_DIR=f"{root}/run", XDG_STATE_HOME=f"{root}/state", HOME=f"{root}/home")
            self.env.pop("PLAXOND_SOCK", None)
            err = open(f"{root}/daemon.err", "w")
            self.server = subprocess.Popen([f"{build}/bin/plaxond", "serve"], env=self.env, stderr=err,
                                           stdout=subprocess.DEVNULL)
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
        if self.name == "plaxon":
            return [f"{self.build}/bin/plaxon", "tab", "attach", name, "--"] + cmd
        if self.name == "tmux":
            return ["tmux", "-S", self.sock, "-f", "/dev/null", "new", "-A", "-s", name] + cmd
        if self.name == "screen":
            return ["screen", "-c", f"{self.root}/screenrc", "-S", name, "-q", "-D", "-R"] + cmd
        return ["dtach", "-A", f"{self.root}/{name}.dtach", "-z", "-r", "winch"] + cmd

    def detach_keys(self):
        return {"plaxon": "\\x1c", "tmux": "\\x02d", "screen": "\\x01d", "dtach": "\\x1c"}.get(self.name, "")

    def server_pids(self):
        if self.name == "plaxon":
            return [self.server.pid]
        if self.name == "tmux":
            out = run(["tmux", "-S", self.sock, "display", "-p", "#{pid}"], env=self.env).stdout.strip()
            return [int(out)] if out.isdigit() else []
        if self.name == "screen":
            return pids_named("screen")  # the session processes (the clients have exited)
        if self.name == "dtach":
            return pids_named("dtach")
        return []

    def close(self):
        if self.name == "plaxon" and self.server:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
        elif self.name == "tmux":
            run(["tmux", "-S", self.sock, "kill-server"], env=self.env)
        elif self.name in ("screen", "dtach"):
            for pid in self.server_pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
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


def keystrokes(peer, tools):
    r = run([f"{tools}/lat", "-n", "200", "-W", "20", "-k", "\\x04", "--"] + peer.client(peer.fresh_name(), ["cat"]),
            timeout=300, env=peer.env)
    m = re.search(r"timeouts=(\d+).*median_us=([\d.]+)", r.stdout)
    return float(m.group(2)) / 1000.0 if m and m.group(1) == "0" else None


def reattach(peer, tools, screen_file):
    if peer.name == "dtach":
        return None  # keeps no screen: nothing to redraw on attach
    cmd = ["cat", screen_file] if peer.name == "bare" else peer.client(
        "scr", ["sh", "-c", f"cat {screen_file}; exec sleep 1000000"])
    r = run([f"{tools}/reattach", "-n", "30", "-W", "3", "-q", "100", "-d", peer.detach_keys() or "\\x1c", "--"] + cmd,
            timeout=300, env=peer.env)
    m = re.search(r"misses=(\d+) marker_ms: \S+ median=([\d.]+)", r.stdout)
    return float(m.group(2)) if m and m.group(1) == "0" else None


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
    """Total MB/s of SESSIONS clients each running `cat DATA` at once."""
    size = os.path.getsize(data)
    t0 = time.monotonic()
    procs = [subprocess.Popen([f"{tools}/ptyrun", "--"] + peer.client(peer.fresh_name(), ["cat", data]), env=peer.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(sessions)]
    ok = all(p.wait(900) == 0 for p in procs)
    return size * sessions / (time.monotonic() - t0) / 1e6 if ok else None


def startup(cmd, n=30):
    times = []
    for _ in range(n):
        t0 = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.monotonic() - t0) * 1000)
    return statistics.median(times)


def fmt(v, unit):
    return "-" if v is None else f"{v:.2f} {unit}" if abs(v) < 100 else f"{v:.0f} {unit}"


def ratio(v, ref, better_low):
    if v is None or ref is None or ref == 0:
        return "-"
    return f"{v / ref:.2f}x"


def keystroke_only(peers, build, tools, rounds):
    work = tempfile.mkdtemp(prefix="plaxon-side-")
    lat = {p: [] for p in peers}
    try:
        objs = {p: Peer(p, f"{work}/{p}", build) for p in peers}
        for _ in range(rounds):
            for p in peers:
                lat[p].append(keystrokes(objs[p], tools))
        for o in objs.values():
            o.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load = open("/proc/loadavg").read().split()[:3]
    print(f"keystroke round trip, cooked cat, 200x50, {rounds} rounds, medians; "
          f"{os.cpu_count()} cores, load {' '.join(load)}")
    for p in peers:
        rounds_text = " ".join(fmt(v, "ms") for v in lat[p])
        print(f"{p:8} {fmt(med(lat[p]), 'ms'):>10}   rounds: {rounds_text}")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=["keystroke"])
    args = ap.parse_args()
    build, tools = os.path.abspath(args.build), os.path.abspath(args.tools)
    mib = int(os.environ.get("PLAXON_BENCH_MIB", "64"))
    flood_n = int(os.environ.get("PLAXON_BENCH_FLOOD", "50"))
    peers = [p for p in PEERS if p in ("bare", "plaxon") or shutil.which(p)]
    if args.only == "keystroke":
        return keystroke_only(peers, build, tools, args.rounds)

    work = tempfile.mkdtemp(prefix="plaxon-side-")
    data, screen_file, sb = f"{work}/data.stream", f"{work}/data.screen", f"{work}/data.history"
    run(["python3", args.gen, "stream", data, str(mib * MiB)], check=True)
    run(["python3", args.gen, "screen", screen_file, "50", "200"], check=True)
    run(["python3", args.gen, "screen", sb, "1050", "200"], check=True)
    flood_data = f"{work}/data.flood"
    run(["python3", args.gen, "stream", flood_data, str(max(1, mib // 16) * MiB)], check=True)
    size = os.path.getsize(data)

    res = {p: {} for p in peers}
    model_rate = []
    try:
        objs = {p: Peer(p, f"{work}/{p}", build) for p in peers}
        for rnd in range(args.rounds):
            for p in peers:
                rate, cpu, ok, got = throughput(objs[p], tools, data, size)
                res[p].setdefault("rate", []).append(rate)
                res[p].setdefault("cpu", []).append(cpu)
                res[p].setdefault("attached", []).append(ok)
                res[p].setdefault("lat", []).append(keystrokes(objs[p], tools))
            r = run([f"{build}/bench/vt/vt_feed", data, "50", "200"], timeout=600)
            m = re.search(r"model ([\d.]+) MB/s", r.stdout)
            model_rate.append(float(m.group(1)) if m else None)
        for p in peers:
            res[p]["reattach"] = reattach(objs[p], tools, screen_file)
            res[p]["idle"] = memory(objs[p], tools, 20, ["sh"])
            res[p]["scroll"] = memory(objs[p], tools, 10, ["sh", "-c", f"cat {sb}; exec sleep 1000000"])
            res[p]["flood"] = flood(objs[p], tools, flood_data, flood_n)
        try:
            given_up = open(f"{work}/plaxon/daemon.err").read().count("fell more than")
        except OSError:
            given_up = None
        for o in objs.values():
            o.close()
        t_plaxon = startup([f"{build}/bin/plaxon", "--version"])
        t_tmux = startup(["tmux", "-V"]) if "tmux" in peers else None
    finally:
        shutil.rmtree(work, ignore_errors=True)

    floor = res["bare"]["reattach"]
    load = open("/proc/loadavg").read().split()[:3]
    print(f"side by side, 200x50, {args.rounds} rounds, medians; {os.cpu_count()} cores, load {' '.join(load)}")
    print(f"{'measure':34} " + " ".join(f"{p:>12}" for p in peers) + f" {'plaxon/bare':>12} {'plaxon/tmux':>12}")

    def line(label, key, unit, value=None):
        vals = {p: value(p) if value else med(res[p].get(key, [])) for p in peers}
        cells = " ".join(f"{fmt(vals[p], unit):>12}" for p in peers)
        print(f"{label:34} {cells} {ratio(vals['plaxon'], vals['bare'], False):>12} "
              f"{ratio(vals['plaxon'], vals.get('tmux'), False):>12}")

    line(f"cat {mib} MiB, client attached", "rate", "MB/s")
    print(f"{'  client stayed attached':34} " + " ".join(
        f"{sum(res[p]['attached'])}/{len(res[p]['attached']):>10}" for p in peers))
    mr = med(model_rate)
    bare_rate = med(res["bare"]["rate"])
    print(f"{'terminal model (vt_feed)':34} {fmt(mr, 'MB/s'):>12}   model/bare pty {ratio(mr, bare_rate, False)}"
          f"   plaxond gave the model up {given_up} times")
    line("server CPU per 64 MiB", "cpu", "s")
    line("keystroke round trip, cooked cat", "lat", "ms")
    line("reattach to a full screen", "reattach", "ms", lambda p: res[p].get("reattach"))
    rv = {p: (res[p]["reattach"] - floor if res[p].get("reattach") is not None and floor is not None else None)
          for p in peers}
    print(f"{'  over the floor (bare = floor)':34} " + " ".join(f"{fmt(rv[p], 'ms'):>12}" for p in peers))
    line("RSS per extra idle sh session", "idle", "KiB", lambda p: res[p].get("idle"))
    line("RSS per session, 1000x200 history", "scroll", "KiB", lambda p: res[p].get("scroll"))
    line(f"{flood_n} sessions flooding at once", "flood", "MB/s", lambda p: res[p].get("flood"))
    print(f"{'start-up: plaxon --version':34} {fmt(t_plaxon, 'ms'):>12}   tmux -V {fmt(t_tmux, 'ms')}")


if __name__ == "__main__":
    sys.exit(main())
