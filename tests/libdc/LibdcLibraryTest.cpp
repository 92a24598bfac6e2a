/*
 * Tests loading and binding the libdivecomputer library: the path openDLLLibrary searches and the
 * text of its failure, fillDLLPointers choosing the V07 or V09 interface by the version the
 * library reports, the errors that make a library unusable, and the helpers errmsg,
 * libraryLogLevel and logger_proxy. Tests that bind a library first create a StandIn from a build
 * path and set the version it reports, then open, bind and close it in that order.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "StandIn.h"
#include "TestLog.h"
#include "core/NRException.h"
#include "engine/Pelagor.h"
#include "libdc/LibdcLibrary.h"
#include "TestPaths.h"

namespace {

// Opens and closes at once, returning the NRException text, or "" when a library was found.
std::string openError() {
    try {
        void* handle = openDLLLibrary();
        closeDLLLibrary(handle);
    } catch (const NRException& e) {
        return e.what();
    }
    return "";
}

// The open is outside the try, so a load failure escapes; the handle is closed even when binding
// throws.
std::string bindError(StandIn&) {
    void* handle = openDLLLibrary();
    libdivecomputer_t table;
    std::string error;
    try {
        fillDLLPointers(handle, table);
    } catch (const NRException& e) {
        error = e.what();
    }
    closeDLLLibrary(handle);
    return error;
}

class LibdcLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::clear(); }
};

}  // namespace

TEST_F(LibdcLibraryTest, MissingLibraryNamesTheLoaderError) {
    // Overwrites any existing value; the variable is removed before asserting, so a failed
    // assertion cannot leave it set for the tests after.
    setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
    std::string error = openError();
    unsetenv("NERELIO_LIBDC_PATH");
    // rfind with position 0 is a starts-with check; the same text must also reach the log at ERROR
    // level.
    ASSERT_EQ(error.rfind("Impossible to load library : /nonexistent/libdivecomputer.so.0", 0), 0u)
        << error;
    EXPECT_TRUE(logHas("ERROR", error));
}

TEST_F(LibdcLibraryTest, WithoutASettingLooksBesideTheProgramThenAsksTheLoader) {
    unsetenv("NERELIO_LIBDC_PATH");
    std::string error = openError();
    // The search order can only be read from the failure message, so a machine where loading
    // succeeds cannot run this test.
    if (error.empty()) GTEST_SKIP() << "this machine has a libdivecomputer of its own";
    ASSERT_EQ(error.rfind("Impossible to load library : ", 0), 0u) << error;
    // Every place tried is named, in the order tried.
    const std::string beside = Pelagor::exeFolder();
    size_t at = 0;
    for (const std::string& place :
         {beside + "libdivecomputer.so.0", beside + "libdivecomputer.so", std::string("libdivecomputer.so.0")}) {
        // Each place must be followed by ":" and found after the previous one, which checks the
        // order: two names beside the program, then the loader's own search.
        const size_t found = error.find(place + ":", at);
        ASSERT_NE(found, std::string::npos) << place << " in " << error;
        at = found + place.size();
    }
}

// Versions up to 0.8.x bind the V07 parser calls and 0.9 or later, 1.0.0 included, bind V09;
// exactly one of the two parser sets may be bound, while the shared calls are always required.
TEST_F(LibdcLibraryTest, BindsTheInterfaceTheVersionNames) {
    struct Case {
        const char* build;
        unsigned version[3];
        LibdcInterface api;
    };
    const Case cases[] = {
        {TestPaths::standinV8, {0, 7, 0}, LibdcInterface::V07},
        {TestPaths::standinV8, {0, 8, 2}, LibdcInterface::V07},
        {TestPaths::standinV9, {0, 9, 0}, LibdcInterface::V09},
        {TestPaths::standinV9, {0, 10, 0}, LibdcInterface::V09},
        {TestPaths::standinV9, {1, 0, 0}, LibdcInterface::V09},
    };
    for (const Case& c : cases) {
        StandIn lib(c.build);
        for (int i = 0; i < 3; ++i) lib.script().version[i] = c.version[i];
        void* handle = openDLLLibrary();
        libdivecomputer_t table;
        ASSERT_NO_THROW(fillDLLPointers(handle, table)) << c.version[1];
        EXPECT_EQ(table.api, c.api) << c.version[1];
        bool v7 = c.api == LibdcInterface::V07;
        EXPECT_EQ(table.dc_parser_set_data != nullptr, v7);
        EXPECT_EQ(table.dc_parser_new_v7 != nullptr, v7);
        EXPECT_EQ(table.dc_parser_new_v9 != nullptr, !v7);
        EXPECT_NE(table.dc_serial_open, nullptr);
        EXPECT_NE(table.dc_iostream_close, nullptr);
        EXPECT_NE(table.dc_descriptor_get_transports, nullptr);
        // closeDLLLibrary takes the handle by reference: it returns 0 and leaves the handle null.
        EXPECT_EQ(closeDLLLibrary(handle), 0);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(LibdcLibraryTest, UnusableLibrariesFailWithAClearMessage) {
    struct Case {
        const char* build;
        unsigned version[3];
        const char* error;
    };
    const Case cases[] = {
        // Bound although never called: its absence still makes the library unusable.
        {TestPaths::standinNomodel, {0, 8, 0}, "Error fetching DLL pointer to dc_descriptor_get_model"},
        // A 0.9 library claiming 0.8 lacks the 0.8 entry point.
        {TestPaths::standinV9, {0, 8, 0}, "Error fetching DLL pointer to dc_parser_set_data"},
        {TestPaths::standinV8, {0, 6, 1},
         "The libdivecomputer library found is version 0.6.1; version 0.7 or later is needed"},
    };
    for (const Case& c : cases) {
        StandIn lib(c.build);
        for (int i = 0; i < 3; ++i) lib.script().version[i] = c.version[i];
        Logger::clear();
        EXPECT_EQ(bindError(lib), c.error);
        EXPECT_TRUE(logHas("ERROR", c.error)) << c.error;
    }
}

TEST_F(LibdcLibraryTest, StatusTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "Success"},          {-1, "Unsupported operation"}, {-2, "Invalid arguments"},
        {-3, "Out of memory"},   {-4, "No device found"},       {-5, "Access denied"},
        {-6, "Input/output error"}, {-7, "Timeout"},            {-8, "Protocol error"},
        {-9, "Data format error"}, {-10, "Cancelled"},          {1, "Unknown error"},
        {-11, "Unknown error"},
    };
    // 0 to -10 have texts; any other status, positive or below -10, falls back to "Unknown error".
    for (const auto& c : cases) EXPECT_STREQ(errmsg(c.first), c.second) << c.first;
}

TEST_F(LibdcLibraryTest, LibraryLevelFollowsTheLogThreshold) {
    const std::pair<const char*, int> cases[] = {
        {"DEBUG", 4}, {"INFO", 3}, {"WARNING", 2}, {"ERROR", 1}, {"CRITICAL", 1}, {"LDC", 2}, {"", 2},
    };
    // DEBUG and INFO raise the library's level; CRITICAL matches ERROR, and "LDC" or an empty
    // threshold falls back to 2, the same as WARNING.
    for (const auto& c : cases) EXPECT_EQ(libraryLogLevel(c.first), c.second) << c.first;
}

TEST_F(LibdcLibraryTest, LibraryMessagesBecomeLdcLinesNamedByBaseName) {
    struct Case {
        const char* file;
        const char* base;
    };
    const Case cases[] = {
        {"src/suunto_vyper.c", "suunto_vyper.c"},
        {"a/b/", "b/"},
        {"C:\\build\\src\\mares.c", "mares.c"},
        {"device.c", "device.c"},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        Logger::clear();
        logger_proxy(nullptr, 4, c.file, 77, "fn", "hello", nullptr);
        ASSERT_EQ(Logger::logs.size(), 1u);
        const std::string& line = Logger::logs.front();
        EXPECT_NE(line.find(" - LDC      - " + std::string(c.base) + " @ 77 - In fn: hello"),
                  std::string::npos)
            << line;
    }
    Logger::clear();
    // A null function and a null message are printed as empty text, giving "In : ".
    logger_proxy(nullptr, 4, "x.c", 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(logMessages("LDC"), std::vector<std::string>{"In : "});
}
