/* The libc entry points that reach a SIS8300 driver, defined ahead of libc's: calls for simulated
 * cards go to the simulator, all others to the next definition (dlsym RTLD_NEXT) untouched. The
 * stat family shows a card's path and descriptors as the character device a driver makes. */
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

#define SIM_EXPORT __attribute__((visibility("default")))

/* glibc's fortified variants, declared by its headers only under _FORTIFY_SOURCE. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
ssize_t __pread_chk(int fd, void *buf, size_t nbytes, off_t offset, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t nbytes, off64_t offset, size_t buflen);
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
    void *fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
    }
    return fn;
}
#define NEXT(name)                                                       \
    ({                                                                   \
        static void *cache_;                                             \
        (__typeof__(&name))nextDefinition(&cache_, #name);               \
    })

static int takesMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}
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
    return dirfd == AT_FDCWD || (path && path[0] == '/');
}

int simRealOpen(const char *path, int flags, mode_t mode) { return NEXT(open)(path, flags, mode); }
int simRealClose(int fd) { return NEXT(close)(fd); }
void *simRealMmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset)
{
    return NEXT(mmap64)(addr, length, prot, flags, fd, offset);
}

SIM_EXPORT int open(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    int fd;
    if (simOpen(path, flags, &fd))
        return fd;
    return NEXT(open)(path, flags, mode);
}

SIM_EXPORT int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags);
    int fd;
    if (simOpen(path, flags, &fd))
        return fd;
    return NEXT(open64)(path, flags, mode);
}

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

SIM_EXPORT int close(int fd)
{
    int r;
    if (simClose(fd, &r))
        return r;
    return NEXT(close)(fd);
}

SIM_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int r;
    if (simIoctl(fd, request, arg, &r))
        return r;
    return NEXT(ioctl)(fd, request, arg);
}

#if defined(__i386__)
/* What ioctl is on 32-bit x86 in a program built with _TIME_BITS=64. */
int __ioctl_time64(int fd, unsigned long request, ...);

SIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int r;
    if (simIoctl(fd, request, arg, &r))
        return r;
    return NEXT(__ioctl_time64)(fd, request, arg);
}
#endif

SIM_EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    void *r;
    if (simMmap(length, prot, flags, fd, offset, &r))
        return r;
    return NEXT(mmap)(addr, length, prot, flags, fd, offset);
}

SIM_EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    void *r;
    if (simMmap(length, prot, flags, fd, offset, &r))
        return r;
    return NEXT(mmap64)(addr, length, prot, flags, fd, offset);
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
#define PATH_STAT(next, path, buf, ...)                                        \
    do {                                                                       \
        dev_t device;                                                          \
        if (simDeviceOfPath(path, &device))                                    \
            return WITH_DEVICE(NEXT(next)(__VA_ARGS__), buf, device);          \
    } while (0)
#define FD_STAT(next, fd, buf, ...)                                            \
    do {                                                                       \
        dev_t device;                                                          \
        if (simDeviceOfDescriptor(fd, &device))                                \
            return WITH_DEVICE(NEXT(next)(__VA_ARGS__), buf, device);          \
    } while (0)

static const char devNull[] = "/dev/null";

/* fstatat with AT_EMPTY_PATH and an empty path states dirfd itself. */
static int statsDescriptor(const char *path, int flags)
{
    return (flags & AT_EMPTY_PATH) && path && !path[0];
}

SIM_EXPORT int stat(const char *path, struct stat *buf)
{
    PATH_STAT(stat, path, buf, devNull, buf);
    return NEXT(stat)(path, buf);
}

SIM_EXPORT int stat64(const char *path, struct stat64 *buf)
{
    PATH_STAT(stat64, path, buf, devNull, buf);
    return NEXT(stat64)(path, buf);
}

SIM_EXPORT int lstat(const char *path, struct stat *buf)
{
    PATH_STAT(lstat, path, buf, devNull, buf);
    return NEXT(lstat)(path, buf);
}

SIM_EXPORT int lstat64(const char *path, struct stat64 *buf)
{
    PATH_STAT(lstat64, path, buf, devNull, buf);
    return NEXT(lstat64)(path, buf);
}

SIM_EXPORT int fstat(int fd, struct stat *buf)
{
    FD_STAT(fstat, fd, buf, fd, buf);
    return NEXT(fstat)(fd, buf);
}

SIM_EXPORT int fstat64(int fd, struct stat64 *buf)
{
    FD_STAT(fstat64, fd, buf, fd, buf);
    return NEXT(fstat64)(fd, buf);
}

SIM_EXPORT int fstatat(int dirfd, const char *path, struct stat *buf, int flags)
{
    if (statsDescriptor(path, flags))
        FD_STAT(fstatat, dirfd, buf, dirfd, path, buf, flags);
    else if (mayBeCard(dirfd, path))
        PATH_STAT(fstatat, path, buf, AT_FDCWD, devNull, buf, flags);
    return NEXT(fstatat)(dirfd, path, buf, flags);
}

SIM_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags)
{
    if (statsDescriptor(path, flags))
        FD_STAT(fstatat64, dirfd, buf, dirfd, path, buf, flags);
    else if (mayBeCard(dirfd, path))
        PATH_STAT(fstatat64, path, buf, AT_FDCWD, devNull, buf, flags);
    return NEXT(fstatat64)(dirfd, path, buf, flags);
}

SIM_EXPORT int __xstat(int ver, const char *path, struct stat *buf)
{
    PATH_STAT(__xstat, path, buf, ver, devNull, buf);
    return NEXT(__xstat)(ver, path, buf);
}

SIM_EXPORT int __xstat64(int ver, const char *path, struct stat64 *buf)
{
    PATH_STAT(__xstat64, path, buf, ver, devNull, buf);
    return NEXT(__xstat64)(ver, path, buf);
}

SIM_EXPORT int __lxstat(int ver, const char *path, struct stat *buf)
{
    PATH_STAT(__lxstat, path, buf, ver, devNull, buf);
    return NEXT(__lxstat)(ver, path, buf);
}

SIM_EXPORT int __lxstat64(int ver, const char *path, struct stat64 *buf)
{
    PATH_STAT(__lxstat64, path, buf, ver, devNull, buf);
    return NEXT(__lxstat64)(ver, path, buf);
}

SIM_EXPORT int __fxstat(int ver, int fd, struct stat *buf)
{
    FD_STAT(__fxstat, fd, buf, ver, fd, buf);
    return NEXT(__fxstat)(ver, fd, buf);
}

SIM_EXPORT int __fxstat64(int ver, int fd, struct stat64 *buf)
{
    FD_STAT(__fxstat64, fd, buf, ver, fd, buf);
    return NEXT(__fxstat64)(ver, fd, buf);
}

SIM_EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags)
{
    if (statsDescriptor(path, flags))
        FD_STAT(__fxstatat, dirfd, buf, ver, dirfd, path, buf, flags);
    else if (mayBeCard(dirfd, path))
        PATH_STAT(__fxstatat, path, buf, ver, AT_FDCWD, devNull, buf, flags);
    return NEXT(__fxstatat)(ver, dirfd, path, buf, flags);
}

SIM_EXPORT int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf, int flags)
{
    if (statsDescriptor(path, flags))
        FD_STAT(__fxstatat64, dirfd, buf, ver, dirfd, path, buf, flags);
    else if (mayBeCard(dirfd, path))
        PATH_STAT(__fxstatat64, path, buf, ver, AT_FDCWD, devNull, buf, flags);
    return NEXT(__fxstatat64)(ver, dirfd, path, buf, flags);
}

#if defined(__i386__)
/* The 64-bit time variants a 32-bit program built with _TIME_BITS=64 binds to: a card's path is
 * stated as /dev/null, whose descriptors the card's are. */
int __stat64_time64(const char *path, void *buf);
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

SIM_EXPORT int __fstatat64_time64(int dirfd, const char *path, void *buf, int flags)
{
    dev_t device;
    if (!statsDescriptor(path, flags) && mayBeCard(dirfd, path) && simDeviceOfPath(path, &device))
        return NEXT(__fstatat64_time64)(AT_FDCWD, devNull, buf, flags);
    return NEXT(__fstatat64_time64)(dirfd, path, buf, flags);
}
#endif

static int statxWithDevice(int rc, struct statx *buf, dev_t device)
{
    if (rc == 0) {
        buf->stx_rdev_major = major(device);
        buf->stx_rdev_minor = minor(device);
    }
    return rc;
}

SIM_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *buf)
{
    dev_t device;
    if (statsDescriptor(path, flags) && simDeviceOfDescriptor(dirfd, &device))
        return statxWithDevice(NEXT(statx)(dirfd, path, flags, mask, buf), buf, device);
    if (!statsDescriptor(path, flags) && mayBeCard(dirfd, path) && simDeviceOfPath(path, &device))
        return statxWithDevice(NEXT(statx)(AT_FDCWD, devNull, flags, mask, buf), buf, device);
    return NEXT(statx)(dirfd, path, flags, mask, buf);
}
