/*
 * Runs full BLE downloads through ComputerLibdc against emulated dive computers served by
 * FakeBluez, once for each of the two library builds given as the test parameter. The fixture
 * scripts the library with a small descriptor catalogue and one dive. It wires the device-secret
 * callbacks to in-memory state: the PIN prompt records which device asked and answers with typed,
 * and stored secrets live in kept. download() builds a fresh ComputerLibdc on each call. Anything
 * carried from one download to the next within a test therefore lives only in the fake device, the
 * library's record and kept.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeBluez.h"
#include "LibdcTestSupport.h"
#include "libdc/ComputerLibdc.h"
#include "TestPaths.h"

// The whole path: the library (the stand-in, both interfaces) downloads over our BLE stream from
// the emulated device behind the fake bluetoothd.
namespace {

// Fixed BLE addresses for the emulated devices; each port handed to ComputerLibdc is "ble:"
// followed by one of these.
const std::string perdix2 = "D4:CA:6E:00:12:34";
const std::string petrel = "D4:CA:6E:00:12:35";
const std::string perdix = "D4:CA:6E:00:12:36";
const std::string phone = "3C:22:FB:00:00:01";
const std::string i330r = "C0:FF:EE:00:00:01";

class BleDownload : public ::testing::TestWithParam<const char*> {
protected:
    // A new library instance is loaded per test from the build path in GetParam. Logger state is
    // cleared so that log checks see only this test's output.
    void SetUp() override {
        lib = std::make_unique<StandIn>(GetParam());
        Logger::clear();
        Logger::logLevel.clear();
        // Three models share family code 0x80000 and one name filter; the fourth has its own
        // family code and no filter.
        descriptors = {
            {"Shearwater", "Perdix", 0x80000, 6, BLE, {0}, "Perdix|Petrel", 0},
            {"Shearwater", "Perdix 2", 0x80000, 7, BLE, {0}, "Perdix|Petrel", 0},
            {"Shearwater", "Perdix AI", 0x80000, 8, BLE, {0}, "Perdix|Petrel", 0},
            {"Aqualung", "i330R", 0x120000, 0x4744, BLE, {0}, "", 1},
        };
        // The script keeps only a raw pointer and a count, so the descriptors and dives vectors
        // are fixture members that outlive every download.
        lib->script().descriptors = descriptors.data();
        lib->script().ndescriptors = static_cast<unsigned int>(descriptors.size());
        dives = {plainDive()};
        lib->script().dives = dives.data();
        lib->script().ndives = 1;
        fake.addAdapter();
        // askPin records each device that prompts and returns typed; an empty answer is the diver
        // declining, which surfaces as a cancelled download.
        secrets.askPin = [this](const std::string& device) {
            pinsAsked.push_back(device);
            return typed;
        };
        // readSecret uses operator[], so an unknown key reads as empty and is also added to kept.
        secrets.readSecret = [this](const std::string& key) { return kept[key]; };
        secrets.storeSecret = [this](const std::string& key, const std::string& value) { kept[key] = value; };
    }

    // The download's error text, empty when it succeeded.
    std::string download(const std::string& type, const std::string& address, std::string& xml) {
        // Cleared first, so a failed download leaves the document empty instead of holding the
        // previous call's result.
        xml.clear();
        try {
            ComputerLibdc computer(type, "ble:" + address);
            computer.set_device_secrets(secrets);
            computer.get_all_dives(xml);
        } catch (const NRException& e) {
            return e.what();
        }
        return "";
    }

    // Counts occurrences, overlapping ones included, because each search restarts one character
    // after the last hit.
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    FakeBluez fake;
    std::unique_ptr<StandIn> lib;
    std::vector<standin_descriptor> descriptors;
    std::vector<standin_dive> dives;
    Computer::DeviceSecrets secrets;
    std::vector<std::string> pinsAsked;
    std::string typed = "123456";  // what the diver answers to the PIN prompt; empty: declines
    std::map<std::string, std::string> kept;
};

// For a chosen type, discovery lists the device that advertises that model's own name first and
// unflagged. Other devices of the family follow, flagged otherModel, each label saying what model
// it probably is. The device outside the family is left out, so four advertised devices give three
// results.
TEST_P(BleDownload, DiscoveryListsTheChosenModelFirstThenTheRestOfItsFamily) {
    fake.addDiveComputer(perdix2, "Perdix 2");
    fake.addDiveComputer(petrel, "Petrel");
    fake.addDiveComputer(perdix, "Perdix");
    fake.addDiveComputer(phone, "Phone of Kim");
    struct Case {
        const char* type;
        std::vector<FoundDevice> found;
    };
    const Case cases[] = {
        {"LDC Shearwater Perdix 2",
         {{"ble:" + perdix2, "Perdix 2 (" + perdix2 + ")", false},
          {"ble:" + petrel, "Petrel (" + petrel + ") - another model of its family", true},
          {"ble:" + perdix, "Perdix (" + perdix + ") - a Shearwater Perdix", true}}},
        // "Perdix" is what the Perdix AI advertises too.
        {"LDC Shearwater Perdix AI",
         {{"ble:" + perdix, "Perdix (" + perdix + ")", false},
          {"ble:" + perdix2, "Perdix 2 (" + perdix2 + ") - a Shearwater Perdix 2", true},
          {"ble:" + petrel, "Petrel (" + petrel + ") - another model of its family", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The stop callback always returns false, so the scan is never cut short.
        const auto found = ComputerLibdc::findDevices(c.type, 600, [] { return false; });
        // ASSERT ends the case when the lengths differ, before the index loop could read past
        // c.found.
        ASSERT_EQ(found.size(), c.found.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].port, c.found[i].port);
            EXPECT_EQ(found[i].label, c.found[i].label);
            EXPECT_EQ(found[i].otherModel, c.found[i].otherModel);
        }
    }
}

// The device advertises "Perdix" and, once connected, says it is a Perdix AI.
TEST_P(BleDownload, AComputerOfAnotherModelOfTheFamilyIsReadAndNamed) {
    // Either way the model read back is the reported one. When reading under the chosen model
    // works, one device is opened with model 7. When it fails with a protocol error, the device is
    // reopened as the reported model 8.
    struct Case {
        const char* what;
        int wrongModelStatus;  // what the library answers when read as the model chosen
        unsigned int opened;   // devices opened
    };
    const Case cases[] = {
        {"the library reads it as the model chosen", DC_STATUS_SUCCESS, 1},
        {"the library fails as the model chosen", DC_STATUS_PROTOCOL, 2},
    };
    fake.addDiveComputer(perdix, "Perdix");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // reset clears the script, so the descriptors and the scripted device replies must be set
        // again for each case.
        lib->reset();
        lib->script().descriptors = descriptors.data();
        lib->script().ndescriptors = static_cast<unsigned int>(descriptors.size());
        lib->script().serial = 4242;
        lib->script().reported_model = 8;
        lib->script().wrong_model_status = c.wrongModelStatus;
        Logger::clear();
        std::string xml, modelRead;
        try {
            ComputerLibdc computer("LDC Shearwater Perdix 2", "ble:" + perdix);
            computer.get_all_dives(xml);
            modelRead = computer.model_read();
        } catch (const NRException& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(modelRead, "LDC Shearwater Perdix AI");
        EXPECT_EQ(count(xml, "<DIVE>"), 3);
        EXPECT_EQ(count(xml, "<profile"), 1);
        EXPECT_EQ(lib->record().devices_opened, c.opened);
        EXPECT_EQ(lib->record().device_model, c.opened == 1 ? 7u : 8u);
        // The log must name the reported model and its number, the model chosen, and the model the
        // download went on as.
        EXPECT_NE(Logger::toString().find("The computer says it is a Shearwater Perdix AI (model 8), not the "
                                          "Shearwater Perdix 2 chosen: going on as a Shearwater Perdix AI"),
                  std::string::npos);
    }
}

// The advertised name reaches the library, all three dives land in the document newest first, the
// custom I/O stream is opened and closed once each, and a device with no PIN never prompts.
TEST_P(BleDownload, DownloadsEveryDiveIntoTheDocument) {
    fake.addDiveComputer(perdix2, "Perdix 2", R"({"chunk": 20})");
    std::string xml;
    ASSERT_EQ(download("LDC Shearwater Perdix 2", perdix2, xml), "");
    EXPECT_STREQ(lib->record().ble_name, "Perdix 2");
    EXPECT_EQ(lib->record().dives_delivered, 3u);
    EXPECT_EQ(count(xml, "<DIVE>"), 3);
    // Newest first: the fingerprints' last byte counts down.
    EXPECT_LT(xml.find("B1E00003"), xml.find("B1E00002"));
    EXPECT_LT(xml.find("B1E00002"), xml.find("B1E00001"));
    EXPECT_EQ(lib->record().custom_opened, 1u);
    EXPECT_EQ(lib->record().custom_closed, 1u);
    EXPECT_TRUE(pinsAsked.empty());
}

// The first download asks for the PIN once, sets the access code once and stores it under
// "ble_access_code " plus the address. After the fake gains a dive, the second download opens with
// the stored code, asks nothing and reads all four dives.
TEST_P(BleDownload, PinAskedOnceThenTheAccessCodeIsReused) {
    fake.addDiveComputer(i330r, "GD123456", R"({"pin": "123456", "chunk": 16})");
    std::string xml;
    ASSERT_EQ(download("LDC Aqualung i330R", i330r, xml), "");
    EXPECT_EQ(pinsAsked, std::vector<std::string>{"GD123456"});
    EXPECT_EQ(lib->record().accesscodes_set, 1u);
    ASSERT_EQ(kept.count("ble_access_code " + i330r), 1u);
    EXPECT_EQ(count(xml, "<DIVE>"), 3);

    fake.addDive(i330r);
    ASSERT_EQ(download("LDC Aqualung i330R", i330r, xml), "");
    EXPECT_EQ(pinsAsked.size(), 1u) << "the stored access code opens the device";
    EXPECT_EQ(lib->record().pins_asked, 1u);
    EXPECT_EQ(count(xml, "<DIVE>"), 4);
    // The new dive's fingerprint comes before the older ones, so ordering still holds across
    // downloads.
    EXPECT_LT(xml.find("B1E00004"), xml.find("B1E00003"));
}

// A stored code the device refuses fails this download without a prompt and is overwritten with an
// empty value. The next download then asks for the PIN and stores a fresh code of the same length
// as the stale one.
TEST_P(BleDownload, AnAccessCodeTheComputerRefusesIsForgottenSoThePinIsAskedAgain) {
    fake.addDiveComputer(i330r, "GD123456", R"({"pin": "123456"})");
    const std::string key = "ble_access_code " + i330r;
    kept[key] = "00112233445566778899aabbccddeeff";  // from before the computer was reset
    std::string xml;
    const std::string error = download("LDC Aqualung i330R", i330r, xml);
    // rfind from position 0 can only match at the start, so this checks that the error begins with
    // the expected text and lets any detail follow.
    EXPECT_EQ(error.rfind("The i330R refused the PIN or access code.", 0), 0u) << error;
    EXPECT_TRUE(pinsAsked.empty());
    EXPECT_EQ(kept[key], "");

    ASSERT_EQ(download("LDC Aqualung i330R", i330r, xml), "");
    EXPECT_EQ(pinsAsked.size(), 1u);
    EXPECT_EQ(kept[key].size(), 32u);
}

// Both a wrong PIN and an empty answer prompt exactly once, deliver no dives and store no code;
// declining reports a cancellation instead of a refusal.
TEST_P(BleDownload, AWrongOrDeclinedPinReadsNothingAndKeepsNoCode) {
    struct Case {
        const char* name;
        const char* typed;
        const char* error;
    };
    const Case cases[] = {
        {"wrong PIN", "654321", "The i330R refused the PIN or access code."},
        {"declined", "", "Download cancelled"},
    };
    fake.addDiveComputer(i330r, "GD123456", R"({"pin": "123456"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typed = c.typed;
        pinsAsked.clear();
        std::string xml;
        const std::string error = download("LDC Aqualung i330R", i330r, xml);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(pinsAsked, std::vector<std::string>{"GD123456"});
        EXPECT_EQ(kept["ble_access_code " + i330r], "");
        EXPECT_EQ(lib->record().dives_delivered, 0u);
    }
}

TEST_P(BleDownload, TheDeviceVanishingEndsTheDownloadWithAClearError) {
    // The fake is told to vanish during the download; the error must name the lost link rather
    // than a timeout.
    fake.addDiveComputer(perdix2, "Perdix 2", R"({"vanish_at": 1})");
    // A timeout this long would outlast the test: only the lost link can end it.
    lib->script().ble_timeout_ms = 120000;
    std::string xml;
    const std::string error = download("LDC Shearwater Perdix 2", perdix2, xml);
    EXPECT_EQ(error.rfind("The Bluetooth connection to the dive computer was lost.", 0), 0u) << error;
    // Equal counts mean the failure path still closes the custom stream it opened.
    EXPECT_EQ(lib->record().custom_closed, lib->record().custom_opened);
}

// With a 300 ms library timeout, the device going silent partway through ends in the timeout error
// after two dives were delivered.
TEST_P(BleDownload, ASilentDeviceTimesOutWithAClearError) {
    fake.addDiveComputer(perdix2, "Perdix 2", R"({"silent_at": 2})");
    lib->script().ble_timeout_ms = 300;
    std::string xml;
    const std::string error = download("LDC Shearwater Perdix 2", perdix2, xml);
    EXPECT_EQ(error.rfind("The dive computer stopped answering over Bluetooth.", 0), 0u) << error;
    EXPECT_EQ(lib->record().dives_delivered, 2u);
}

// Every test in the suite runs once for each library build, with the instance named by
// interfaceName.
INSTANTIATE_TEST_SUITE_P(Interfaces, BleDownload, ::testing::Values(TestPaths::standinV8, TestPaths::standinV9),
                         interfaceName);

}  // namespace
