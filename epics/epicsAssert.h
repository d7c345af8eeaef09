/* EPICS assertions: a failed one reports the expression and suspends the calling thread. */
#ifndef INC_epicsAssert_H
#define INC_epicsAssert_H

#ifdef __cplusplus
extern "C" {
#endif

void epicsAssert(const char *pFile, const unsigned line, const char *pExp,
                 const char *pAuthorName);

#define epicsAssertAuthor "libtevraComm maintainers"

#undef assert
#define assert(exp) ((exp) ? (void)0 : epicsAssert(__FILE__, __LINE__, #exp, epicsAssertAuthor))

#ifdef __cplusplus
}
#endif

#endif
