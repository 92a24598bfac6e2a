/* Preload library for tests: pseudo-terminals answer ENOTTY to the modem-line requests
 * (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC). On a pseudo-terminal, and only there, this keeps the
 * line bits in memory so the requests succeed; every other request and every other device goes
 * to the system unchanged, so real ports still fail as they should. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

enum { SLOTS = 64 };
static struct {
    dev_t dev;
    int used;
    int bits;
} lines[SLOTS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* Unix98 pseudo-terminal slaves have the majors 136 to 143. */
static int pty_device(int fd, dev_t* dev) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    unsigned int maj = major(st.st_rdev);
    *dev = st.st_rdev;
    return maj >= 136 && maj <= 143;
}

static int* bits_of(dev_t dev) {
    int free_slot = -1;
    for (int i = 0; i < SLOTS; ++i) {
        if (lines[i].used && lines[i].dev == dev) return &lines[i].bits;
        if (!lines[i].used && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) free_slot = (int)(dev % SLOTS);
    lines[free_slot].used = 1;
    lines[free_slot].dev = dev;
    lines[free_slot].bits = 0;
    return &lines[free_slot].bits;
}

int ioctl(int fd, unsigned long request, ...) {
    static ioctl_fn real_ioctl;
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!real_ioctl) real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");

    int rc = real_ioctl(fd, request, arg);
    if (rc == 0 || errno != ENOTTY) return rc;
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC)
        return rc;
    dev_t dev;
    if (!pty_device(fd, &dev) || arg == 0) {
        errno = ENOTTY;
        return rc;
    }
    pthread_mutex_lock(&lock);
    int* bits = bits_of(dev);
    int* value = (int*)arg;
    switch (request) {
        case TIOCMGET: *value = *bits; break;
        case TIOCMSET: *bits = *value; break;
        case TIOCMBIS: *bits |= *value; break;
        default: *bits &= ~*value; break;
    }
    pthread_mutex_unlock(&lock);
    return 0;
}
