// Registration through the real libCom registry and IOC shell, setup's signal handling and the
// table's no-op entries.
// SPDX-License-Identifier: MIT
#include <csignal>
#include <gtest/gtest.h>

#include "capture.h"
#include "iocsh.h"
#include "registry.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraChannelsPriv.h"
#include "tevraCommVersion.h"
#include "tevraEpics.h"

using testsupport::OutputCapture;

namespace {

// Runs the registrar, the shell command and the table's entries in one process and judges them by
// return values, captured text and the state they leave. registerOnce puts the table and the
// command in place for the tests that need them, whichever of these runs first. An OutputCapture
// has to exist before the call whose text it compares. The Setup tests work on the SIGUSR1
// disposition, which the whole process shares.
void registerOnce()
{
    // The initializer of a function-local static runs on the first call only; the comma operator
    // discards the registrar's result and stores true.
    static bool done = (pvar_func_tevraCommRegistrar(), true);
    (void)done;
}

// The version in one line, once however often the registrar runs.
TEST(Registration, ShowsTheVersionOnce)
{
    // registerOnce is not used here: a version line printed before the capture began would be
    // missing from the compared text.
    OutputCapture out;
    pvar_func_tevraCommRegistrar();
    pvar_func_tevraCommRegistrar();
    EXPECT_EQ("libtevraComm " TEVRACOMM_SOURCE_VERSION "\n", out.stdoutText());
}

TEST(Registration, TableIsFoundUnderTheHostRegistryId)
{
    registerOnce();
    void *found = registryFind(const_cast<void *>(drvKestLinkoraRegistryId), "drvTevraCommIO");
    EXPECT_EQ(static_cast<void *>(&io_ops), found);
    EXPECT_EQ(&io_ops, drvTevraCommIO);
}

TEST(Registration, ShellCommandWithoutDeviceFileLogsAndConfiguresNothing)
{
    registerOnce();
    OutputCapture out;
    // The shell returns 0 although the command refused its arguments, so the refusal shows only in
    // the log and in slot 3 staying empty.
    EXPECT_EQ(0, iocshCmd("tevraCommConfig 3"));
    EXPECT_EQ("tevraCommConfig -- need non-NULL device file name arg\n", out.errlogText());
    EXPECT_EQ(nullptr, tevras[3].load());
}

TEST(Registration, ShellCommandReportsAFailedConfiguration)
{
    registerOnce();
    OutputCapture out;
    iocshCmd("tevraCommConfig 30 /dev/none 0x4321 125000000");
    EXPECT_EQ("tevraCommConfig() FAILED for channel 30\n", out.errlogText());
    // errlog copies its messages to stderr too, so the text is only required to start with this
    // line, at position 0, not to equal it.
    EXPECT_EQ(0u, out.stderrText().find("Channel number too big\n"));  // before errlog's copy
}

// help names every argument on every Base, and prints the usage text where the Base has one.
TEST(Registration, HelpShowsTheArgumentsAndTheUsage)
{
    registerOnce();
    OutputCapture out;
    EXPECT_EQ(0, iocshCmd("help tevraCommConfig"));
    const std::string text = out.stdoutText();
    // The clock argument is matched without its closing quote, so its name may continue after
    // these words.
    for (const char *arg : {"'linkora channel'", "'sis8300 device file'",
                            "'sis8300 digitizer channel selector'", "'digitizer clock frequency",
                            "'number of packet buffers (per channel; optional)'"})
        EXPECT_NE(std::string::npos, text.find(arg)) << arg << " in\n" << text;
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
    EXPECT_NE(std::string::npos, text.find("Binds a host channel to a SIS8300 card")) << text;
#endif
}

const char inUse[] =
    "sis8300_setup(): SIGUSR1 seems to be already in use -- recompile with other signal\n";

TEST(Setup, SecondCallKeepsTheLibraryHandler)
{
    struct sigaction first {};
    {
        OutputCapture out;
        ASSERT_EQ(0, io_ops.setup(nullptr, nullptr, nullptr));
        // Silence here depends on SIGUSR1 still having its default disposition, so no earlier call
        // in the process may have run setup.
        EXPECT_EQ("", out.stderrText());
        sigaction(SIGUSR1, nullptr, &first);
        // Without SA_RESTART a blocking system call interrupted by the signal can fail with EINTR
        // instead of resuming.
        EXPECT_EQ(0, first.sa_flags & SA_RESTART);
        ASSERT_EQ(0, io_ops.setup("ignored", nullptr, nullptr));
        EXPECT_EQ(inUse, out.stderrText());
    }
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(first.sa_handler, now.sa_handler);
    // The default action of SIGUSR1 ends the process, so getting past this line shows that a
    // handler is installed.
    EXPECT_EQ(0, raise(SIGUSR1));  // the handler does nothing
}

TEST(Setup, IgnoredSignalStaysIgnored)
{
    signal(SIGUSR1, SIG_IGN);
    OutputCapture out;
    // An ignored signal counts as in use just as a foreign handler does: setup warns, leaves it
    // alone and still returns 0.
    EXPECT_EQ(0, io_ops.setup(nullptr, nullptr, nullptr));
    EXPECT_EQ(inUse, out.stderrText());
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
}

TEST(Table, ConnectAndAllocAnswerAsNoOps)
{
    OutputCapture out;
    EXPECT_EQ(0, io_ops.connect(0, 0x7f000001, 5000));
    EXPECT_EQ(0, io_ops.connect(-7, 0, -1));
    EXPECT_EQ(nullptr, io_ops.alloc(0));
    EXPECT_EQ(nullptr, io_ops.alloc(1));
    EXPECT_EQ("sis8300_alloc: UNIMPLEMENTED\nsis8300_alloc: UNIMPLEMENTED\n", out.stderrText());
}

}  // namespace
