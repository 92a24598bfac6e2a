#pragma once
#include <chrono>
#include <string>

#include "core/UniqueFd.h"

// The lock every program of the user takes while it sends one pending upload and files it: a
// file lock beside the settings file (its path + ".resend.lock"). Apart from the settings lock on
// purpose: that one is held only for a change of the file, and the window thread's reads and
// writes must never wait for a request to the service. Whoever holds this one re-reads the entry
// first, so a record another program is sending or has sent is never sent again.
class ResendLock {
public:
    // Waits up to `wait` for another program's send to end; held() tells whether it was taken.
    ResendLock(const std::string& settingsPath, std::chrono::milliseconds wait);
    ~ResendLock();
    ResendLock(const ResendLock&) = delete;
    ResendLock& operator=(const ResendLock&) = delete;

    bool held() const { return m_held; }
    // Why it was not taken; empty when held.
    const std::string& why() const { return m_why; }

    static std::string pathFor(const std::string& settingsPath) { return settingsPath + ".resend.lock"; }

private:
    UniqueFd m_fd;
    bool m_held = false;
    std::string m_why;
};
