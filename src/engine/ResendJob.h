#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/PendingRound.h"

// Sends one pending upload again (UploadHistory::resend), or runs a round over all of them
// (PendingRound), on a worker thread of its own, so the windows stay responsive while the service
// answers slowly. One resend or round at a time; the windows poll for the outcome.
class ResendJob {
public:
    enum class Outcome {
        None,            // nothing has ended since the last take
        Sent,            // filed as finished
        Offline,         // the service is still unreachable; nothing changed
        NothingToSend,   // the entry has no dives kept; nothing changed
        SessionRefused,  // the service refused the session; message holds its words
        Refused,         // the service refused the upload; message holds its words
        Failed,          // anything else; message holds what went wrong
    };
    struct Result {
        Outcome outcome = Outcome::None;
        std::string message;
        int historyNumber = -1;  // the entry it was about; -1 for None
    };

    // Works on stores, which must outlive it.
    explicit ResendJob(const UserStores& stores = UserStores::user());
    // Waits for a running resend: stop() first when it must end soon.
    ~ResendJob();
    ResendJob(const ResendJob&) = delete;
    ResendJob& operator=(const ResendJob&) = delete;

    // Starts the resend of history entry historyNumber, as a round's step over that entry alone;
    // false, starting nothing, while one runs.
    bool start(int historyNumber, size_t listedPending);
    bool running() const { return m_running.load(); }
    // The outcome of the resend that ended, once; None while it runs or after it was taken.
    Result take();

    // Starts a round over every pending upload; false, starting nothing, while a resend or a
    // round runs. keepGoing is asked on the worker before each upload.
    bool startRound(PendingRound::KeepGoing keepGoing = PendingRound::KeepGoing());
    // The report of the round that ended, once: false while it runs or after it was taken.
    bool takeRound(PendingRound::Report& report);

private:
    void run(int historyNumber, size_t listedPending);
    void runRound(PendingRound::KeepGoing keepGoing);
    // Collects the last worker and starts body on a new one; false while one runs.
    bool launch(std::function<void()> body);

    const UserStores& m_stores;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    Result m_result;
    PendingRound::Report m_round;
    bool m_roundEnded = false;
};
