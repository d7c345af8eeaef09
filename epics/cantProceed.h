/* Declaration of EPICS cantProceed: report, then suspend the calling thread for good. */
#ifndef INC_cantProceed_H
#define INC_cantProceed_H

#ifdef __cplusplus
extern "C" {
#endif

void cantProceed(const char *errorMessage, ...) __attribute__((format(printf, 1, 2), noreturn));

#ifdef __cplusplus
}
#endif

#endif
