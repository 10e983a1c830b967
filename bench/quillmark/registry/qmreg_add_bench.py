#!/usr/bin/env python3
"""One `qmreg add` against one `xmllint --valid` parse and save of the same
registry, at 1,000 and 5,000 records. Rounds alternate the commands (and a
second qmreg build, when given, for a before/after comparison); each ratio is
the median of the per-round ratios to xmllint, in wall time and in CPU time
(user + system: the save's fsyncs wait without using the CPU, and xmllint
makes none).

    qmreg_add_bench.py QMREG DTD [OTHER_QMREG] [--rounds N]
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

RECORD = ("<quillmark><instance_urn>urn:qm:pre-%d</instance_urn><product_name>Product %d</product_name>"
          "<product_version>1.0</product_version><product_urn>urn:prod:bench</product_urn><product_parent_urn/>"
          "<product_parent>bench</product_parent><product_defined_inst_id/><product_vendor>Bench &amp; Co"
          "</product_vendor><platform_arch>i386</platform_arch><timestamp>2026-01-01 00:00:00 GMT</timestamp>"
          "<container>global</container><source>bench</source><installer_uid>%d</installer_uid></quillmark>\n")
ADD = ["product_name=Added", "product_version=1.0", "product_urn=urn:prod:add", "product_parent=bench",
       "product_vendor=Bench", "platform_arch=i386", "container=global", "source=bench"]


def make_root(dtd, records):
    """A root whose registry holds `records` records of other uids (the
    per-uid quota leaves room for the adds)."""
    root = tempfile.mkdtemp(prefix="qmreg-bench.")
    reg = os.path.join(root, "var/sadm/quillmark/registry")
    os.makedirs(reg)
    shutil.copy(dtd, reg)
    with open(os.path.join(reg, "quillmark.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE registry SYSTEM "%s/quillmark.dtd">\n'
                '<registry urn="urn:qm:00000000-0000-4000-8000-000000000000" version="1.1.4">\n' % reg)
        for i in range(records):
            f.write(RECORD % (i, i, 1000 + i % 50))
        f.write("</registry>\n")
    os.chmod(os.path.join(reg, "quillmark.xml"), 0o600)
    return root, os.path.join(reg, "quillmark.xml")


def timed(argv):
    """Wall and CPU seconds of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qmreg")
    ap.add_argument("dtd")
    ap.add_argument("other", nargs="?")
    ap.add_argument("--rounds", type=int, default=15)
    a = ap.parse_args()
    tools = [("qmreg add", a.qmreg)] + ([("other qmreg add", a.other)] if a.other else [])
    print("%-8s %-16s %10s %10s %7s %9s" % ("records", "command", "median ms", "xmllint", "ratio", "CPU ratio"))
    for records in (1000, 5000):
        root, reg = make_root(a.dtd, records)
        out = reg + ".lint"
        try:
            lint, times = [], {name: [] for name, _ in tools}
            for _ in range(a.rounds):
                lint.append(timed(["xmllint", "--valid", "--output", out, reg]))
                for name, exe in tools:
                    times[name].append(timed([exe, "-r", root, "add"] + ADD))
            for name, _ in tools:
                ratio = statistics.median(t[0] / l[0] for t, l in zip(times[name], lint))
                cpu = statistics.median(t[1] / l[1] for t, l in zip(times[name], lint) if l[1] > 0)
                print("%-8d %-16s %10.1f %10.1f %7.2f %9.2f" % (
                    records, name, statistics.median(t[0] for t in times[name]) * 1000,
                    statistics.median(l[0] for l in lint) * 1000, ratio, cpu))
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
