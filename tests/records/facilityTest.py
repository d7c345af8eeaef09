#!/usr/bin/env python3
# What a facility loads beside the library, in a running IOC read over Channel Access: kestIoc
# loads the one-IOC substitutions example (the shared values and channel 0) and configures
# channel 1 through tevraComm.iocsh (Base 3.15 and later; on 3.14 its two lines by hand), with
# the lines docs/records.md gives for it (its blocks marked as run by this test); both stream.
# Then, against the records reference of docs/records.md (its two tables): the IOC holds one
# record per row and no other, each counter tevraCommReport prints has a record, no record is
# INVALID, and each record's type, units (DBR_CTRL_DOUBLE), precision, states with their
# severities and alarm limits (at the macros' documented defaults) are the ones its row gives.
# Also the version record reads the version the module's header names (the code it was built
# from), every PV name of the Phoebus screens answers (macros: the screens' own defaults, and
# those a screen gives one it embeds or opens) and every field of the autosave request files
# exists.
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recordsReference  # noqa: E402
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


def cagetAll(options, pvs):
    """caget of many PVs at once: its standard output, its messages and its exit status."""
    run = subprocess.run([caget, '-w', '5'] + options + pvs, env=env, capture_output=True,
                         text=True, timeout=120, stdin=subprocess.DEVNULL)
    return run.stdout, run.stderr, run.returncode


def values(pvs):
    out, _, _ = cagetAll(['-t'], pvs)
    lines = out.splitlines()
    return dict(zip(pvs, lines)) if len(lines) == len(pvs) else {}


def fields(pvs):
    """caget of many PVs at once, {pv: value as caget prints it}; a PV that does not answer is
    left out. One line per PV, its name first (blanks after it on every Base)."""
    out, _, _ = cagetAll([], pvs)
    got = {}
    for line in out.splitlines():
        name, _, value = line.strip().partition(' ')
        got[name] = value.strip()
    return got


RECORDS_DOC = os.path.join(source, 'docs', 'records.md')
# The prefixes the IOC below loads each template with.
PREFIXES = {'tevraCommShared.db': ['tevraComm:'],
            'tevraCommChannel.db': ['tevraComm:ch0:', 'tevraComm:ch1:']}
MBBI_STATES = ['ZR', 'ON', 'TW', 'TH', 'FR', 'FV', 'SX', 'SV', 'EI', 'NI', 'TE', 'EL', 'TV', 'TT',
               'FT', 'FF']
# A record type's state fields: (text, severity) of each state, in order.
STATE_FIELDS = {'mbbi': [(f + 'ST', f + 'SV') for f in MBBI_STATES],
                'bi': [('ZNAM', 'ZSV'), ('ONAM', 'OSV')]}
# The limits of an ai or longin above (and below) which it raises an alarm, with their
# severity fields.
ABOVE_LIMITS = [('HIGH', 'HSV'), ('HIHI', 'HHSV')]
BELOW_LIMITS = [('LOW', 'LSV'), ('LOLO', 'LLSV')]
# What the severity of a state with a severity macro beside it must be.
ANY_ALARM = 'a severity other than NO_ALARM'


def documented():
    """{record name: recordsReference.Row} of the reference tables, under the IOC's prefixes."""
    tables = recordsReference.tables(RECORDS_DOC)
    if sorted(tables) != sorted(PREFIXES):
        fail('docs/records.md has reference tables for %s, not for %s'
             % (sorted(tables), sorted(PREFIXES)))
    return {prefix + row.name: row for template, rows in tables.items()
            for prefix in PREFIXES.get(template, []) for row in rows}


def differs(name, what, seen, docs):
    fail('%s: %s %r through Channel Access, %r in docs/records.md' % (name, what, seen, docs))


def heldRecords():
    """The names of the records the IOC holds, as its dbl listed them after iocInit."""
    return set(open(os.path.join(ioc.name, 'records.txt')).read().split())


def checkRecordSet(rows, held):
    """The IOC holds the records of the tables, one per row, and no others."""
    for name in sorted(held - set(rows)):
        fail('the IOC holds %s, which docs/records.md does not list' % name)
    for name in sorted(set(rows) - held):
        fail('docs/records.md lists %s, which the IOC does not hold' % name)


def checkReportedCounters(held):
    """Every counter and clock value tevraCommReport 1 printed after iocInit (into the file the
    shell's redirection names) has a record of its name."""
    report = open(os.path.join(ioc.name, 'report.txt')).read()
    named = set(re.findall(r'^ {6}(\w+) +(?:-?[0-9.]+|nan|-?inf)  ', report, re.M))
    if not named:
        fail('tevraCommReport 1 printed no counters')
    for counter in sorted(named):
        if not any(name.rpartition(':')[2] == counter for name in held):
            fail('tevraCommReport prints %s, which no record of the IOC reads' % counter)


def stateChecks(name, row):
    """(field, what the docs say it holds) of an mbbi's or bi's states: the documented texts in
    order and no more, a severity where a macro is named beside the state, else NO_ALARM."""
    checks = []
    for at, (text, severity) in enumerate(STATE_FIELDS[row.type]):
        state = row.states[at] if at < len(row.states) else ('', None)
        checks.append((name + '.' + text, state[0]))
        if at < len(row.states):
            checks.append((name + '.' + severity, ANY_ALARM if state[1] else 'NO_ALARM'))
    return checks


def checkStatesAndTypes(rows):
    """Each record's type, precision and states as the tables give them."""
    wanted = []
    for name, row in rows.items():
        wanted.append((name + '.RTYP', row.type))
        if row.prec:
            wanted.append((name + '.PREC', row.prec))
        if row.type in STATE_FIELDS:
            wanted += stateChecks(name, row)
    got = fields([pv for pv, _ in wanted])
    for pv, docs in wanted:
        if pv not in got:
            fail('%s does not answer' % pv)
        elif docs == ANY_ALARM and got[pv] in ('NO_ALARM', ''):
            differs(pv, 'severity', got[pv], docs)
        elif docs != ANY_ALARM and got[pv] != docs:
            differs(pv, pv.rpartition('.')[2], got[pv], docs)


def alarming(name, got, sides):
    """(limit, severity) of each limit of the record that raises an alarm, from the fields read
    (a field that did not answer counts as an alarm of no severity)."""
    return sorted((float(got.get(name + '.' + limit, 'nan')), got.get(name + '.' + severity))
                  for limit, severity in sides if got.get(name + '.' + severity) != 'NO_ALARM')


def checkLimits(rows):
    """An ai's or longin's alarm limits: above each macro the tables name, at the macro's
    documented default, the severity named beside it; no other limit raises an alarm."""
    counts = [name for name, row in rows.items() if row.type in ('ai', 'longin')]
    got = fields([name + '.' + f for name in counts
                  for pair in ABOVE_LIMITS + BELOW_LIMITS for f in pair])
    for name in counts:
        macros = [m for _, m in rows[name].above]
        defaults = recordsReference.macroDefaults(RECORDS_DOC, macros) if macros else {}
        if macros and not defaults:
            fail('docs/records.md gives no defaults of %s' % ', '.join(macros))
            continue
        docs = sorted((float(defaults[m]), severity) for severity, m in rows[name].above)
        seen = alarming(name, got, ABOVE_LIMITS)
        if seen != docs:
            differs(name, 'alarms above (limit, severity)', seen, docs)
        if alarming(name, got, BELOW_LIMITS):
            differs(name, 'alarms below (limit, severity)', alarming(name, got, BELOW_LIMITS), [])


def checkUnits(rows):
    """Each record's units arrive whole over DBR_CTRL_DOUBLE as the EGU column gives them."""
    numeric = [n for n, row in rows.items() if row.type != 'stringin']
    out, _, status = cagetAll(['-d', 'DBR_CTRL_DOUBLE'], numeric)
    units = re.findall(r'^[ \t]*Units:[ \t]*(.*?)[ \t]*$', out, re.M)
    if status or len(units) != len(numeric):
        fail('DBR_CTRL_DOUBLE units: ' + out)
        return
    for name, got in zip(numeric, units):
        if got != rows[name].egu:
            differs(name, 'units', got, rows[name].egu)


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
            'iocInit\ndbl > records.txt\ntevraCommReport 1 > report.txt\n'
            'kestStart 0 240\nkestStart 1 240\n'
            'epicsThreadSleep 60\n')
iocLog = open(os.path.join(ioc.name, 'ioc.log'), 'w+')
proc = subprocess.Popen([kestIoc, script], cwd=ioc.name, env=env, stdin=subprocess.PIPE,
                        stdout=iocLog, stderr=subprocess.STDOUT)
try:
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

    rows = documented()
    held = heldRecords()
    checkRecordSet(rows, held)
    checkReportedCounters(held)
    out, _, status = cagetAll(['-t'], [name + '.SEVR' for name in rows])
    sevr = out.splitlines()
    if status or len(sevr) != len(rows):
        fail('severities: ' + out)
    for name, s in zip(rows, sevr):
        if s.strip() == 'INVALID':
            fail(name + ' is INVALID while both channels stream')
    checkStatesAndTypes(rows)
    checkLimits(rows)
    checkUnits(rows)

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
