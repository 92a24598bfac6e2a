/*
 * Computes the doubling, jittered wait between automatic resend rounds, with bounds read from
 * installation settings in milliseconds.
 */
#include "engine/ResendBackoff.h"

#include <cstdlib>
#include <string>

#include "core/InstallSettings.h"

namespace {

std::chrono::milliseconds setting(const char* name, long fallback) {
    const std::string text = InstallSettings::get(name);
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // Empty text, trailing characters, or a value of zero or less use the fallback, so "90s" gives
    // the default.
    if (text.empty() || *end != '\0' || value <= 0) value = fallback;
    return std::chrono::milliseconds(value);
}

}  // namespace

ResendBackoff::ResendBackoff()
    : ResendBackoff(setting("RESEND_RETRY_FIRST_MS", 60 * 1000), setting("RESEND_RETRY_LAST_MS", 3600 * 1000)) {}

ResendBackoff::ResendBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last)
    : m_first(first), m_last(last < first ? first : last), m_random(std::random_device{}()) {}

std::chrono::milliseconds ResendBackoff::failed() {
    auto wait = m_first;
    // With 60 s and 3600 s, three earlier failures give 480 s, and six give 3840 s, which is
    // clipped to 3600 s. Doubling stops once wait reaches last, so many failures cannot overflow
    // it.
    for (int i = 0; i < m_failures && wait < m_last; ++i) wait *= 2;
    if (wait > m_last) wait = m_last;
    ++m_failures;
    std::uniform_real_distribution<double> spread(0.9, 1.1);
    return std::chrono::milliseconds(static_cast<long long>(wait.count() * spread(m_random)));
}
