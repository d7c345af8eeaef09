# A Channel Access client for the tests, with pyepics: prints "<name> <value>" for each process
# variable named on the command line, the value as the record formats it ("None": no answer).
# SPDX-License-Identifier: MIT
import sys

import epics

TIMEOUT = 30  # seconds: an IOC built with a sanitizer on a crowded machine answers slowly

for name in sys.argv[1:]:
    print(name, epics.caget(name, as_string=True, timeout=TIMEOUT))
sys.stdout.flush()
