/*
 * Keeps an in-memory log of text lines trimmed to a byte budget, plus a list of named binary
 * dumps, both guarded by one mutex. Messages pass a level filter, get a UTC header with level,
 * file and line, and are stored by append(). toString() and getBinary() return the stores as
 * newline-joined text.
 */
#include "core/Logger.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/Encoding.h"

// The log exists before any other static object that may write to it.
__attribute__((init_priority(101))) std::deque<std::string> Logger::logs;
__attribute__((init_priority(101))) std::vector<BinaryData> Logger::binData;
__attribute__((init_priority(101))) std::string Logger::logLevel;
// Counted in bytes of reserved string capacity, not in text length.
uint32_t Logger::logSize = 1500000;

namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

// Guards the first-use change of the threshold; readers elsewhere read it plainly.
std::mutex& levelMutex() {
    static std::mutex m;
    return m;
}

// Sum of the reserved sizes of every stored line, kept so that an append trims in O(1) amortised.
uint64_t totalReserved = 0;

constexpr size_t kBufferSize = 2048;

// Ranks DEBUG as 1 up to CRITICAL as 5, and any other text, lower-case names included, as 0.
int rankOf(const std::string& level) {
    static const char* const ranked[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    for (int i = 0; i < 5; ++i)
        if (level == ranked[i]) return i + 1;
    return 0;
}

}  // namespace

// Output longer than 2047 characters is cut to what fits in the buffer; a formatting error gives
// an empty text.
std::string Logger::vformat(const char* format, va_list args) {
    char buffer[kBufferSize];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return std::string();
    return std::string(buffer);
}

std::string Logger::header(const std::tm& utc, const std::string& level, const std::string& file,
                           int line) {
    char buffer[kBufferSize];
    // Date and time have no separators inside them, and the level is padded to 8 columns so
    // messages line up.
    snprintf(buffer, sizeof buffer, "%04d%02d%02d %02d%02d%02d GMT - %-8s - %s @ %d - ",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             level.c_str(), file.c_str(), line);
    return std::string(buffer);
}

std::string Logger::currentHeader(const std::string& level, const std::string& file, int line) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return header(utc, level, file, line);
}

void Logger::append(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex());
    logs.push_back(line);
    totalReserved += logs.back().capacity();
    // Keep the newest lines whose reserved sizes reach the budget, plus the one line before them.
    // Walking back from the newest line stops at the largest i with sum(cap[i+1..]) >= budget and
    // drops lines 0..i-1; that is the same as dropping the front line while the lines from index 2
    // on still reach the budget.
    while (logs.size() > 2 &&
           totalReserved - logs[0].capacity() - logs[1].capacity() >= logSize) {
        // With a budget of 10 and lines of capacity 4, a fifth line brings the total to 20. Since
        // 20 - 4 - 4 = 12 reaches 10, the oldest line goes. That leaves 16, with 8 from index 2
        // on, so the loop stops at four lines.
        totalReserved -= logs.front().capacity();
        logs.pop_front();
    }
}

void Logger::append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    // Stored as it is, with no header and no level check.
    append(text);
}

void Logger::appendL(int line, const char* file, const char* level, const char* format, ...) {
    // A filtered level returns before any formatting is done.
    if (!checkLevel(level)) return;
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    append(currentHeader(level, file, line) + message);
}

void Logger::appendL(int line, const std::string& file, const std::string& level,
                     const std::string& message) {
    // Passing the message as a %s argument keeps any % in it literal.
    appendL(line, file.c_str(), level.c_str(), "%s", message.c_str());
}

void Logger::appendF(int line, const std::string& file, const std::string& level,
                     const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    // The banner goes to standard output even when the file cannot be opened.
    printf("-----------------%s----------------------\n", path.c_str());
    if (!f) return;
    char piece[kBufferSize];
    // A line longer than 2047 characters arrives in pieces, and each piece is logged as its own
    // entry.
    while (fgets(piece, sizeof piece, f)) {
        size_t len = strlen(piece);
        // Drops a final CR or LF and one more before it, so CRLF endings disappear.
        if (len > 0 && (piece[len - 1] == '\n' || piece[len - 1] == '\r')) {
            piece[len - 1] = '\0';
            if (len >= 2 && (piece[len - 2] == '\n' || piece[len - 2] == '\r')) piece[len - 2] = '\0';
        }
        appendL(line, file.c_str(), level.c_str(), "|LDC| %s", piece);
    }
    fclose(f);
    // Deleted only after being read; a file that would not open is left in place.
    remove(path.c_str());
}

void Logger::binary(const std::string& name, const unsigned char* bytes, unsigned int count) {
    binary(name, hex_encode(bytes, count));
}

void Logger::binary(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> lock(logMutex());
    // Dumps are not counted against logSize, and clear() leaves them.
    binData.push_back(BinaryData{name, data});
}

void Logger::addnthrow(int line, const char* file, const char* level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    // Logged whatever the level filter says; the exception carries the message without its header.
    append(currentHeader(level, file, line) + message);
    throw NRException(message);
}

void Logger::addnthrow(int line, const std::string& file, const std::string& level,
                       const std::string& message) {
    addnthrow(line, file.c_str(), level.c_str(), "%s", message.c_str());
}

std::string Logger::toString() {
    std::lock_guard<std::mutex> lock(logMutex());
    size_t size = 0;
    for (const auto& l : logs) size += l.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& l : logs) {
        text += l;
        text += '\n';
    }
    return text;
}

std::string Logger::getBinary() {
    std::lock_guard<std::mutex> lock(logMutex());
    std::string text;
    for (const auto& b : binData) {
        text += b.name;
        text += " - ";
        text += b.data;
        text += '\n';
    }
    return text;
}

void Logger::setLogLevel(const std::string& level) {
    std::lock_guard<std::mutex> lock(levelMutex());
    logLevel = level;
}

bool Logger::checkLevel(const std::string& level) {
    std::lock_guard<std::mutex> lock(levelMutex());
    // The first check made with no level set fixes the level at DEBUG.
    if (logLevel.empty()) {
        logLevel = "DEBUG";
        return true;
    }
    if (logLevel == "DEBUG") return true;
    int threshold = rankOf(logLevel);
    // An unknown threshold passes everything. Under WARNING (3), INFO (2) is dropped, ERROR (4) is
    // kept, and a level name rankOf() does not know is dropped.
    if (threshold == 0) return true;
    int rank = rankOf(level);
    return rank != 0 && rank >= threshold;
}

void Logger::clear() {
    std::lock_guard<std::mutex> lock(logMutex());
    logs.clear();
    totalReserved = 0;
}
