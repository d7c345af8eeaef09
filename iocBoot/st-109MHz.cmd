# Example: two simulated cards at the 109 MHz clock (Si5326 output, AD9510 bypassed), host
# channel 0 on digitizer channels 1 and 2 of the first card, channel 1 on 5 and 6 of the second,
# with the library's records of both.
# Run from the folder that holds dbd/ and db/: build/, or the module's top.
# SPDX-License-Identifier: MIT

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
dbLoadRecords("db/tevraCommChannel.db", "P=kest:ch1:,CH=1")

sis8300SimAdd "/dev/sis8300-0" "rate=500"
sis8300SimAdd "/dev/sis8300-1" "rate=500"
tevraCommConfig 0 "/dev/sis8300-0" 0x21 109000000 20
tevraCommConfig 1 "/dev/sis8300-1" 0x65 109000000 20
iocInit

kestSim 0 6000 -3000 0 0
kestSim 1 2000 7000 0 0
kestStart -1 160
kestWatch 3
kestStats
kestPlot 0 "waveforms-109MHz-ch0.svg" 0x21
kestPlot 1 "waveforms-109MHz-ch1.svg" 0x65
kestStop -1
