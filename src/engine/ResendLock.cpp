/*
 * Takes an exclusive flock on the lock file beside the settings file, polling without blocking
 * until the deadline, and records in m_why why it failed. The destructor unlocks only when the
 * lock was taken.
 */
#include "engine/ResendLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

ResendLock::ResendLock(const std::string& settingsPath, std::chrono::milliseconds wait) {
    const std::string path = pathFor(settingsPath);
    // O_NOFOLLOW refuses a symbolic link at the lock path, and a newly created file gets mode
    // 0600.
    m_fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd.valid()) {
        m_why = "Cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    // flock: it belongs to the open file, so two resenders of one process exclude each other too.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    while (flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            m_why = "Cannot lock " + path + ": " + std::strerror(errno);
            return;
        }
        // The deadline is checked only after a failed try, so a zero wait still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            m_why = "Another program is sending a pending upload";
            return;
        }
        std::this_thread::sleep_for(pause);
        // Pauses grow 1, 2, 4, ... ms, capped at 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    m_held = true;
}

ResendLock::~ResendLock() {
    if (m_held) flock(m_fd.get(), LOCK_UN);
}
