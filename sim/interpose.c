/* The libc entry points that reach a SIS8300 driver, defined ahead of libc's: calls for simulated
 * cards go to the simulator, all others to the next definition (dlsym RTLD_NEXT) untouched. The
 * stat family shows a card's path and descriptors as the character device a driver makes;
 * mprotect, munmap and fixed mappings over a card's pages are passed on with the card told.
 * SPDX-License-Identifier: MIT */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE /* EPICS make defines it */
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "simHooks.h"

/* Default visibility keeps these definitions in the dynamic symbol table even where the library is
   compiled with hidden visibility; without that a program's call could not bind to them ahead of
   libc's. */
#define SIM_EXPORT __attribute__((visibility("default")))

/* glibc's fortified variants, declared by its headers only under _FORTIFY_SOURCE. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
/* buflen is the size of the destination as the compiler knows it at the call, passed beside the
   byte count so that the two can be compared at run time. */
ssize_t __pread_chk(int fd, void *buf, size_t nbytes, off_t offset, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t nbytes, off64_t offset, size_t buflen);
/* The checked pread variants rely on noreturn: nothing after their call to it stops an oversized
   read. */
void __chk_fail(void) __attribute__((noreturn));
/* The stat entry points of programs built against glibc before 2.33, no longer declared. */
int __xstat(int ver, const char *path, struct stat *buf);
int __xstat64(int ver, const char *path, struct stat64 *buf);
int __lxstat(int ver, const char *path, struct stat *buf);
int __lxstat64(int ver, const char *path, struct stat64 *buf);
int __fxstat(int ver, int fd, struct stat *buf);
int __fxstat64(int ver, int fd, struct stat64 *buf);
int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags);
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf, int flags);

/* Resolved on first use, so calls made before this library's constructors ran work too. */
static void *nextDefinition(void **cache, const char *name)
{
    /* Acquire pairs with the release store below. Threads that race on the first call may each run
       dlsym, but they find and store the same address, so no lock is needed. */
    void *fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!fn) {
        /* RTLD_NEXT starts the search after the object holding this code, so the lookup passes
           over the definition here and finds the following one. A null result is not remembered as
           found: the next call looks again. */
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
    }
    return fn;
}
/* A GNU statement expression whose value is the function pointer, cast to the declared type of the
   name, so the name needs a prototype in scope. The static cache belongs to one expansion:
   NEXT(open) in simRealOpen and NEXT(open) in open each resolve once for themselves. */
#define NEXT(name)                                                       \
    ({                                                                   \
        static void *cache_;                                             \
        (__typeof__(&name))nextDefinition(&cache_, #name);               \
    })

/* Tells whether the caller passed a third argument to open; reading one that was not passed is
   undefined. */
static int takesMode(int flags)
{
    /* O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared. A plain test for a
       common bit would take open(dir, O_DIRECTORY) for a call with a mode. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}
/* Declares mode in the enclosing function and leaves it 0 when the flags call for none. It has to
   expand inside the variadic function itself, with its last named parameter, because va_start
   works on that function's own arguments. */
#define MODE_ARG(flags)                         \
    mode_t mode = 0;                            \
    if (takesMode(flags)) {                     \
        va_list ap;                             \
        va_start(ap, flags);                    \
        mode = va_arg(ap, mode_t);              \
        va_end(ap);                             \
    }

/* A path relative to another directory is never a card path. */
static int mayBeCard(int dirfd, const char *path)
{
    /* With dirfd 7, "/dev/x" passes, since an absolute path makes the kernel ignore dirfd, while
       "x" does not. With AT_FDCWD any path passes, a null one included, just as open hands its
       path to simOpen unexamined. */
    return dirfd == AT_FDCWD || (path && path[0] == '/');
}

/* The simReal functions go straight to the next definition. Calling open by name here would enter
   the exported hook again and put the same path to simOpen once more. */
int simRealOpen(const char *path, int flags, mode_t mode) { return NEXT(open)(path, flags, mode); }
int simRealClose(int fd) { return NEXT(close)(fd); }
/* Uses the next stat rather than the one defined below, which would report a simulated card's path
   as a character device. A path that cannot be stated counts as no device. */
int simRealIsDevice(const char *path)
{
    struct stat st;
    return NEXT(stat)(path, &st) == 0 && S_ISCHR(st.st_mode);
}
/* Goes through mmap64 so that a 64-bit offset survives where off_t has 32 bits. */
void *simRealMmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset)
{
    return NEXT(mmap64)(addr, length, prot, flags, fd, offset);
}
int simRealMprotect(void *addr, size_t length, int prot) { return NEXT(mprotect)(addr, length, prot); }
int simRealMunmap(void *addr, size_t length) { return NEXT(munmap)(addr, length); }

/* A non-zero return from simOpen means the call has been dealt with, and fd is then the result to
   hand back; otherwise fd is never read. The mode matters only to the forwarded call. The other
   hooks follow the same pattern. */
SIM_EXPORT int open(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    int fd;
    if (simOpen(path, flags, &fd))
        return fd;
    return NEXT(open)(path, flags, mode);
}

/* Forwards to open64, not open, so that a 32-bit program keeps the large-file behaviour it asked
   for by that name. */
SIM_EXPORT int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    int fd;
    if (simOpen(path, flags, &fd))
        return fd;
    return NEXT(open64)(path, flags, mode);
}

/* Fortified callers use this entry when they pass no mode. Forwarding to the entry of the same
   name keeps glibc's own check that the flags need none. */
SIM_EXPORT int __open_2(const char *path, int flags)
{
    int fd;
    if (simOpen(path, flags, &fd))
        return fd;
    return NEXT(__open_2)(path, flags);
}

SIM_EXPORT int __open64_2(const char *path, int flags)
{
    int fd;
    if (simOpen(path, flags, &fd))
        return fd;
    return NEXT(__open64_2)(path, flags);
}

/* simOpen is not told dirfd, so mayBeCard must come first: otherwise a name relative to some other
   directory would be judged as if it were relative to the current one. */
SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags);
    int fd;
    if (mayBeCard(dirfd, path) && simOpen(path, flags, &fd))
        return fd;
    return NEXT(openat)(dirfd, path, flags, mode);
}

SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags);
    int fd;
    if (mayBeCard(dirfd, path) && simOpen(path, flags, &fd))
        return fd;
    return NEXT(openat64)(dirfd, path, flags, mode);
}

/* Combines the two cases above: no mode to fetch, and a dirfd that has to be ruled on before
   simOpen sees the path. */
SIM_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    int fd;
    if (mayBeCard(dirfd, path) && simOpen(path, flags, &fd))
        return fd;
    return NEXT(__openat_2)(dirfd, path, flags);
}

SIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    int fd;
    if (mayBeCard(dirfd, path) && simOpen(path, flags, &fd))
        return fd;
    return NEXT(__openat64_2)(dirfd, path, flags);
}

/* The simulator is asked while the descriptor is still open. Once the real close has run, another
   thread may be given the same number, and the question would concern a different file. */
SIM_EXPORT int close(int fd)
{
    int r;
    if (simClose(fd, &r))
        return r;
    return NEXT(close)(fd);
}

/* The one pointer argument of every request the driver knows. */
#define IOCTL_ARG(request)                      \
    void *arg;                                  \
    {                                           \
        va_list ap;                             \
        va_start(ap, request);                  \
        arg = va_arg(ap, void *);               \
        va_end(ap);                             \
    }
/* Both paths return from the enclosing function, so nothing placed after the macro runs. The next
   parameter keeps each entry point forwarding to its own namesake. */
#define IOCTL_BODY(next, fd, request, arg)      \
    do {                                        \
        int r_;                                 \
        if (simIoctl(fd, request, arg, &r_))    \
            return r_;                          \
        return NEXT(next)(fd, request, arg);    \
    } while (0)

/* The argument is fetched before it is known whose descriptor this is, so requests for other
   devices are also read and forwarded as one pointer. */
SIM_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    IOCTL_ARG(request);
    IOCTL_BODY(ioctl, fd, request, arg);
}

#if defined(__i386__)
/* What ioctl is on 32-bit x86 in a program built with _TIME_BITS=64. */
int __ioctl_time64(int fd, unsigned long request, ...);

/* Has a body of its own instead of calling ioctl, so that other devices' requests still reach the
   64-bit time version. */
SIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...)
{
    IOCTL_ARG(request);
    IOCTL_BODY(__ioctl_time64, fd, request, arg);
}
#endif

/* addr and flags go to the simulator along with fd, because a MAP_FIXED mapping of an unrelated
   file can replace pages that belong to a card. Checking the descriptor alone would miss that. */
SIM_EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    void *r;
    if (simMmap(addr, length, prot, flags, fd, offset, &r))
        return r;
    return NEXT(mmap)(addr, length, prot, flags, fd, offset);
}

SIM_EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    void *r;
    if (simMmap(addr, length, prot, flags, fd, offset, &r))
        return r;
    return NEXT(mmap64)(addr, length, prot, flags, fd, offset);
}

/* There is no descriptor here, so the address range is all the simulator has to recognise a card's
   pages by. */
SIM_EXPORT int mprotect(void *addr, size_t length, int prot)
{
    int r;
    if (simMprotect(addr, length, prot, &r))
        return r;
    return NEXT(mprotect)(addr, length, prot);
}

/* As with mprotect, the range decides. When the simulator takes the call, r is the result and the
   next munmap is not called from here. */
SIM_EXPORT int munmap(void *addr, size_t length)
{
    int r;
    if (simMunmap(addr, length, &r))
        return r;
    return NEXT(munmap)(addr, length);
}

SIM_EXPORT ssize_t pread(int fd, void *buf, size_t nbytes, off_t offset)
{
    ssize_t r;
    if (simPread(fd, buf, nbytes, offset, &r))
        return r;
    return NEXT(pread)(fd, buf, nbytes, offset);
}

SIM_EXPORT ssize_t pread64(int fd, void *buf, size_t nbytes, off64_t offset)
{
    ssize_t r;
    if (simPread(fd, buf, nbytes, offset, &r))
        return r;
    return NEXT(pread64)(fd, buf, nbytes, offset);
}

/* The size check comes first because simPread is not given buflen, and a read it handles never
   reaches glibc's check. With nbytes 8 and buflen 4 the process ends in __chk_fail before anything
   is written to buf. */
SIM_EXPORT ssize_t __pread_chk(int fd, void *buf, size_t nbytes, off_t offset, size_t buflen)
{
    ssize_t r;
    if (nbytes > buflen)
        __chk_fail();
    if (simPread(fd, buf, nbytes, offset, &r))
        return r;
    return NEXT(__pread_chk)(fd, buf, nbytes, offset, buflen);
}

SIM_EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t nbytes, off64_t offset, size_t buflen)
{
    ssize_t r;
    if (nbytes > buflen)
        __chk_fail();
    if (simPread(fd, buf, nbytes, offset, &r))
        return r;
    return NEXT(__pread64_chk)(fd, buf, nbytes, offset, buflen);
}

/* The stat family. A card's path is stated as /dev/null and its descriptors (which are /dev/null
 * descriptors) as themselves, then given the card's device number: a character device. */
#define WITH_DEVICE(call, buf, device)           \
    ({                                           \
        int rc_ = (call);                        \
        if (rc_ == 0)                            \
            (buf)->st_rdev = (device);           \
        rc_;                                     \
    })
/* The variable arguments are the complete argument list of the real call, with the path already
   replaced. For a path that is not a card's, control drops out of the macro and the caller's own
   forwarding line runs. */
#define PATH_STAT(next, path, buf, ...)                                        \
    do {                                                                       \
        dev_t device;                                                          \
        if (simDeviceOfPath(path, &device))                                    \
            return WITH_DEVICE(NEXT(next)(__VA_ARGS__), buf, device);          \
    } while (0)
/* The descriptor is stated as it is; only st_rdev is changed afterwards, and only if the call
   succeeded, so a failed call leaves buf as the real function left it. */
#define FD_STAT(next, fd, buf, ...)                                            \
    do {                                                                       \
        dev_t device;                                                          \
        if (simDeviceOfDescriptor(fd, &device))                                \
            return WITH_DEVICE(NEXT(next)(__VA_ARGS__), buf, device);          \
    } while (0)

/* Stating a real character device gives st_mode the right file type without further work, which is
   why only the device number has to be filled in. */
static const char devNull[] = "/dev/null";

/* fstatat with AT_EMPTY_PATH and an empty path states dirfd itself. */
static int statsDescriptor(const char *path, int flags)
{
    /* Both conditions count: an empty path without AT_EMPTY_PATH is an ordinary path that fails to
       resolve, and a non-empty path with the flag is still looked up by name. A null path gives 0
       without being read. */
    return (flags & AT_EMPTY_PATH) && path && !path[0];
}

/* stat, lstat, fstat and their 64 variants. */
#define PATH_STAT_FN(name, type)                                               \
    SIM_EXPORT int name(const char *path, type *buf)                           \
    {                                                                          \
        PATH_STAT(name, path, buf, devNull, buf);                              \
        return NEXT(name)(path, buf);                                          \
    }
/* The type parameter is needed because st_rdev is written through buf, and struct stat and struct
   stat64 are distinct types whose layouts can differ. */
#define FD_STAT_FN(name, type)                                                 \
    SIM_EXPORT int name(int fd, type *buf)                                     \
    {                                                                          \
        FD_STAT(name, fd, buf, fd, buf);                                       \
        return NEXT(name)(fd, buf);                                            \
    }
/* Each line below defines one exported function. The lstat forms can share the stat macro because
   the path they substitute is a device node, not a symbolic link to be reported as such. */
PATH_STAT_FN(stat, struct stat)
PATH_STAT_FN(stat64, struct stat64)
PATH_STAT_FN(lstat, struct stat)
PATH_STAT_FN(lstat64, struct stat64)
FD_STAT_FN(fstat, struct stat)
FD_STAT_FN(fstat64, struct stat64)

#define FSTATAT_FN(name, type)                                                 \
    SIM_EXPORT int name(int dirfd, const char *path, type *buf, int flags)     \
    {                                                                          \
        if (statsDescriptor(path, flags))                                      \
            FD_STAT(name, dirfd, buf, dirfd, path, buf, flags);                \
        else if (mayBeCard(dirfd, path))                                       \
            PATH_STAT(name, path, buf, AT_FDCWD, devNull, buf, flags);         \
        return NEXT(name)(dirfd, path, buf, flags);                            \
    }
FSTATAT_FN(fstatat, struct stat)
FSTATAT_FN(fstatat64, struct stat64)

/* The pre-2.33 entry points, with their version argument passed on. */
#define VER_PATH_STAT_FN(name, type)                                           \
    SIM_EXPORT int name(int ver, const char *path, type *buf)                  \
    {                                                                          \
        PATH_STAT(name, path, buf, ver, devNull, buf);                         \
        return NEXT(name)(ver, path, buf);                                     \
    }
#define VER_FD_STAT_FN(name, type)                                             \
    SIM_EXPORT int name(int ver, int fd, type *buf)                            \
    {                                                                          \
        FD_STAT(name, fd, buf, ver, fd, buf);                                  \
        return NEXT(name)(ver, fd, buf);                                       \
    }
VER_PATH_STAT_FN(__xstat, struct stat)
VER_PATH_STAT_FN(__xstat64, struct stat64)
VER_PATH_STAT_FN(__lxstat, struct stat)
VER_PATH_STAT_FN(__lxstat64, struct stat64)
VER_FD_STAT_FN(__fxstat, struct stat)
VER_FD_STAT_FN(__fxstat64, struct stat64)

#define VER_FSTATAT_FN(name, type)                                             \
    SIM_EXPORT int name(int ver, int dirfd, const char *path, type *buf, int flags) \
    {                                                                          \
        if (statsDescriptor(path, flags))                                      \
            FD_STAT(name, dirfd, buf, ver, dirfd, path, buf, flags);           \
        else if (mayBeCard(dirfd, path))                                       \
            PATH_STAT(name, path, buf, ver, AT_FDCWD, devNull, buf, flags);    \
        return NEXT(name)(ver, dirfd, path, buf, flags);                       \
    }
VER_FSTATAT_FN(__fxstatat, struct stat)
VER_FSTATAT_FN(__fxstatat64, struct stat64)

#if defined(__i386__)
/* The 64-bit time variants a 32-bit program built with _TIME_BITS=64 binds to: a card's path is
 * stated as /dev/null, whose descriptors the card's are. */
int __stat64_time64(const char *path, void *buf);
/* buf is untyped in these three, so no field is written after the call: the device number looked
   up is discarded and the result keeps that of /dev/null. */
int __lstat64_time64(const char *path, void *buf);
int __fstatat64_time64(int dirfd, const char *path, void *buf, int flags);

SIM_EXPORT int __stat64_time64(const char *path, void *buf)
{
    dev_t device;
    return NEXT(__stat64_time64)(simDeviceOfPath(path, &device) ? devNull : path, buf);
}

SIM_EXPORT int __lstat64_time64(const char *path, void *buf)
{
    dev_t device;
    return NEXT(__lstat64_time64)(simDeviceOfPath(path, &device) ? devNull : path, buf);
}

/* An empty path with AT_EMPTY_PATH is forwarded unchanged, since a card's descriptor already
   states as /dev/null. For a card's path AT_FDCWD is only a filler, as the substituted path is
   absolute. */
SIM_EXPORT int __fstatat64_time64(int dirfd, const char *path, void *buf, int flags)
{
    dev_t device;
    if (!statsDescriptor(path, flags) && mayBeCard(dirfd, path) && simDeviceOfPath(path, &device))
        return NEXT(__fstatat64_time64)(AT_FDCWD, devNull, buf, flags);
    return NEXT(__fstatat64_time64)(dirfd, path, buf, flags);
}
#endif

/* The counterpart of WITH_DEVICE for struct statx, which holds the device number as separate major
   and minor fields. The real call is evaluated as the rc argument, so buf is already filled when
   the two fields are overwritten. */
static int statxWithDevice(int rc, struct statx *buf, dev_t device)
{
    if (rc == 0) {
        buf->stx_rdev_major = major(device);
        buf->stx_rdev_minor = minor(device);
    }
    return rc;
}

/* Unlike the hooks above, one function covers both ways of naming a file, by descriptor and by
   path. The mask goes to the real call only; the device fields are set whatever it asks for. */
SIM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf)
{
    dev_t device;
    if (statsDescriptor(path, flags) && simDeviceOfDescriptor(dirfd, &device))
        return statxWithDevice(NEXT(statx)(dirfd, path, flags, mask, buf), buf, device);
    /* The repeated test stops an empty path that names some other descriptor from being looked up
       as a card's path; such a call falls through to the plain forward below. */
    if (!statsDescriptor(path, flags) && mayBeCard(dirfd, path) && simDeviceOfPath(path, &device))
        return statxWithDevice(NEXT(statx)(AT_FDCWD, devNull, flags, mask, buf), buf, device);
    return NEXT(statx)(dirfd, path, flags, mask, buf);
}
