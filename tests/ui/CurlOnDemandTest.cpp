// The agent's stand-ins for libcurl: nothing is loaded until the first call, every kind of option
// reaches the library intact, and a library that cannot be loaded fails each call cleanly.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ui/CurlOnDemand.h"

namespace {

bool curlMapped() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (std::string(info->dlpi_name).find("libcurl") != std::string::npos) *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

TEST(CurlOnDemandTest, LoadedAtTheFirstRequestWithEveryKindOfOptionIntact) {
    // What a static initialiser does at start loads nothing.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    EXPECT_FALSE(CurlOnDemand::loaded());
    EXPECT_FALSE(curlMapped());

    char name[] = "/tmp/curl-on-demand-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(name) << "0123456789";
    const std::string url = std::string("file://") + name;

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr) << CurlOnDemand::problem();
    EXPECT_TRUE(CurlOnDemand::loaded());
    EXPECT_TRUE(curlMapped());
    std::string body;
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);                    // a pointer
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);            // a function
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L), CURLE_OK);                       // a long
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(4)), CURLE_OK);     // an offset
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(body, "456789");
    curl_off_t size = 0;
    EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(size, 6);

    // An offset past the end is refused by the library itself, so it arrived as what it was.
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(11)), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_BAD_DOWNLOAD_RESUME);
    EXPECT_STRNE(curl_easy_strerror(CURLE_BAD_DOWNLOAD_RESUME), "the network library could not be loaded");
    curl_easy_cleanup(curl);
    unlink(name);
    curl_global_cleanup();
}

TEST(CurlOnDemandTest, AMissingLibraryFailsEachCallWithTheReason) {
    // A fresh process: the library is loaded once per process.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            setenv("NERELIO_CURL_LIBRARY", "/nonexistent/libcurl.so.4", 1);
            curl_global_init(CURL_GLOBAL_ALL);
            const bool ok = curl_easy_init() == nullptr && curl_url() == nullptr &&
                            curl_easy_setopt(nullptr, CURLOPT_NOPROGRESS, 1L) == CURLE_FAILED_INIT &&
                            curl_easy_perform(nullptr) == CURLE_FAILED_INIT && !CurlOnDemand::loaded() &&
                            CurlOnDemand::problem().find("/nonexistent/libcurl.so.4") != std::string::npos;
            curl_global_cleanup();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
