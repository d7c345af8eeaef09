#!/usr/bin/env python3
# What a facility loads beside the library, in a running IOC read over Channel Access: kestIoc
# loads the one-IOC substitutions example (the shared values and channel 0) and configures
# channel 1 through tevraComm.iocsh (Base 3.15 and later; on 3.14 its two lines by hand), with
# the lines docs/records.md gives for it (its blocks marked as run by this test); both stream; then every record of the example reads without an INVALID alarm, each record's units
# arrive whole (DBR_CTRL_DOUBLE) as its template writes them, the version record reads the
# version the module's header names (the code it was built from), every PV name of the Phoebus
# screens answers (macros: the screens' own defaults, and those a screen gives one it embeds or
# opens) and every field of the autosave request files exists.
#   facilityTest.py SOURCE_DIR BUILD_DIR KEST_IOC CAGET VERSION_HEADER IOCSH_LOAD(yes|no)
# Runs itself in a private network (unshare -n) where the machine allows it.
# SPDX-License-Identifier: MIT
import os
import re
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

source, build, kestIoc, caget, versionHeader, iocshLoad = sys.argv[1:7]
with open(versionHeader) as f:
    version = re.search(r'^#define TEVRACOMM_SOURCE_VERSION "(.*)"$', f.read(), re.M).group(1)
sys.path.insert(0, os.path.join(source, 'tests', 'docs'))
import docBlocks  # noqa: E402
failures = []
env = dict(os.environ, EPICS_CA_AUTO_ADDR_LIST='NO', EPICS_CA_ADDR_LIST='127.0.0.1',
           TEVRACOMM=build)

if not os.environ.get('TEVRA_PRIVATE_NETWORK'):
    wrap = ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh']
    if subprocess.run(wrap + ['true'], stderr=subprocess.DEVNULL).returncode == 0:
        os.environ['TEVRA_PRIVATE_NETWORK'] = '1'
        os.execvp('unshare', wrap + [sys.executable] + sys.argv)


def fail(what):
    failures.append(what)
    print('FAILED:', what)


def records(template, prefix):
    """The template's records with the prefix: {name: {field: value}}."""
    text = open(os.path.join(source, 'dev', template)).read()
    found = {}
    for rec in re.finditer(r'record\((\w+), "\$\(P\)(\w+)"\) \{([^}]*)\}', text):
        fields = dict(re.findall(r'field\((\w+), "([^"]*)"\)', rec.group(3)))
        found[prefix + rec.group(2)] = fields
    return found


def cagetAll(options, pvs):
    """caget of many PVs at once: its standard output, its messages and its exit status."""
    run = subprocess.run([caget, '-w', '5'] + options + pvs, env=env, capture_output=True,
                         text=True, timeout=120, stdin=subprocess.DEVNULL)
    return run.stdout, run.stderr, run.returncode


def values(pvs):
    out, _, _ = cagetAll(['-t'], pvs)
    lines = out.splitlines()
    return dict(zip(pvs, lines)) if len(lines) == len(pvs) else {}


ioc = tempfile.TemporaryDirectory(prefix='tevraFacility')
loopback = ''.join('epicsEnvSet("%s", "%s")\n' % kv for kv in [
    ('EPICS_CAS_INTF_ADDR_LIST', '127.0.0.1'), ('EPICS_CAS_AUTO_BEACON_ADDR_LIST', 'NO'),
    ('EPICS_CAS_BEACON_ADDR_LIST', '127.0.0.1'), ('EPICS_CA_AUTO_ADDR_LIST', 'NO'),
    ('EPICS_CA_ADDR_LIST', '127.0.0.1')])
# The page's two ways to channel 1: through iocshLoad, and its lines by hand for Base 3.14.
ours = [b for b in docBlocks.blocks(os.path.join(source, 'docs', 'records.md'))
        if b.runBy == 'tests/records/facilityTest.py']
if len(ours) != 2:
    print('FAILED: docs/records.md has not two blocks run by this test')
    sys.exit(1)
channel1 = ''.join(line + '\n' for line in ours[0 if iocshLoad == 'yes' else 1].lines)
script = os.path.join(ioc.name, 'st.cmd')
with open(script, 'w') as f:
    f.write(loopback + 'dbLoadDatabase("%s/dbd/kestIoc.dbd")\n' % build +
            'kestIoc_registerRecordDeviceDriver(pdbbase)\n'
            'dbLoadTemplate("$(TEVRACOMM)/db/tevraCommIoc.substitutions")\n'
            'sis8300SimAdd "/dev/sis8300-0" "rate=200"\n'
            'sis8300SimAdd "/dev/sis8300-1" "rate=200"\n'
            'tevraCommConfig(0, "/dev/sis8300-0", 0x4321, 125000000, 20)\n' + channel1 +
            'iocInit\nkestStart 0 240\nkestStart 1 240\n'
            'epicsThreadSleep 60\n')
iocLog = open(os.path.join(ioc.name, 'ioc.log'), 'w+')
proc = subprocess.Popen([kestIoc, script], cwd=ioc.name, env=env, stdin=subprocess.PIPE,
                        stdout=iocLog, stderr=subprocess.STDOUT)
try:
    shared = records('tevraCommShared.db', 'tevraComm:')
    channels = {**records('tevraCommChannel.db', 'tevraComm:ch0:'),
                **records('tevraCommChannel.db', 'tevraComm:ch1:')}
    everything = {**shared, **channels}

    # Up and streaming: both channels' reads counting, then every value in place.
    deadline = time.time() + 30
    while time.time() < deadline:
        now = values(['tevraComm:ch0:reads', 'tevraComm:ch1:reads'])
        if now and all(re.fullmatch(r'[1-9][0-9]*', v) for v in now.values()):
            break
        time.sleep(0.5)
    else:
        fail('the IOC does not stream on both channels')
    time.sleep(3)

    out, _, status = cagetAll(['-t'], [name + '.SEVR' for name in everything])
    sevr = out.splitlines()
    if status or len(sevr) != len(everything):
        fail('severities: ' + out)
    for name, s in zip(everything, sevr):
        if s.strip() == 'INVALID':
            fail(name + ' is INVALID while both channels stream')

    withUnits = [n for n, f in everything.items() if 'EGU' in f]
    out, _, status = cagetAll(['-d', 'DBR_CTRL_DOUBLE'], withUnits)
    units = re.findall(r'^\s*Units:\s*(.*?)\s*$', out, re.M)
    if status or len(units) != len(withUnits):
        fail('DBR_CTRL_DOUBLE units: ' + out)
    for name, got in zip(withUnits, units):
        if got != everything[name]['EGU']:
            fail('%s: units "%s" through Channel Access, "%s" in its template'
                 % (name, got, everything[name]['EGU']))

    got = values(['tevraComm:version', 'tevraComm:ch1:poolSize'])
    if got.get('tevraComm:version') != version:
        fail('tevraComm:version reads %r, not %s' % (got.get('tevraComm:version'), version))
    if got.get('tevraComm:ch1:poolSize') != '12':
        fail('channel 1 (tevraComm.iocsh) has no pool of 12: %r' % got)

    # The screens' PV names under their own default macros, and under the macros of every
    # screen that embeds or opens another; the request files' fields under the prefix of the
    # template they belong to.
    named = []
    bob = os.path.join(source, 'op', 'bob')
    screens = {name: ET.parse(os.path.join(bob, name)).getroot() for name in sorted(os.listdir(bob))}

    def expand(text, macros, where):
        def one(m):
            if m.group(1) not in macros:
                fail('%s: macro %s has no value' % (where, m.group(1)))
                return m.group(0)
            return macros[m.group(1)]
        return re.sub(r'\$\((\w+)\)', one, text)

    def ownMacros(root):
        return {m.tag: m.text for m in root.find('macros')}

    def screenPvs(name, macros, where):
        for pv in screens[name].iter('pv_name'):
            named.append((where, expand(pv.text, macros, where)))

    for name, root in screens.items():
        macros = ownMacros(root)
        screenPvs(name, macros, name)
        # <file> with <macros> beside it: an embedded screen or an open_display action.
        for holder in root.iter():
            target = holder.find('file')
            if target is None:
                continue
            if target.text not in screens:
                fail('%s opens %s, which op/bob/ does not have' % (name, target.text))
                continue
            given = {m.tag: expand(m.text, macros, name) for m in holder.find('macros')}
            screenPvs(target.text, {**ownMacros(screens[target.text]), **macros, **given},
                      '%s from %s' % (target.text, name))
    for request, prefix in [('tevraCommChannel_settings.req', 'tevraComm:ch0:'),
                            ('tevraCommShared_settings.req', 'tevraComm:')]:
        for line in open(os.path.join(source, 'dev', request)):
            if line.strip() and not line.startswith('#'):
                named.append((request, line.strip().replace('$(P)', prefix)))
    if sorted(screens) != ['tevraCommChannel.bob', 'tevraCommCrate.bob',
                           'tevraCommCrateLine.bob', 'tevraCommShared.bob']:
        fail('not the four screens: %s' % sorted(screens))
    # All at once; where some do not answer, one by one to name them.
    missing = []
    if cagetAll(['-t'], [pv for _, pv in named])[2] != 0:
        missing = [pv for _, pv in named if cagetAll(['-t'], [pv])[2] != 0]
        if not missing:
            fail('caget of all the screens\' and request files\' names together fails')
    for where, pv in named:
        if pv in missing:
            fail('%s names %s, which the IOC does not have' % (where, pv))
    print('%d names of the screens and request files answer' % (len(named) - len(missing)))
finally:
    proc.kill()
    proc.wait()
    if failures:
        iocLog.seek(0)
        print(iocLog.read())
sys.exit(1 if failures else 0)
