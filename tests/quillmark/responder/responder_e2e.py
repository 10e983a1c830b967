"""qmresponder end to end on loopback: real clients (curl, socat), oracles
(xmllint, xsltproc, openssl, expat), standalone and under real inetd launchers."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.parsers.expat

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from qmharness import *  # noqa: E402,F401,F403


def expat_ok(data):
    p = xml.parsers.expat.ParserCreate()
    p.Parse(data, True)
    return True


AGENT_VERSION_BODY = ('<?xml version="1.0" encoding="UTF-8"?>\n<qm1:response xmlns:qm1="%s">\n'
                      ' <agent_version>1.1.4</agent_version>\n</qm1:response>\n' % NS).encode()


class Standalone(unittest.TestCase):
    """One plain and one encrypting responder over one registry."""

    @classmethod
    def setUpClass(cls):
        cls.root = Root()
        cls.u1 = cls.root.add(product_name="a<b&amp;c", product_parent="x & y")
        cls.u2 = cls.root.add(product_name="second")
        cls.tmp = tempfile.mkdtemp(prefix="qmresp.")
        cls.passfile = os.path.join(cls.tmp, "pass")
        with open(cls.passfile, "w") as f:
            f.write("hello\n")
        cls.port = free_port()
        cls.eport = free_port()
        cls.plain = Daemon([RESPONDER, "-f", "-v", "-L", "x", "-r", cls.root.path, "-t", str(cls.port)])
        cls.enc = Daemon([RESPONDER, "-f", "-L", "x", "-p", cls.passfile, "-r", cls.root.path, "-t", str(cls.eport)])
        assert wait_tcp(cls.port) and wait_tcp(cls.eport)

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.enc.stop()
        cls.root.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def get(self, line, port=None):
        return tcp_request(port or self.port, line.encode() + b"\n")

    def test_agent_version_exact_bytes_with_socat_and_curl(self):
        out = subprocess.run(["socat", "-t5", "-", "TCP:127.0.0.1:%d" % self.port],
                             input=b"GET /qmv1/agent/version/ HTTP/1.0\n", capture_output=True).stdout
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)
        # curl gets the reply without a connection reset (exit status 0).
        r = subprocess.run(["curl", "-s", "-0", "--include", "http://127.0.0.1:%d/qmv1/agent/version/" % self.port],
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, HEADER + AGENT_VERSION_BODY)

    def test_lines_that_match_nothing_get_no_bytes(self):
        for line in ["GET /qmv1/agent/version/", "get /qmv1/agent/ HTTP/1.0", "GET /qmv1/agent HTTP/1.0",
                     "GET /qmv1/quillmark/urn:x HTTP/1.0", "POST /qmv1/agent/ HTTP/1.0", ""]:
            self.assertEqual(self.get(line), b"", line)
        self.assertEqual(tcp_request(self.port, b""), b"")
        self.assertEqual(self.get("GET /qmv1/agent/version/ HTTP/1.0"), HEADER + AGENT_VERSION_BODY)

    def test_long_line_is_cut_and_still_dispatched(self):
        out = tcp_request(self.port, b"GET /qmv1/agent/ HTTP/" + b"x" * 20000 + b"\n")
        self.assertIn(b"<agent>\n", out)

    def test_unknown_record_has_empty_fields(self):
        units = body_units(self.get("GET /qmv1/quillmark/urn:qm:unknown HTTP/1.0"))
        expected = ['<?xml version="1.0" encoding="UTF-8"?>\n', '<qm1:response xmlns:qm1="%s">\n' % NS,
                    " <quillmark>\n", "  <instance_urn>urn:qm:unknown</instance_urn>\n"]
        for name in ["product_name", "product_version", "product_urn", "product_parent_urn", "product_parent",
                     "product_defined_inst_id", "timestamp", "container", "source"]:
            expected.append("  <%s></%s>\n" % (name, name))
        expected += [" </quillmark>\n", "</qm1:response>\n"]
        self.assertEqual([u.decode() for u in units], expected)

    def test_record_fields_escaped_and_documents_parse(self):
        body = b"".join(body_units(self.get("GET /qmv1/quillmark/%s HTTP/1.0" % self.u1)))
        self.assertIn(b"  <product_name>a&lt;b&amp;c</product_name>\n", body)
        self.assertIn(b"  <product_parent>x &amp; y</product_parent>\n", body)
        self.assertIn(b"  <product_parent_urn></product_parent_urn>\n", body)
        self.assertRegex(body.decode(), r"<timestamp>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d GMT</timestamp>")
        for absent in (b"product_vendor", b"platform_arch", b"installer_uid"):
            self.assertNotIn(absent, body)
        # A request token that carries markup cannot break the document.
        evil = self.get("GET /qmv1/quillmark/urn:qm:</instance_urn><x> HTTP/1.0")
        self.assertTrue(expat_ok(b"".join(body_units(evil))))
        for line in ["GET /qmv1/agent/version/ HTTP/1.0", "GET /qmv1/agent/ HTTP/1.0",
                     "GET /qmv1/quillmark/%s HTTP/1.0" % self.u1, "GET /qmv1/quillmark/ HTTP/1.0",
                     "GET /qmv1/qm_list.xsl HTTP/1.0"]:
            body = b"".join(body_units(self.get(line)))
            self.assertTrue(expat_ok(body), line)
            r = subprocess.run(["xmllint", "--noout", "-"], input=body, capture_output=True)
            self.assertEqual(r.returncode, 0, line + r.stderr.decode())

    def test_list_and_stylesheet_render(self):
        units = [u.decode() for u in body_units(self.get("GET /qmv1/quillmark/ HTTP/1.0"))]
        self.assertEqual(units, [
            '<?xml version="1.0" encoding="UTF-8"?>\n',
            '<?xml-stylesheet type="text/xsl" href="/qmv1/qm_list.xsl" media="screen"?>\n',
            "<quillmarks>\n",
            '  <link type="quillmark" href="/qmv1/quillmark/%s" />\n' % self.u1,
            '  <link type="quillmark" href="/qmv1/quillmark/%s" />\n' % self.u2,
            "</quillmarks>\n"])
        xsl_units = body_units(self.get("GET /qmv1/qm_list.xsl HTTP/1.0"))
        self.assertEqual(len(xsl_units), 22)
        with tempfile.TemporaryDirectory() as d:
            write_file(os.path.join(d, "list.xml"), "".join(units))
            write_file(os.path.join(d, "list.xsl"), b"".join(xsl_units))
            html = subprocess.run(["xsltproc", os.path.join(d, "list.xsl"), os.path.join(d, "list.xml")],
                                  capture_output=True, text=True, check=True).stdout
        for u in (self.u1, self.u2):
            self.assertIn('<a href="/qmv1/quillmark/%s">/qmv1/quillmark/%s</a>' % (u, u), html)
        self.assertEqual(html.count("<a href="), 2)

    def test_agent_document(self):
        body = b"".join(body_units(self.get("GET /qmv1/agent/ HTTP/1.0"))).decode()
        self.assertIn("  <agent_urn>%s</agent_urn>\n" % self.root.urn(), body)
        self.assertIn("  <registry_version>1.1.4</registry_version>\n", body)
        self.assertIn("    <architecture>i386</architecture>\n", body)
        self.assertIn("    <host>%s</host>\n" % socket.gethostname(), body)
        self.assertTrue(body.endswith("</agent>\n</qm1:response>\n"))

    def test_every_encrypted_line_decrypts_to_the_plain_body(self):
        for line in ["GET /qmv1/agent/version/ HTTP/1.0", "GET /qmv1/quillmark/%s HTTP/1.0" % self.u1,
                     "GET /qmv1/quillmark/ HTTP/1.0", "GET /qmv1/qm_list.xsl HTTP/1.0",
                     "GET /qmv1/agent/ HTTP/1.0"]:
            plain = b"".join(body_units(self.get(line)))
            enc = body_units(self.get(line, self.eport))
            pieces = [decrypt_line("hello", u) for u in enc]
            self.assertEqual(b"".join(pieces), plain, line)
        enc = body_units(self.get("GET /qmv1/agent/version/ HTTP/1.0", self.eport))
        self.assertEqual(enc[0], b"LFI1f0XCTgtkAOBrZKZCn3fR7tW7NytLxuL7MC6TGMF1NossHXAZNE0mJiFuSdck\n")
        self.assertEqual(enc[3], b"M43K72q+bjgwqaGu0AnuZQ==\n")
        # The stylesheet instruction's three pieces are three lines.
        enc = body_units(self.get("GET /qmv1/quillmark/ HTTP/1.0", self.eport))
        self.assertEqual(decrypt_line("hello", enc[1]), b'<?xml-stylesheet type="text/xsl"')
        self.assertEqual(decrypt_line("hello", enc[2]), b' href="/qmv1/qm_list.xsl"')

    def test_idle_client_does_not_stop_the_server(self):
        idle = socket.create_connection(("127.0.0.1", self.port))
        idle.sendall(b"GET")
        out = self.get("GET /qmv1/agent/version/ HTTP/1.0")
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)
        # Served while the idle one still waits for its line: nothing has
        # come on it yet, not even the end.
        idle.setblocking(False)
        with self.assertRaises(BlockingIOError):
            idle.recv(100)
        idle.settimeout(30)
        self.assertEqual(idle.recv(100), b"")  # dropped without a reply
        idle.close()


class OneResponder(unittest.TestCase):
    """A standalone responder over an empty registry, for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.root = Root()
        cls.port = free_port()
        cls.d = Daemon([RESPONDER, "-f", "-L", "x", "-r", cls.root.path, "-t", str(cls.port)])
        assert wait_tcp(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.root.remove()


class Hostile(OneResponder):
    """Clients that dribble or send odd bytes; the server goes on serving."""

    def version_is_served(self):
        out = tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n", timeout=20)
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)

    def test_dribbled_request_line_is_dropped_at_the_deadline(self):
        # The whole line arrives, but only after 7 s: the 5 s bound is on
        # the line, not on each byte.
        slow = socket.create_connection(("127.0.0.1", self.port))
        slow.settimeout(20)
        got = b""
        try:
            for ch in b"GET /qmv1/agent/version/ HTTP/1.0\n":
                slow.send(bytes([ch]))
                time.sleep(0.2)
            got = slow.recv(100)
        except OSError:
            pass
        slow.close()
        self.assertEqual(got, b"")
        self.version_is_served()

    def test_nul_and_control_bytes_in_the_request(self):
        for line, urn in [(b"GET /qmv1/quillmark/urn:qm:\x00tail HTTP/1.0\n", b"urn:qm:"),
                          (b"GET /qmv1/quillmark/urn:qm:a\x01\x1b<&\xff HTTP/1.0\n", b"urn:qm:a??&lt;&amp;?"),
                          (b"GET /qmv1/agent/version/ HTTP/\x00\n", None)]:
            out = tcp_request(self.port, line)
            body = b"".join(body_units(out))
            self.assertTrue(expat_ok(body), line)
            if urn is not None:
                self.assertIn(b"  <instance_urn>" + urn + b"</instance_urn>\n", body)
        self.version_is_served()


class UnreadableRegistry(unittest.TestCase):
    def test_list_silent_record_empty_agent_served(self):
        root = Root()
        urn = root.add()
        port = free_port()
        d = Daemon([RESPONDER, "-f", "-v", "-L", "x", "-r", root.path, "-t", str(port)])
        try:
            self.assertTrue(wait_tcp(port))
            os.remove(os.path.join(root.regdir, "quillmark.dtd"))
            self.assertEqual(tcp_request(port, b"GET /qmv1/quillmark/ HTTP/1.0\n"), b"")
            rec = tcp_request(port, ("GET /qmv1/quillmark/%s HTTP/1.0\n" % urn).encode())
            self.assertIn(("<instance_urn>%s</instance_urn>" % urn).encode(), rec)
            self.assertIn(b"<product_name></product_name>", rec)
            self.assertEqual(tcp_request(port, b"GET /qmv1/agent/version/ HTTP/1.0\n"), HEADER + AGENT_VERSION_BODY)
            err = wait_for_output(d.stderr, "qm_get_registry_doc error: -32026\n")
            self.assertIn("qm_get_registry_doc error: -32026\n", err)
        finally:
            d.stop()
            root.remove()

    def test_missing_registry_directory_still_serves(self):
        root = tempfile.mkdtemp(prefix="qmnoreg.")
        port = free_port()
        d = Daemon([RESPONDER, "-f", "-L", "x", "-r", root, "-t", str(port)])
        try:
            self.assertTrue(wait_tcp(port))
            body = tcp_request(port, b"GET /qmv1/agent/ HTTP/1.0\n")
            self.assertIn(b"<agent_urn></agent_urn>", body)
            self.assertIn(b"<registry_version></registry_version>", body)
        finally:
            d.stop()
            os.rmdir(root)


class ManyClients(OneResponder):
    """Idle, partial and bursting clients against one standalone responder."""

    def version(self):
        return tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n", timeout=30)

    def test_idle_connections_do_not_hold_requests(self):
        idle = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(200)]
        for s in idle[::2]:
            s.sendall(b"GET /qmv1/agent/ver")
        listeners = [subprocess.Popen(["socat", "-u", "TCP:127.0.0.1:%d" % self.port, "-"], stdout=subprocess.PIPE)
                     for _ in range(5)]
        for _ in range(5):
            self.assertEqual(self.version(), HEADER + AGENT_VERSION_BODY)
        r = subprocess.run(["curl", "-s", "-0", "-m", "30", "http://127.0.0.1:%d/qmv1/agent/version/" % self.port],
                           capture_output=True)
        self.assertEqual((r.returncode, r.stdout), (0, AGENT_VERSION_BODY))
        # Every idle one is dropped at its bound, without a byte.
        for s in idle:
            self.assertEqual(read_rest(s), b"")
        for p in listeners:
            self.assertEqual(p.communicate(timeout=30), (b"", None))

    def test_lines_are_awaited_together_and_served_as_they_complete(self):
        first = socket.create_connection(("127.0.0.1", self.port))
        first.sendall(b"GET /qmv1/agent/version/ HTTP/1.0")
        # A later connection whose line is complete does not wait for it.
        self.assertEqual(self.version(), HEADER + AGENT_VERSION_BODY)
        first.sendall(b"\n")
        self.assertEqual(read_rest(first), HEADER + AGENT_VERSION_BODY)

    def test_burst_of_clients_all_served(self):
        results = [None] * 500
        def client(i):
            try:
                results[i] = self.version()
            except OSError as e:
                results[i] = repr(e)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(500)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bad = [r for r in results if r != HEADER + AGENT_VERSION_BODY]
        self.assertEqual(bad, [])

    def test_connections_held_at_once_are_bounded(self):
        fds_before = open_fds(self.d.proc.pid)
        idle = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(600)]
        self.assertEqual(self.version(), HEADER + AGENT_VERSION_BODY)
        # The oldest idle ones made room; the server holds no more than its bound.
        self.assertLessEqual(open_fds(self.d.proc.pid), fds_before + 512)
        self.assertEqual(read_rest(idle[0]), b"")
        for s in idle:
            s.close()
        self.assertEqual(self.version(), HEADER + AGENT_VERSION_BODY)
        self.assertTrue(wait_until(lambda: open_fds(self.d.proc.pid) <= fds_before, 30))


class FewDescriptors(unittest.TestCase):
    """A standalone responder started with a small descriptor limit."""

    def start(self, nofile):
        self.root = Root()
        self.urn = self.root.add(product_name="few")
        self.port = free_port()
        self.d = Daemon(["prlimit", "--nofile=%d" % nofile, "--", RESPONDER, "-f", "-L", "x", "-r",
                         self.root.path, "-t", str(self.port)])
        self.assertTrue(wait_tcp(self.port))

    def tearDown(self):
        self.d.stop()
        self.root.remove()

    def held(self):
        """The accepted connections the server still holds a descriptor for."""
        fd_dir = "/proc/%d/fd" % self.d.proc.pid
        inodes = set()
        for fd in os.listdir(fd_dir):
            try:
                inodes.add(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return sum(1 for r in rows if int(r[1].split(":")[1], 16) == self.port and r[3] != "0A" and
                   "socket:[%s]" % r[9] in inodes)

    def test_held_connections_leave_the_reply_its_descriptors(self):
        self.start(10)
        listing = b"GET /qmv1/quillmark/ HTTP/1.0\n"
        record = ("GET /qmv1/quillmark/%s HTTP/1.0\n" % self.urn).encode()
        expected = [tcp_request(self.port, listing), tcp_request(self.port, record)]
        self.assertIn(self.urn.encode(), expected[0])
        idle = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(20)]
        for s in idle:
            s.sendall(b"GET")
        self.assertEqual([tcp_request(self.port, listing), tcp_request(self.port, record)], expected)
        for s in idle:
            s.close()

    def test_one_newcomer_closes_one_idle_connection(self):
        self.start(34)  # room for two connections
        self.assertTrue(wait_until(lambda: self.held() == 0, 30))  # the probe of wait_tcp is gone
        idle = []
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"GET")
            idle.append(s)
            self.assertTrue(wait_until(lambda: self.held() == len(idle), 30))
        self.assertEqual(tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n"), HEADER + AGENT_VERSION_BODY)
        self.assertEqual(read_rest(idle[0]), b"")
        # The younger one still waits for its line.
        idle[1].setblocking(False)
        with self.assertRaises(BlockingIOError):
            idle[1].recv(100)
        idle[1].close()

    def test_a_burst_larger_than_the_bound_is_served_whole(self):
        self.start(12)
        # The whole burst is queued, lines and all, before the server looks.
        os.kill(self.d.proc.pid, signal.SIGSTOP)
        clients = []
        try:
            for _ in range(100):
                s = socket.create_connection(("127.0.0.1", self.port))
                s.sendall(b"GET /qmv1/agent/version/ HTTP/1.0\n")
                clients.append(s)
        finally:
            os.kill(self.d.proc.pid, signal.SIGCONT)
        self.assertEqual([read_rest(s) for s in clients], [HEADER + AGENT_VERSION_BODY] * 100)


class RegistryChanges(unittest.TestCase):
    """One server, the registry and its DTD changed between two requests."""

    def test_every_change_is_seen_by_the_next_request(self):
        root = Root()
        u1 = root.add(product_name="first")
        port = free_port()
        d = Daemon([RESPONDER, "-f", "-L", "x", "-r", root.path, "-t", str(port)])
        reg = os.path.join(root.regdir, "quillmark.xml")
        dtd = os.path.join(root.regdir, "quillmark.dtd")
        try:
            self.assertTrue(wait_tcp(port))
            record = ("GET /qmv1/quillmark/%s HTTP/1.0\n" % u1).encode()
            listing = b"GET /qmv1/quillmark/ HTTP/1.0\n"
            self.assertIn(b"<product_name>first</product_name>", tcp_request(port, record))
            # The same size and modification time, other bytes.
            st = os.stat(reg)
            write_file(reg, read_file(reg).replace("<product_name>first<", "<product_name>fiRst<"))
            os.utime(reg, ns=(st.st_atime_ns, st.st_mtime_ns))
            self.assertIn(b"<product_name>fiRst</product_name>", tcp_request(port, record))
            self.assertEqual(tcp_request(port, listing).count(b"<link "), 1)
            u2 = root.add(product_name="second")
            links = tcp_request(port, listing)
            self.assertIn(('href="/qmv1/quillmark/%s"' % u2).encode(), links)
            self.assertEqual(links.count(b"<link "), 2)
            subprocess.run([QMREG, "-r", root.path, "delete", u1], check=True, capture_output=True)
            self.assertIn(b"<product_name></product_name>", tcp_request(port, record))
            self.assertEqual(tcp_request(port, listing).count(b"<link "), 1)
            # A DTD that now rejects the file: the list is refused, as the
            # record; put back, both are served again.
            good = read_file(dtd)
            write_file(dtd, "<!ELEMENT registry EMPTY>\n")
            self.assertEqual(tcp_request(port, listing), b"")
            write_file(dtd, good)
            self.assertEqual(tcp_request(port, listing).count(b"<link "), 1)
        finally:
            d.stop()
            root.remove()


class HandMadeRegistry(unittest.TestCase):
    def test_list_reads_records_as_their_copy_without_the_dtd_does(self):
        # Markup a hand edit may leave in a URN: escapes, CDATA, a comment and
        # a processing instruction, an entity declared in the file (a copy
        # of the records without the DTD has nothing behind it), no text.
        root = Root()
        head = "<instance_urn>%s</instance_urn>"
        tail = ("<product_name>P</product_name><product_version>1</product_version><product_urn>urn:p"
                "</product_urn><product_parent_urn/><product_parent>S</product_parent><product_defined_inst_id/>"
                "<product_vendor>V</product_vendor><platform_arch>i386</platform_arch><timestamp>2026-01-01 "
                "00:00:00 GMT</timestamp><container>global</container><source>t</source><installer_uid>0"
                "</installer_uid>")
        urns = ["urn:qm:a&amp;b&lt;c&gt;\"q\"", "<![CDATA[urn:qm:cdata<&>]]>", "urn:qm:<!-- c -->split<?pi x?>text",
                "urn:qm:ent&e;tail", "", "\u00e9t\u00e9"]
        recs = "".join("<quillmark>%s%s</quillmark>\n" % (head % u, tail) for u in urns)
        write_file(os.path.join(root.regdir, "quillmark.xml"),
                   '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE registry SYSTEM "%s/quillmark.dtd" '
                   '[<!ENTITY e "ENT">]>\n<registry urn="urn:qm:x" version="1.1.4">\n<!-- top -->\n%s</registry>\n'
                   % (root.regdir, recs))
        port = free_port()
        d = Daemon([RESPONDER, "-f", "-L", "x", "-r", root.path, "-t", str(port)])
        try:
            self.assertTrue(wait_tcp(port))
            links = [u for u in body_units(tcp_request(port, b"GET /qmv1/quillmark/ HTTP/1.0\n")) if b"<link" in u]
            self.assertEqual([l.decode() for l in links], [
                '  <link type="quillmark" href="/qmv1/quillmark/%s" />\n' % u for u in [
                    "urn:qm:a&amp;b&lt;c&gt;&quot;q&quot;", "urn:qm:cdata&lt;&amp;&gt;", "urn:qm:splittext",
                    "urn:qm:enttail", "\u00e9t\u00e9"]])
        finally:
            d.stop()
            root.remove()


USAGE = """Usage: qmresponder [options]
Options:
  -f                     do not fork() from the calling shell
  -l logfile             redirect stderr to specified file
  -i                     run under control of inetd(1M)
  -L                     only respond to requests from the local loopback address
  -s                     only respond to requests in the local subnet
  -v                     provide verbose output
  -p password_file       use the password contained in the file (must be 5 to 16 characters long) for AES encryption
  -r alt_root_dir        look for Quillmark Registry under specified dir
  -t tcp_port            use the specified udp port for communication
  -U user                setuid to specified user
  -G group               setgid to specified group
"""


class Options(unittest.TestCase):
    def run_it(self, args, timeout=10):
        return subprocess.run([RESPONDER] + args, capture_output=True, text=True, timeout=timeout)

    def test_option_table(self):
        with tempfile.TemporaryDirectory() as d:
            short = os.path.join(d, "short")
            write_file(short, "abcd\n")
            toolong = os.path.join(d, "long")
            write_file(toolong, "x" * 18)
            link = os.path.join(d, "link")
            os.symlink(os.path.join(d, "target"), link)
            length_msg = "-p passphrase contained in file must be between 5 and 16 characters long\n"
            cases = [
                (["-x"], 1, "Unrecognized option: -x\n" + USAGE),
                (["-x", "-y"], 2, "Unrecognized option: -x\nUnrecognized option: -y\n" + USAGE),
                (["-L"], 1, "Option -L requires an operand\n" + USAGE),
                (["-t"], 1, "Option -t requires an operand\n" + USAGE),
                (["-p", short], 1, length_msg),
                (["-p", toolong], 1, length_msg),
                (["-p", os.path.join(d, "missing")], 1, "-p passphrase file must exist or be readable\n"),
                (["-l", link, "-x"], 1, "Unable to open log file: %s\nUnrecognized option: -x\n%s" % (link, USAGE)),
                (["-f", "-U", "no-such-user-qm", "-t", "1"], 1, "WARNING: no such user exists: no-such-user-qm\n"),
                (["-f", "-G", "no-such-group-qm", "-t", "1"], 1, "WARNING: no such group exists: no-such-group-qm\n"),
            ]
            for args, status, err in cases:
                r = self.run_it(args)
                self.assertEqual((r.returncode, r.stderr), (status, err), args)
            self.assertFalse(os.path.exists(os.path.join(d, "target")))

    def test_log_file_is_private(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            self.run_it(["-l", log, "-x"])
            self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)

    def test_L_consumes_f_and_the_program_forks(self):
        root = Root()
        port = free_port()
        r = subprocess.run([RESPONDER, "-L", "-f", "-r", root.path, "-t", str(port)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        out = ""
        try:
            self.assertEqual(r.returncode, 0)
            self.assertTrue(wait_tcp(port))
            out = subprocess.run(["ss", "-Hltnp", "sport = :%d" % port], capture_output=True, text=True).stdout
            self.assertIn("127.0.0.1:%d" % port, out)
        finally:
            for part in out.split("pid=")[1:]:
                os.kill(int(part.split(",")[0]), 15)
            root.remove()

    @unittest.skipUnless(have("ss"), "needs ss to find the daemon")
    def test_daemon_lets_go_of_the_callers_pipes(self):
        root = Root()
        try:
            def served(port):
                reply = tcp_request(port, b"GET /qmv1/agent/version/ HTTP/1.0\n")
                self.assertEqual(reply, HEADER + AGENT_VERSION_BODY)
            log = check_detaches(self, lambda args, port: [RESPONDER] + args + ["-L", "x", "-r", root.path,
                                                                                "-t", str(port)],
                                 ["-v", "-l"], served)
            self.assertIn("got TCP connection", log)
        finally:
            root.remove()

    @unittest.skipUnless(os.geteuid() == 0, "dropping privileges needs root")
    def test_privileges_dropped_with_groups_reset(self):
        root = Root()
        os.chmod(root.path, 0o755)
        port = free_port()
        d = Daemon([RESPONDER, "-f", "-U", "nobody", "-G", "nogroup", "-L", "x", "-r", root.path, "-t", str(port)])
        try:
            self.assertTrue(wait_tcp(port))
            status = read_file("/proc/%d/status" % d.proc.pid)
            uid = [l for l in status.splitlines() if l.startswith("Uid:")][0].split()[1:]
            groups = [l for l in status.splitlines() if l.startswith("Groups:")][0].split()[1:]
            self.assertEqual(set(uid), {"65534"})
            self.assertEqual(groups, ["65534"])
        finally:
            d.stop()
            root.remove()


@unittest.skipUnless(can_unshare() and have("socat"), "needs root, mount namespaces and socat")
class Inetd(unittest.TestCase):
    """Per-connection service under real launchers, settings from the repository."""

    def start(self, launcher, settings, extra_files=None, args=()):
        self.root = Root()
        self.urn = self.root.urn()
        self.port = free_port()
        self.ns = Namespace({"qmresponder": settings.replace("@ROOT@", self.root.path)})
        for name, (content, mode) in (extra_files or {}).items():
            self.ns.file(name, content, mode)
        argv = [RESPONDER, "-i"] + list(args)
        if launcher == "systemd":
            cmd = ["systemd-socket-activate", "-l", "127.0.0.1:%d" % self.port, "--inetd", "-a"] + argv
        else:
            conf = inetd_config(os.path.join(self.ns.dir, "inetd.conf"), [
                "127.0.0.1:%d stream tcp nowait root %s qmresponder %s" % (self.port, RESPONDER, " ".join(argv[1:]))])
            cmd = ["inetd", "-d", "-i", "-R", "100000", conf]
        self.ns.start(cmd)
        self.assertTrue(wait_tcp(self.port), self.ns.daemon.stderr())

    def tearDown(self):
        self.ns.stop()
        self.root.remove()

    def test_loopback_only_from_repository_under_systemd_launcher(self):
        self.start("systemd", "[quillmark]\nregistry_location = @ROOT@\npassphrase =\n"
                   "local_subnet_only = false\nlocal_loopback_only = TRUE\n")
        out = tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n")
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)
        agent = tcp_request(self.port, b"GET /qmv1/agent/ HTTP/1.0\n")
        self.assertIn(("<agent_urn>%s</agent_urn>" % self.urn).encode(), agent)
        self.assertEqual(tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n", source="127.0.0.5"), b"")
        connected = re.compile(r"Quillmark network responder\[\d+\]: Connection from IP address: 127\.0\.0\.5\.\d+")
        rejected = re.compile(r"Rejecting connection \(not loopback\) from IP address: 127\.0\.0\.5\.\d+")
        log = wait_for_output(self.ns.syslog, connected, rejected)
        self.assertRegex(log, connected)
        self.assertRegex(log, rejected)
        # wait_tcp's probe and the three requests: every process has ended.
        err = wait_for_output(self.ns.daemon.stderr, lambda t: t.count("died with code") >= 4)
        self.assertNotIn("died with code 1", err)
        self.assertIn("died with code 0", err)

    def test_client_closing_mid_reply_ends_only_the_reply(self):
        self.start("systemd", "[quillmark]\nregistry_location = @ROOT@\n")
        self.root.write_records(5000)
        for _ in range(3):
            # Gone before the reply comes: the first piece of it draws a
            # reset, and the next send finds the connection broken.
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"GET /qmv1/quillmark/ HTTP/1.0\n")
            s.close()
        log = wait_until(lambda: self.ns.daemon.stderr().count("died with code") >= 4 and self.ns.daemon.stderr(),
                         30)
        self.assertTrue(log, self.ns.daemon.stderr())
        # wait_tcp's probe and the three: each process ended by itself.
        self.assertEqual(log.count("died with code 0"), 4, log)

    def test_openbsd_inetd_keeps_diagnostics_off_the_socket(self):
        if not have("inetd"):
            self.skipTest("openbsd-inetd is not installed")
        # Two properties are missing: the reader complains at every level,
        # and -v prints the identity before it is reset; none of it may
        # reach the client, to which inetd hands descriptors 0 to 2.
        self.start("inetd", "[quillmark]\nregistry_location = @ROOT@\nlocal_loopback_only = maybe\n", args=["-v"])
        out = tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n")
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)
        # "maybe" leaves the command line's setting (off): 127.0.0.5 is served.
        out = tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n", source="127.0.0.5")
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)
        # curl against the real inetd child, no reset.
        r = subprocess.run(["curl", "-s", "-0", "http://127.0.0.1:%d/qmv1/quillmark/" % self.port], capture_output=True)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b'<?xml version="1.0"'))

    def test_agent_identity_from_the_kernel_smbios_tables(self):
        self.root = Root()
        self.port = free_port()
        self.ns = Namespace({"qmresponder": "[quillmark]\nregistry_location = %s\n" % self.root.path})
        smbios_tables(os.path.join(self.ns.dir, "dmi"), ("Example Corp", "Model X", "SER-42"), "GenuineExample")
        self.ns.file("psn", "PSN-NOT-USED\n")
        self.ns.start(["systemd-socket-activate", "-l", "127.0.0.1:%d" % self.port, "--inetd", "-a", RESPONDER, "-i"])
        self.assertTrue(wait_tcp(self.port))
        body = tcp_request(self.port, b"GET /qmv1/agent/ HTTP/1.0\n").decode()
        self.assertIn("    <platform>Model X::%s</platform>\n" % os.uname().version, body)
        self.assertIn("    <manufacturer>Example Corp</manufacturer>\n", body)
        self.assertIn("    <cpu_manufacturer>GenuineExample</cpu_manufacturer>\n", body)
        self.assertIn("    <serial_number>SER-42</serial_number>\n", body)

    def test_passphrase_property(self):
        files = {"pass": ("abcdef\n", 0o600)}
        self.start("systemd", "[quillmark]\nregistry_location = @ROOT@\npassphrase = %s\n" % os.path.join(
            tempfile.gettempdir(), "placeholder"), extra_files=files)
        # The placeholder does not exist: encryption stays off.
        out = tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n")
        self.assertEqual(out, HEADER + AGENT_VERSION_BODY)

    def test_passphrase_property_turns_encryption_on(self):
        ns_pass = None
        self.root = Root()
        self.port = free_port()
        self.ns = Namespace({})
        ns_pass = self.ns.file("pass", "abcdef\n", 0o600)
        path = os.path.join(self.ns.dir, "qsc", "network", "qmresponder.conf")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_file(path, "[quillmark]\nregistry_location = %s\npassphrase = %s\nlocal_subnet_only = x\n"
                              "local_loopback_only = x\n" % (self.root.path, ns_pass))
        self.ns.start(["systemd-socket-activate", "-l", "127.0.0.1:%d" % self.port, "--inetd", "-a", RESPONDER, "-i"])
        self.assertTrue(wait_tcp(self.port))
        enc = body_units(tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n"))
        self.assertEqual(b"".join(decrypt_line("abcdef", u) for u in enc), AGENT_VERSION_BODY)

    def test_agent_identity_from_fixed_paths(self):
        # The serial-number file and the SMBIOS tool sit at fixed paths;
        # here they are the namespace's own.
        self.root = Root()
        self.port = free_port()
        self.ns = Namespace({"qmresponder": "[quillmark]\nregistry_location = %s\n" % self.root.path})
        self.ns.file("psn", "PSN-7\nsecond line\n")
        self.ns.file("smbios", "#!/bin/sh\necho 'ID    SIZE TYPE'\necho '  Manufacturer: Example Corp'\n", 0o755)
        self.ns.start(["systemd-socket-activate", "-l", "127.0.0.1:%d" % self.port, "--inetd", "-a", RESPONDER, "-i"])
        self.assertTrue(wait_tcp(self.port))
        body = tcp_request(self.port, b"GET /qmv1/agent/ HTTP/1.0\n").decode()
        self.assertIn("    <manufacturer>Example Corp</manufacturer>\n", body)
        self.assertIn("    <cpu_manufacturer>Example Corp</cpu_manufacturer>\n", body)
        self.assertIn("    <serial_number>PSN-7</serial_number>\n", body)
        self.assertIn("    <platform>%s::%s</platform>\n" % (os.uname().machine, os.uname().version), body)


def stalled_client(port, request, read_first=0):
    """A connection with a small receive buffer that sends `request`, takes
    `read_first` bytes of the reply and then reads no more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    if request:
        s.sendall(request)
    got = b""
    s.settimeout(30)
    while len(got) < read_first:
        got += s.recv(read_first - len(got))
    return s


@unittest.skipUnless(can_unshare() and have("inetd"), "needs root, mount namespaces and openbsd-inetd")
class InetdBounds(unittest.TestCase):
    """A process per connection must not be held by the client: one that
    sends nothing, or stops reading the reply, loses it after the bound."""

    def setUp(self):
        self.root = Root()
        self.port = free_port()
        self.ns = Namespace({"qmresponder": "[quillmark]\nregistry_location = %s\n" % self.root.path})
        conf = inetd_config(os.path.join(self.ns.dir, "inetd.conf"), [
            "127.0.0.1:%d stream tcp nowait root %s qmresponder -i" % (self.port, RESPONDER)])
        self.ns.start(["inetd", "-d", "-i", "-R", "100000", conf])
        self.assertTrue(wait_tcp(self.port), self.ns.daemon.stderr())
        # wait_tcp's own probe has a process too; let it go first.
        self.assertTrue(wait_until(lambda: not self.children(), 30))

    def tearDown(self):
        self.ns.stop()
        self.root.remove()

    def children(self):
        return descendants(self.ns.daemon.proc.pid, "qmresponder")

    def wait_for_children(self, n):
        return len(wait_until(lambda: len(self.children()) == n and self.children(), 30))

    def test_silent_clients_lose_their_processes(self):
        self.root.add()
        silent = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(3)]
        partial = socket.create_connection(("127.0.0.1", self.port))
        partial.sendall(b"GET /qmv1/agent/version/ HTTP/1.0")
        # socat only listening: it sends nothing and ends when the server closes.
        listeners = [subprocess.Popen(["socat", "-u", "TCP:127.0.0.1:%d" % self.port, "-"], stdout=subprocess.PIPE)
                     for _ in range(2)]
        self.assertEqual(self.wait_for_children(6), 6)
        # Gone after the bound, each by itself and without a byte.
        self.assertTrue(wait_until(lambda: not self.children(), 60), self.children())
        for s in silent + [partial]:
            self.assertEqual(read_rest(s), b"")
        for p in listeners:
            self.assertEqual(p.communicate(timeout=30), (b"", None))
            self.assertEqual(p.returncode, 0)
        self.assertEqual(tcp_request(self.port, b"GET /qmv1/agent/version/ HTTP/1.0\n"),
                         HEADER + AGENT_VERSION_BODY)

    def test_client_that_stops_reading_loses_its_process(self):
        # A list larger than what the kernel buffers of the connection hold
        # (the sender's buffer grows to at most the largest tcp_wmem; a link
        # line is about 300 bytes).
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            largest = int(f.read().split()[2])
        urns = self.root.write_records(max(16000, largest * 3 // 2 // 300), urn_length=250)
        stalled = stalled_client(self.port, b"GET /qmv1/quillmark/ HTTP/1.0\n", read_first=len(HEADER))
        self.assertEqual(self.wait_for_children(1), 1)
        self.assertTrue(wait_until(lambda: not self.children(), 60), self.children())
        # The reply was cut short; a client that reads gets all of it.
        rest = read_rest(stalled)
        full = tcp_request(self.port, b"GET /qmv1/quillmark/ HTTP/1.0\n", timeout=60)
        self.assertEqual(full.count(b"<link "), len(urns))
        self.assertLess(len(HEADER) + len(rest), len(full))
        self.assertEqual(full[:len(HEADER) + len(rest)], HEADER + rest)


@unittest.skipUnless(can_unshare() and have("softhsm2-util") and os.path.exists("/usr/lib/softhsm/libsofthsm2.so"),
                     "needs root, mount namespaces and SoftHSM2")
class SoftHsm(unittest.TestCase):
    """The provider named by /etc/quillmark/pkcs11.conf (the namespace's own)."""

    def run_with(self, conf_lines, pin=True, expect=()):
        """The reply to a version request and the daemon's standard error
        once every line of `expect` is in it."""
        root = Root()
        ns = Namespace({})
        try:
            tokens = os.path.join(ns.dir, "tokens")
            os.mkdir(tokens, 0o700)
            hsm = ns.file("softhsm2.conf", "directories.tokendir = %s\nobjectstore.backend = file\n" % tokens)
            env = dict(os.environ, SOFTHSM2_CONF=hsm)
            subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "qmtest", "--pin", "1234",
                            "--so-pin", "5678"], env=env, check=True, capture_output=True)
            pinfile = ns.file("pin", "1234\n", 0o600)
            ns.file("pkcs11.conf", "module=/usr/lib/softhsm/libsofthsm2.so\ninit_args=\ntoken_label=qmtest\n" +
                    ("pin_file=%s\n" % pinfile if pin else ""))
            passfile = ns.file("pass", "hello\n", 0o600)
            port = free_port()
            ns.start(["env", "SOFTHSM2_CONF=" + hsm, RESPONDER, "-f", "-v", "-L", "x", "-p", passfile,
                      "-r", root.path, "-t", str(port)])
            self.assertTrue(wait_tcp(port), ns.daemon.stderr())
            out = tcp_request(port, b"GET /qmv1/agent/version/ HTTP/1.0\n")
            return out, wait_for_output(ns.daemon.stderr, *expect)
        finally:
            ns.stop()
            root.remove()

    def test_same_lines_with_pin_file(self):
        out, _ = self.run_with([], pin=True)
        self.assertEqual(body_units(out)[3], b"M43K72q+bjgwqaGu0AnuZQ==\n")
        self.assertEqual(b"".join(decrypt_line("hello", u) for u in body_units(out)), AGENT_VERSION_BODY)

    def test_key_refused_without_login_leaves_only_the_header(self):
        out, err = self.run_with([], pin=False, expect=["C_CreateObject: rv = 0x00000101\n"])
        self.assertEqual(out, HEADER)
        self.assertIn("C_CreateObject: rv = 0x00000101\n", err)


SUBNET_SERVER = r'''
set -e
ip link set lo up
ip link add qmv0 type veth peer name qmv1
ip link set qmv1 netns $1
ip addr add 10.91.0.1/24 dev qmv0
ip link set qmv0 up
ip route add 10.92.0.0/24 via 10.91.0.2
nsenter -t $1 -n sh -c 'ip link set lo up; ip addr add 10.91.0.2/24 dev qmv1;
  ip addr add 10.92.0.2/32 dev qmv1; ip link set qmv1 up; ip route add default via 10.91.0.1'
shift
exec "$@"
'''


@unittest.skipUnless(can_unshare() and have("ip") and have("nsenter"), "needs root, network namespaces and iproute2")
class Subnet(unittest.TestCase):
    """-s between two network namespaces of our own joined by a veth pair:
    a peer on the link is served, one routed from another subnet is not."""

    def test_only_directly_attached_peers_are_answered(self):
        root = Root()
        client = Daemon(["unshare", "--net", "sleep", "120"])
        server = None
        try:
            # The veth end goes into the client's namespace: it must exist.
            own = os.readlink("/proc/self/ns/net")
            self.assertTrue(wait_until(lambda: net_namespace(client.proc.pid) not in (None, own), 30))
            server = Daemon(["unshare", "--net", "sh", "-c", SUBNET_SERVER, "sh", str(client.proc.pid),
                             RESPONDER, "-f", "-s", "-r", root.path, "-t", "16481"])

            def ask(source):
                return subprocess.run(["nsenter", "-t", str(client.proc.pid), "-n", "socat", "-t5", "-",
                                       "TCP:10.91.0.1:16481,bind=%s" % source],
                                      input=b"GET /qmv1/agent/version/ HTTP/1.0\n", capture_output=True).stdout

            out = wait_until(lambda: ask("10.91.0.2"), 30)
            self.assertEqual(out, HEADER + AGENT_VERSION_BODY, server.stderr())
            self.assertEqual(ask("10.92.0.2"), b"")
            self.assertEqual(ask("10.91.0.2"), HEADER + AGENT_VERSION_BODY)
        finally:
            if server:
                server.stop()
            client.stop()
            root.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
