/*
 * Checks DiveDocument's text helpers. number() prints like printf's %g, with six significant
 * digits and no trailing zeros, so 1234567 gives 1.23457e+06. format() prints printf-style into a
 * new string, and append() adds printf output to an existing one, here with an argument of over
 * 1000 characters.
 */
#include <gtest/gtest.h>

#include "computers/DiveDocument.h"

namespace {

TEST(DiveDocumentTest, DefaultNumberFormatting) {
    const std::pair<double, const char*> cases[] = {
        {21.0, "21"}, {12.5, "12.5"}, {0.0, "0"}, {1234567.0, "1.23457e+06"}, {-3.25, "-3.25"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(DiveDocument::number(value), text);
    EXPECT_EQ(DiveDocument::number(5400), "5400");
}

TEST(DiveDocumentTest, PrintfFormattingOfShortAndLongTexts) {
    EXPECT_EQ(DiveDocument::format("<t>%f</t><d>%.1f</d>", 20.0, 3.048),
              "<t>20.000000</t><d>3.0</d>");
    EXPECT_EQ(DiveDocument::format("%02u|%.0f|%02X", 5u, 2.5, 0x0A), "05|2|0A");
    std::string big(1000, 'x');
    std::string doc = "head:";
    DiveDocument::append(doc, "<%s>", big.c_str());
    EXPECT_EQ(doc, "head:<" + big + ">");
}

}  // namespace
