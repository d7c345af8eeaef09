// Device support for longin and ai records that read libtevraComm's channel counters:
// DTYP "tevraComm", INP "@<channel> <counter name>", the names those of tevraCommReport 1.
// SPDX-License-Identifier: MIT
// Record support's entry table typed (Base 7.0 deprecates the untyped one; older Bases ignore it).
#define USE_TYPED_RSET

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aiRecord.h"
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "longinRecord.h"
#include "recGbl.h"
#include "tevraCommStats.h"
#include "tevraCounters.h"

using tevracounters::CounterDef;

namespace {

constexpr unsigned maxChannel = 24;
constexpr long dontConvert = 2;  // read_ai: VAL is set, no conversion from RVAL

// What a record reads, found once at record initialisation; null when its INP was refused.
struct Binding {
    unsigned chnl;
    const CounterDef *counter;
};

// "<channel> <counter name>": the binding, or null after one line naming the record.
Binding *bind(dbCommon *prec, const link &inp)
{
    const char *text = inp.type == INST_IO ? inp.value.instio.string : nullptr;
    if (!text) {
        errlogPrintf("devTevraComm: %s: INP must be \"@<channel> <counter name>\"\n", prec->name);
        return nullptr;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long chnl = strtoul(text, &end, 10);
    std::string name(end);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (end == text || errno || chnl > maxChannel) {
        errlogPrintf("devTevraComm: %s: no channel 0..%u in INP \"@%s\"\n", prec->name,
                     maxChannel, text);
        return nullptr;
    }
    const CounterDef *counter = tevracounters::findCounter(name.c_str());
    if (!counter) {
        errlogPrintf("devTevraComm: %s: unknown counter \"%s\" in INP \"@%s\"\n", prec->name,
                     name.c_str(), text);
        return nullptr;
    }
    return new Binding{static_cast<unsigned>(chnl), counter};
}

template <typename Record> long initRecord(void *p)
{
    Record *prec = static_cast<Record *>(p);
    prec->dpvt = bind(reinterpret_cast<dbCommon *>(prec), prec->inp);
    return prec->dpvt ? 0 : S_db_badField;
}

// The counter's value; false (the record in an invalid read alarm) when there is none.
bool readCounter(dbCommon *prec, double *value)
{
    const Binding *b = static_cast<const Binding *>(prec->dpvt);
    TevraCommStatsRec s;
    if (!b || tevraCommGetStats(b->chnl, &s) != 0) {
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
        return false;
    }
    *value = b->counter->value(s);
    return true;
}

long readLongin(void *p)
{
    longinRecord *prec = static_cast<longinRecord *>(p);
    double v;
    if (!readCounter(reinterpret_cast<dbCommon *>(prec), &v))
        return -1;
    // Counts beyond 32 bits wrap, as a 32-bit counter does.
    prec->val = static_cast<epicsInt32>(static_cast<uint32_t>(static_cast<int64_t>(v)));
    prec->udf = 0;
    return 0;
}

long readAi(void *p)
{
    aiRecord *prec = static_cast<aiRecord *>(p);
    double v;
    if (!readCounter(reinterpret_cast<dbCommon *>(prec), &v))
        return -1;
    prec->val = v;
    prec->udf = 0;
    return dontConvert;
}

// The entry tables of longin and ai device support (the ai's with its linear conversion).
struct ReadDset {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read, special_linconv;
};

}  // namespace

extern "C" {

ReadDset devLiTevraComm = {5, nullptr, nullptr, initRecord<longinRecord>, nullptr, readLongin,
                           nullptr};
ReadDset devAiTevraComm = {6, nullptr, nullptr, initRecord<aiRecord>, nullptr, readAi, nullptr};

#pragma GCC visibility push(default)
epicsExportAddress(dset, devLiTevraComm);
epicsExportAddress(dset, devAiTevraComm);
#pragma GCC visibility pop

}  // extern "C"
