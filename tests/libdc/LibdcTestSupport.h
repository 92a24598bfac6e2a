/*
 * Shared fixture and helpers for the libdc tests: builders for StandIn samples, events and a plain
 * dive, the transport bits, a default descriptor list, the LibdcTest fixture run once for each
 * interface build, the macro that creates both instances, and logInOrder. LibdcTest keeps the
 * descriptors, dives and events in member vectors and gives the StandIn script only their data
 * pointers and counts, so after a vector is reassigned its pointer must be set again, as setDives
 * and setEvents do and as the tests do for descriptors.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StandIn.h"
#include "TestLog.h"
#include "core/Logger.h"
#include "TestPaths.h"

// Sample values as the test writes them; the stand-in delivers each in its build's shape.
inline standin_sample timeMs(unsigned int ms) {
    // Value-initialised, so every field the builder does not set stays zero.
    standin_sample s{};
    s.kind = 0;
    s.time_ms = ms;
    return s;
}
inline standin_sample realSample(int kind, double value, unsigned int n0 = 0, unsigned int n1 = 0) {
    standin_sample s{};
    s.kind = kind;
    s.real = value;
    s.n[0] = n0;
    s.n[1] = n1;
    return s;
}
inline standin_sample numberSample(int kind, unsigned int a, unsigned int b = 0, unsigned int c = 0,
                                   unsigned int d = 0) {
    standin_sample s{};
    s.kind = kind;
    s.n[0] = a;
    s.n[1] = b;
    s.n[2] = c;
    s.n[3] = d;
    return s;
}
inline standin_sample vendorSample(unsigned int type, const unsigned char* bytes, unsigned int size) {
    standin_sample s{};
    s.kind = 8;
    s.n[0] = type;
    s.bytes = bytes;
    s.size = size;
    return s;
}

inline standin_event progressEvent(unsigned int current, unsigned int maximum, unsigned int beforeDive) {
    standin_event e{};
    e.type = 2;
    e.a = current;
    e.b = maximum;
    e.before_dive = beforeDive;
    return e;
}

// A dive whose every summary call succeeds: 2024-03-05 09:04:03, no gas mixes, salinity and
// atmospheric pressure unsupported, no samples.
inline standin_dive plainDive(const unsigned char* fingerprint = nullptr, unsigned int fsize = 0) {
    // Static, so the data pointer stays valid after the function returns; every plain dive shares
    // these bytes.
    static const unsigned char bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    standin_dive d{};
    d.data = bytes;
    d.size = sizeof bytes;
    d.fingerprint = fingerprint;
    d.fsize = fsize;
    d.year = 2024;
    d.month = 3;
    d.day = 5;
    d.hour = 9;
    d.minute = 4;
    d.second = 3;
    // -1 is the status errmsg names "Unsupported operation", so both summary fields report
    // unsupported.
    d.salinity_status = -1;
    d.atmospheric_status = -1;
    return d;
}

// Bits combine, as in SERIAL | BLE; USB 2 and IRDA 8 are defined where needed.
enum { SERIAL = 1, USBHID = 4, BLUETOOTH = 16, BLE = 32 };

// Built once on first call; SetUp copies it into the fixture's vector, so a test can change its
// copy without affecting other tests.
inline const std::vector<standin_descriptor>& defaultDescriptors() {
    static const std::vector<standin_descriptor> list = {
        {"Suunto", "Vyper", 0x10002, 1, SERIAL},
        {"Oceanic", "Vyper", 0x40000, 2, SERIAL},
        {"Suunto", "Vyper2", 0x10003, 3, SERIAL},
        {"Mares", "Puck Pro", 0x50001, 4, SERIAL | BLE},
        {"Uwatec", "Aladin Tec", 0x30002, 5, USBHID},
        {"Shearwater", "Perdix", 0x80000, 6, BLUETOOTH | BLE},
    };
    return list;
}

inline const char* const kEmptyDocument =
    "<profile udcf='1'><device><model></model></device><REPGROUP></REPGROUP></profile>";

// Every test runs against both builds of the stand-in: the 0.7/0.8 and the 0.9 interface.
class LibdcTest : public ::testing::TestWithParam<const char*> {
protected:
    // A new StandIn from the build path of this test instance; the log and its threshold are
    // cleared so no earlier test's lines or threshold remain.
    void SetUp() override {
        lib = std::make_unique<StandIn>(GetParam());
        Logger::clear();
        Logger::logLevel.clear();
        descriptors = defaultDescriptors();
        script().descriptors = descriptors.data();
        script().ndescriptors = static_cast<unsigned int>(descriptors.size());
    }

    standin_script& script() { return lib->script(); }
    const standin_record& record() const { return lib->record(); }
    // Copies the dives into the member first, so the pointer handed to the script stays valid
    // after the argument is gone.
    void setDives(const std::vector<standin_dive>& d) {
        dives = d;
        script().dives = dives.data();
        script().ndives = static_cast<unsigned int>(dives.size());
    }
    void setEvents(const std::vector<standin_event>& e) {
        events = e;
        script().events = events.data();
        script().nevents = static_cast<unsigned int>(events.size());
    }

    std::unique_ptr<StandIn> lib;
    std::vector<standin_descriptor> descriptors;
    std::vector<standin_dive> dives;
    std::vector<standin_event> events;
};

// Adds V09 to the test name for the 0.9 build path and V07 for any other.
inline std::string interfaceName(const ::testing::TestParamInfo<const char*>& info) {
    return std::string(info.param) == TestPaths::standinV9 ? "V09" : "V07";
}

#define NR_BOTH_INTERFACES(Suite) \
    INSTANTIATE_TEST_SUITE_P(Interfaces, Suite,                                             \
                             ::testing::Values(TestPaths::standinV8, TestPaths::standinV9), interfaceName)

// True when every message of `expected` appears in the log in this order (others may come between).
inline ::testing::AssertionResult logInOrder(const std::vector<std::string>& expected) {
    // at only moves forward and steps past each match, so the messages must appear in this order,
    // and a repeated message must appear that many times.
    std::vector<std::string> all = allMessages();
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < all.size() && all[at] != want) ++at;
        if (at == all.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
        ++at;
    }
    return ::testing::AssertionSuccess();
}
