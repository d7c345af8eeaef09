// Device support for longin, ai, mbbi and bi records that read libtevraComm's channel counters
// and its channels' sample clock: DTYP "tevraComm", INP "@<channel> <name>", the names those of
// tevraCommReport 1, or INP "@<name>" for a value the library keeps for all channels together.
// A value that does not exist yet raises no alarm: an ai reads NaN, a longin the library's own
// "none" (samples 0, armKind -1). A stringin with INP "@version" reads the module's version.
// Record support's entry table typed (Base 7.0 deprecates the untyped one; older Bases ignore it).
// SPDX-License-Identifier: MIT
#define USE_TYPED_RSET

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aiRecord.h"
#include "alarm.h"
#include "biRecord.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsMath.h"
#include "errlog.h"
#include "link.h"
#include "longinRecord.h"
#include "mbbiRecord.h"
#include "recGbl.h"
#include "stringinRecord.h"
#include "tevraCommStats.h"
#include "tevraCommVersion.h"
#include "tevraCounters.h"
#include "tevraEpics.h"

using tevracounters::ClockDef;
using tevracounters::CounterDef;
using tevracounters::Scope;

namespace {

constexpr unsigned maxChannel = TEVRA_COMM_CHANNELS - 1;
constexpr unsigned anyChannel = maxChannel + 1;  // a shared value: any configured channel's copy
constexpr long dontConvert = 2;  // read_ai, read_mbbi, read_bi: no conversion from RVAL

// What a record reads, a counter or a clock value, found once at record initialisation; null
// when its INP was refused.
struct Binding {
    unsigned chnl;
    const CounterDef *counter;
    const ClockDef *clock;
};

// Splits "<channel> <counter name>" (decimal digits, one or more blanks, a name of no blanks)
// or "<counter name>" alone (digits empty). False when the text has another shape.
bool splitInp(const char *text, std::string *digits, std::string *name)
{
    size_t n = strspn(text, "0123456789");
    size_t blanks = strspn(text + n, " ");
    const char *rest = text + n + blanks;
    size_t len = strcspn(rest, " \t");
    if ((n == 0) != (blanks == 0) || len == 0 || rest[len] != '\0')
        return false;
    digits->assign(text, n);
    name->assign(rest, len);
    return true;
}

// "<channel> <counter name>", or "<counter name>" of a shared value: the binding, or null after
// one line naming the record.
Binding *bind(dbCommon *prec, const link &inp)
{
    const char *text = inp.type == INST_IO ? inp.value.instio.string : nullptr;
    std::string digits, name;
    if (!text || !splitInp(text, &digits, &name)) {
        errlogPrintf("devTevraComm: %s: INP must be \"@<channel> <counter name>\"\n", prec->name);
        return nullptr;
    }
    const CounterDef *counter = tevracounters::findCounter(name.c_str());
    const ClockDef *clock = tevracounters::findClockValue(name.c_str());
    bool shared = digits.empty() && counter && counter->scope == Scope::Shared;
    errno = 0;
    unsigned long chnl = strtoul(digits.c_str(), nullptr, 10);
    if (!shared && (digits.empty() || errno || chnl > maxChannel)) {
        errlogPrintf("devTevraComm: %s: no channel 0..%u in INP \"@%s\"\n", prec->name,
                     maxChannel, text);
        return nullptr;
    }
    if (!counter && !clock) {
        errlogPrintf("devTevraComm: %s: unknown counter \"%s\" in INP \"@%s\"\n", prec->name,
                     name.c_str(), text);
        return nullptr;
    }
    return new Binding{shared ? anyChannel : static_cast<unsigned>(chnl), counter, clock};
}

template <typename Record> long initRecord(void *p)
{
    Record *prec = static_cast<Record *>(p);
    prec->dpvt = bind(reinterpret_cast<dbCommon *>(prec), prec->inp);
    return prec->dpvt ? 0 : S_db_badField;
}

// An ai's NaN counts as undefined from Base 7.0 on; a value not there yet (samples, armKind,
// the latencies, the trigger-to-read extremes) is no alarm, so its undefined severity is none
// unless the database set another than the default.
long initAi(void *p)
{
    long status = initRecord<aiRecord>(p);
#if EPICS_VERSION_INT >= VERSION_INT(3, 16, 0, 0)
    aiRecord *prec = static_cast<aiRecord *>(p);
    const Binding *b = static_cast<const Binding *>(prec->dpvt);
    const bool mayBeMissing = b && b->counter && b->counter->exists != tevracounters::always;
    if (mayBeMissing && prec->udfs == INVALID_ALARM)
        prec->udfs = NO_ALARM;
#endif
    return status;
}

// The counters of channel chnl, or of the first configured channel for anyChannel: 0, or -1
// when there is no such channel.
int readStats(unsigned chnl, TevraCommStatsRec *s)
{
    if (chnl != anyChannel)
        return tevraCommGetStats(chnl, s);
    for (unsigned c = 0; c <= maxChannel; ++c)
        if (tevraCommGetStats(c, s) == 0)
            return 0;
    return -1;
}

// The value, and in *exists whether it exists yet; false when the channel is not configured.
bool readBound(const Binding &b, double *value, bool *exists)
{
    if (b.clock) {
        TevraCommClockRec c;
        if (tevraCommGetClock(b.chnl, &c) != 0)
            return false;
        *value = b.clock->value(c);
        *exists = true;
        return true;
    }
    TevraCommStatsRec s;
    if (readStats(b.chnl, &s) != 0)
        return false;
    *value = b.counter->value(s);
    *exists = b.counter->exists(s);
    return true;
}

// The same for the record, which is in an invalid read alarm when false.
bool readValue(dbCommon *prec, double *value, bool *exists)
{
    const Binding *b = static_cast<const Binding *>(prec->dpvt);
    if (!b || !readBound(*b, value, exists)) {
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
        return false;
    }
    return true;
}

// longin's VAL, or the RVAL of mbbi and bi that the record maps to its states: counts beyond
// 32 bits wrap, as a 32-bit counter does; a value not there yet is the library's own "none".
template <typename Record, typename Field, Field Record::*field> long readWhole(void *p)
{
    Record *prec = static_cast<Record *>(p);
    double v;
    bool exists;
    if (!readValue(reinterpret_cast<dbCommon *>(prec), &v, &exists))
        return -1;
    prec->*field = static_cast<Field>(static_cast<uint32_t>(static_cast<int64_t>(v)));
    prec->udf = 0;
    return 0;
}

// ai: NaN while the value is not there yet.
long readAi(void *p)
{
    aiRecord *prec = static_cast<aiRecord *>(p);
    double v;
    bool exists;
    if (!readValue(reinterpret_cast<dbCommon *>(prec), &v, &exists))
        return -1;
    prec->val = exists ? v : epicsNAN;
    prec->udf = 0;
    return dontConvert;
}

// stringin: INP "@version" only, refused at iocInit with one line otherwise.
long initVersion(void *p)
{
    stringinRecord *prec = static_cast<stringinRecord *>(p);
    const link &inp = prec->inp;
    if (inp.type != INST_IO || strcmp(inp.value.instio.string, "version") != 0) {
        errlogPrintf("devTevraComm: %s: INP must be \"@version\"\n", prec->name);
        return S_db_badField;
    }
    return 0;
}

long readVersion(void *p)
{
    stringinRecord *prec = static_cast<stringinRecord *>(p);
    static_assert(sizeof TEVRACOMM_SOURCE_VERSION <= sizeof prec->val, "the version fits VAL");
    strcpy(prec->val, TEVRACOMM_SOURCE_VERSION);
    prec->udf = 0;
    return 0;
}

// The entry tables of the device support (the ai's with its linear conversion).
struct ReadDset {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read, special_linconv;
};

}  // namespace

extern "C" {

ReadDset devLiTevraComm = {5, nullptr, nullptr, initRecord<longinRecord>, nullptr,
                           readWhole<longinRecord, epicsInt32, &longinRecord::val>, nullptr};
ReadDset devAiTevraComm = {6, nullptr, nullptr, initAi, nullptr, readAi, nullptr};
ReadDset devMbbiTevraComm = {5, nullptr, nullptr, initRecord<mbbiRecord>, nullptr,
                             readWhole<mbbiRecord, epicsUInt32, &mbbiRecord::rval>, nullptr};
ReadDset devBiTevraComm = {5, nullptr, nullptr, initRecord<biRecord>, nullptr,
                           readWhole<biRecord, epicsUInt32, &biRecord::rval>, nullptr};
ReadDset devSiTevraComm = {5, nullptr, nullptr, initVersion, nullptr, readVersion, nullptr};

#pragma GCC visibility push(default)
epicsExportAddress(dset, devLiTevraComm);
epicsExportAddress(dset, devAiTevraComm);
epicsExportAddress(dset, devMbbiTevraComm);
epicsExportAddress(dset, devBiTevraComm);
epicsExportAddress(dset, devSiTevraComm);
#pragma GCC visibility pop

}  // extern "C"
