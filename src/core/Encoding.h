#pragma once
#include <string>

// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) and byte/wide conversions.
std::string base64_encode(const unsigned char* bytes, unsigned int length);
std::string base64_decode(const std::string& text);
bool is_base64(unsigned char c);
std::wstring s2ws(const std::string& text);
std::string ws2s(const std::wstring& text);
