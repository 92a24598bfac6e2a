#pragma once
#include <cstddef>
#include <string>

// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks), hex and byte/wide conversions.
std::string base64_encode(const unsigned char* bytes, unsigned int length);
std::string base64_decode(const std::string& text);
bool is_base64(unsigned char c);
// Two upper-case hex digits per byte, no separators.
std::string hex_encode(const unsigned char* bytes, size_t count);
// " %02X" per byte: the dump form of byte traffic in the log.
std::string hex_dump(const unsigned char* bytes, size_t count);
// The value of one hex digit of either case, -1 for any other character.
int hex_digit(unsigned char c);
// Two digits of either case per byte; false, with bytes unspecified, on an odd length or a non-digit.
bool hex_decode(const std::string& text, std::string& bytes);
std::wstring s2ws(const std::string& text);
std::string ws2s(const std::wstring& text);
