"""qmfinder end to end on loopback: socat and raw sockets as clients,
standalone and under openbsd-inetd (wait mode) and systemd-socket-activate."""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from qmharness import *  # noqa: E402,F401,F403


def probe(port, payload, family=socket.AF_INET, timeout=0.6):
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(payload, (host, port))
        try:
            return s.recv(65536)
        except socket.timeout:
            return None


class Standalone(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.urn = self.root.urn()
        self.port = free_port(socket.SOCK_DGRAM)
        self.d = Daemon([FINDER, "-f", "-r", self.root.path, "-u", str(self.port), "-t", "7000"])
        self.assertTrue(wait_udp_bound(self.port))

    def tearDown(self):
        self.d.stop()
        self.root.remove()

    def test_reply_and_cache_window(self):
        out = subprocess.run(["socat", "-T2", "-", "UDP4:127.0.0.1:%d" % self.port], input=b"hello",
                             capture_output=True).stdout
        self.assertEqual(out, ("%s 7000\n" % self.urn).encode())
        self.assertIsNone(probe(self.port, b"hello"))
        # The same payload over IPv6 is the same cache entry.
        self.assertIsNone(probe(self.port, b"hello", socket.AF_INET6))
        for i in range(31):
            self.assertEqual(probe(self.port, b"other-%d" % i), ("%s 7000\n" % self.urn).encode())
        self.assertIsNone(probe(self.port, b"hello"))
        self.assertIsNotNone(probe(self.port, b"one more"))
        self.assertEqual(probe(self.port, b"hello", socket.AF_INET6), ("%s 7000\n" % self.urn).encode())
        hit, registry = "NOTICE: ignoring due to scache hit: hello\n", "Registry: %s\n" % self.urn
        delay = re.compile(r"\(random sleep: \d{1,3} microseconds\)\n")
        err = wait_for_output(self.d.stderr, hit, registry, delay)
        self.assertIn(hit, err)
        self.assertIn(registry, err)
        self.assertRegex(err, delay)

    def test_payload_edge_cases(self):
        # Unused slots hold the empty text: an empty probe is a cache hit.
        self.assertIsNone(probe(self.port, b""))
        # Long payloads never match their cut copy and are answered each time.
        for _ in range(2):
            self.assertIsNotNone(probe(self.port, b"L" * 600))
        big = b"B" * 65507
        self.assertIsNotNone(probe(self.port, big))
        self.assertIsNotNone(probe(self.port, big))
        self.assertIsNotNone(probe(self.port, b"bin\x00ary"))
        # Up to the NUL it is "bin", already cached by the probe above.
        self.assertIsNone(probe(self.port, b"bin\x00other"))
        self.assertIsNotNone(probe(self.port, b"line\nbreak\x1b[31m"))
        escaped, cut = "got msg: line\\x0abreak\\x1b[31m\n", "got msg: " + "B" * 511 + "...\n"
        err = wait_for_output(self.d.stderr, escaped, cut)
        self.assertIn(escaped, err)
        # Logged payloads are bounded.
        self.assertIn(cut, err)
        self.assertNotIn("B" * 512, err)
        # Still alive and answering.
        self.assertIsNotNone(probe(self.port, b"after"))

    def test_delays_differ_between_processes(self):
        port = free_port(socket.SOCK_DGRAM)
        other = Daemon([FINDER, "-f", "-r", self.root.path, "-u", str(port)])
        try:
            self.assertTrue(wait_udp_bound(port))
            for i in range(5):
                probe(self.port, b"d%d" % i)
                probe(port, b"d%d" % i)
            pick = lambda t: [l for l in t.splitlines() if l.startswith("(random sleep")]
            for d in (self.d, other):
                wait_for_output(d.stderr, lambda t: len(pick(t)) >= 5)
            self.assertEqual(len(pick(other.stderr())), 5)
            self.assertNotEqual(pick(self.d.stderr()), pick(other.stderr()))
        finally:
            other.stop()


class NoRegistry(unittest.TestCase):
    def test_empty_urn(self):
        root = tempfile.mkdtemp(prefix="qmnoreg.")
        port = free_port(socket.SOCK_DGRAM)
        d = Daemon([FINDER, "-f", "-r", root, "-u", str(port), "-t", "7000"])
        try:
            self.assertTrue(wait_udp_bound(port))
            self.assertEqual(probe(port, b"hello"), b" 7000\n")
        finally:
            d.stop()
            os.rmdir(root)


USAGE = """Usage: qmfinder [options]
Options:
  -f                     do not fork() from the calling shell
  -l logfile             redirect stderr to specified file
  -i                     run under control of inetd(1M)
  -v                     provide verbose output
  -r alt_root_dir        look for Quillmark Registry under specified dir
  -u udp_port            use the specified udp port for qmfinder discovery
  -t tcp_port            advertise this TCP port for qmfinder discovery
  -U user                setuid to specified user
  -G group               setgid to specified group
"""


class Options(unittest.TestCase):
    def test_option_table(self):
        with tempfile.TemporaryDirectory() as d:
            existing = os.path.join(d, "existing")
            write_file(existing, "")
            cases = [
                (["-x"], 1, "Unrecognized option: -x\n" + USAGE),
                (["-s", "-L"], 2, "Unrecognized option: -s\nUnrecognized option: -L\n" + USAGE),
                (["-u"], 1, "Option -u requires an operand\n" + USAGE),
                (["-l", existing, "-x"], 1, "Unable to open log file: %s\nUnrecognized option: -x\n%s" % (existing, USAGE)),
                (["-f", "-U", "no-such-user-qm", "-u", "1"], 1, "WARNING: no such user exists: no-such-user-qm\n"),
            ]
            for args, status, err in cases:
                r = subprocess.run([FINDER] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual((r.returncode, r.stderr), (status, err), args)

    def test_verbose_names_the_sender(self):
        root = Root()
        port = free_port(socket.SOCK_DGRAM)
        d = Daemon([FINDER, "-f", "-v", "-r", root.path, "-u", str(port)])
        try:
            self.assertTrue(wait_udp_bound(port))
            probe(port, b"who")
            # The count is of the datagram; the payload shown ends at a NUL.
            probe(port, b"nul\x00tail")
            who = re.compile(r" got    3 bytes from \S+: who\n")
            nul = re.compile(r" got    8 bytes from \S+: nul\n")
            err = wait_for_output(d.stderr, who, nul)
            self.assertRegex(err, who)
            self.assertRegex(err, nul)
        finally:
            d.stop()
            root.remove()


class Detach(unittest.TestCase):
    @unittest.skipUnless(have("ss"), "needs ss to find the daemon")
    def test_daemon_lets_go_of_the_callers_pipes(self):
        root = Root()
        try:
            def served(port):
                self.assertEqual(probe(port, b"detached-%d" % port, timeout=2), b"%s 6481\n" % root.urn().encode())
            log = check_detaches(self, lambda args, port: [FINDER] + args + ["-r", root.path, "-u", str(port)],
                                 ["-l"], served, udp=True)
            # The trace goes to the log file after the fork.
            self.assertIn("got msg: detached-", log)
        finally:
            root.remove()


def finder_pids(exe):
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % p) == exe:
                    pids.append(int(p))
            except OSError:
                pass
    return pids


@unittest.skipUnless(can_unshare() and have("socat"), "needs root, mount namespaces and socat")
class Inetd(unittest.TestCase):
    def start_inetd(self, tcp_port_setting):
        if not have("inetd"):
            self.skipTest("openbsd-inetd is not installed")
        # Children of an earlier launcher end by themselves after the idle time.
        wait_until(lambda: not finder_pids(FINDER_SHORT), 30)
        self.root = Root()
        self.urn = self.root.urn()
        self.port = free_port(socket.SOCK_DGRAM)
        self.ns = Namespace({"qmfinder": "[quillmark]\nregistry_location = %s\ndiscovery_tcp_port = %s\n"
                                         % (self.root.path, tcp_port_setting)})
        conf = inetd_config(os.path.join(self.ns.dir, "inetd.conf"), [
            "127.0.0.1:%d dgram udp wait root %s qmfinder -i" % (self.port, FINDER_SHORT)])
        self.ns.start(["inetd", "-d", "-i", conf])
        self.assertTrue(wait_udp_bound(self.port), self.ns.daemon.stderr())

    def tearDown(self):
        if hasattr(self, "ns"):
            self.ns.stop()
            self.root.remove()

    def test_wait_mode_serves_datagrams_then_exits_when_idle(self):
        self.start_inetd("8080")
        reply = ("%s 8080\n" % self.urn).encode()
        self.assertEqual(probe(self.port, b"hello", timeout=3), reply)
        self.assertIsNone(probe(self.port, b"hello"))
        self.assertEqual(probe(self.port, b"second"), reply)
        self.assertEqual(len(finder_pids(FINDER_SHORT)), 1)
        # The test build's idle time is 3 s; then the process ends and the
        # next datagram starts a fresh one with an empty cache.
        wait_until(lambda: not finder_pids(FINDER_SHORT), 30)
        self.assertEqual(finder_pids(FINDER_SHORT), [])
        self.assertEqual(probe(self.port, b"hello", timeout=3), reply)

    def test_port_setting_out_of_range_is_ignored(self):
        for value in ("1024", "70000"):
            self.start_inetd(value)
            self.assertEqual(probe(self.port, b"p" + value.encode(), timeout=3), ("%s 6481\n" % self.urn).encode())
            self.ns.stop()
            self.root.remove()
            del self.ns

    def test_one_shot_launcher_exit_status_zero(self):
        self.root = Root()
        self.port = free_port(socket.SOCK_DGRAM)
        self.ns = Namespace({"qmfinder": "[quillmark]\nregistry_location = %s\n" % self.root.path})
        d = self.ns.start(["systemd-socket-activate", "--datagram", "--inetd", "-l", "127.0.0.1:%d" % self.port,
                           FINDER_SHORT, "-i"])
        self.assertTrue(wait_udp_bound(self.port))
        self.assertIsNotNone(probe(self.port, b"x", timeout=3))
        self.assertEqual(d.proc.wait(15), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
