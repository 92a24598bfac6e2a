#pragma once
#include <atomic>
#include <string>

#include "computers/ComputerStatus.h"
#include "computers/ComputerSupport.h"
#include "core/NRException.h"

// Raised by a driver that stopped because cancel() was called; the job uploads nothing then.
class DownloadCancelled : public NRException {
public:
    DownloadCancelled() : NRException("Download cancelled") {}
};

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
    // Asks the download to stop at its next packet or block; returns at once, from any thread.
    // A request made before the download starts is kept: that download stops at once.
    virtual void cancel();
    bool cancel_requested() const { return m_cancel.load(); }

    int get_all_dives(std::string& xml);

protected:
    // Throws DownloadCancelled once cancel() was called; drivers call it between exchanges.
    void check_cancel() const;

private:
    std::atomic<bool> m_cancel{false};
};
