#include <gtest/gtest.h>

#include <random>

#include "core/Encoding.h"

namespace {

std::string encode(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(Base64Test, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(encode(v.first), v.second) << v.first;
        EXPECT_EQ(base64_decode(v.second), v.first) << v.second;
    }
    const unsigned char high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(high, 3), "+/+/");
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
    std::mt19937 rng(1);
    for (unsigned len = 0; len < 300; ++len) {
        std::string bytes(len, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        std::string text = encode(bytes);
        EXPECT_EQ(text.size(), 4 * ((len + 2) / 3));
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64Test, DecodingStopsAtPaddingOrForeignCharacter) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"Zm9v\nYmFy", "foo"},      // a line break stops decoding
        {"Zm9v YmFy", "foo"},       // so does a blank
        {"=Zm9v", ""},              // a leading "=" gives nothing
        {"Zm9vY", "foo"},           // 4k+1: the single left-over character is dropped
        {"Zm9vYg", "foob"},         // 4k+2 without padding: 3k+1 bytes
        {"Zm9vYmE", "fooba"},       // 4k+3 without padding: 3k+2 bytes
        {"Zg==Zm9v", "f"},          // padding ends the text
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64Test, AlphabetMembership) {
    for (int c = 0; c < 256; ++c) {
        bool expected = isalnum(c) && c < 128;
        expected = expected || c == '+' || c == '/';
        EXPECT_EQ(is_base64(static_cast<unsigned char>(c)), expected) << c;
    }
}

TEST(WideStringTest, BytesMapOneToOneWithSignedValues) {
    std::string bytes = std::string("A\x7F", 2) + std::string(1, '\x80') + std::string(1, '\xFF');
    std::wstring wide = s2ws(bytes);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_EQ(wide[0], L'A');
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0x7F));
    EXPECT_EQ(wide[2], static_cast<wchar_t>(-128));
    EXPECT_EQ(wide[3], static_cast<wchar_t>(-1));
    EXPECT_EQ(ws2s(wide), bytes);
    EXPECT_EQ(ws2s(std::wstring(1, static_cast<wchar_t>(0x1234))), std::string(1, '\x34'));
}

}  // namespace
