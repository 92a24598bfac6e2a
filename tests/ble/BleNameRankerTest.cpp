/*
 * Checks that BleNameRanker ranks an advertised BLE name against the chosen model: as the model's
 * own name, as a name of its family, or as no match. When a name matches, the ranker also gives
 * the model it probably belongs to. The fixture loads a catalogue in which every model of a family
 * carries the same filter string. Expectations split on newer(): with the newer build the
 * library's filter also decides membership, while with the older ones only the agent's table does.
 * The first test sweeps every BLE model against every sample name, and the second pins exact ranks
 * and labels for chosen pairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibdcTestSupport.h"
#include "libdc/BleNameRanker.h"
#include "libdc/ComputerLibdc.h"
#include "TestPaths.h"

// Advertised names against a catalogue whose filters cover whole families, as the library's
// own (0.9) do; the 0.7/0.8 build has no filter, and the agent's name table decides the family.
namespace {

// Per family, the one list every model of it shares.
const char* const shearwater = "=Predator|=Petrel|=Petrel 3|=NERD|=NERD 2|=Perdix|=Perdix 2|=Teric|=Peregrine|=Peregrine TX|=Tern";
const char* const suunto = "EON Steel|EON Core|Suunto D5|EON Steel Black";
const char* const scubapro = "=G2|=Aladin|=HUD|=A1|=A2|=G2 TEK|=Galileo 3|=Luna 2.0 AI|=Luna 2.0";
const char* const hw = "OSTC|FROG";
const char* const mares = "Mares bluelink pro|Mares Genius|Sirius|Quad Ci|Puck4|Puck Lite";
const char* const ratio = "DS*|IX5M*|RATIO-*";
// A Pelagic name (model code, serial number) passes both Pelagic families.
const char* const pelagic = "FH*|GI*|FQ*|GD*|GA*";

// Each family's models share one filter string, which the first test compares by text to decide
// which sample names belong to a model. The transports bitmask decides which models are searched
// at all, and one entry lacks BLE.
const std::vector<standin_descriptor> catalogue = {
    {"Shearwater", "Perdix", 0x80000, 5, BLUETOOTH | BLE, {}, shearwater},
    {"Shearwater", "Perdix AI", 0x80000, 6, BLE, {}, shearwater},
    {"Shearwater", "Perdix 2", 0x80000, 7, BLE, {}, shearwater},
    {"Shearwater", "Petrel 2", 0x80000, 3, BLUETOOTH | BLE, {}, shearwater},
    {"Shearwater", "Tern", 0x80000, 10, BLE, {}, shearwater},
    {"Shearwater", "Tern TX", 0x80000, 11, BLE, {}, shearwater},
    {"Suunto", "EON Steel", 0x10005, 0, USBHID | BLE, {}, suunto},
    {"Suunto", "EON Steel Black", 0x10005, 3, USBHID | BLE, {}, suunto},
    {"Suunto", "D5", 0x10005, 2, USBHID | BLE, {}, suunto},
    {"Scubapro", "G2", 0x30003, 0x32, USBHID | BLE, {}, scubapro},
    {"Scubapro", "G2 Console", 0x30003, 0x32, USBHID | BLE, {}, scubapro},
    {"Scubapro", "G2 TEK", 0x30003, 0x31, USBHID | BLE, {}, scubapro},
    {"Scubapro", "Aladin A1", 0x30003, 0x25, BLE, {}, scubapro},
    {"Scubapro", "Aladin A2", 0x30003, 0x28, BLE, {}, scubapro},
    {"Heinrichs Weikamp", "OSTC 4", 0x90001, 0x3B, SERIAL | BLUETOOTH | BLE, {}, hw},
    {"Heinrichs Weikamp", "OSTC Plus", 0x90001, 0x13, SERIAL | BLUETOOTH | BLE, {}, hw},
    {"Heinrichs Weikamp", "OSTC 2N", 0x90001, 0x11, SERIAL | BLUETOOTH, {}, hw},
    {"Mares", "Quad", 0x50003, 0x29, SERIAL | BLE, {}, mares},
    {"Mares", "Quad Air", 0x50003, 0x23, SERIAL | BLE, {}, mares},
    {"Mares", "Smart Apnea", 0x50003, 0x24, SERIAL | BLE, {}, mares},
    {"Mares", "Puck Pro +", 0x50003, 0x18, SERIAL | BLE, {}, mares},
    {"Mares", "Genius", 0x50003, 0x1C, SERIAL | BLE, {}, mares},
    {"Mares", "Sirius", 0x50003, 0x2F, BLE, {}, mares},
    {"Ratio", "iX3M 2021 GPS Easy", 0xB0000, 0x60, SERIAL | BLUETOOTH | BLE, {}, ratio},
    {"Ratio", "iX3M 2021 Pro Deep", 0xB0000, 0x63, SERIAL | BLUETOOTH | BLE, {}, ratio},
    {"Ratio", "iDive 2 Free", 0xB0000, 0x70, SERIAL | BLUETOOTH | BLE, {}, ratio},
    {"Aqualung", "i200C", 0x40002, 0x4648, SERIAL | BLE, {}, pelagic},
    {"Aqualung", "i200C", 0x40002, 0x4749, SERIAL | BLE, {}, pelagic},
    {"Aqualung", "i770R", 0x40002, 0x4651, SERIAL | BLE, {}, pelagic},
    {"Aqualung", "i330R", 0x4000a, 0x4744, BLE, {}, pelagic, 1},
    {"Apeks", "DSX", 0x4000a, 0x4741, BLE, {}, pelagic, 1},
};

using Rank = BleNameRanker::Rank;

class BleNameRankerTest : public LibdcTest {
protected:
    // The catalogue is copied into the fixture so that the script's raw pointer stays valid for
    // the whole test.
    void SetUp() override {
        LibdcTest::SetUp();
        descriptors = catalogue;
        script().descriptors = descriptors.data();
        script().ndescriptors = static_cast<unsigned int>(descriptors.size());
    }
    // True only for the newer build path, the one whose descriptors carry a library name filter.
    bool newer() const { return std::string(GetParam()) == TestPaths::standinV9; }
};


// Builds the type key ComputerLibdc takes: "LDC ", the vendor, a space and the product.
std::string key(const standin_descriptor& d) { return std::string("LDC ") + d.vendor + " " + d.product; }

TEST_P(BleNameRankerTest, EveryNameOfAFamilyIsListedForEveryModelOfIt) {
    // Names as the computers advertise them: with serial numbers, and with no model at all.
    // The table alone tells a Pelagic name's family by its model code (the library's filter
    // takes it for both).
    struct Family {
        const char* filter;
        unsigned int code;  // the family a name's model code is of; 0: any of the filter's
        std::vector<std::string> names;
    };
    const std::vector<Family> families = {
        {shearwater, 0, {"Perdix", "Perdix 2", "Petrel", "Tern"}},
        {suunto, 0, {"EON Steel 1234", "EON Steel Black 77", "Suunto D5 555"}},
        {scubapro, 0, {"G2", "G2 TEK", "A1", "A2"}},
        {hw, 0, {"OSTC4-12345", "OSTC3 1234", "OSTC2-12345", "OSTCs#1234"}},
        {mares, 0, {"Mares bluelink pro", "Mares Genius", "Sirius 0042", "Quad Ci 12"}},
        {ratio, 0, {"DS123456", "IX5M123456", "RATIO-123456"}},
        {pelagic, 0x40002, {"FH123456", "GI123456", "FQ123456"}},
        {pelagic, 0x4000a, {"GD123456", "GA123456"}},
    };
    // Holds the previous key; repeated products sit next to each other in the catalogue, so this
    // comparison is enough to test each model once.
    std::string last;
    for (const standin_descriptor& model : catalogue) {
        // The agent finds a model by its first descriptor; a model without BLE is never searched.
        if (key(model) == last || !(model.transports & BLE)) continue;
        last = key(model);
        // An empty port: only the descriptor lookup is needed to build the ranker.
        ComputerLibdc chosen(key(model), "");
        const BleNameRanker ranker(chosen.libdc, chosen.descriptor.get());
        for (const auto& family : families) {
            // A sample family counts as listed only when its filter is the model's own filter
            // string. By table alone, a listed name whose family code is set and differs from the
            // model's family does not count as its own.
            const bool listed = std::string(family.filter) == model.names;
            const bool own = listed && (newer() || family.code == 0 || family.code == model.family);
            for (const std::string& name : family.names) {
                SCOPED_TRACE(key(model) + " / " + name);
                if (newer()) {
                    // Only the newer build is asked for its filter result, which must be 1 exactly
                    // for the listed names.
                    EXPECT_EQ(chosen.libdc.dc_descriptor_filter(chosen.descriptor.get(), DC_TRANSPORT_BLE, name.c_str()) == 1, listed);
                }
                EXPECT_EQ(ranker.match(name).rank != Rank::None, own);
            }
        }
    }
}

// For each chosen model and advertised name, the rank must be Model for the model's own name,
// Family for another model of its family and None otherwise. When there is a match, probably must
// name the model the name points to, or be empty.
TEST_P(BleNameRankerTest, TheModelsOwnNamesComeFirstTheFamilyAfter) {
    struct Case {
        const char* name;
        const char* model;  // the type key chosen
        Rank rank;          // with the library's filter (0.9)
        Rank rankByTable;   // with the name table alone (0.7, 0.8)
        const char* probably;
    };
    const Case cases[] = {
        {"Perdix", "LDC Shearwater Perdix AI", Rank::Model, Rank::Model, ""},
        {"Perdix", "LDC Shearwater Perdix", Rank::Model, Rank::Model, ""},
        {"Perdix", "LDC Shearwater Perdix 2", Rank::Family, Rank::Family, "Shearwater Perdix"},
        {"Perdix 2", "LDC Shearwater Perdix", Rank::Family, Rank::Family, "Shearwater Perdix 2"},
        {"Tern", "LDC Shearwater Tern TX", Rank::Model, Rank::Model, ""},
        {"Petrel", "LDC Shearwater Tern", Rank::Family, Rank::Family, "Shearwater Petrel 2"},
        {"Perdix", "LDC Mares Quad", Rank::None, Rank::None, ""},
        {"Phone of Kim", "LDC Shearwater Perdix", Rank::None, Rank::None, ""},
        {"EON Steel 1234", "LDC Suunto EON Steel", Rank::Model, Rank::Model, ""},
        {"EON Steel 1234", "LDC Suunto D5", Rank::Family, Rank::Family, "Suunto EON Steel"},
        {"A1", "LDC Scubapro Aladin A1", Rank::Model, Rank::Model, ""},
        {"A2", "LDC Scubapro Aladin A2", Rank::Model, Rank::Model, ""},
        {"A2", "LDC Scubapro G2", Rank::Family, Rank::Family, "Scubapro Aladin A2"},
        {"G2", "LDC Scubapro G2 Console", Rank::Model, Rank::Model, ""},
        {"G2", "LDC Scubapro G2 TEK", Rank::Family, Rank::Family, "Scubapro G2"},
        {"Mares bluelink pro", "LDC Mares Quad Air", Rank::Family, Rank::Family, ""},
        {"Mares bluelink pro", "LDC Mares Puck Pro +", Rank::Family, Rank::Family, ""},
        {"Mares bluelink pro", "LDC Mares Quad", Rank::Family, Rank::Family, ""},
        {"Mares Genius", "LDC Mares Genius", Rank::Model, Rank::Model, ""},
        {"Mares Genius", "LDC Mares Smart Apnea", Rank::Family, Rank::Family, "Mares Genius"},
        {"DS123456", "LDC Ratio iX3M 2021 Pro Deep", Rank::Family, Rank::Family, ""},
        {"IX5M123456", "LDC Ratio iDive 2 Free", Rank::Family, Rank::Family, ""},
        {"RATIO-123456", "LDC Ratio iX3M 2021 GPS Easy", Rank::Family, Rank::Family, ""},
        {"DS12345a", "LDC Ratio iX3M 2021 GPS Easy", Rank::None, Rank::None, ""},
        {"FH123456", "LDC Aqualung i200C", Rank::Model, Rank::Model, ""},
        {"GI123456", "LDC Aqualung i200C", Rank::Model, Rank::Model, ""},
        {"GI123456", "LDC Aqualung i770R", Rank::Family, Rank::Family, "Aqualung i200C"},
        // The library takes a Pelagic name for both Pelagic families; the table only for its own.
        {"GD123456", "LDC Aqualung i770R", Rank::Family, Rank::None, "Aqualung i330R"},
        {"GA123456", "LDC Aqualung i330R", Rank::Family, Rank::Family, "Apeks DSX"},
        {"OSTC2-12345", "LDC Heinrichs Weikamp OSTC 4", Rank::Family, Rank::Family, ""},
        {"OSTC4-12345", "LDC Heinrichs Weikamp OSTC 4", Rank::Model, Rank::Model, ""},
        {"OSTC3 1234", "LDC Heinrichs Weikamp OSTC 4", Rank::Family, Rank::Family, "Heinrichs Weikamp OSTC Plus"},
        // A name the table does not know: the library's word alone.
        {"FROG 12", "LDC Heinrichs Weikamp OSTC 4", Rank::Family, Rank::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " / " + c.name);
        ComputerLibdc chosen(c.model, "");
        const BleNameRanker::Match match = BleNameRanker(chosen.libdc, chosen.descriptor.get()).match(c.name);
        // The builds disagree only in the two cases whose columns differ. There the library's
        // filter gives Family where the table alone gives None.
        EXPECT_EQ(match.rank, newer() ? c.rank : c.rankByTable);
        // probably is checked only for a match, since a None result names no model.
        if (match.rank != Rank::None) {
            EXPECT_EQ(match.probably, c.probably);
        }
    }
}

// Instantiates the suite for both library builds.
NR_BOTH_INTERFACES(BleNameRankerTest);

}  // namespace
