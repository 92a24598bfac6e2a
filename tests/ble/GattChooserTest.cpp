/*
 * Checks GattChooser::choose against tables of offered GATT services, each built from the ch,
 * service and usable helpers. Every row passes its services with a GattKnowledge and compares the
 * chosen service, write and notify paths with the writeCommand, indicate and usesCredits()
 * results. The first table takes its knowledge from GattVendors::knowledge(). The last test builds
 * its own knowledge to show that ranking and credit characteristics come only from what is handed
 * in. A row whose chosen is false expects choose to return false, and nothing in the choice is
 * compared then.
 */
#include <gtest/gtest.h>

#include "libdc/GattVendors.h"
#include "platform/GattChooser.h"

namespace {

using Flags = std::vector<std::string>;

// The flag strings are what the chooser reads to tell write, write-without-response, notify,
// indicate and read apart; path is what the expectations compare.
GattCharacteristicInfo ch(const std::string& path, const std::string& uuid, Flags flags) {
    return {path, uuid, std::move(flags)};
}

// Offering write-without-response is what makes the rows built with usable expect writeCommand
// true, while a plain "write" alone expects false.
const Flags writeFlags{"write", "write-without-response"};
const Flags notifyFlags{"notify"};

// Shared tail of the gap and battery UUIDs, which TellsServiceKinds shows the chooser counts as
// standard services to skip.
const char* const sig = "-0000-1000-8000-00805f9b34fb";
const std::string gap = std::string("00001800") + sig;
const std::string battery = std::string("0000180f") + sig;
const std::string dfu = "00001530-1212-efde-1523-785feabcd123";
const std::string nordicUart = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
const std::string shearwater = "fe25c237-0ece-443c-b0aa-e02033e7029d";
const std::string cressi = "6e400001-b5a3-f393-e0a9-e50e24dc10b8";

GattServiceInfo service(const std::string& path, const std::string& uuid,
                        std::vector<GattCharacteristicInfo> chars) {
    return {path, uuid, std::move(chars)};
}

// A service whose two characteristics would do for a serial link.
GattServiceInfo usable(const std::string& path, const std::string& uuid) {
    // A write characteristic at path/a and a notify-only one at path/b, so a chosen usable service
    // expects write path/a, notify path/b, writeCommand true and indicate false.
    return service(path, uuid, {ch(path + "/a", "0000aaa1-0000-4000-8000-000000000001", writeFlags),
                                ch(path + "/b", "0000aaa2-0000-4000-8000-000000000001", notifyFlags)});
}

// chosen is what choose must return; service, write and notify are expected object paths; command,
// indicate and credits are the expected writeCommand, indicate and usesCredits().
struct Case {
    const char* what;
    std::vector<GattServiceInfo> services;
    bool chosen;
    std::string service;
    std::string write;
    std::string notify;
    bool command;
    bool indicate;
    bool credits;
};

// telitChar is the common tail of that service's characteristics; the credits row prefixes
// 00000001 to 00000004 to it.
const std::string telit = "0000fefb-0000-1000-8000-00805f9b34fb";
const std::string telitChar = "-0000-1000-8000-008025000000";
const std::string mclean = "49535343-fe7d-4ae5-8fa9-9fafd205e455";
const std::string halcyon = "00000001-8c3b-4f2c-a59e-8c08224f3253";

std::vector<Case> cases() {
    // Order inside a row matters: with nothing known the first usable service wins, so the fourth
    // row passes over read-only /s1 and expects /s2 ahead of /s3. In the credits row the 3/4 pair
    // comes first, yet 1/2 is expected, so the credit characteristics are taken out before the
    // data pair is picked. A row with no notifying characteristic still chooses, with an empty
    // notify path.
    return {
        {"known vendor service among others",
         {usable("/s1", "11111111-2222-3333-4444-555555555555"), usable("/s2", shearwater)},
         true, "/s2", "/s2/a", "/s2/b", true, false, false},
        {"known services by rank: Cressi ahead of Nordic UART",
         {usable("/s1", nordicUart), usable("/s2", cressi)}, true, "/s2", "/s2/a", "/s2/b", true, false, false},
        {"firmware update and standard services skipped when nothing is known",
         {usable("/s1", gap), usable("/s2", dfu), usable("/s3", battery),
          usable("/s4", "12345678-0000-4000-8000-000000000000")},
         true, "/s4", "/s4/a", "/s4/b", true, false, false},
        {"first usable service when none is known",
         {service("/s1", "aaaaaaaa-0000-4000-8000-000000000000", {ch("/s1/a", "01", {"read"})}),
          usable("/s2", "bbbbbbbb-0000-4000-8000-000000000000"),
          usable("/s3", "cccccccc-0000-4000-8000-000000000000")},
         true, "/s2", "/s2/a", "/s2/b", true, false, false},
        {"only standard and update services: nothing",
         {usable("/s1", gap), usable("/s2", dfu)}, false, "", "", "", false, false, false},
        {"write request and indicate",
         {service("/s", shearwater, {ch("/s/w", "01", {"write"}), ch("/s/n", "02", {"indicate"})})},
         true, "/s", "/s/w", "/s/n", false, true, false},
        {"one characteristic both writes and notifies",
         {service("/s", shearwater, {ch("/s/c", "01", {"write-without-response", "notify"})})},
         true, "/s", "/s/c", "/s/c", true, false, false},
        {"HW credits set aside from the data pair",
         {service("/s", telit, {ch("/s/3", "00000003" + telitChar, {"write"}),
                                ch("/s/4", "00000004" + telitChar, {"indicate"}),
                                ch("/s/1", "00000001" + telitChar, {"write"}),
                                ch("/s/2", "00000002" + telitChar, {"notify"})})},
         true, "/s", "/s/1", "/s/2", false, false, true},
        {"HW u-blox credits characteristic",
         {service("/s", "2456e1b9-26e2-8f83-e744-f34f01e9d701",
                  {ch("/s/4", "2456e1b9-26e2-8f83-e744-f34f01e9d704", {"write", "notify"}),
                   ch("/s/3", "2456e1b9-26e2-8f83-e744-f34f01e9d703", {"write", "notify"})})},
         true, "/s", "/s/3", "/s/3", false, false, true},
        {"McLean's extra characteristics skipped",
         {service("/s", mclean,
                  {ch("/s/x1", "49535343-6daa-4d02-abf6-19569aca69fe", {"write", "notify"}),
                   ch("/s/x2", "49535343-aca3-481c-91ec-d85e28a60318", {"write", "notify"}),
                   ch("/s/tx", "49535343-1e4d-4bd9-ba61-23c647249616", {"notify"}),
                   ch("/s/rx", "49535343-8841-43f4-a8d4-ecbe34729bb3", {"write"})})},
         true, "/s", "/s/rx", "/s/tx", false, false, false},
        {"Halcyon: notify and write not swapped",
         {service("/s", halcyon,
                  {ch("/s/101", "00000101-8c3b-4f2c-a59e-8c08224f3253", {"write", "notify"}),
                   ch("/s/201", "00000201-8c3b-4f2c-a59e-8c08224f3253", {"write", "notify"})})},
         true, "/s", "/s/101", "/s/201", false, false, false},
        {"known service without usable characteristics: nothing",
         {service("/s", shearwater, {ch("/s/n", "01", notifyFlags)}),
          usable("/t", "dddddddd-0000-4000-8000-000000000000")},
         false, "", "", "", false, false, false},
        {"readable instead of notifying",
         {service("/s", "eeeeeeee-0000-4000-8000-000000000000",
                  {ch("/s/w", "01", {"write"}), ch("/s/r", "02", {"read"})})},
         true, "/s", "/s/w", "", false, false, false},
    };
}

// SCOPED_TRACE tags each failure with the row's description. ASSERT_EQ on the return ends the test
// at the first mismatch, before paths of an unfilled choice are compared.
TEST(GattChooser, ChoosesServiceAndCharacteristics) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        GattChoice choice;
        ASSERT_EQ(GattChooser::choose(c.services, GattVendors::knowledge(), choice), c.chosen);
        if (!c.chosen) continue;
        EXPECT_EQ(choice.service.path, c.service);
        EXPECT_EQ(choice.write.path, c.write);
        EXPECT_EQ(choice.notify.path, c.notify);
        EXPECT_EQ(choice.writeCommand, c.command);
        EXPECT_EQ(choice.indicate, c.indicate);
        EXPECT_EQ(choice.usesCredits(), c.credits);
    }
}

TEST(GattChooser, TellsServiceKinds) {
    // The UUID is given in upper case, so the standard-service test must ignore letter case.
    EXPECT_TRUE(GattChooser::isStandardService("0000180F-0000-1000-8000-00805F9B34FB"));
    EXPECT_FALSE(GattChooser::isStandardService(shearwater));
    EXPECT_TRUE(GattChooser::isFirmwareUpdateService(dfu));
}

// The choice follows the knowledge it is handed, whoever hands it: nothing of particular devices
// is built into it.
TEST(GattChooser, FollowsTheKnowledgeHandedIn) {
    const std::string first = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string second = "bbbbbbbb-0000-4000-8000-000000000002";
    const std::vector<GattServiceInfo> offered{usable("/s1", first), usable("/s2", second)};
    GattKnowledge ranked;
    // second is listed in upper case ahead of first, so picking /s2 over the offered order needs
    // both the ranking and a case-insensitive match.
    ranked.dataServices = {"BBBBBBBB-0000-4000-8000-000000000002", first};
    GattKnowledge credits;
    credits.creditsRx = {"0000aaa1-0000-4000-8000-000000000001"};
    credits.creditsTx = {"0000aaa2-0000-4000-8000-000000000001"};
    // Read back as initial, lowWater and grant, in that order.
    credits.credits = {10, 2, 5};
    // rx is writable and tx indicates; they match creditsRx and creditsTx, so once both are set
    // aside the data pair must be /s/w and /s/n even though rx and tx come first.
    const GattServiceInfo withCredits = service(
        "/s", first, {ch("/s/rx", "0000aaa1-0000-4000-8000-000000000001", writeFlags),
                      ch("/s/tx", "0000aaa2-0000-4000-8000-000000000001", {"indicate"}),
                      ch("/s/w", "0000aaa3-0000-4000-8000-000000000001", writeFlags),
                      ch("/s/n", "0000aaa4-0000-4000-8000-000000000001", notifyFlags)});
    struct {
        const char* what;
        GattKnowledge known;
        std::vector<GattServiceInfo> services;
        std::string service, write, notify;
        bool credits;
    } const rows[] = {
        {"its own ranking, whatever the letter case", ranked, offered, "/s2", "/s2/a", "/s2/b", false},
        {"nothing known: the first usable service", GattKnowledge(), offered, "/s1", "/s1/a", "/s1/b", false},
        {"its credit characteristics set aside", credits, {withCredits}, "/s", "/s/w", "/s/n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GattChoice choice;
        ASSERT_TRUE(GattChooser::choose(row.services, row.known, choice));
        EXPECT_EQ(choice.service.path, row.service);
        EXPECT_EQ(choice.write.path, row.write);
        EXPECT_EQ(choice.notify.path, row.notify);
        // Asserted so that a choice without credits never has its credit paths compared.
        ASSERT_EQ(choice.usesCredits(), row.credits);
        if (row.credits) {
            EXPECT_EQ(choice.creditsRx.path, "/s/rx");
            EXPECT_EQ(choice.creditsTx.path, "/s/tx");
            EXPECT_EQ(choice.credits.initial, 10);
            EXPECT_EQ(choice.credits.lowWater, 2);
            EXPECT_EQ(choice.credits.grant, 5);
        }
    }
}

}  // namespace
