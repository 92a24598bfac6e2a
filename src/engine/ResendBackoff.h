#pragma once
#include <chrono>
#include <random>

// When the next automatic round of pending resends may run after one that could not send them:
// the wait doubles from the first to the last (1 minute to 1 hour, the installation settings
// RESEND_RETRY_FIRST_MS and RESEND_RETRY_LAST_MS), each drawn within -10 % to +10 % so that many
// agents whose service came back do not all ask at once. A round that sent starts it over.
class ResendBackoff {
public:
    ResendBackoff();
    // Reads the settings' bounds; the defaults when they are absent or not numbers.
    ResendBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last);

    // The wait before the next try after a round that sent nothing.
    std::chrono::milliseconds failed();
    // A round sent what it could: the next failure waits the first step again.
    void reset() { m_failures = 0; }
    int failures() const { return m_failures; }

    std::chrono::milliseconds first() const { return m_first; }
    std::chrono::milliseconds last() const { return m_last; }

private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_last;
    int m_failures = 0;
    std::mt19937 m_random;
};
