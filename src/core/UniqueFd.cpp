#include "core/UniqueFd.h"

#include <unistd.h>

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
