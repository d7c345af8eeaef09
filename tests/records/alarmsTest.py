#!/usr/bin/env python3
# The alarm rule, read over Channel Access: an IOC loads the one-IOC substitutions example
# (the shared values and channel 0, its card's clock made by the Si5326 at 109 MHz) and channel
# 1's records (the on-board clock at 125 MHz), on simulated cards that trigger at 1 kHz. The
# set of records in alarm is exactly the one expected: none after iocInit, none while both
# stream (from the start on, sampled), the clock record and the stall record of channel 0
# while its Si5326 has no reference and while it is not locked (the clock record within 2 s,
# clear within 2 s after), none again after a stop. The card acquires nothing while its clock
# is gone, and the report gives the stall record's reason.
#   alarmsTest.py SOURCE_DIR BUILD_DIR CLOCK_FAULT_IOC CAGET
# Runs itself in a private network (unshare -n) where the machine allows it.
# SPDX-License-Identifier: MIT
import os
import re
import subprocess
import sys
import tempfile
import time

source, build, faultIoc, cagetPath = sys.argv[1:5]
env = dict(os.environ, EPICS_CA_AUTO_ADDR_LIST='NO', EPICS_CA_ADDR_LIST='127.0.0.1',
           TEVRACOMM=build)
failures = []

if not os.environ.get('TEVRA_PRIVATE_NETWORK'):
    wrap = ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh']
    if subprocess.run(wrap + ['true'], stderr=subprocess.DEVNULL).returncode == 0:
        os.environ['TEVRA_PRIVATE_NETWORK'] = '1'
        os.execvp('unshare', wrap + [sys.executable] + sys.argv)

CLOCK_WITHIN = 2.0    # seconds for the clock record to show a change, and to clear
SETTLE_WITHIN = 6.0   # for the stall record, whose window is a second behind its scan
STEADY_FOR = 3.0      # a set of alarms sampled this long, from a step on
SAMPLE_EVERY = 0.25


def fail(what):
    failures.append(what)
    print('FAILED:', what)


def names(template, prefix):
    text = open(os.path.join(source, 'dev', template)).read()
    return [prefix + n for n in re.findall(r'record\(\w+, "\$\(P\)(\w+)"\)', text)]


everything = (names('tevraCommShared.db', 'tevraComm:') +
              names('tevraCommChannel.db', 'tevraComm:ch0:') +
              names('tevraCommChannel.db', 'tevraComm:ch1:'))


def caget(pvs):
    run = subprocess.run([cagetPath, '-w', '5', '-t'] + pvs, env=env, capture_output=True, text=True,
                         timeout=60, stdin=subprocess.DEVNULL)
    lines = [line.strip() for line in run.stdout.splitlines()]
    return dict(zip(pvs, lines)) if run.returncode == 0 and len(lines) == len(pvs) else None


def inAlarm():
    """{record: severity} of every record whose severity is not NO_ALARM; None: no answer."""
    sevr = caget([n + '.SEVR' for n in everything])
    if sevr is None:
        return None
    return {n: sevr[n + '.SEVR'] for n in everything if sevr[n + '.SEVR'] != 'NO_ALARM'}


def waitFor(what, test, within):
    """Polls test() until true; the seconds it took, or None after one failure line."""
    start = time.time()
    while time.time() - start < within:
        if test():
            return time.time() - start
        time.sleep(SAMPLE_EVERY / 2)
    fail('%s: not within %.1f s' % (what, within))
    return None


def reads(pv, value):
    return lambda: (caget([pv]) or {}).get(pv) == value


def steadily(step, expected):
    """Every sample over STEADY_FOR seconds has exactly the expected records in alarm."""
    end = time.time() + STEADY_FOR
    while time.time() < end:
        got = inAlarm()
        if got != expected:
            fail('%s: in alarm %s, not %s' % (step, got, expected))
            return
        time.sleep(SAMPLE_EVERY)


ioc = tempfile.TemporaryDirectory(prefix='tevraAlarms')
loopback = ''.join('epicsEnvSet("%s", "%s")\n' % kv for kv in [
    ('EPICS_CAS_INTF_ADDR_LIST', '127.0.0.1'), ('EPICS_CAS_AUTO_BEACON_ADDR_LIST', 'NO'),
    ('EPICS_CAS_BEACON_ADDR_LIST', '127.0.0.1'), ('EPICS_CA_AUTO_ADDR_LIST', 'NO'),
    ('EPICS_CA_ADDR_LIST', '127.0.0.1')])
script = os.path.join(ioc.name, 'st.cmd')
with open(script, 'w') as f:
    f.write(loopback + 'dbLoadDatabase("%s/dbd/clockFaultIoc.dbd")\n' % build +
            'clockFaultIoc_registerRecordDeviceDriver(pdbbase)\n'
            'dbLoadTemplate("$(TEVRACOMM)/db/tevraCommIoc.substitutions")\n'
            'dbLoadRecords("$(TEVRACOMM)/db/tevraCommChannel.db", "P=tevraComm:ch1:,CH=1")\n'
            'sis8300SimAdd "/dev/sis8300-0" "rate=1000"\n'
            'sis8300SimAdd "/dev/sis8300-1" "rate=1000"\n'
            'tevraCommConfig(0, "/dev/sis8300-0", 0x4321, 109000000, 20)\n'
            'tevraCommConfig(1, "/dev/sis8300-1", 0x21, 125000000, 20)\n'
            'iocInit\necho alarms-test-ready\n')
logPath = os.path.join(ioc.name, 'ioc.log')
log = open(logPath, 'w')
proc = subprocess.Popen([faultIoc, script], cwd=ioc.name, env=env, stdin=subprocess.PIPE,
                        stdout=log, stderr=subprocess.STDOUT, text=True)


def command(line):
    proc.stdin.write(line + '\n')
    proc.stdin.flush()


# The shell's terminal controls (readline's, on Bases built with it) and carriage returns.
TERMINAL_CONTROLS = re.compile(r'\x1b\[[?0-9;]*[a-zA-Z]|\r')


def logText():
    return TERMINAL_CONTROLS.sub('', open(logPath).read())


# simClock's answer, on a line of its own or after the shell's prompts (stdin is no terminal).
ACQUISITIONS = re.compile(r'^(?:epics> )*acquisitions (\d+)$', re.M)


def acquisitionsAfter(line):
    """The card's acquisitions that simClock printed for the command line."""
    seen = len(ACQUISITIONS.findall(logText()))
    command(line)
    waitFor(line, lambda: len(ACQUISITIONS.findall(logText())) > seen, 5)
    return int(ACQUISITIONS.findall(logText())[-1])


reports = 0


def reportSays(line):
    """Whether the level-0 report printed after now has the line for channel 0."""
    global reports
    reports += 1
    before, end = len(logText()), 'report-%d-ends' % reports
    command('tevraCommReport 0')
    # The shell runs these once the whole report is out (every Base has them; 3.14 no echo).
    command('epicsEnvSet REPORTED ' + end)
    command('epicsEnvShow REPORTED')
    waitFor('the report', lambda: re.search('^(?:epics> )*REPORTED=' + end + '$',
                                            logText()[before:], re.M), 5)
    report = logText()[before:]
    own = re.search(r'^ +0  /dev/sis8300-0 .*\n((?:      .*\n)*)', report, re.M)
    return own is not None and ('      ' + line + '\n') in own.group(1)


clockPv, stallPv = 'tevraComm:ch0:clockState', 'tevraComm:ch0:stall'
losses = [('lose', 'No reference', 'MAJOR',
           'no sample clock: the Si5326 has no reference (LOSX_INT)'),
          ('unlock', 'Not locked', 'MAJOR', 'no sample clock: the Si5326 is not locked (LOL_INT)')]
try:
    waitFor('iocInit', lambda: 'alarms-test-ready' in logText(), 60)
    # After iocInit: every record scanned once, none in alarm, never started.
    waitFor('channel 0 clock locked', reads(clockPv, 'Locked'), 5)
    if (caget(['tevraComm:ch1:clockState']) or {}).get('tevraComm:ch1:clockState') != 'On-board':
        fail('channel 1 does not say it runs on the on-board clock')
    steadily('idle after iocInit', {})

    # Started: no alarm from the start on, and acquiring a second later.
    command('kestStart 0 240')
    command('kestStart 1 240')
    steadily('streaming', {})
    waitFor('channel 0 acquiring', reads(stallPv, 'Acquiring'), SETTLE_WITHIN)

    for what, state, severity, reported in losses:
        served = acquisitionsAfter('simClock /dev/sis8300-0 ' + what)
        took = waitFor('clock record shows %s' % state,
                       lambda: caget([clockPv, clockPv + '.SEVR']) ==
                       {clockPv: state, clockPv + '.SEVR': severity}, CLOCK_WITHIN)
        print('%s: the clock record shows %s after %s s' % (what, state, took))
        waitFor('stall record shows No sample clock', reads(stallPv, 'No sample clock'),
                SETTLE_WITHIN)
        if inAlarm() != {clockPv: severity, stallPv: 'MINOR'}:
            fail('%s: in alarm %s' % (what, inAlarm()))
        if not reportSays(reported):
            fail('%s: the report does not say "%s"' % (what, reported))
        time.sleep(1.0)  # a second without a clock, as an operator sees one
        back = acquisitionsAfter('simClock /dev/sis8300-0 back')
        if back != served:
            fail('%s: the card acquired %d times without a clock' % (what, back - served))
        took = waitFor('clock record clears after %s' % what,
                       lambda: caget([clockPv, clockPv + '.SEVR']) ==
                       {clockPv: 'Locked', clockPv + '.SEVR': 'NO_ALARM'}, CLOCK_WITHIN)
        print('%s: the clock record clears after %s s' % (what, took))
        waitFor('acquiring again after %s' % what, reads(stallPv, 'Acquiring'), SETTLE_WITHIN)
        steadily('streaming again after %s' % what, {})

    # Stopped: idle again, the latencies without a value, and no alarm.
    command('kestStop 0')
    command('kestStop 1')
    waitFor('channel 0 idle', reads('tevraComm:ch0:state', 'Idle'), 5)
    waitFor('channel 1 idle', reads('tevraComm:ch1:state', 'Idle'), 5)
    steadily('stopped', {})
    got = caget(['tevraComm:ch0:latencyMax', 'tevraComm:ch0:samples', 'tevraComm:ch0:stall'])
    if got != {'tevraComm:ch0:latencyMax': 'nan', 'tevraComm:ch0:samples': '240',
               'tevraComm:ch0:stall': 'Not streaming'}:
        fail('after the stop: %s' % got)
finally:
    proc.kill()
    proc.wait()
    if failures:
        print(logText())
print('%d failed' % len(failures) if failures else 'the alarm rule holds at every step')
sys.exit(1 if failures else 0)
