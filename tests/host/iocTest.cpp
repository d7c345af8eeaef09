// kestIoc run on start-up scripts as a user runs it: configuration, streaming statistics, stop,
// status queries, refused arguments, the picture, and an unchanged IOC on the simulated card
// through LD_PRELOAD.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "caseName.h"
#include "runProgram.h"
#include "scriptFile.h"
#include "tevraCommVersion.h"

using hosttest::readFile;
using hosttest::Outcome;
using hosttest::runProgram;
using hosttest::ScratchDir;
using testsupport::ScriptFile;

namespace {

// The script fragments each end in a newline, so tests join them with +. The card has to come
// before the configuration, which opens the device by the same name.
const std::string card = "sis8300SimAdd \"/dev/sis8300-0\" \"rate=200\"\n";
// The last argument, 20, comes back as "ch0 20 free" in the pool check after a stop, and 125000000
// as the clock in Hz that the first test looks for.
const std::string config = "tevraCommConfig 0 \"/dev/sis8300-0\" 0x4321 125000000 20\n";
// Put last in a script, this marker reaches the output only if the shell got that far. The refusal
// tests need it present, the exit test needs it absent.
const std::string done = "echo script-finished\n";

// The checks here are EXPECTs, so a failed run still returns its output for the caller's own
// checks. Status 0 is demanded even where a command in the script is refused, since a refusal must
// not end the shell or change its exit status.
Outcome runIoc(const std::string &script, const char *program = KEST_IOC,
           const std::vector<std::string> &env = {})
{
    // The script file object has to outlive the run, because the program opens it by path.
    ScriptFile file(script);
    Outcome run = runProgram({program, file.path()}, env);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
}

// The needle is plain text, not a pattern, so brackets, dots and question marks in an expected
// message need no escaping.
bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// The per-kind rates of channel 0 in every statistics line, in order.
std::vector<std::array<double, 3>> channel0Rates(const std::string &output)
{
    // A line counts only if all three rates follow each other in this order: "ch0 bpm 60.0/s red
    // 59.5/s grn 60.5/s" gives {60.0, 59.5, 60.5}. Lines of other channels are passed over.
    static const std::regex line(R"(ch0 bpm ([0-9.]+)/s red ([0-9.]+)/s grn ([0-9.]+)/s)");
    std::vector<std::array<double, 3>> rates;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it)
        rates.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    return rates;
}

TEST(KestIoc, configuresTheChannelAtTheRequestedClock)
{
    Outcome run = runIoc(card + config + done);
    EXPECT_TRUE(contains(run.output, "On-board clock in use")) << run.output;
    EXPECT_TRUE(contains(run.output, "Digitizer clock:       125000000Hz")) << run.output;
    EXPECT_FALSE(contains(run.output, "FAILED")) << run.output;
    EXPECT_TRUE(contains(run.output, "script-finished")) << run.output;
}

TEST(KestIoc, configuresTwoCardsAt109MHz)
{
    // Channel -1 stands for every configured channel in the start and the stop: one kestStart has
    // to set both ch0 and ch1 streaming.
    Outcome run = runIoc(card + "sis8300SimAdd \"/dev/sis8300-1\"\n"
                            "tevraCommConfig 0 \"/dev/sis8300-0\" 0x21 109000000 20\n"
                            "tevraCommConfig 1 \"/dev/sis8300-1\" 0x65 109000000 20\n"
                            "kestStart -1 160\nkestWatch 1\nkestStop -1\n" + done);
    EXPECT_EQ(testsupport::occurrences(run.output, "Digitizer clock:       109000000Hz"), 2)
        << run.output;
    // The first digit must be 1 to 9, so a rate printed as 0.0 does not pass for streaming.
    EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(ch0 bpm [1-9])"))) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(ch1 bpm [1-9])"))) << run.output;
    EXPECT_FALSE(contains(run.output, "not started")) << run.output;
}

TEST(KestIoc, streamsEveryDataKindAtASteadyRate)
{
    Outcome run = runIoc(card + config + "kestSim 0 1000 2000 3000 4000\nkestStart 0 240\n"
                                     "kestWatch 3\nkestStop 0\n" + done);
    auto rates = channel0Rates(run.output);
    // kestWatch 3 gives three statistics lines. The count is asserted first, since the loop below
    // would pass without checking anything if no line matched.
    ASSERT_EQ(rates.size(), 3u) << run.output;
    for (const auto &r : rates)
        for (double kind : r)
            EXPECT_GT(kind, 0.0) << run.output;
    EXPECT_TRUE(contains(run.output, "rejected 0")) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(read latency [0-9]+\.\.[0-9]+ us)")))
        << run.output;
    EXPECT_TRUE(contains(run.output, "Setting SIM:  1000  2000  3000  4000")) << run.output;
}

TEST(KestIoc, stopEndsTheStreamAndFreesThePool)
{
    // The two kestStats calls, a second apart and both after the stop, are compared: a stream that
    // went on would raise the packet count between them.
    Outcome run = runIoc(card + config + "kestStart 0 240\nepicsThreadSleep 1\nkestStop 0\n"
                                     "kestStats\nepicsThreadSleep 1\nkestStats\n" + done);
    // Captures the packet count and the rate of kind 0; the closing 240 is the sample count given
    // to kestStart.
    static const std::regex row(R"( +0  bpm \(kind 0\) +([0-9]+) +([0-9.]+) +240)");
    std::vector<std::pair<std::string, double>> rows;
    for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), row);
         it != std::sregex_iterator(); ++it)
        rows.emplace_back((*it)[1], std::stod((*it)[2]));
    ASSERT_EQ(rows.size(), 2u) << run.output;
    EXPECT_EQ(rows[0].first, rows[1].first) << "packets arrived after the stop\n" << run.output;
    // Only the second table's rate is held to zero; the first one may still cover time in which
    // the channel streamed.
    EXPECT_EQ(rows[1].second, 0.0) << run.output;
    // Both tables must show all 20 buffers of the configured pool free, so none is still held
    // after the stop.
    EXPECT_EQ(testsupport::occurrences(run.output, "ch0 20 free"), 2) << run.output;
    // The library's own count beside the host's: every acquisition read was received.
    std::smatch lib, received;
    // The row of channel 0 in the library's table: its read count is captured, and the columns
    // after it must all be zero for the row to match.
    ASSERT_TRUE(std::regex_search(run.output, lib,
                                  std::regex(R"(\n +0 +([0-9]+) +0 +0\.0 +0 +0 +0\n)")))
        << run.output;
    ASSERT_TRUE(std::regex_search(run.output, received, std::regex(R"(packets received ([0-9]+))")))
        << run.output;
    EXPECT_EQ(lib[1], received[1]) << run.output;
}

TEST(KestIoc, statusQueryPrintsTheDecodedReply)
{
    Outcome run = runIoc(card + config + "kestStatus 0 1\nkestStatus 0 0\n" + done);
    // The pattern spans 4 + 12 + 4 = 20 bytes. The twelve in the middle may hold anything; the 00
    // 14 near the end is the length, 0x14 = 20, and 01 86 the spec, as the decoded lines checked
    // next show them.
    EXPECT_TRUE(std::regex_search(
        run.output, std::regex(R"(status reply, 20 bytes: 34 86 00 00( [0-9a-f]{2}){12} 00 14 01 86)")))
        << run.output;
    EXPECT_TRUE(contains(run.output, "version 0x34, type 0x86, chnl 0, stat 0")) << run.output;
    EXPECT_TRUE(contains(run.output, "nBytes 20, spec 01 86")) << run.output;
    EXPECT_TRUE(contains(run.output, "status query without reply on channel 0 accepted"))
        << run.output;
}

TEST(KestIoc, writesAPictureOfTheLatestWaveforms)
{
    // The folder must live until the picture has been read back from it.
    ScratchDir dir;
    std::string svg = dir.path() + "/ch0.svg";
    Outcome run = runIoc(card + config + "kestSim 0 1000 2000 3000 4000\nkestStart 0 240\n"
                                     "epicsThreadSleep 1\nkestPlot 0 \"" + svg + "\" 0x4321\n"
                                     "kestStop 0\n" + done);
    EXPECT_TRUE(contains(run.output, "waveforms of channel 0 written to " + svg)) << run.output;
    std::string text = readFile(svg);
    // One curve for each of the three data kinds on each of the four digitizer channels makes 12.
    EXPECT_EQ(testsupport::occurrences(text, "<polyline"), 3 * 4);
    for (const char *label : {"digitizer ch. 1", "digitizer ch. 4", ">sample<",
                              ">ADC value (counts)<", "BPM (kind 0)", "calibration green"})
        EXPECT_TRUE(contains(text, label)) << label;
}

TEST(KestIoc, exitStopsStreamingAndEndsTheProgram)
{
    // No kestStop comes before exit, so the time limit and status checks in runIoc show that the
    // program ends by itself with a stream still running.
    Outcome run = runIoc(card + config + "kestStart 0 240\nepicsThreadSleep 0.5\nexit\n" + done);
    EXPECT_FALSE(contains(run.output, "script-finished")) << run.output;
}

// One shell command without its newline, and a literal part of the message it must bring.
struct BadCommand {
    const char *command;
    const char *message;
};

void PrintTo(const BadCommand &c, std::ostream *os)
{
    *os << c.command;
}

class KestIocRefuses : public ::testing::TestWithParam<BadCommand> {};

TEST_P(KestIocRefuses, withAMessageAndGoesOn)
{
    // Channel 0 is configured before the bad command runs, so a refusal on channel 0 comes from
    // the arguments or from the channel not streaming yet, not from a missing card.
    Outcome run = runIoc(card + config + GetParam().command + "\n" + done);
    EXPECT_TRUE(contains(run.output, GetParam().message)) << run.output;
    EXPECT_TRUE(contains(run.output, "script-finished")) << run.output;
}

// The values are picked to reach one check each. 250 is 15 * 16 + 10, so it fails the multiple of
// 16; 256 is 16 * 16 and passes that, to fail on size; -16 is a multiple too and fails on its
// sign. Channels 3, 5 and 7 lie within 0..24 but have no card, while 40 and -2 are out of range.
INSTANTIATE_TEST_SUITE_P(
    Arguments, KestIocRefuses,
    ::testing::Values(
        BadCommand{"kestStart 0 250", "number of samples MUST be a multiple of 16"},
        BadCommand{"kestStart 0 256", "requested too many samples; won't fit"},
        BadCommand{"kestStart 0 -16", "kestStart: the sample count -16 is negative"},
        BadCommand{"kestStart 0 abc", "Illegal integer 'abc'"},
        BadCommand{"kestStart 0", "kestStart: channel 0 not started"},
        BadCommand{"kestStart 3 240", "sis8300_kestIoReq(START) channel #3 -- no module connected"},
        BadCommand{"kestStart 40 240", "kestHost start: channel 40 is not 0..24"},
        BadCommand{"kestStop -2", "kestHost stop: channel -2 is not 0..24"},
        BadCommand{"kestStop 3", "sis8300_kestIoReq(STOP) channel #3 -- no module connected"},
        BadCommand{"kestSim 7 1 2 3 4", "sis8300_kestIoReq(SIM) channel #7 -- no module connected"},
        BadCommand{"kestStatus 5 1", "KESTCMD_SQRY -- no digi connected @5"},
        BadCommand{"kestPlot 0", "kestHostWriteSvg: need a file name"},
        BadCommand{"kestPlot 0 \"/tmp/never.svg\"", "no waveform of channel 0 has arrived"},
        BadCommand{"tevraCommConfig 1 \"/dev/sis8300-9\" 0x21 125000000 20",
                   "Unable to open /dev/sis8300-9"},
        BadCommand{"tevraCommConfig 1 \"/dev/sis8300-0\" 0x21 100000000 20",
                   "Unsupported digitizer clock frequency: 100000000"}),
    [](const auto &info) { return testsupport::caseName(info.index, info.param.command); });

// The program's own arguments: --help and --version answer and end, an argument that is an
// option of no meaning or one too many is refused with the usage; none runs a script.
struct ProgramArguments {
    // Must hold at least one argument, because the case name is made from args[0].
    std::vector<std::string> args;
    int status;
    const char *output;
};

void PrintTo(const ProgramArguments &a, std::ostream *os)
{
    for (const std::string &arg : a.args)
        *os << arg << ' ';
}

class KestIocArguments : public ::testing::TestWithParam<ProgramArguments> {};

TEST_P(KestIocArguments, answerOrRefuseWithoutRunningAScript)
{
    // Calls runProgram directly, as runIoc would add a script argument and insist on status 0.
    std::vector<std::string> argv = {KEST_IOC};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Outcome run = runProgram(argv);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.status, GetParam().status) << run.output;
    EXPECT_TRUE(contains(run.output, GetParam().output)) << run.output;
    // The newline in the needle matters: --version prints the same words, but with a closing
    // bracket after the version, so only a line ending in the version itself counts as a script
    // run's banner.
    EXPECT_FALSE(contains(run.output, "libtevraComm " TEVRACOMM_SOURCE_VERSION "\n")) << run.output;
    // Nothing here creates a.cmd, so this message would betray an attempt to open it.
    EXPECT_FALSE(contains(run.output, "Can't open")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Program, KestIocArguments,
    ::testing::Values(
        ProgramArguments{{"--help"}, 0, "[--version | --help | start-up script]\nRuns the IOC shell"},
        ProgramArguments{{"--version"}, 0, "kestIoc (libtevraComm " TEVRACOMM_SOURCE_VERSION ")"},
        ProgramArguments{{"-h"}, 2, "usage: "},
        ProgramArguments{{"--verbose"}, 2, "usage: "},
        ProgramArguments{{"a.cmd", "b.cmd"}, 2, "usage: "}),
    [](const auto &info) { return testsupport::caseName(info.index, info.param.args[0].c_str()); });

// Here expect is a regular expression, unlike the literal message of BadCommand.
struct Preload {
    bool preloaded;
    const char *expect;
};

void PrintTo(const Preload &p, std::ostream *os)
{
    *os << (p.preloaded ? "with the simulator preloaded" : "without the simulator");
}

class UnchangedIoc : public ::testing::TestWithParam<Preload> {};

// hostPlainIoc is not linked with the simulator: the card exists only when it is preloaded.
TEST_P(UnchangedIoc, streamsFromTheSimulatedCardOnlyWhenPreloaded)
{
    // The card is described in the environment in both cases, so the preloaded library is the only
    // difference between them. The ASan option lets the program start although the sanitizer's
    // runtime is not first in its library list.
    std::vector<std::string> env = {"SIS8300SIM=/dev/sis8300-0?rate=200",
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    // The sanitizer's runtime is named ahead of the simulator because the loader takes preloaded
    // libraries in list order.
    if (GetParam().preloaded)
        env.push_back(std::string("LD_PRELOAD=") + SANITIZER_RUNTIME + " " + SIM_LIB);
    // The script leaves out the card fragment: the device has to come from the preloaded
    // simulator, not from a shell command.
    Outcome run = runIoc(config + "kestStart 0 240\nkestWatch 1\nkestStop 0\n" + done, PLAIN_IOC, env);
    EXPECT_TRUE(std::regex_search(run.output, std::regex(GetParam().expect))) << run.output;
}

// With the simulator a rate above zero is required; without it, opening the device must fail with
// its message while the program still ends with status 0.
INSTANTIATE_TEST_SUITE_P(
    Preload, UnchangedIoc,
    ::testing::Values(Preload{true, R"(ch0 bpm [1-9][0-9.]*/s)"},
                      Preload{false, R"(Unable to open /dev/sis8300-0)"}),
    [](const auto &info) { return std::string(info.param.preloaded ? "preloaded" : "plain"); });

}  // namespace
