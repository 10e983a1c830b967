"""Shared harness of the Quillmark daemon tests: temporary roots, free
loopback ports, daemons started directly or under a real inetd launcher in a
private mount namespace, and clean stops by process group."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["QM_BUILD_DIR"]
SOURCE = os.environ["QM_SOURCE_DIR"]
BIN = os.path.join(BUILD, "bin")
RESPONDER = os.path.join(BIN, "qmresponder")
FINDER = os.path.join(BIN, "qmfinder")
FINDER_SHORT = os.path.join(BUILD, "tests", "qmfinder_shortidle")
QMREG = os.path.join(BIN, "qmreg")
DTD = os.path.join(SOURCE, "quillmark", "registry", "quillmark.dtd")
HEADER = b"HTTP/1.0 200 OK\r\nContent-type: text/xml;charset=UTF-8\r\nConnection: Close\r\n\r\n"
NS = "http://quillmark.invalid/qmv1/quillmark"
IV = "7e2b94c1d05a8f36b1c4e9027d5a3f68"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def have(tool):
    return shutil.which(tool) is not None


def can_unshare():
    if os.geteuid() != 0 or not have("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


class Root:
    """A registry root with the DTD in its registry directory."""

    def __init__(self, with_dtd=True):
        self.path = tempfile.mkdtemp(prefix="qmroot.")
        self.regdir = os.path.join(self.path, "var/sadm/quillmark/registry")
        os.makedirs(self.regdir)
        if with_dtd:
            shutil.copy(DTD, self.regdir)

    def add(self, **fields):
        base = dict(product_name="P", product_version="1.0", product_urn="urn:prod:x",
                    product_parent="parent", product_vendor="V", platform_arch="i386",
                    container="global", source="test")
        base.update(fields)
        out = subprocess.run([QMREG, "-r", self.path, "add"] + ["%s=%s" % kv for kv in base.items()],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("instance_urn="):
                return line.split("=", 1)[1]
        raise AssertionError("no URN in " + out)

    def write_records(self, count, name="P", urn_length=43):
        """Writes a registry of `count` records directly (the per-user quota
        would stop qmreg short of large ones), with URNs of `urn_length`
        characters; returns the URNs."""
        urns = [("urn:qm:%0" + str(urn_length - 7) + "d") % (i + 1) for i in range(count)]
        recs = "".join(
            "  <quillmark><instance_urn>%s</instance_urn><product_name>%s</product_name>"
            "<product_version>1.0</product_version><product_urn>urn:prod:x</product_urn><product_parent_urn/>"
            "<product_parent>parent</product_parent><product_defined_inst_id/><product_vendor>V</product_vendor>"
            "<platform_arch>i386</platform_arch><timestamp>2026-01-01 00:00:00 GMT</timestamp>"
            "<container>global</container><source>test</source><installer_uid>0</installer_uid></quillmark>\n"
            % (u, name) for u in urns)
        write_file(os.path.join(self.regdir, "quillmark.xml"),
                   '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE registry SYSTEM "%s/quillmark.dtd">\n'
                   '<registry urn="urn:qm:00000000-0000-4000-8000-000000000000" version="1.1.4">\n%s</registry>\n'
                   % (self.regdir, recs))
        os.chmod(os.path.join(self.regdir, "quillmark.xml"), 0o600)
        return urns

    def urn(self):
        subprocess.run([QMREG, "-r", self.path, "info"], capture_output=True, check=True)
        with open(os.path.join(self.regdir, "quillmark.xml")) as f:
            text = f.read()
        return text.split('urn="', 1)[1].split('"', 1)[0]

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Daemon:
    """A process (group) we started; stopped by its own group id."""

    def __init__(self, argv, stderr_path=None, **kw):
        self.err_path = stderr_path or tempfile.mktemp(prefix="qmerr.")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.err, stderr=self.err,
                                     start_new_session=True, **kw)

    def stop(self):
        # The whole group, even when its leader has already exited: helpers it
        # started (a launcher's syslog sink, say) would otherwise outlive the test.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if not self.err.closed:
            self.final = self.stderr()
            self.err.close()
            os.unlink(self.err_path)

    def stderr(self):
        if self.err.closed:
            return self.final
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")


def descendants(pid, name):
    """The processes called `name` below process `pid`."""
    parent = {}
    comm = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rindex(")") + 2:].split()
        parent[int(entry)] = int(rest[1])
        comm[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
    found = []
    for p in parent:
        q = p
        while q in parent and q != pid and q > 1:
            q = parent[q]
        if q == pid and p != pid and comm[p] == name:
            found.append(p)
    return found


def wait_until(cond, timeout):
    """Polls cond until it holds or the time is up; returns its last value."""
    end = time.time() + timeout
    while True:
        value = cond()
        if value or time.time() >= end:
            return value
        time.sleep(0.05)


def wait_for_output(read, *wanted, timeout=30):
    """Polls read() (a daemon's standard error, a syslog sink) until every
    wanted item shows in its text: a string as a substring, a compiled
    pattern as a match, a callable as a true result. Returns the last text,
    for the caller's own assertions; the timeout only ends a hung test."""
    def found(text):
        return all(w(text) if callable(w) else w.search(text) if isinstance(w, re.Pattern) else w in text
                   for w in wanted)
    text = read()
    end = time.time() + timeout
    while not found(text) and time.time() < end:
        time.sleep(0.05)
        text = read()
    return text


def net_namespace(pid):
    """The network namespace of process `pid`, None once it is gone."""
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_tcp(port, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), 0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_udp_bound(port, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        out = subprocess.run(["ss", "-Hlun", "sport = :%d" % port], capture_output=True, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.05)
    return False


def listener_pids(port, udp=False):
    out = subprocess.run(["ss", "-Hl%snp" % ("u" if udp else "t"), "sport = :%d" % port],
                         capture_output=True, text=True).stdout
    return sorted({int(part.split(",")[0]) for part in out.split("pid=")[1:]})


def stop_listeners(port, udp=False):
    """Stops the processes (ours, started for this port) that listen on it."""
    for pid in listener_pids(port, udp):
        os.kill(pid, signal.SIGTERM)


def start_through_pipes(argv, port, udp=False, timeout=10.0):
    """Starts a daemon that goes into the background with its standard input,
    output and error on pipes, as `daemon | cat` does. Returns its exit status
    and what it wrote once every pipe is closed, or None when the pipes stayed
    open (the daemon is then stopped)."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out
    except subprocess.TimeoutExpired:
        stop_listeners(port, udp)
        p.communicate()
        return None


def check_detaches(test, argv_for, log_arg, served, udp=False):
    """Starts the daemon `argv_for(extra_args, port)` through pipes, without
    and then with a log file, and checks that the pipes close, the daemon
    serves (`served(port)`) and the log file gets its standard error. Returns
    the log's text."""
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "log")
        for args in ([], log_arg + [log]):
            port = free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
            try:
                test.assertEqual(start_through_pipes(argv_for(args, port), port, udp), (0, b""), args)
                test.assertTrue(wait_udp_bound(port) if udp else wait_tcp(port))
                served(port)
            finally:
                stop_listeners(port, udp)
        return read_file(log)


def read_rest(s, timeout=30):
    """What is left to read until the server closes; the reset of a
    connection closed with input unread counts as the end."""
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        out += b
    s.close()
    return out


def tcp_request(port, data, source=None, timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(data)
    return read_rest(s, timeout)


NS_SCRIPT = r'''
set -e
T=$1; shift
mkdir -p $T/etc-up $T/etc-work $T/dev-up $T/dev-work
mount -t overlay overlay -o lowerdir=/etc,upperdir=$T/etc-up,workdir=$T/etc-work /etc
mkdir -p /etc/quillmark
cp -r $T/qsc /etc/quillmark/qsc
[ -f $T/pkcs11.conf ] && cp $T/pkcs11.conf /etc/quillmark/pkcs11.conf
mount -t tmpfs tmpfs /run
[ -f $T/psn ] && cp $T/psn /run/psn
if [ -d $T/dmi ]; then
  mount -t tmpfs tmpfs /sys/firmware
  mkdir -p /sys/firmware/dmi/tables
  cp $T/dmi/* /sys/firmware/dmi/tables/
fi
if [ -f $T/smbios ]; then
  mkdir -p $T/sbin-up $T/sbin-work
  mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir=$T/sbin-up,workdir=$T/sbin-work /usr/sbin
  cp $T/smbios /usr/sbin/smbios
  chmod 755 /usr/sbin/smbios
fi
mount -t overlay overlay -o lowerdir=/dev,upperdir=$T/dev-up,workdir=$T/dev-work /dev
rm -f /dev/log
socat -u UNIX-RECV:/dev/log,mode=666 OPEN:$T/syslog,creat,append &
while [ ! -S /dev/log ]; do sleep 0.02; done
exec "$@"
'''


class Namespace:
    """A private mount namespace with our own service repository, /run and a
    syslog sink, in which a launcher (or the daemon) runs."""

    def __init__(self, settings):
        self.dir = tempfile.mkdtemp(prefix="qmns.")
        for service, text in settings.items():
            path = os.path.join(self.dir, "qsc", "network", service + ".conf")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.dir, "qsc"), exist_ok=True)
        self.daemon = None

    def file(self, name, content, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def start(self, argv):
        self.daemon = Daemon(["unshare", "--mount", "--propagation", "private", "sh", "-c", NS_SCRIPT,
                              "sh", self.dir] + argv)
        return self.daemon

    def syslog(self):
        try:
            with open(os.path.join(self.dir, "syslog"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def body_units(reply):
    """The body of a reply as its lines, each with its line end."""
    assert reply.startswith(HEADER), reply[:200]
    return reply[len(HEADER):].splitlines(keepends=True)


def decrypt_line(passphrase, line):
    key = passphrase.encode().ljust(16, b"\0").hex()
    out = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-a", "-A", "-nopad", "-K", key, "-iv", IV],
                         input=line.rstrip(b"\n"), capture_output=True, check=True).stdout
    return out.rstrip(b" ")


def inetd_config(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def skip_unless(cond, why):
    return unittest.skipUnless(cond, why)


def write_file(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def read_file(path):
    with open(path) as f:
        return f.read()


def smbios_tables(dir, system, processor_maker):
    """Writes SMBIOS tables (entry point and table) in the kernel's export
    layout: a system structure (maker, product, serial) and a processor."""
    def struct(stype, length, handle, strings):
        body = bytearray(length)
        body[0], body[1], body[2], body[3] = stype, length, handle & 0xff, handle >> 8
        text = b""
        for i, (offset, value) in enumerate(strings, 1):
            body[offset] = i
            text += value.encode() + b"\0"
        return bytes(body) + (text or b"\0") + b"\0"
    maker, product, serial = system
    table = (struct(1, 27, 0, [(4, maker), (5, product), (7, serial)]) +
             struct(4, 42, 1, [(7, processor_maker)]) + bytes([127, 4, 2, 0, 0, 0]))
    entry = bytearray(31)
    entry[0:4] = b"_SM_"
    entry[5], entry[6], entry[7] = 31, 2, 4
    entry[16:21] = b"_DMI_"
    entry[22:24] = len(table).to_bytes(2, "little")
    os.makedirs(dir, exist_ok=True)
    write_file(os.path.join(dir, "smbios_entry_point"), bytes(entry))
    write_file(os.path.join(dir, "DMI"), table)
