/* The transport as the host finds it: the table in the registry under the host's id, its
 * eleven slots, the emulated sockets' open and close, and a refused channel number.
 * SPDX-License-Identifier: MIT */
#include <stddef.h>

#include "epicsUnitTest.h"
#include "testMain.h"
#include "testHostLink.h"
#include "tevraComm.h"

/* Takes the operations table from the registry as a host does, checks that it is the exported one
   with its slots filled, then drives the sockets through it. The socket steps form one sequence in
   which each result depends on the steps before it. slotCount treats the record as nothing but
   function pointers of equal size. */
enum { slotCount = sizeof(DrvKestLinkoraIORec) / sizeof(void (*)(void)) };

/* One socket call and the result the host must get. */
typedef struct {
    const char *what;
    int open;  /* 1: open(arg), 0: close(arg) */
    int arg;
    /* The descriptor for a successful open, 0 for a successful close, -1 for a refusal. */
    int result;
} SocketStep;

/* Order matters: the request socket opened by the negative port stays open through the stream
   steps, showing that the two do not disturb each other, and the last two steps leave both closed. */
static const SocketStep socketSteps[] = {
    {"open port 0", 1, TEST_HOST_REQUEST_PORT, TEST_HOST_REQUEST_FD},
    {"open the request socket twice", 1, 5064, -1},
    {"close the request socket", 0, TEST_HOST_REQUEST_FD, 0},
    {"close it again", 0, TEST_HOST_REQUEST_FD, -1},
    {"open a negative port", 1, -1, TEST_HOST_REQUEST_FD},
    {"open the stream port", 1, TEST_HOST_STREAM_PORT, TEST_HOST_STREAM_FD},
    {"open the stream port twice", 1, TEST_HOST_STREAM_PORT, -1},
    {"close the stream socket", 0, TEST_HOST_STREAM_FD, 0},
    {"close the closed stream socket", 0, TEST_HOST_STREAM_FD, 0},
    {"close descriptor 2", 0, 2, -1},
    {"reopen the stream port", 1, TEST_HOST_STREAM_PORT, TEST_HOST_STREAM_FD},
    {"close the request socket opened by the negative port", 0, TEST_HOST_REQUEST_FD, 0},
    {"close the reopened stream socket", 0, TEST_HOST_STREAM_FD, 0},
};
enum { socketStepCount = sizeof socketSteps / sizeof socketSteps[0] };

static void checkSlots(DrvKestLinkoraIO io)
{
    /* The slots are only compared with NULL through this pointer type, not called, so their real
       signatures don't matter. */
    void (*const *slot)(void) = (void (*const *)(void))io;
    int i, filled = 0;
    for (i = 0; i < slotCount; i++)
        filled += slot[i] != NULL;
    testOk(filled == 11, "%d of the table's 11 slots filled", filled);
}

static void checkSockets(DrvKestLinkoraIO io)
{
    int i;
    for (i = 0; i < socketStepCount; i++) {
        const SocketStep *s = &socketSteps[i];
        int got = s->open ? io->open(s->arg) : io->close(s->arg);
        testOk(got == s->result, "%s: %d (expected %d)", s->what, got, s->result);
    }
    /* Relies on the last step having closed the stream socket. */
    testOk(io->recv(TEST_HOST_STREAM_FD, 0) == NULL, "no packet while the stream socket is closed");
}

MAIN(tevraRegistryTest)
{
    DrvKestLinkoraIO io;

    /* The seven are the checks outside the step table, including one in checkSlots and the final
       recv in checkSockets; a new step adds itself to the plan. */
    testPlan(7 + socketStepCount);
    io = testHostTransport();
    testOk(io != NULL, "\"drvTevraCommIO\" in the registry under the host's id");
    /* Everything below calls through io, so the test cannot go on without it. */
    if (!io)
        testAbort("no table to test");
    testOk(io == drvTevraCommIO && io == &io_ops, "the registered table is io_ops");
    checkSlots(io);
    testOk(io->connect(TEST_HOST_REQUEST_FD, 0x7f000001, 5064) == 0, "connect does nothing");
    testOk(io->alloc(TEST_HOST_STREAM_FD) == NULL, "alloc hands out no packet");
    checkSockets(io);
    testOk(tevraCommConfig(30, "/dev/sis8300-0", 0x1, 125000000, 8) != 0,
           "host channel 30 is refused");
    return testDone();
}
