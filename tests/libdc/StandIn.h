#pragma once
#include <string>

#include "standin_control.h"

// Holds one build of the stand-in library open for a test and resets its script, so the
// bridge's own open and close of the same file keep the script and the record.
class StandIn {
public:
    // Opens the build and points the agent's library setting at it.
    explicit StandIn(const std::string& path);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    standin_script& script() { return *script_; }
    const standin_record& record() const { return *record_; }
    void reset();

private:
    void* handle_ = nullptr;
    standin_script* script_ = nullptr;
    standin_record* record_ = nullptr;
    void (*reset_)() = nullptr;
};
