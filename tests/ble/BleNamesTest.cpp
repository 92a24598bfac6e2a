/*
 * Tests the agent's own name table: guess turns an advertised BLE name into a model guess, and
 * fits says whether that guess matches a descriptor given by vendor, product and model number. The
 * first test requires every listed name to be recognised, then checks the fit against one
 * descriptor. The fit holds for the model itself or when the name is shared by several models or
 * carries no model, and fails for another model. The second test lists names that guess must
 * reject.
 */
#include <gtest/gtest.h>

#include "libdc/BleNames.h"

namespace {

// model is 0 where vendor and product decide alone, and set where the name carries a model code or
// number that must agree with it.
struct Descriptor {
    const char* vendor;
    const char* product;
    unsigned int model;
};

struct Case {
    const char* name;
    Descriptor descriptor;
    bool fits;
};

TEST(BleNames, NarrowsNamesToTheModel) {
    const Case cases[] = {
        {"Perdix 2", {"Shearwater", "Perdix 2", 0}, true},
        {"Perdix 2", {"Shearwater", "Perdix", 0}, false},
        {"Perdix", {"Shearwater", "Perdix", 0}, true},
        {"Petrel", {"Shearwater", "Petrel 2", 0}, true},
        {"Peregrine TX", {"Shearwater", "Peregrine TX", 0}, true},
        {"Peregrine TX", {"Shearwater", "Peregrine", 0}, false},
        {"EON Steel Black 1234", {"Suunto", "EON Steel Black", 0}, true},
        {"EON Steel 1234", {"Suunto", "EON Steel", 0}, true},
        {"Suunto D5 555", {"Suunto", "D5", 0}, true},
        {"G2 TEK", {"Scubapro", "G2 TEK", 0}, true},
        {"G2 TEK", {"Scubapro", "G2", 0}, false},
        {"Luna 2.0 AI", {"Scubapro", "Luna 2.0 AI", 0}, true},
        {"Luna 2.0", {"Scubapro", "Luna 2.0 AI", 0}, false},
        {"OSTC4-12345", {"Heinrichs Weikamp", "OSTC 4", 0}, true},
        {"OSTC 4-12345", {"Heinrichs Weikamp", "OSTC 2", 0}, true},  // a space: not the 4
        {"OSTC+ 1234", {"Heinrichs Weikamp", "OSTC 2", 0}, true},
        {"OSTC3 1234", {"Heinrichs Weikamp", "OSTC Plus", 0}, true},
        {"OSTCs#1234", {"Heinrichs Weikamp", "OSTC Sport", 0}, true},
        {"OSTC2-1234", {"Heinrichs Weikamp", "OSTC 2N", 0}, true},
        {"RATIO-123456", {"Ratio", "iX3M 2021 GPS Easy", 0}, true},
        {"DS123456", {"Ratio", "iX3M GPS Easy", 0}, true},
        {"FQ123456", {"Aqualung", "i770R", 0x4651}, true},
        {"FQ123456", {"Aqualung", "i330R", 0x4744}, false},
        {"3_12ab", {"Cressi", "Nepto", 3}, true},
        {"3_12ab", {"Cressi", "Goa", 4}, false},
        {"10_12ab", {"Cressi", "Cartesio", 10}, true},
        {"Mares Genius", {"Mares", "Genius", 0}, true},
        {"Mares Genius", {"Mares", "Quad", 0}, false},
        {"Quad Ci 12", {"Mares", "Quad Ci", 0}, true},
        {"Mares 1234", {"Mares", "Quad", 0}, true},
        // Names several models advertise, or that carry no model at all.
        {"Mares bluelink pro", {"Mares", "Puck Pro", 0}, true},
        {"Mares bluelink pro", {"Mares", "Quad Air", 0}, true},
        {"Perdix", {"Shearwater", "Perdix AI", 0}, true},
        {"Tern", {"Shearwater", "Tern TX", 0}, true},
        {"G2", {"Scubapro", "G2 Console", 0}, true},
        {"A1", {"Scubapro", "Aladin A1", 0}, true},
        {"A2", {"Scubapro", "Aladin A2", 0}, true},
        {"IX5M123456", {"Ratio", "iDive Color Free", 0}, true},
        {"RATIO-123456", {"Ratio", "iX3M 2021 Pro Deep", 0}, true},
        {"McLean Extreme", {"McLean", "Extreme", 0}, true},
        {"COSMIQ", {"Shearwater", "NERD", 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.descriptor.product);
        BleModelGuess guess;
        // ASSERT ends the case when a name is not recognised, before fits is asked about a guess
        // that was never filled.
        ASSERT_TRUE(BleNames::guess(c.name, guess));
        EXPECT_EQ(BleNames::fits(guess, c.descriptor.vendor, c.descriptor.product, c.descriptor.model),
                  c.fits);
    }
}

TEST(BleNames, UnknownNames) {
    // Near misses: one digit short, the numbers 0 and 100 before the underscore while 3 and 10 are
    // accepted, upper-case letters after it, and a prefix in the wrong case.
    for (const char* name : {"", "Phone of Kim", "FQ12345", "0_12ab", "100_12ab", "3_12AB", "DS12345", "Fq123456"}) {
        SCOPED_TRACE(name);
        BleModelGuess guess;
        EXPECT_FALSE(BleNames::guess(name, guess));
    }
}

}  // namespace
