#pragma once
#include <string>

// The agent maps libcurl (and the TLS, Kerberos and LDAP libraries it brings, about 7 MB) only
// when it first talks to the service, not for weeks in the tray. Linked into the agent alone, the
// functions in CurlOnDemand.cpp stand in for libcurl's own: the first call loads the library and
// forwards to it. A library that cannot be loaded makes every call fail with CURLE_FAILED_INIT
// (or NULL) and problem() says why; the service client reports that like any transport error.
class CurlOnDemand {
public:
    // The library was loaded (a first call was made and it succeeded).
    static bool loaded();
    // Why the library could not be loaded; empty when it was, or was not tried yet.
    static std::string problem();
    // The library file: NERELIO_CURL_LIBRARY when set, else libcurl's soname.
    static std::string libraryName();
};
