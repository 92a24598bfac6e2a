#pragma once
#include <string>
#include <vector>

#include "core/Logger.h"

// The messages of the log lines at a level, without their headers, oldest first.
inline std::vector<std::string> logMessages(const std::string& level) {
    std::vector<std::string> out;
    std::string tag = " - " + level + std::string(level.size() < 8 ? 8 - level.size() : 0, ' ') + " - ";
    for (const std::string& line : Logger::logs) {
        size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        size_t message = line.find(" - ", line.find(" @ ", at));
        if (message != std::string::npos) out.push_back(line.substr(message + 3));
    }
    return out;
}

// Every message of the log, without headers, oldest first.
inline std::vector<std::string> allMessages() {
    std::vector<std::string> out;
    for (const std::string& line : Logger::logs) {
        size_t at = line.find(" @ ");
        size_t message = at == std::string::npos ? at : line.find(" - ", at);
        out.push_back(message == std::string::npos ? line : line.substr(message + 3));
    }
    return out;
}

inline bool logHas(const std::string& level, const std::string& message) {
    for (const std::string& m : logMessages(level))
        if (m == message) return true;
    return false;
}
