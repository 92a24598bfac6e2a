/*
 * printf-style helpers format into std::string through one shared routine, and number() renders
 * values through stream or to_string output.
 */
#include "computers/DiveDocument.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace {

// Formats into a 256-byte stack buffer first. A longer result, say n = 300, grows out by n + 1,
// formats again in place and trims the terminator. The copy leaves args unread for that second
// pass, and a formatting error appends nothing.
void vappend(std::string& out, const char* fmt, va_list args) {
    char small[256];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, args);
    out.resize(old + static_cast<size_t>(n));
}

}  // namespace

std::string DiveDocument::format(const char* fmt, ...) {
    std::string out;
    va_list args;
    va_start(args, fmt);
    vappend(out, fmt, args);
    va_end(args);
    return out;
}

void DiveDocument::append(std::string& doc, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vappend(doc, fmt, args);
    va_end(args);
}

std::string DiveDocument::number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string DiveDocument::number(int value) { return std::to_string(value); }
