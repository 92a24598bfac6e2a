// The model list the factory offers with the library: each real model once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibdcTestSupport.h"
#include "computers/ComputerFactory.h"
#include "engine/Pelagor.h"
#include "libdc/ComputerLibdc.h"

namespace {

// Starts every factory from the library's descriptors of this test.
struct CatalogueCache : ComputerLibdc {
    static void forget() {
        delete support_list;
        support_list = nullptr;
    }
};

class FactoryCatalogueTest : public LibdcTest {
protected:
    void SetUp() override {
        LibdcTest::SetUp();
        CatalogueCache::forget();
    }
    void TearDown() override { CatalogueCache::forget(); }
};

std::vector<std::string> typesListedAs(const ComputerFactory& factory, const std::string& make,
                                       const std::string& model) {
    std::vector<std::string> types;
    auto found = factory.computers.find(make);
    if (found == factory.computers.end()) return types;
    for (const ComputerSupport& record : found->second)
        if (record.model == model) types.push_back(record.type);
    return types;
}

}  // namespace

TEST_P(FactoryCatalogueTest, EachModelIsListedOnce) {
    descriptors = {
        {"Mares", "M2", 0x50000, 1, SERIAL},           {"Suunto", "Vyper", 0x10002, 2, SERIAL},
        {"Suunto", "Vyper2", 0x10003, 3, SERIAL},      {"Cressi", "Zoop Novo", 0xA0001, 4, SERIAL},
        {"Cressi", "Zoop Novo", 0xA0002, 5, SERIAL | BLE}, {"Mares", "Puck Pro", 0x50001, 6, SERIAL | BLE},
    };
    script().descriptors = descriptors.data();
    script().ndescriptors = static_cast<unsigned int>(descriptors.size());

    ComputerFactory factory;
    EXPECT_EQ(factory.library_problem, "");
    struct Case {
        const char* make;
        const char* model;
        std::vector<std::string> types;  // what the list offers under that name
    };
    const Case cases[] = {
        // A model a native driver reads is offered with it alone.
        {"Mares", "M2", {}},
        {"Mares", "M2 (NR internal driver)", {"MARES"}},
        {"Suunto", "Vyper", {}},
        {"Suunto", "Vyper (Nerelio internal driver)", {"SUUNTO"}},
        // The emulators stay, named as such.
        {"Mares", "M2 Emulator", {"MARES EMU"}},
        {"Suunto", "Emulator", {"SUUNTO EMU"}},
        // Two descriptors of one model: the first, which the library's driver reads with.
        {"Cressi", "Zoop Novo", {"LDC Cressi Zoop Novo"}},
        {"Suunto", "Vyper2", {"LDC Suunto Vyper2"}},
        {"Mares", "Puck Pro", {"LDC Mares Puck Pro"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(typesListedAs(factory, c.make, c.model), c.types) << c.make << " " << c.model;
    EXPECT_EQ(factory.transportsOf("LDC Cressi Zoop Novo"), unsigned(SERIAL));

    // A key left out of the list still reaches the library's driver, for settings and scripts
    // that name it.
    EXPECT_TRUE(factory.knowsType("LDC Mares M2"));
    EXPECT_EQ(factory.transportsOf("LDC Mares M2"), unsigned(SERIAL));
    EXPECT_FALSE(factory.knowsType("LDC Mares M3"));

    // Entries and messages name a computer as the diver knows it, whichever key read it.
    const std::pair<const char*, const char*> names[] = {
        {"MARES", "Mares M2"},
        {"LDC Mares M2", "Mares M2"},
        {"MARES EMU", "Mares M2 Emulator"},
        {"LDC Cressi Zoop Novo", "Cressi Zoop Novo"},
    };
    for (const auto& n : names) EXPECT_EQ(Pelagor::modelName(n.first), n.second) << n.first;
}

NR_BOTH_INTERFACES(FactoryCatalogueTest);
