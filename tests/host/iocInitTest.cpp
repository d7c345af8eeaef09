// kestIoc as a full IOC: iocBoot's start-up scripts run through iocInit and stream, the IOC's
// own records process, the library's diagnostics show through dbior, tevraCommReport and
// records, and the program loads one libCom and exits cleanly. Every run that starts Channel
// Access runs in a private network where the machine allows it.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "caseName.h"
#include "epicsVersion.h"
#include "privateNetwork.h"
#include "runProgram.h"

using hosttest::inPrivateNetwork;
using hosttest::Outcome;
using hosttest::readFile;
using hosttest::runProgram;
using hosttest::ScratchDir;

namespace {

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// A folder to run iocBoot's scripts from: the build's dbd/ and db/, and room for pictures.
class IocFolder : public ScratchDir {
public:
    IocFolder()
    {
        for (const char *sub : {"dbd", "db"})
            std::filesystem::create_directory_symlink(std::string(BUILD_DIR) + "/" + sub,
                                                      path() + "/" + sub);
    }
    std::string file(const std::string &name) const { return path() + "/" + name; }
};

// Under LeakSanitizer: what Base keeps after iocInit is no leak of ours (full stacks to see it).
const std::vector<std::string> leakOptions = {
    "LSAN_OPTIONS=fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" LEAK_SUPPRESSIONS};

// kestIoc on a script in the folder; it must end by itself with status 0 and no crash.
Outcome runIoc(const IocFolder &folder, const std::string &script)
{
    Outcome run = runProgram(inPrivateNetwork({KEST_IOC, script}, folder.path()), leakOptions);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char *crash : {"double free", "free(): ", "corrupted", "Segmentation fault"})
        EXPECT_FALSE(contains(run.output, crash)) << run.output;
    EXPECT_TRUE(contains(run.output, "iocRun: All initialization complete")) << run.output;
    return run;
}

struct DemoScript {
    const char *file;
    const char *picture;
    const char *lastChannel;
};

void PrintTo(const DemoScript &d, std::ostream *os)
{
    *os << d.file;
}

class IocBoot : public ::testing::TestWithParam<DemoScript> {};

TEST_P(IocBoot, runsThroughIocInitStreamsAndDrawsItsPicture)
{
    IocFolder folder;
    Outcome run = runIoc(folder, std::string(SOURCE_DIR) + "/iocBoot/" + GetParam().file);
    EXPECT_TRUE(std::regex_search(run.output, std::regex(GetParam().lastChannel +
                                                         std::string(" bpm [1-9]"))))
        << run.output;
    EXPECT_TRUE(contains(run.output, "rejected 0")) << run.output;
    EXPECT_TRUE(contains(readFile(folder.file(GetParam().picture)), "<polyline"));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, IocBoot,
    ::testing::Values(DemoScript{"st.cmd", "waveforms-ch0.svg", "ch0"},
                      DemoScript{"st-109MHz.cmd", "waveforms-109MHz-ch1.svg", "ch1"}),
    [](const auto &info) { return testsupport::caseName(info.index, info.param.file); });

const char loopback[] =
    "epicsEnvSet(\"EPICS_CAS_INTF_ADDR_LIST\", \"127.0.0.1\")\n"
    "epicsEnvSet(\"EPICS_CAS_AUTO_BEACON_ADDR_LIST\", \"NO\")\n"
    "epicsEnvSet(\"EPICS_CAS_BEACON_ADDR_LIST\", \"127.0.0.1\")\n"
    "epicsEnvSet(\"EPICS_CA_AUTO_ADDR_LIST\", \"NO\")\n"
    "epicsEnvSet(\"EPICS_CA_ADDR_LIST\", \"127.0.0.1\")\n";

// The values dbgf printed, in order (3.14 names the type DBR_, later Bases DBF_).
std::vector<std::string> fieldValues(const std::string &output)
{
    static const std::regex value(R"(DB[FR]_[A-Z]+: +"?([^"\n]*))");
    std::vector<std::string> values;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), value);
         it != std::sregex_iterator(); ++it)
        values.push_back((*it)[1]);
    return values;
}

TEST(KestIocRecords, processAfterIocInitWhileTheChannelStreams)
{
    IocFolder folder;
    std::ofstream(folder.file("records.cmd"))
        << loopback
        << "dbLoadDatabase(\"dbd/kestIoc.dbd\")\n"
           "kestIoc_registerRecordDeviceDriver(pdbbase)\n"
           "dbLoadRecords(\"db/kestIoc.db\", \"P=test:\")\n"
           "sis8300SimAdd \"/dev/sis8300-0\" \"rate=200\"\n"
           "tevraCommConfig 0 \"/dev/sis8300-0\" 0x4321 125000000 20\n"
           "iocInit\n"
           "kestStart 0 240\n"
           "dbpf test:setpoint 42\n"
           "dbgf test:transport\n"
           "dbgf test:heartbeat\n"
           "kestWatch 2\n"
           "dbgf test:heartbeat\n"
           "dbgf test:readback\n"
           "kestStop 0\n"
           "exit\n";
    Outcome run = runIoc(folder, folder.file("records.cmd"));
    std::vector<std::string> values = fieldValues(run.output);
    ASSERT_EQ(values.size(), 5u) << run.output;  // dbpf prints the value it wrote first
    EXPECT_EQ(values[1], "drvTevraCommIO") << run.output;
    EXPECT_GT(std::stod(values[3]), std::stod(values[2])) << "the heartbeat stood still\n"
                                                          << run.output;
    EXPECT_EQ(std::stod(values[4]), 42.0) << "the readback did not follow\n" << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(ch0 bpm [1-9])"))) << run.output;
}

// The value of a counter in the first report of the output from the position from, or -1.
long reported(const std::string &output, size_t from, const std::string &name)
{
    std::smatch m;
    std::string rest = output.substr(from);
    if (!std::regex_search(rest, m, std::regex("\n      " + name + " +([0-9]+)  ")))
        return -1;
    return std::stol(m[1]);
}

// dbior and tevraCommReport print the channel's counters; the channel database's records read
// the same after the stop; a record whose INP names no counter, or no channel for a channel's
// counter, is refused with one line at iocInit and the IOC goes on.
TEST(KestIocDiagnostics, reportAndRecordsShowTheCountersAndABadInpIsRefused)
{
    IocFolder folder;
    std::ofstream bad(folder.file("bad.db"));
    bad << "record(longin, \"t:bad\") {\n"
           "    field(DTYP, \"tevraComm\")\n"
           "    field(INP, \"@0 nosuch\")\n"
           "}\n"
           "record(ai, \"t:nochannel\") {\n"
           "    field(DTYP, \"tevraComm\")\n"
           "    field(INP, \"@reads\")\n"
           "}\n";
    // INP strictly "@<channel> <counter name>", blanks between, or "@<counter name>" of a
    // shared value: each other shape one line.
    const char *const misshapen[] = {"@1reads", "@+1 reads", "@0\\treads", "@0 reads x",
                                     "@ digiMinDiff"};
    for (size_t i = 0; i < std::size(misshapen); ++i)
        bad << "record(longin, \"t:shape" << i << "\") {\n"
            << "    field(DTYP, \"tevraComm\")\n"
            << "    field(INP, \"" << misshapen[i] << "\")\n"
            << "}\n";
    bad.close();
    std::ofstream(folder.file("diag.cmd"))
        << loopback
        << "dbLoadDatabase(\"dbd/kestIoc.dbd\")\n"
           "kestIoc_registerRecordDeviceDriver(pdbbase)\n"
           "dbLoadRecords(\"db/tevraCommChannel.db\", \"P=t:,CH=0\")\n"
           "dbLoadRecords(\"bad.db\")\n"
           "sis8300SimAdd \"/dev/sis8300-0\" \"rate=500\"\n"
           "tevraCommConfig 0 \"/dev/sis8300-0\" 0x4321 125000000 20\n"
           "iocInit\n"
           "kestStart 0 240\n"
           "epicsThreadSleep 1.5\n"
           "dbior drvTevraComm 1\n"
           "kestStop 0\n"
           "epicsThreadSleep 1.5\n"
           "tevraCommReport 1\n"
           "dbgf t:reads\n"
           "dbgf t:dropped\n"
           "dbgf t:bad\n"
           "exit\n";
    Outcome run = runIoc(folder, folder.file("diag.cmd"));
    const std::string &out = run.output;
    EXPECT_EQ(2 + static_cast<int>(std::size(misshapen)),
              testsupport::occurrences(out, "devTevraComm"))
        << out;
    for (size_t i = 0; i < std::size(misshapen); ++i)
        EXPECT_TRUE(contains(out, "devTevraComm: t:shape" + std::to_string(i) +
                                      ": INP must be \"@<channel> <counter name>\"\n"))
            << out;
    EXPECT_TRUE(contains(out, "devTevraComm: t:bad: unknown counter \"nosuch\" in INP "
                              "\"@0 nosuch\"\n"))
        << out;
    EXPECT_TRUE(contains(out, "devTevraComm: t:nochannel: no channel 0..24 in INP \"@reads\"\n"))
        << out;

    size_t dbior = out.find("dbior drvTevraComm 1\n");
    ASSERT_NE(dbior, std::string::npos) << out;
    EXPECT_NE(out.find("Driver: drvTevraComm", dbior), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/sis8300-0        125 MHz  streaming", dbior), std::string::npos)
        << out;
    EXPECT_GT(reported(out, dbior, "reads"), 0) << out;

    size_t report = out.find("tevraCommReport 1\n");
    ASSERT_NE(report, std::string::npos) << out;
    std::vector<std::string> values = fieldValues(out.substr(report));
    ASSERT_EQ(values.size(), 3u) << out;
    EXPECT_EQ(std::stol(values[0]), reported(out, report, "reads")) << out;
    EXPECT_GT(std::stol(values[0]), 0) << out;
    EXPECT_EQ(std::stol(values[1]), reported(out, report, "dropped")) << out;
}

// Values that do not exist before a start (samples, armKind) or before a timed read (the
// latencies, the extremes shared by all channels) raise no alarm: they read the library's
// "none" (an ai NaN) until they exist; counts and the state always exist. Each record was
// processed (1 s scan) before each look.
struct Definedness {
    const char *record;
    const char *before;  // the value before the first start; "" where any
};

const Definedness definedness[] = {
    {"u:ch0:samples", "0"},       {"u:ch0:armKind", "-1"},    {"u:ch0:latencyMin", "nan"},
    {"u:ch0:latencyMean", "nan"}, {"u:ch0:latencyMax", "nan"}, {"u:digiMinDiff", "nan"},
    {"u:digiMaxDiff", "nan"},     {"u:ch0:reads", ""},        {"u:ch0:state", ""},
    {"u:ch0:queuedBpm", ""},      {"u:queueOpen", ""},        {"u:queueHighSize", ""},
};

TEST(KestIocRecords, raiseNoAlarmUntilTheirValuesExist)
{
    IocFolder folder;
    std::string looks;
    for (const char *field : {".SEVR", ".STAT", ""})
        for (const Definedness &d : definedness)
            looks += std::string("dbgf ") + d.record + field + "\n";
    std::ofstream(folder.file("udf.cmd"))
        << loopback
        << "dbLoadDatabase(\"dbd/kestIoc.dbd\")\n"
           "kestIoc_registerRecordDeviceDriver(pdbbase)\n"
           "dbLoadRecords(\"db/tevraCommShared.db\", \"P=u:\")\n"
           "dbLoadRecords(\"db/tevraCommChannel.db\", \"P=u:ch0:,CH=0\")\n"
           "sis8300SimAdd \"/dev/sis8300-0\" \"rate=500\"\n"
           "tevraCommConfig 0 \"/dev/sis8300-0\" 0x4321 125000000 20\n"
           "iocInit\n"
           "epicsThreadSleep 1.5\n"
        << looks << "kestStart 0 240\nkestWatch 3\n"
        << looks << "kestStop 0\nexit\n";
    Outcome run = runIoc(folder, folder.file("udf.cmd"));
    std::vector<std::string> values = fieldValues(run.output);
    const size_t n = std::size(definedness);
    ASSERT_EQ(values.size(), 6 * n) << run.output;
    for (size_t i = 0; i < n; ++i) {
        const Definedness &d = definedness[i];
        EXPECT_EQ(values[i], "NO_ALARM") << d.record << "\n" << run.output;
        EXPECT_EQ(values[n + i], "NO_ALARM") << d.record;
        if (*d.before)
            EXPECT_EQ(values[2 * n + i].substr(0, std::strlen(d.before)), d.before) << d.record;
        EXPECT_EQ(values[3 * n + i], "NO_ALARM") << d.record << "\n" << run.output;
        EXPECT_EQ(values[4 * n + i], "NO_ALARM") << d.record;
    }
    EXPECT_GE(std::stol(values[5 * n + 1]), 0) << run.output;  // armKind: a data kind
    EXPECT_LT(std::stol(values[5 * n + 1]), 3) << run.output;
    EXPECT_EQ(values[5 * n + 8], "Streaming") << run.output;
    EXPECT_GT(std::stod(values[5 * n + 0]), 0) << run.output;  // samples
    EXPECT_LE(std::stod(values[5 * n + 5]), std::stod(values[5 * n + 6])) << run.output;
}

// Channel Access clients: Base's caget, and Debian's pyepics where it is installed.
struct CaClient {
    const char *name;
    std::vector<std::string> argv;
};

void PrintTo(const CaClient &c, std::ostream *os)
{
    *os << c.name;
}

bool pyepicsInstalled()
{
    return runProgram({PYTHON3, "-c", "import epics"}).status == 0;
}

// Base 3.14's dbLoadTemplate takes no macros: the substitutions' default prefix holds there.
#if EPICS_VERSION == 3 && EPICS_REVISION < 15
const std::string channelPrefix = "tevraComm:";
#else
const std::string channelPrefix = "ca:";
#endif

class ChannelAccess : public ::testing::TestWithParam<CaClient> {};

// The shared template and the substitutions example of 25 channels, only channel 0 configured,
// read live on loopback from a client in the IOC's network.
TEST_P(ChannelAccess, readsTheRecordsOfTheSubstitutionsAndTheSharedTemplate)
{
    if (std::string(GetParam().name) == "pyepics" && !pyepicsInstalled())
        GTEST_SKIP() << "no pyepics for " << PYTHON3;
    IocFolder folder;
    std::ofstream(folder.file("ca.cmd"))
        << loopback << "epicsEnvSet(\"TEVRACOMM\", \"" BUILD_DIR "\")\n"
        << "dbLoadDatabase(\"dbd/kestIoc.dbd\")\n"
           "kestIoc_registerRecordDeviceDriver(pdbbase)\n"
           "dbLoadRecords(\"$(TEVRACOMM)/db/tevraCommShared.db\", \"P=ca:\")\n"
           "dbLoadTemplate(\"$(TEVRACOMM)/db/tevraCommChannels.substitutions\", \"PREFIX=ca:\")\n"
           "sis8300SimAdd \"/dev/sis8300-0\" \"rate=500\"\n"
           "tevraCommConfig 0 \"/dev/sis8300-0\" 0x4321 125000000 20\n"
           "iocInit\n"
           "kestStart 0 240\n"
           "epicsThreadSleep 1\n";
    const std::string ch0 = channelPrefix + "ch0:", ch24 = channelPrefix + "ch24:";
    // The IOC reads its start-up script from a pipe. The client starts once the IOC has started
    // the stream (however long a loaded machine makes its start-up take) and the records have
    // had two scans of it; the stream stops and the IOC exits once the client is done, however
    // long that takes. The IOC's own output follows the client's.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "mkfifo ca.pipe && { \"$0\" ca.pipe >ioc.log 2>&1 & ioc=$!; exec 3>ca.pipe; "
        "cat \"$1\" >&3; n=0; until grep -q '^epicsThreadSleep' ioc.log || [ $n -ge 600 ]; do "
        "sleep 0.1; n=$((n + 1)); done; sleep 2; shift; \"$@\"; printf 'kestStop 0\\nexit\\n' >&3; "
        "exec 3>&-; wait $ioc; s=$?; cat ioc.log; exit $s; }",
        KEST_IOC, folder.file("ca.cmd")};
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    for (const std::string &pv :
         {ch0 + "state", ch0 + "reads", ch0 + "dropped", ch0 + "poolSize", ch0 + "reads.EGU",
          ch0 + "latencyMean.EGU", ch24 + "reads.SEVR", ch24 + "state.STAT",
          std::string("ca:digiMaxDiff.SEVR"), std::string("ca:queueHighSize")})
        argv.push_back(pv);
    Outcome run = runProgram(inPrivateNetwork(argv, folder.path()),
                             {"EPICS_CA_AUTO_ADDR_LIST=NO", "EPICS_CA_ADDR_LIST=127.0.0.1",
                              leakOptions[0]});
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string &out = run.output;
    auto reads = [&](const std::string &pv, const std::string &value) {
        return std::regex_search(out, std::regex("(^|\n)" + pv + " +" + value + " *\n"));
    };
    EXPECT_TRUE(reads(ch0 + "state", "Streaming")) << out;
    EXPECT_TRUE(reads(ch0 + "reads", "[1-9][0-9]*")) << out;
    EXPECT_TRUE(reads(ch0 + "dropped", "0")) << out;
    EXPECT_TRUE(reads(ch0 + "poolSize", "20")) << out;
    EXPECT_TRUE(reads(ch0 + "reads\\.EGU", "acq")) << out;
    EXPECT_TRUE(reads(ch0 + "latencyMean\\.EGU", "us")) << out;
    EXPECT_TRUE(reads(ch24 + "reads\\.SEVR", "INVALID")) << out;  // channel 24 not configured
    EXPECT_TRUE(reads(ch24 + "state\\.STAT", "READ")) << out;
    EXPECT_TRUE(reads("ca:digiMaxDiff\\.SEVR", "NO_ALARM")) << out;
    EXPECT_TRUE(reads("ca:queueHighSize", "[1-9][0-9]*")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ChannelAccess,
    ::testing::Values(CaClient{"caget", {CAGET, "-w", "30"}},
                      CaClient{"pyepics", {PYTHON3, CA_READ_PY}}),
    [](const auto &info) { return testsupport::caseName(info.index, info.param.name); });

// One IOC, one libCom: the program and its libraries all take the Base's.
TEST(KestIocLinks, exactlyOneLibComFromTheBase)
{
    Outcome ldd = runProgram({"/usr/bin/ldd", KEST_IOC});
    ASSERT_EQ(ldd.status, 0) << ldd.output;
    std::vector<std::string> libComs;
    static const std::regex line(R"(libCom\.so[^\n]*)");
    for (auto it = std::sregex_iterator(ldd.output.begin(), ldd.output.end(), line);
         it != std::sregex_iterator(); ++it)
        libComs.push_back(it->str());
    ASSERT_EQ(libComs.size(), 1u) << ldd.output;
    EXPECT_TRUE(contains(libComs[0], std::string(EPICS_LIB_DIR) + "/libCom.so")) << ldd.output;
}

}  // namespace
