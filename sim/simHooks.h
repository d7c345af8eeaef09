/* Internal link between the interposed libc entry points (interpose.c) and the simulated cards
 * (registry.cpp): each hook takes the call when it is for a simulated card.
 * SPDX-License-Identifier: MIT */
#ifndef INC_simHooks_H
#define INC_simHooks_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File offsets are 64-bit on both sides: interpose.c sees the 32-bit off_t on 32-bit x86, the
 * simulator's other files the one their build chooses (EPICS builds with _FILE_OFFSET_BITS=64). */

/* The next definitions (libc's) of the calls the simulator itself needs. */
int simRealOpen(const char *path, int flags, mode_t mode);
int simRealClose(int fd);
/* Whether a character device lies at path, by libc's stat. */
int simRealIsDevice(const char *path);
void *simRealMmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset);
int simRealMprotect(void *addr, size_t length, int prot);
int simRealMunmap(void *addr, size_t length);

/* Each returns 1 when the call was for a simulated card and stores its result (errno set on
 * failure), 0 when the call is to be passed on untouched. */
int simOpen(const char *path, int flags, int *result);
int simClose(int fd, int *result);
int simIoctl(int fd, unsigned long request, void *arg, int *result);
int simMmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset, void **result);
/* Changes of the address space over a card's pages (the mappings its reads fill): 1 when the
 * range holds one, the call made with the card's reads held off and the card told. mmap with
 * MAP_FIXED on another descriptor goes through simMmap. */
int simMprotect(void *addr, size_t length, int prot, int *result);
int simMunmap(void *addr, size_t length, int *result);
int simPread(int fd, void *buf, size_t nbytes, int64_t offset, ssize_t *result);

/* 1 with the card's device number (a character device's) for a card's path or descriptor. */
int simDeviceOfPath(const char *path, dev_t *device);
int simDeviceOfDescriptor(int fd, dev_t *device);

#ifdef __cplusplus
}
#endif

#endif
