#pragma once
#include <map>
#include <string>

// What the service client keeps between runs, supplied by its owner: the saved session and the
// uploads that did not reach the service. The client itself knows no files or keyrings.
class ClientStore {
public:
    virtual ~ClientStore() = default;

    // The saved session text; empty when there is none.
    virtual std::string loadSession() = 0;
    // Replaces the saved session; throws NRException with the reason when it cannot be kept.
    virtual void saveSession(const std::string& session) = 0;
    // Keeps the form of an upload that did not reach the service as an offline record and
    // returns its number; throws NRException with the reason when it cannot be kept.
    virtual int keepOfflineRecord(const std::map<std::string, std::string>& form) = 0;
    // The completion address of the last resent offline record.
    virtual void saveCompletionUrl(const std::string& url) = 0;
};
