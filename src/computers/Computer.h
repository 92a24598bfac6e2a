#pragma once
#include <string>

#include "computers/ComputerStatus.h"
#include "computers/ComputerSupport.h"

// A dive computer driver. The upload job runs get_all_dives on its worker thread while the
// windows poll get_status and may call cancel from the main thread.
class Computer {
public:
    // Appends the dive document of every dive in the computer to xml; failures throw.
    virtual int _get_all_dives(std::string& xml);
    // Replaces dump with the raw memory as upper-case hex.
    virtual int _dump(std::string& dump);
    virtual ~Computer();
    virtual ComputerStatus get_status();
    virtual void cancel();

    int get_all_dives(std::string& xml);
};
