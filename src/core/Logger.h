#pragma once
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "core/NRException.h"

#define NR_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// A binary blob kept beside the log lines, rendered as uppercase hex.
struct BinaryData {
    std::string name;
    std::string data;
};

// The process-wide in-memory log of the run. It travels with every upload and support ticket.
class Logger {
public:
    Logger() {}
    ~Logger() {}

    static std::deque<std::string> logs;
    static std::vector<BinaryData> binData;
    static std::string logLevel;
    static uint32_t logSize;

    static void append(const std::string& line);
    static void append(const char* format, ...) NR_PRINTF(1, 2);
    static void appendL(int line, const char* file, const char* level, const char* format, ...)
        NR_PRINTF(4, 5);
    static void appendL(int line, const std::string& file, const std::string& level,
                        const std::string& message);
    static void appendF(int line, const std::string& file, const std::string& level,
                        const std::string& path);
    static void binary(const std::string& name, const unsigned char* bytes, unsigned int count);
    static void binary(const std::string& name, const std::string& data);
    [[noreturn]] static void addnthrow(int line, const char* file, const char* level,
                                       const char* format, ...) NR_PRINTF(4, 5);
    [[noreturn]] static void addnthrow(int line, const std::string& file, const std::string& level,
                                       const std::string& message);
    static std::string toString();
    static std::string getBinary();
    static void setLogLevel(const std::string& level);
    static bool checkLevel(const std::string& level);
    static void clear();

    // The line header for a moment in UTC; exposed so the stamp can be checked for a fixed date.
    static std::string header(const std::tm& utc, const std::string& level,
                              const std::string& file, int line);

private:
    static std::string vformat(const char* format, va_list args);
    static std::string currentHeader(const std::string& level, const std::string& file, int line);
};

// Call-site helpers: every levelled call carries the calling line and the file's base name.
#define NR_LOG(level, ...) Logger::appendL(__LINE__, __FILE_NAME__, level, __VA_ARGS__)
#define LOG_DEBUG(...) NR_LOG("DEBUG", __VA_ARGS__)
#define LOG_INFO(...) NR_LOG("INFO", __VA_ARGS__)
#define LOG_WARNING(...) NR_LOG("WARNING", __VA_ARGS__)
#define LOG_ERROR(...) NR_LOG("ERROR", __VA_ARGS__)
#define LOG_CRITICAL(...) NR_LOG("CRITICAL", __VA_ARGS__)
// Logs at ERROR and throws NRException with the message.
#define NR_THROW(...) Logger::addnthrow(__LINE__, __FILE_NAME__, "ERROR", __VA_ARGS__)
#define NR_THROW_AT(level, ...) Logger::addnthrow(__LINE__, __FILE_NAME__, level, __VA_ARGS__)
