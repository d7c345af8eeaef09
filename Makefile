# The repository's top as an EPICS support module, built by EPICS's make: after one line
# EPICS_BASE=/path/to/base in configure/RELEASE.local, `make` builds lib/<arch>/, dbd/,
# include/ and bin/<arch>/ for every architecture that Base builds. With the site's host framework
# named in configure/RELEASE (KESTLINKORA), the stand-in host in host/ is left out, and with it
# the tests in tests/epics/ that drive the library through it (`make runtests` runs them).
# SPDX-License-Identifier: MIT
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure interfaces src sim dev
ifeq ($(TEVRACOMM_STANDIN_HOST),YES)
  DIRS += host tests/epics
endif

# All dirs except configure depend on configure
$(foreach dir, $(filter-out configure, $(DIRS)), \
    $(eval $(dir)_DEPEND_DIRS += configure))

# The libraries compile against the installed interface headers; the IOC program links them all.
src_DEPEND_DIRS += interfaces
sim_DEPEND_DIRS += interfaces
dev_DEPEND_DIRS += src
host_DEPEND_DIRS += interfaces src sim dev
tests/epics_DEPEND_DIRS += src sim host

# dev/ installs tevraComm.iocsh there; make distclean removes it with the other folders.
UNINSTALL_DIRS += $(INSTALL_LOCATION)/iocsh

include $(TOP)/configure/RULES_TOP
