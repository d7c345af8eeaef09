// An IOC program as kestIoc, with one IOC shell command more for the alarms test: the Si5326
// of a simulated card loses its reference or its lock, or gets them back, through the card's
// fault interface. After the start-up script it reads commands from standard input, so that
// a test steps the IOC while it reads the records over Channel Access.
//   simClock <device path> lose|unlock|back     prints "acquisitions N" of the card
// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstring>

#include "epicsExit.h"
#include "iocsh.h"
#include "kestHost.h"
#include "libComRegister.h"
#include "sis8300sim.h"
#include "sis8300simCard.h"
#include "tevraComm.h"

extern "C" REGISTRAR pvar_func_kestHostRegistrar;

namespace {

using sis8300sim::Card;
using sis8300sim::Fault;

// Back: the faults cleared and the chips' clock a second on, past any lock time, so that the
// test waits for no hardware pause.
constexpr uint64_t settleNs = 1000000000;

const iocshArg pathArg = {"device path", iocshArgString};
const iocshArg whatArg = {"lose, unlock or back", iocshArgString};
const iocshArg *const clockArgs[] = {&pathArg, &whatArg};
const iocshFuncDef clockDef = {"simClock", 2, clockArgs};

void clockFunc(const iocshArgBuf *args)
{
    Card *card = args[0].sval ? Card::find(args[0].sval) : nullptr;
    const char *what = args[1].sval ? args[1].sval : "";
    if (!card) {
        printf("simClock: no simulated card %s\n", args[0].sval ? args[0].sval : "");
        return;
    }
    if (strcmp(what, "lose") == 0) {
        card->inject(Fault::NoReference);
    } else if (strcmp(what, "unlock") == 0) {
        card->inject(Fault::NoLock);
    } else if (strcmp(what, "back") == 0) {
        card->clearFaults();
        card->skipChipTime(settleNs);
    } else {
        printf("simClock: %s is not lose, unlock or back\n", what);
        return;
    }
    printf("acquisitions %llu\n", static_cast<unsigned long long>(card->acquisitions()));
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s start-up script\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    libComRegister();
    pvar_func_tevraCommRegistrar();
    pvar_func_sis8300SimRegistrar();
    pvar_func_kestHostRegistrar();
    iocshRegister(&clockDef, clockFunc);
    int status = iocsh(argv[1]) != 0;
    iocsh(nullptr);
    kestHostClose();
    epicsExit(status);
    return status;
}
