/*
 * Free functions turn bytes into base64 or hex text and back, and widen or narrow strings one
 * character at a time. The base64 decoder tests each character with is_base64() before valueOf()
 * reads it; hex_decode reads its digits through hex_digit().
 */
#include "core/Encoding.h"

namespace {
const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Callers check is_base64() first, since any other character reads as 63.
unsigned char valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

const char hex_digits[] = "0123456789ABCDEF";
}  // namespace

bool is_base64(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

std::string base64_encode(const unsigned char* bytes, unsigned int length) {
    std::string out;
    out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
    unsigned int i = 0;
    // Each full group of 3 bytes packs into 24 bits and yields 4 characters of 6 bits each, top
    // first.
    for (; i + 3 <= length; i += 3) {
        unsigned int v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64_chars[(v >> 18) & 0x3F];
        out += base64_chars[(v >> 12) & 0x3F];
        out += base64_chars[(v >> 6) & 0x3F];
        out += base64_chars[v & 0x3F];
    }
    // A 1-byte tail yields 2 characters and "==", and a 2-byte tail yields 3 and "=". So 5 bytes
    // give 8 characters, matching the reserved (5 + 2) / 3 * 4.
    unsigned int rest = length - i;
    if (rest > 0) {
        unsigned int v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += base64_chars[(v >> 18) & 0x3F];
        out += base64_chars[(v >> 12) & 0x3F];
        out += rest == 2 ? base64_chars[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned char group[4];
    int n = 0;
    for (unsigned char c : text) {
        // Stops at the first padding or non-alphabet character, whitespace and line breaks
        // included, and keeps what came before.
        if (c == '=' || !is_base64(c)) break;
        group[n++] = valueOf(c);
        if (n == 4) {
            out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
            out += static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
            out += static_cast<char>(((group[2] & 0x03) << 6) | group[3]);
            n = 0;
        }
    }
    // A leftover of 2 characters gives 1 byte and 3 give 2; a single leftover character is
    // dropped.
    if (n >= 2) out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
    if (n == 3) out += static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
    return out;
}

std::string hex_encode(const unsigned char* bytes, size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(hex_digits[bytes[i] >> 4]);
        out.push_back(hex_digits[bytes[i] & 0x0F]);
    }
    return out;
}

// Each byte takes three characters, a space first, so the text starts with a space.
std::string hex_dump(const unsigned char* bytes, size_t count) {
    std::string out;
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(' ');
        out.push_back(hex_digits[bytes[i] >> 4]);
        out.push_back(hex_digits[bytes[i] & 0x0F]);
    }
    return out;
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool hex_decode(const std::string& text, std::string& bytes) {
    // An odd length returns before bytes is cleared; a bad digit returns with the bytes decoded so
    // far.
    if (text.size() % 2) return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(static_cast<unsigned char>(text[i]));
        const int lo = hex_digit(static_cast<unsigned char>(text[i + 1]));
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

std::wstring s2ws(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    // Each char goes through signed char, so byte 0xE9 becomes the wide value -23; ws2s keeps the
    // low 8 bits and gives 0xE9 back.
    for (char c : text) out += static_cast<wchar_t>(static_cast<signed char>(c));
    return out;
}

std::string ws2s(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out += static_cast<char>(c & 0xFF);
    return out;
}
