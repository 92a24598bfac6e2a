#pragma once
#include <cstddef>

// Owns one file descriptor and closes it when it goes, so no error path can leave a port or file open.
// Reads as the descriptor (-1 when none) wherever an int is wanted.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    operator int() const { return fd_; }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Writes all of data, going on after short writes and interruptions; false with errno set.
    bool writeAll(const char* data, size_t size) const;
    // Closes the descriptor held, if any, and takes fd instead.
    void reset(int fd = -1);
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};
