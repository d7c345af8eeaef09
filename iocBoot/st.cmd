# Default start-up script: one simulated SIS8300 card, host channel 0 on digitizer channels
# 1 to 4 at 125 MHz, the IOC's own records and those of the library (the shared ones and
# channel 0's), streaming 240 samples per packet for a few seconds, then a picture. Run from
# the folder that holds dbd/ and db/: build/, or the module's top.
# SPDX-License-Identifier: MIT
kestHelp

# Channel Access stays on this machine's loopback.
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1")

dbLoadDatabase("dbd/kestIoc.dbd")
kestIoc_registerRecordDeviceDriver(pdbbase)
dbLoadRecords("db/kestIoc.db", "P=kest:")
dbLoadRecords("db/tevraCommShared.db", "P=kest:")
dbLoadRecords("db/tevraCommChannel.db", "P=kest:ch0:,CH=0")

sis8300SimAdd "/dev/sis8300-0" "rate=1000"
tevraCommConfig 0 "/dev/sis8300-0" 0x4321 125000000 20
iocInit
dbl

kestSim 0 8000 4000 -6000 2000
kestStart 0 240
kestWatch 5
kestStatus 0 1
kestStats
tevraCommReport 0
dbgf "kest:ch0:dropped"
dbgf "kest:ch0:state"
dbgf "kest:digiMaxDiff"
kestPlot 0 "waveforms-ch0.svg" 0x4321
kestStop 0
epicsThreadSleep 1
kestStats
