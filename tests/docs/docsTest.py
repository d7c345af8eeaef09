#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the lines of the user documentation (README.md, docs/*.md) as they are written:
`sh` blocks in bash and `iocsh` blocks in kestIoc, in a scratch folder and a private network,
each followed by an optional `text output` block of lines it must print; checks that every
`sh ci` line is a command CI runs, and that every block carries a known tag.
Usage: docsTest.py SOURCE BUILD EPICS_BASE EPICS_HOST_ARCH PLAIN_IOC"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

import docBlocks

TIMEOUT = 120  # seconds for one block
SHELL_ERRORS = [re.compile(p) for p in (
    r"Command \S+ not found", r"Illegal (integer|double)", r"dbRead opening file",
    r"Can't open", r"macLib: macro \S+ is undefined")]
LOOPBACK = {
    "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1", "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_CAS_BEACON_ADDR_LIST": "127.0.0.1", "EPICS_CA_AUTO_ADDR_LIST": "NO",
    "EPICS_CA_ADDR_LIST": "127.0.0.1"}
IOC_APP_PAGE = "docs/using-in-an-ioc.md"
ARCHIVE = "epics-base-R*.tar.gz"  # an EPICS Base release's source archive
# The start-up script of the documentation's own IOC program, ./bin/ARCH/myIoc.
MY_IOC_STARTUP = """tevraCommConfig(0, "/dev/sis8300-0", 0x4321, 125000000, 20)
kestStart 0 240
kestWatch 1
kestStop 0
"""


class Failure(Exception):
    pass


def documentation(source):
    return [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))


def ciCommands(source):
    """What CI runs as written: the step commands of .ci/run and the lines of run-tests.sh."""
    found = set()
    with open(os.path.join(source, ".ci", "run")) as f:
        for text in f:
            m = re.match(r'\s*step\s+"[^"]*"\s+(.*\S)\s*$', text)
            if m:
                found.add(m.group(1))
    with open(os.path.join(source, "run-tests.sh")) as f:
        found.update(t.strip() for t in f if t.strip() and not t.lstrip().startswith("#"))
    return found


def inPrivateNetwork(argv):
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return argv
    return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + argv


class Scratch:
    """The folder the lines run in: the build folder as build/ (its entries linked), the
    start-up scripts as iocBoot/, the scripts as scripts/ (as in a clone, with no archive folder
    beside it), an IOC program of a user's own as bin/ARCH/myIoc with its st.cmd, and the module
    installed for /path/to/libtevraComm; /path/to/archives, a folder with links to the EPICS
    Base archives of $EPICS_BASE_ARCHIVES (a block naming it is skipped where there are none)."""

    def __init__(self, source, build, base, arch, plainIoc):
        self.top = tempfile.mkdtemp(prefix="tevraDocs")
        os.mkdir(os.path.join(self.top, "build"))
        for entry in os.listdir(build):
            os.symlink(os.path.join(build, entry), os.path.join(self.top, "build", entry))
        for folder in ("iocBoot", "scripts"):
            shutil.copytree(os.path.join(source, folder), os.path.join(self.top, folder))
        os.makedirs(os.path.join(self.top, "bin", arch))
        os.symlink(plainIoc, os.path.join(self.top, "bin", arch, "myIoc"))
        with open(os.path.join(self.top, "st.cmd"), "w") as f:
            f.write(MY_IOC_STARTUP)
        module = os.path.join(self.top, "module")
        subprocess.run(["cmake", "--install", build, "--prefix", module], check=True,
                       stdout=subprocess.DEVNULL)
        self.places = {"/path/to/base": base, "/path/to/libtevraComm": module,
                       "/path/to/install": os.path.join(self.top, "install"),
                       "/path/to/archives": os.path.join(self.top, "archives")}
        os.mkdir(self.places["/path/to/archives"])
        archives = os.environ.get("EPICS_BASE_ARCHIVES")
        self.archives = glob.glob(os.path.join(archives, ARCHIVE)) if archives else []
        for tarball in self.archives:
            os.symlink(tarball, os.path.join(self.places["/path/to/archives"], os.path.basename(tarball)))
        self.env = dict(os.environ, **LOOPBACK)
        self.env["TEVRACOMM"] = module

    def unmet(self, block):
        """Why the block cannot run here, or None."""
        if not self.archives and any("/path/to/archives" in line for line in block.lines):
            return ("no EPICS Base archives (%s): set EPICS_BASE_ARCHIVES to the folder holding "
                    "them" % ARCHIVE)
        return None

    def fill(self, text):
        for placeholder, path in self.places.items():
            text = text.replace(placeholder, path)
        return text

    def run(self, argv, cwd):
        try:
            done = subprocess.run(inPrivateNetwork(argv), cwd=cwd, env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            raise Failure("did not end within %d s:\n%s" % (TIMEOUT, (e.output or b"").decode()))
        return done.returncode, done.stdout.decode(errors="replace")

    def runShell(self, block):
        status, out = self.run(["bash", "-e", "-o", "pipefail", "-c",
                                self.fill("\n".join(block.lines))], self.top)
        if status != 0:
            raise Failure("exit status %d:\n%s" % (status, out))
        return out

    def runIocShell(self, block):
        script = os.path.join(self.top, "block.cmd")
        with open(script, "w") as f:
            f.write(self.fill("\n".join(block.lines)) + "\n")
        cwd = os.path.join(self.top, "build")
        status, out = self.run([os.path.join(cwd, "host", "kestIoc"), script], cwd)
        if status != 0:
            raise Failure("exit status %d:\n%s" % (status, out))
        for pattern in SHELL_ERRORS:
            m = pattern.search(out)
            if m:
                raise Failure("the IOC shell says %r:\n%s" % (m.group(0), out))
        return out


def expectedLine(text):
    """An output line as a pattern: '...' stands for anything."""
    return re.compile(".*".join(re.escape(part) for part in text.rstrip().split("...")))


def checkOutput(expected, out, scratch):
    printed = [line.rstrip() for line in out.splitlines()]
    for text in expected.lines:
        pattern = expectedLine(scratch.fill(text))
        if not any(pattern.fullmatch(line) for line in printed):
            raise Failure("missing from the output: %r\n%s" % (text, out))


def checkTags(allBlocks, source):
    for b in allBlocks:
        if b.tag not in docBlocks.KNOWN:
            raise Failure("%s: unknown tag %r" % (b.where(), b.tag))
        page = os.path.relpath(b.path, source)
        if b.tag in docBlocks.RUN_BY_IOC_APP_CHECK and page != IOC_APP_PAGE:
            raise Failure("%s: %r blocks belong in %s (scripts/check-ioc-app.sh reads only that "
                          "page)" % (b.where(), b.tag, IOC_APP_PAGE))


def checkCi(allBlocks, source):
    ci = ciCommands(source)
    for b in allBlocks:
        if b.tag in docBlocks.RUN_BY_CI:
            for line in docBlocks.commands(b):
                if line not in ci:
                    raise Failure("%s: %r is not a command CI runs (.ci/run, run-tests.sh)"
                                  % (b.where(), line))


def main(argv):
    if len(argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    source, build, base, arch, plainIoc = argv[1:]
    allBlocks = [b for page in documentation(source) for b in docBlocks.blocks(page)]
    checkTags(allBlocks, source)
    checkCi(allBlocks, source)
    scratch = Scratch(source, build, base, arch, plainIoc)
    failures = 0
    try:
        for i, b in enumerate(allBlocks):
            if b.runBy:
                if not os.path.isfile(os.path.join(source, b.runBy)):
                    raise Failure("%s: run by %s, which does not exist" % (b.where(), b.runBy))
                print("left %s (%s) to %s" % (b.where(), b.tag, b.runBy))
                continue
            if b.tag not in docBlocks.RUN_BY_DOCS_TEST:
                continue
            unmet = scratch.unmet(b)
            if unmet:
                print("skipped %s (%s): %s" % (b.where(), b.tag, unmet))
                continue
            following = allBlocks[i + 1] if i + 1 < len(allBlocks) else None
            try:
                out = scratch.runShell(b) if b.tag == "sh" else scratch.runIocShell(b)
                if following is not None and following.tag == "text output":
                    checkOutput(following, out, scratch)
                print("ran %s (%s, %d lines)" % (b.where(), b.tag, len(b.lines)))
            except Failure as e:
                failures += 1
                print("FAILED %s (%s): %s" % (b.where(), b.tag, e))
    finally:
        shutil.rmtree(scratch.top, ignore_errors=True)
    manual = sum(len(docBlocks.commands(b)) for b in allBlocks if b.tag in docBlocks.RUN_BY_HAND)
    print("%d blocks failed; %d lines left to be run by hand ('sh manual')" % (failures, manual))
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as e:
        print("FAILED %s" % e)
        sys.exit(1)
