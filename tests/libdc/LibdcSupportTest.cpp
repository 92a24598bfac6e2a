/*
 * Tests ComputerLibdc::support, which turns the library's device descriptors into ComputerSupport
 * records with type "LDC <vendor> <product>" and caches them in the static support_list.
 * SupportCache deletes that cache in SetUp and TearDown, so every test starts with no cache and
 * leaves none behind. The tests check the record contents and port lists, that a second call skips
 * the library, and what is cached after each kind of failure: nothing for a missing or unusable
 * library, an empty or partial list for iterator failures.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "LibdcTestSupport.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "TestPaths.h"

namespace {

// Lets a test start from an empty catalogue cache.
struct SupportCache : ComputerLibdc {
    // Reaches the protected static through a derived struct; deleting it lets the next support()
    // call build the catalogue again.
    static void forget() {
        delete support_list;
        support_list = nullptr;
    }
};

class LibdcSupportTest : public LibdcTest {
protected:
    void SetUp() override {
        LibdcTest::SetUp();
        SupportCache::forget();
    }
    void TearDown() override { SupportCache::forget(); }

    std::string supportError() {
        try {
            ComputerLibdc::support();
        } catch (const NRException& e) {
            return e.what();
        }
        return "";
    }
};

// The port names expected for the Suunto and Oceanic records, in this order.
const std::vector<std::string> kSerialCable = {
    "tty.usbserial-PtTFP8W4", "tty.usbserial-00004006", "tty.usbserial-A60073WV",
    "tty.usbserial-ST000001", "tty.usbserial-00001004", "tty.usbserial-0000101D",
    "tty.usbserial-000013FA", "tty.usbserial-000013FD", "tty.usbserial-20030001",
    "tty.usbserial-AE00BS2L", "tty.usbserial-STUBR4LH", "tty.usbserial-STUFHKD3",
    "tty.usbserial-STV66B8Y",
};

}  // namespace

// The duplicate Suunto Vyper still gets its own record, so the list holds ten entries; the ports
// depend on the family, and the Uwatec (transport 8) and the Mares Puck get none.
TEST_P(LibdcSupportTest, OneRecordPerDescriptorWithThePortsOfItsFamily) {
    descriptors = {
        {"Suunto", "Vyper", 0x10002, 0, SERIAL},  {"Suunto", "D9", 0x10004, 0, SERIAL},
        {"Oceanic", "Veo 250", 0x40001, 0, SERIAL}, {"Oceanic", "Atom 2", 0x40002, 0, SERIAL},
        {"Uwatec", "Smart Pro", 0x30002, 0, 8},  {"Mares", "Nemo", 0x50000, 0, SERIAL},
        {"Mares", "Darwin", 0x50002, 0, SERIAL}, {"Mares", "Icon HD", 0x50003, 0, SERIAL},
        {"Mares", "Puck", 0x50001, 0, SERIAL},   {"Suunto", "Vyper", 0x10002, 0, SERIAL},
    };
    script().descriptors = descriptors.data();
    script().ndescriptors = static_cast<unsigned int>(descriptors.size());

    // The returned list belongs to the cache; the test never frees it, which SupportCache::forget
    // does.
    ComputerSupportList* list = ComputerLibdc::support();
    ASSERT_NE(list, nullptr);
    const std::vector<std::string> none;
    const std::vector<std::vector<std::string>> ports = {
        kSerialCable, kSerialCable, kSerialCable, none, none, {"tty.SLAB_USBtoUART"},
        {"tty.SLAB_USBtoUART"}, {"tty.usbmodem01234561"}, none, kSerialCable,
    };
    ASSERT_EQ(list->size(), descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const ComputerSupport& r = (*list)[i];
        EXPECT_EQ(r.make, descriptors[i].vendor);
        EXPECT_EQ(r.model, descriptors[i].product);
        EXPECT_EQ(r.type, std::string("LDC ") + descriptors[i].vendor + " " + descriptors[i].product);
        EXPECT_EQ(r.ports, ports[i]) << r.type;
    }
    // Every descriptor and iterator taken while the list was built must be freed, and the library
    // is opened and closed around the walk.
    EXPECT_EQ(record().descriptors_given, record().descriptors_freed);
    EXPECT_EQ(record().iterators_made, record().iterators_freed);
    EXPECT_TRUE(logInOrder({"Opening LibDiveComputer", "Closing LibDiveComputer"}));
}

TEST_P(LibdcSupportTest, SecondCallReturnsTheCacheWithoutTheLibrary) {
    ComputerSupportList* first = ComputerLibdc::support();
    Logger::clear();
    // Pointing the path at a missing file while the log stays empty shows that the second call
    // touches no library.
    setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
    EXPECT_EQ(ComputerLibdc::support(), first);
    EXPECT_EQ(first->size(), defaultDescriptors().size());
    EXPECT_TRUE(Logger::logs.empty());
}

TEST_P(LibdcSupportTest, FailuresAndWhatStaysCached) {
    // No library: nothing is cached and the next call tries again.
    setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
    // A load failure caches nothing, so after the path is restored the next call loads the library
    // and returns the full list.
    EXPECT_EQ(supportError().rfind("Impossible to load library : ", 0), 0u);
    setenv("NERELIO_LIBDC_PATH", GetParam(), 1);
    EXPECT_EQ(ComputerLibdc::support()->size(), defaultDescriptors().size());

    // The iterator cannot be made: the empty list stays.
    SupportCache::forget();
    // The iterator cannot be made: the call throws, yet an empty list is cached, so the next call
    // returns it without retrying even after the status is restored.
    script().iterator_status = -3;
    EXPECT_EQ(supportError(), "Error creating the device descriptor iterator.");
    EXPECT_TRUE(logHas("ERROR", "Error creating the device descriptor iterator."));
    script().iterator_status = 0;
    EXPECT_TRUE(ComputerLibdc::support()->empty());

    // Iteration fails midway: the records built so far stay.
    SupportCache::forget();
    // Iteration fails after two descriptors have been read; those two records stay cached, the
    // second being the Oceanic Vyper of defaultDescriptors.
    script().next_fail_at = 2;
    script().next_fail_status = -6;
    EXPECT_EQ(supportError(), "Error iterating the device descriptors.");
    script().next_fail_at = -1;
    ComputerSupportList* list = ComputerLibdc::support();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].type, "LDC Oceanic Vyper");
    EXPECT_EQ(record().iterators_made, record().iterators_freed);
    EXPECT_EQ(record().descriptors_given, record().descriptors_freed);
}

TEST_P(LibdcSupportTest, UnusableLibraryIsNotCached) {
    {
        StandIn lacking(TestPaths::standinNomodel);
        // The StandIn lives only inside this block, and while it lives binding fails and nothing
        // is cached.
        EXPECT_EQ(supportError(), "Error fetching DLL pointer to dc_descriptor_get_model");
    }
    setenv("NERELIO_LIBDC_PATH", GetParam(), 1);
    // After the block the path names this test's build, and a fresh build of the full default list
    // succeeds.
    EXPECT_EQ(ComputerLibdc::support()->size(), defaultDescriptors().size());
}

NR_BOTH_INTERFACES(LibdcSupportTest);
