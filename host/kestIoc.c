/* kestIoc: the IOC program. Runs the registrars of the transport library, the host (and, when
 * built with it, the simulated card), then the IOC shell on a start-up script and, when standard
 * input is a terminal, interactively; on exit the host stops its streams and closes its sockets.
 * A script that loads dbd/kestIoc.dbd and runs kestIoc_registerRecordDeviceDriver and iocInit
 * makes it a full IOC with its own records. kestIoc --version prints the library's version,
 * kestIoc --help its usage; any other argument that begins with "-" is refused with the usage.
 * SPDX-License-Identifier: MIT */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "epicsExit.h"
#include "iocsh.h"
#include "kestHost.h"
#include "libComRegister.h"
#include "epicsExport.h"
#include "registry.h"
#include "tevraComm.h"
#include "tevraCommVersion.h"
#ifdef KEST_IOC_WITH_SIM
#include "sis8300sim.h"
#endif

extern REGISTRAR pvar_func_kestHostRegistrar;

static void usage(FILE *to, const char *program)
{
    fprintf(to, "usage: %s [--version | --help | start-up script]\n", program);
}

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && argv[1][0] == '-' && strcmp(argv[1], "--version") != 0 &&
                     strcmp(argv[1], "--help") != 0)) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kestIoc (libtevraComm %s)\n", TEVRACOMM_SOURCE_VERSION);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout, argv[0]);
        printf("Runs the IOC shell on the start-up script, then interactively when standard input\n"
               "is a terminal. --version prints the library's version.\n");
        return 0;
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* keeps the output in order when it goes to a pipe */
    /* The commands are there before any .dbd is loaded; registerRecordDeviceDriver runs the
     * same registrars again, which registers the same commands. */
    libComRegister();
    pvar_func_tevraCommRegistrar();
#ifdef KEST_IOC_WITH_SIM
    pvar_func_sis8300SimRegistrar();
#endif
    pvar_func_kestHostRegistrar();

    int status = 0;
    if (argc == 2 && iocsh(argv[1]) != 0)
        status = 1;
    if (isatty(STDIN_FILENO))
        iocsh(NULL);
    kestHostClose();
    epicsExit(status);
    return status;
}
