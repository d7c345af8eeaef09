/* A plain program, built without the simulator: opens a card, states it, sets its ADCs up, arms
 * it, maps two pages and reads one acquisition. simPreloadTest runs it with the simulator preloaded.
 * Arguments: card path (afe=1, free-running), card path (calibration=0), open flags, bytes to
 * read into a local buffer (at most 64), which the card refuses: it fills only its mappings.
 * Neither number is a constant here, so the fortified open and pread variants take them.
 * SPDX-License-Identifier: MIT */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sis8300_defs.h"
#include "tevraArmModes.h"

static int check(int ok, const char *what)
{
    if (!ok)
        printf("FAILED: %s (%s)\n", what, strerror(errno));
    return ok;
}

static int writeReg(int fd, uint32_t off, uint32_t v)
{
    sis8300_reg r = {off, v};
    return ioctl(fd, SIS8300_REG_WRITE, &r);
}

/* Output mode and its transfer on each of the five ADCs (register 72), the port's 1 us apart:
 * the card samples nothing without them. */
static void setUpAdcs(int fd)
{
    const struct timespec spacing = {0, 2000};
    for (uint32_t inst = 0; inst < 5; ++inst) {
        writeReg(fd, 72, inst << 24 | 0x1441);
        nanosleep(&spacing, NULL);
        writeReg(fd, 72, inst << 24 | 0xFF01);
        nanosleep(&spacing, NULL);
    }
}

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    const int flags = atoi(argv[3]);
    const int fd = open(argv[1], flags);
    if (!check(fd >= 0, "open"))
        return 1;
    struct stat byPath, byFd;
    if (!check(stat(argv[1], &byPath) == 0 && fstat(fd, &byFd) == 0 && S_ISCHR(byPath.st_mode) &&
                   S_ISCHR(byFd.st_mode) && byPath.st_rdev == byFd.st_rdev,
               "a character device"))
        return 1;
    sis8300_reg sig = {1276, 0};
    if (!check(ioctl(fd, SIS8300_REG_READ, &sig) == 0 && sig.data == 0x6E726154, "signature"))
        return 1;
    setUpAdcs(fd);
    writeReg(fd, 16, 4);     /* acquisitions start on triggers */
    writeReg(fd, 288, 0);
    writeReg(fd, 298, 0);    /* one block of 16 samples: 128 bytes */
    writeReg(fd, 17, 0x3FE); /* channel 1 alone, internal trigger */
    int32_t ampl[4] = {1234, 0, 0, 0};
    int32_t mode = TEVRA_ARM_IDLE;
    if (!check(ioctl(fd, SIS8300_SET_SIM, ampl) == 0 && ioctl(fd, SIS8300_ARM, &mode) == 0, "arm"))
        return 1;
    const size_t page = (size_t)getpagesize();
    unsigned char *p1 = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    unsigned char *p2 = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (!check(p1 != MAP_FAILED && p2 != MAP_FAILED && p1 != p2, "two pages"))
        return 1;
    if (!check(pread(fd, p2 + 28, 128, 0) == 128, "read into the mapping"))
        return 1;
    const int v = (int16_t)(p2[28] | (p2[29] << 8));
    unsigned char local[64];
    const size_t want = strtoul(argv[4], NULL, 10);
    errno = 0;
    if (!check(pread(fd, local, want, 0) == -1 && errno == EFAULT, "read into a local buffer refused"))
        return 1;

    const int plain = open(argv[2], O_RDWR);
    mode = TEVRA_ARM_CAL_GRN;
    if (!check(plain >= 0 && ioctl(plain, SIS8300_ARM, &mode) == -1 && errno == EINVAL,
               "second card refuses calibration"))
        return 1;
    const int other = open("/dev/null", O_RDWR);
    if (!check(ioctl(other, SIS8300_REG_READ, &sig) == -1 && errno == ENOTTY, "other files untouched"))
        return 1;
    close(other);
    close(plain);
    close(fd);
    printf("acquired 128 bytes, first value %d\n", v);
    return 0;
}
