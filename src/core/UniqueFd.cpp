/*
 * Implements descriptor replacement and a loop that writes until every byte is out.
 */
#include "core/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool UniqueFd::writeAll(const char* data, size_t size) const {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            // The call was interrupted before writing anything, so retrying loses no data.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
