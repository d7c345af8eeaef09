// The record templates as the records reference gives them: every counter of the library read
// by one record of the expected type and unit (no longer than the 7 characters Channel Access
// carries), a channel's in tevraCommChannel.db under $(P) with INP "@$(CH) <name>", the values
// the channels share once in tevraCommShared.db with INP "@<name>", both with the SCAN macro;
// and the module's version, read once; the states of the clock and stall records, and their
// alarm severities.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tevraCounters.h"

namespace {

// Parses the two EPICS database templates with regular expressions into maps of records by name
// and compares those maps with a table of expected records. The fixture reads both files anew for
// each test, so an entry that one test adds by looking up a missing name cannot reach another. The
// first test walks the table in both directions, rows against records and then counts against
// counts; the others check the library's counter names against the records and the fixed texts of
// states and alarms.
enum class Template { Channel, Shared };

// A field the template leaves out has no entry here, so count() can tell a missing field from an
// empty one, while operator[] turns the first into the second.
struct Record {
    std::string type;
    std::map<std::string, std::string> fields;
};

// The records of a template by name (without the $(P) prefix).
std::map<std::string, Record> readTemplate(const char *path)
{
    std::ifstream file(path);
    // A file that cannot be opened is reported here, and parsing goes on with empty text; the map
    // comes back empty.
    EXPECT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    const std::string db = text.str();
    // The body runs to the first closing brace, so no field value may contain one. For example
    // record(ai, "$(P)reads") { ... } yields the type ai and the name reads; a record spaced
    // differently or without $(P) is not matched.
    static const std::regex record(R"re(record\((\w+), "\$\(P\)(\w+)"\) \{([^}]*)\})re");
    static const std::regex field(R"re(field\((\w+), "([^"]*)"\))re");
    std::map<std::string, Record> records;
    for (auto r = std::sregex_iterator(db.begin(), db.end(), record); r != std::sregex_iterator();
         ++r) {
        // A name that occurs twice shares one entry, the later fields replacing the earlier, so
        // the map's size counts distinct names.
        Record &rec = records[(*r)[2]];
        rec.type = (*r)[1];
        // Kept in a variable because the regex iterators point into the string they search; a
        // temporary would be gone after the first step.
        const std::string body = (*r)[3];
        for (auto f = std::sregex_iterator(body.begin(), body.end(), field);
             f != std::sregex_iterator(); ++f)
            rec.fields[(*f)[1]] = (*f)[2];
    }
    return records;
}

struct Expected {
    const char *name;
    Template where;
    const char *type;
    const char *egu;  // "": none
};

const Expected expected[] = {
    {"state", Template::Channel, "mbbi", ""},
    {"clockHz", Template::Channel, "longin", "Hz"},
    {"clockSource", Template::Channel, "mbbi", ""},
    {"clockState", Template::Channel, "mbbi", ""},
    {"stall", Template::Channel, "mbbi", ""},
    {"samples", Template::Channel, "longin", "samples"},
    {"reads", Template::Channel, "ai", "acq"},
    {"queuedBpm", Template::Channel, "ai", "packets"},
    {"queuedRed", Template::Channel, "ai", "packets"},
    {"queuedGrn", Template::Channel, "ai", "packets"},
    {"dropped", Template::Channel, "ai", "acq"},
    {"discarded", Template::Channel, "ai", "packets"},
    {"poolWaits", Template::Channel, "ai", "waits"},
    {"poolWaitTime", Template::Channel, "ai", "us"},
    {"poolWaitLongest", Template::Channel, "ai", "us"},
    {"shortReads", Template::Channel, "ai", "reads"},
    {"failedReads", Template::Channel, "ai", "reads"},
    {"lastErrno", Template::Channel, "longin", ""},
    {"interruptedReads", Template::Channel, "ai", "reads"},
    {"refusedArms", Template::Channel, "ai", "arms"},
    {"armKind", Template::Channel, "longin", ""},
    {"poolSize", Template::Channel, "longin", "packets"},
    {"poolFree", Template::Channel, "longin", "packets"},
    {"poolQueued", Template::Channel, "longin", "packets"},
    {"poolHeld", Template::Channel, "longin", "packets"},
    {"readRate", Template::Channel, "ai", "/s"},
    {"queuedRate", Template::Channel, "ai", "/s"},
    {"dropRate", Template::Channel, "ai", "/s"},
    {"latencyCount", Template::Channel, "longin", "reads"},
    {"latencyMin", Template::Channel, "ai", "us"},
    {"latencyMean", Template::Channel, "ai", "us"},
    {"latencyMax", Template::Channel, "ai", "us"},
    {"digiMinDiff", Template::Shared, "ai", "us"},
    {"digiMaxDiff", Template::Shared, "ai", "us"},
    {"queueOpen", Template::Shared, "bi", ""},
    {"queueHigh", Template::Shared, "longin", "packets"},
    {"queueLow", Template::Shared, "longin", "packets"},
    {"queueHighMax", Template::Shared, "longin", "packets"},
    {"queueLowMax", Template::Shared, "longin", "packets"},
    {"queueHighSize", Template::Shared, "longin", "packets"},
    {"queueLowSize", Template::Shared, "longin", "packets"},
    {"version", Template::Shared, "stringin", ""},
};

// Channel Access carries units of at most this many characters (and a terminating zero).
constexpr size_t caUnitsMax = 7;

class Templates : public ::testing::Test {
protected:
    std::map<std::string, Record> channel = readTemplate(CHANNEL_DB);
    std::map<std::string, Record> shared = readTemplate(SHARED_DB);
};

TEST_F(Templates, HoldTheRecordsOfTheReferenceAndNoOthers)
{
    size_t inChannel = 0;
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.name);
        bool ofChannel = e.where == Template::Channel;
        inChannel += ofChannel;
        auto &records = ofChannel ? channel : shared;
        auto &others = ofChannel ? shared : channel;
        // Stops the test on a missing record, since the lookup below would insert an empty one and
        // change the sizes compared at the end.
        ASSERT_EQ(1u, records.count(e.name));
        EXPECT_EQ(0u, others.count(e.name));
        Record &r = records[e.name];
        EXPECT_EQ(e.type, r.type);
        // A missing EGU reads as an empty string, so rows without a unit accept a record that has
        // no such field.
        EXPECT_EQ(e.egu, r.fields["EGU"]);
        EXPECT_LE(r.fields["EGU"].size(), caUnitsMax);
        EXPECT_EQ("tevraComm", r.fields["DTYP"]);
        // The row "reads" expects "@$(CH) reads", the row "queueOpen" expects "@queueOpen".
        EXPECT_EQ((ofChannel ? "@$(CH) " : "@") + std::string(e.name), r.fields["INP"]);
        // Only the version is a stringin: it is processed at start-up through PINI and has no
        // SCAN, the others the reverse.
        bool once = r.type == "stringin";
        EXPECT_EQ(once ? "" : "$(SCAN=1 second)", r.fields["SCAN"]);
        EXPECT_EQ(once ? "YES" : "", r.fields["PINI"]);
        EXPECT_EQ(r.type == "ai", r.fields.count("PREC") == 1);
    }
    EXPECT_EQ(inChannel, channel.size());
    EXPECT_EQ(std::size(expected) - inChannel, shared.size());
}

TEST_F(Templates, ReadEveryCounterOfTheLibrary)
{
    for (const auto &counter : tevracounters::counters)
        EXPECT_EQ(1u, channel.count(counter.name) + shared.count(counter.name)) << counter.name;
    for (const auto &clock : tevracounters::clockValues)
        EXPECT_EQ(1u, channel.count(clock.name)) << clock.name;
}

// An mbbi's states as the library's values name them, and the severity of each: the value
// (ZRVL...), its text (ZRST...) and its severity field (ZRSV...), "" for none.
struct State {
    const char *value, *text, *severity;
};
constexpr const char *stateFields[] = {"ZR", "ON", "TW", "TH", "FR", "FV"};

void expectStates(Record &r, const std::vector<State> &states)
{
    for (size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE(stateFields[i]);
        const std::string f = stateFields[i];
        EXPECT_EQ(states[i].value, r.fields[f + "VL"]);
        EXPECT_EQ(states[i].text, r.fields[f + "ST"]);
        EXPECT_EQ(states[i].severity, r.fields[f + "SV"]);
    }
    EXPECT_EQ(0u, r.fields.count(std::string(stateFields[states.size()]) + "ST"));
}

// Only what someone must act on raises an alarm: an Si5326 without its reference or its lock,
// a clock whose status could not be read, a stream that acquires nothing; each severity a macro.
TEST_F(Templates, GiveTheClockAndTheStallTheirStatesAndSeverities)
{
    {
        SCOPED_TRACE("clockSource");
        expectStates(channel["clockSource"],
                     {{"0", "On-board", ""}, {"1", "Si5326", ""}, {"2", "Unknown", ""}});
    }
    {
        SCOPED_TRACE("clockState");
        expectStates(channel["clockState"], {{"0", "On-board", ""},
                                             {"1", "Locked", ""},
                                             {"2", "No reference", "$(NOREF_SV=MAJOR)"},
                                             {"3", "Not locked", "$(UNLOCKED_SV=MAJOR)"},
                                             {"4", "Unknown", "$(UNKNOWN_SV=INVALID)"}});
    }
    {
        SCOPED_TRACE("stall");
        expectStates(channel["stall"], {{"0", "Not streaming", ""},
                                        {"1", "Starting", ""},
                                        {"2", "Acquiring", ""},
                                        {"3", "No acquisition", "$(STALL_SV=MINOR)"},
                                        {"4", "No sample clock", "$(STALL_SV=MINOR)"}});
    }
}

TEST_F(Templates, NameTheStatesAndTheDropAlarms)
{
    std::map<std::string, std::string> &state = channel["state"].fields;
    EXPECT_EQ("Idle", state["ZRST"]);
    EXPECT_EQ("Streaming", state["ONST"]);
    EXPECT_EQ("Stopping", state["TWST"]);
    EXPECT_EQ("3", state["THVL"]);
    EXPECT_EQ("Left in read", state["THST"]);
    std::map<std::string, std::string> &open = shared["queueOpen"].fields;
    EXPECT_EQ("Closed", open["ZNAM"]);
    EXPECT_EQ("Open", open["ONAM"]);
    std::map<std::string, std::string> &drops = channel["dropRate"].fields;
    // The limits stay macros with defaults: without other values, one drop a second raises MINOR
    // and a hundred MAJOR.
    EXPECT_EQ("$(DROP_HIGH=1)", drops["HIGH"]);
    EXPECT_EQ("MINOR", drops["HSV"]);
    EXPECT_EQ("$(DROP_HIHI=100)", drops["HIHI"]);
    EXPECT_EQ("MAJOR", drops["HHSV"]);
}

}  // namespace
