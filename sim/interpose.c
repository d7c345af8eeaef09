/* The libc entry points that reach a SIS8300 driver, defined ahead of libc's: calls for simulated
 * cards go to the simulator, all others to the next definition (dlsym RTLD_NEXT) untouched. */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
void *simRealMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return NEXT(mmap)(addr, length, prot, flags, fd, offset);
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

SIM_EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    void *r;
    if (simMmap(length, prot, fd, offset, &r))
        return r;
    return NEXT(mmap)(addr, length, prot, flags, fd, offset);
}

SIM_EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    void *r;
    if (simMmap(length, prot, fd, offset, &r))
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
