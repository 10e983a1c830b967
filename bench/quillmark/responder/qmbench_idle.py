#!/usr/bin/env python3
"""A standalone qmresponder while other clients hold connections open: the
latency of a normal version request with 0, 20 and 200 idle connections held
(each reopened as soon as the server drops it), a burst of 500 clients at
once, and the server's descriptors and memory before and after. Loopback
only; every phase stops by itself (at most `--phase-seconds` of requests).

    qmbench_idle.py QMRESPONDER DTD [OTHER_QMRESPONDER] [--requests N] [--phase-seconds S] [--bursts N]
"""

import argparse
import os
import select
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

REQUEST = b"GET /qmv1/agent/version/ HTTP/1.0\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, timeout=30.0):
    """Seconds for one version request, or None when it failed."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(REQUEST)
            got = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
    except OSError:
        return None
    return time.monotonic() - start if got.endswith(b"</qm1:response>\n") else None


class Holder:
    """Keeps `count` idle connections open, reopening each one the server drops."""

    def __init__(self, port, count):
        self.port, self.count, self.reopened = port, count, 0
        self.socks = [self.connect() for _ in range(count)]
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def connect(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        return s

    def run(self):
        while not self.stop and self.socks:
            readable, _, _ = select.select(self.socks, [], [], 0.1)
            # The server never writes to an idle connection: readable means dropped.
            for s in readable:
                i = self.socks.index(s)
                s.close()
                self.socks[i] = self.connect()
                self.reopened += 1

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


def server_state(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = [l for l in f if l.startswith("VmRSS:")][0].split()[1]
    return fds, int(rss)


def settle(pid, fds, seconds=10):
    """Waits until the server holds no more descriptors than `fds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and server_state(pid)[0] > fds:
        time.sleep(0.1)
    return server_state(pid)


def idle_phase(port, idle, count, seconds):
    holder = Holder(port, idle) if idle else None
    if holder:
        time.sleep(0.5)  # the idle connections are accepted first
    lat, failed, start = [], 0, time.monotonic()
    for _ in range(count):
        if time.monotonic() - start > seconds:
            break
        t = request(port)
        if t is None:
            failed += 1
        else:
            lat.append(t)
    reopened = holder.reopened if holder else 0
    if holder:
        holder.close()
    return lat, failed, reopened


def burst(port, clients):
    results = [None] * clients
    gate = threading.Barrier(clients)

    def one(i):
        gate.wait()
        results[i] = request(port)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = [r for r in results if r is not None]
    return len(ok), time.monotonic() - start, max(ok) if ok else 0


def run(binary, dtd, args):
    root = tempfile.mkdtemp(prefix="qmbench-idle.")
    regdir = os.path.join(root, "var/sadm/quillmark/registry")
    os.makedirs(regdir)
    shutil.copy(dtd, regdir)
    port = free_port()
    proc = subprocess.Popen([binary, "-f", "-L", "x", "-r", root, "-t", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while request(port, 1) is None:
            time.sleep(0.05)
        base = server_state(proc.pid)
        print("%s: %d descriptors, %d kB resident at start" % (binary, base[0], base[1]))
        print("%-22s %9s %9s %9s %7s %9s" % ("idle connections held", "requests", "p50 ms", "max ms", "failed",
                                             "reopened"))
        for idle in (0, 20, 200):
            lat, failed, reopened = idle_phase(port, idle, args.requests, args.phase_seconds)
            p50 = statistics.median(lat) * 1000 if lat else float("nan")
            top = max(lat) * 1000 if lat else float("nan")
            print("%-22d %9d %9.1f %9.1f %7d %9d" % (idle, len(lat) + failed, p50, top, failed, reopened))
        after_idle = settle(proc.pid, base[0])
        print("descriptors / kB resident: start %d / %d, after the idle phases %d / %d" %
              (base[0], base[1], after_idle[0], after_idle[1]))
        for _ in range(args.bursts):
            ok, secs, slowest = burst(port, 500)
            after = settle(proc.pid, base[0])
            print("burst of 500: %d succeeded in %.2f s (slowest %.0f ms); then %d descriptors, %d kB resident" %
                  (ok, secs, slowest * 1000, after[0], after[1]))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("responder")
    p.add_argument("dtd")
    p.add_argument("other", nargs="?")
    p.add_argument("--requests", type=int, default=50)
    p.add_argument("--phase-seconds", type=float, default=60)
    p.add_argument("--bursts", type=int, default=3)
    args = p.parse_args()
    for binary in [args.responder] + ([args.other] if args.other else []):
        run(binary, args.dtd, args)


if __name__ == "__main__":
    main()
