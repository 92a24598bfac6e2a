/*
 * Checks the byte-text helpers: base64 encoding and decoding, upper-case hex encoding, spaced hex
 * dumps, hex decoding, and the byte-per-character conversions between std::string and
 * std::wstring. Base64 decoding is lenient and stops at the first padding or foreign character.
 * Hex decoding is strict and refuses the whole text on any bad character or odd length.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "core/Encoding.h"

namespace {

// Passes the string's bytes as unsigned char, so byte values above 127 are encoded as themselves.
std::string encode(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(Base64Test, EncodesRfc4648Vectors) {
    // Inputs ending with one, two or three leftover bytes cover two "=" pads, one pad and none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(encode(v.first), v.second) << v.first;
        EXPECT_EQ(base64_decode(v.second), v.first) << v.second;
    }
    // 0xFB 0xFF 0xBF splits into the 6-bit groups 62, 63, 62, 63, the two characters that follow
    // the letters and digits.
    const unsigned char high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(high, 3), "+/+/");
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
    // A fixed seed gives the same bytes on every run.
    std::mt19937 rng(1);
    for (unsigned len = 0; len < 300; ++len) {
        std::string bytes(len, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        std::string text = encode(bytes);
        // Four characters for each started group of three bytes: 4 bytes give 4 * 2 = 8.
        EXPECT_EQ(text.size(), 4 * ((len + 2) / 3));
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64Test, DecodingStopsAtPaddingOrForeignCharacter) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // Nothing past a stop is read, and an unpadded tail of two or three characters still yields
    // one or two bytes.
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
        // Only ASCII letters and digits plus '+' and '/' belong; '=' is outside the alphabet.
        bool expected = isalnum(c) && c < 128;
        expected = expected || c == '+' || c == '/';
        EXPECT_EQ(is_base64(static_cast<unsigned char>(c)), expected) << c;
    }
}

TEST(HexTest, EncodesUpperCaseAndDumpsSpaced) {
    const unsigned char bytes[] = {0x0A, 0x1F, 0xFF, 0x00};
    EXPECT_EQ(hex_encode(bytes, 4), "0A1FFF00");
    // Each byte of the dump is preceded by a blank, so the dump itself starts with one.
    EXPECT_EQ(hex_dump(bytes, 3), " 0A 1F FF");
    EXPECT_EQ(hex_encode(bytes, 0), "");
    EXPECT_EQ(hex_dump(bytes, 0), "");
}

TEST(HexTest, DecodesEitherCaseAndRefusesMalformedText) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"0A1fFf00", true, std::string("\x0A\x1F\xFF\x00", 4)},
        {"0A1", false, ""},   // odd length
        {"0G", false, ""},    // a letter past F
        {"0 ", false, ""},    // a blank
        {"-1", false, ""},
    };
    for (const auto& c : cases) {
        // Prefilled so that a successful decode is seen to replace the text rather than add to it.
        std::string bytes = "left over";
        EXPECT_EQ(hex_decode(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(HexTest, RoundTripsEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string text = hex_encode(reinterpret_cast<const unsigned char*>(all.data()), all.size());
    std::string back;
    ASSERT_TRUE(hex_decode(text, back));
    EXPECT_EQ(back, all);
    for (int c = 0; c < 256; ++c) {
        // The value of a hex digit of either case, e.g. 'f' gives 15, and -1 for every other byte.
        const int expected = std::isxdigit(c) ? std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16) : -1;
        EXPECT_EQ(hex_digit(static_cast<unsigned char>(c)), expected) << c;
    }
}

TEST(WideStringTest, BytesMapOneToOneWithSignedValues) {
    // Each byte is read as a signed char, so 0x80 and 0xFF become -128 and -1. ws2s keeps the low
    // byte of each wide character, so 0x1234 gives 0x34.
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
