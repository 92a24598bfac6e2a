#pragma once
#include <string>

#include "core/Logger.h"

// How many retained log lines contain the text.
inline int loggedCount(const std::string& text) {
    int n = 0;
    for (const auto& line : Logger::logs)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

inline bool logged(const std::string& text) { return loggedCount(text) > 0; }
