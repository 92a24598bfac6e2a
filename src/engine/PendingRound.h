#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/UploadHistory.h"

// One round of resends: every pending upload, oldest first, one at a time, each with its own
// Idempotency-Key and under the lock shared by the user's programs (UploadHistory::resend). What
// the service takes moves to "Last uploads". The service still down or busy elsewhere ends the
// round changing nothing; a refused session ends it keeping every record; a refusal of one
// upload keeps that one and goes on with the next.
class PendingRound {
public:
    enum class Outcome {
        Sent,            // the service took it: filed as finished
        SentElsewhere,   // another program sent it meanwhile: filed once, not sent again
        Offline,         // the service is unreachable: the round ends
        Busy,            // another program is sending pending uploads: the round ends
        SessionRefused,  // the round ends; message holds the service's words
        Refused,         // the service refused this upload; message holds its words
        NothingToSend,   // its dives were not kept; it stays listed
        Failed,          // anything else; message says what
    };
    // Why a round ended.
    enum class End { Done, Offline, Busy, SessionRefused, Stopped };

    struct Step {
        UploadHistory::Entry entry;
        Outcome outcome;
        std::string message;
    };
    struct Report {
        End end = End::Done;
        std::vector<Step> steps;  // in the order taken
        std::string message;      // the session refusal's words
        // The entries the service took in this round.
        std::vector<UploadHistory::Entry> sent() const;
        // Nothing pending was tried: there was none (or the round was stopped before the first).
        bool empty() const { return steps.empty(); }
    };

    // Called after each upload tried, on the round's thread.
    using OnStep = std::function<void(const Step&)>;
    // Asked before each upload; false ends the round (End::Stopped), leaving the rest pending.
    using KeepGoing = std::function<bool()>;

    static Report run(const OnStep& onStep = OnStep(), const KeepGoing& keepGoing = KeepGoing(),
                      const UserStores& stores = UserStores::user());

    // Sends one pending upload again (UploadHistory::resend) and says how that went: the one place
    // where what a resend returns or throws becomes an outcome, for a round's steps and for the
    // resend of one entry the diver chose. listedPending: the pending entries the diver saw.
    static Step attempt(const UploadHistory::Entry& entry, size_t listedPending,
                        const UserStores& stores = UserStores::user());

    // "Mares M2, 3 dives": the entry as notifications and the command line name it; its date when
    // it was recorded without its content.
    static std::string describe(const UploadHistory::Entry& entry);
};
