/*
 * Sends one pending entry two ways, through a PendingRound and through a ResendJob, each on its
 * own OwnStores, and checks that every case ends the same way in both. Each case sets the send's
 * answer and the entry's state, and another ResendLock stands for another program sending. The
 * process-wide settings lock wait is shortened for the test and restored at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "OwnStores.h"
#include "api/SessionRefused.h"
#include "engine/OfflineRecords.h"
#include "engine/PendingRound.h"
#include "engine/ResendJob.h"
#include "engine/ResendLock.h"
#include "engine/UploadHistory.h"

namespace {

// The resend of one entry the diver chose and a round's step over the same entry come to the
// same outcome, whatever the send answers.
TEST(ResendJobTest, OneEntryResendTellsWhatARoundsStepTells) {
    // Kept stores a form with OfflineRecords::keep. SentElsewhere marks the entry not pending once
    // it is listed. NoRecord writes only the settings counters. LockedElsewhere has a second
    // ResendLock hold the lock.
    enum class Setup { Kept, SentElsewhere, NoRecord, LockedElsewhere };
    using O = PendingRound::Outcome;
    using J = ResendJob::Outcome;
    using E = PendingRound::End;
    // Wraps a fixed status as the send's answer; in the cases, status 0 stands for the service
    // being down.
    const auto status = [](int s) { return std::function<int()>([s] { return s; }); };
    const char* const busyText = "Another program is sending your pending uploads. Choose this one again in a moment.";
    struct Case {
        const char* name;
        Setup setup;
        std::function<int()> answer;  // the send's status, or it throws
        O step;
        E end;
        J job;
        const char* message;  // of the step and the job alike, but for Busy
    };
    const Case cases[] = {
        {"taken", Setup::Kept, status(200), O::Sent, E::Done, J::Sent, ""},
        {"service down", Setup::Kept, status(0), O::Offline, E::Offline, J::Offline, ""},
        {"session refused", Setup::Kept, [] () -> int { throw SessionRefused("Sign in again"); }, O::SessionRefused,
         E::SessionRefused, J::SessionRefused, "Sign in again"},
        {"upload refused", Setup::Kept, [] () -> int { throw ServiceRefusal("Dive log is full", 422); }, O::Refused,
         E::Done, J::Refused, "Dive log is full"},
        {"reply not understood", Setup::Kept, [] () -> int { throw std::runtime_error("Malformed reply"); },
         O::Failed, E::Done, J::Failed, "Malformed reply"},
        {"sent by another program", Setup::SentElsewhere, status(200), O::SentElsewhere, E::Done, J::Sent, ""},
        {"dives not kept", Setup::NoRecord, status(200), O::NothingToSend, E::Done, J::NothingToSend, ""},
        {"another program sending", Setup::LockedElsewhere, status(200), O::Busy, E::Busy, J::Failed, busyText},
    };
    // Saved here and put back at the end, since the wait is static and other tests read it.
    const auto waitFor = SettingsProfile::lockWait();
    SettingsProfile::setLockWait(std::chrono::milliseconds(50));
    // One pending entry, number 0, set up as the case has it; the round needs it still listed.
    const auto prepare = [](OwnStores& own, const Case& c) {
        own.stores.send = [&c](const OfflineRecords::Form&) { return c.answer(); };
        if (c.setup == Setup::NoRecord) {
            // The settings list entry 0 as pending, but no form is kept for it, so there is
            // nothing to send.
            own.settings.store({{"maximumNumber", "0"}, {"isPending0", "true"}, {"checkPendingUpload", "yes"}});
        } else {
            OfflineRecords::keep({{"xmlFormSend", "<PROFILE/>"}, {"logFormSend", "log"}}, {}, own);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnStores forRound, forJob;
        prepare(forRound, c);
        prepare(forJob, c);
        std::unique_ptr<ResendLock> other;
        if (c.setup == Setup::LockedElsewhere) {
            // A wait of 0 takes the lock at once or not at all; the assert makes sure it was
            // taken, or the Busy case would test nothing.
            other.reset(new ResendLock(forRound.settings.path(), std::chrono::milliseconds(0)));
            ASSERT_TRUE(other->held());
        }
        // Another program files it between the round's listing and its resend.
        const PendingRound::Report round = PendingRound::run({}, [&] {
            if (c.setup == Setup::SentElsewhere) forRound.settings.write("isPending0", "false");
            return true;
        }, forRound);
        ASSERT_EQ(round.steps.size(), 1u);
        EXPECT_EQ(round.steps[0].outcome, c.step);
        // A Busy step carries no message; only the job's result carries busyText.
        EXPECT_EQ(round.steps[0].message, c.step == O::Busy ? "" : c.message);
        // The end is not the step's outcome: a refused or failed upload still ends the round as
        // Done, while Offline, SessionRefused and Busy end it with their own reason.
        EXPECT_EQ(round.end, c.end);
        // Lets go of the lock on the round's stores before the job's half of the case.
        other.reset();

        // The job's stores are in another folder, so the lock on its settings path needs its own
        // holder.
        if (c.setup == Setup::LockedElsewhere)
            other.reset(new ResendLock(forJob.settings.path(), std::chrono::milliseconds(0)));
        if (c.setup == Setup::SentElsewhere) forJob.settings.write("isPending0", "false");
        ResendJob job(forJob);
        ASSERT_TRUE(job.start(0, 1));
        // Ten seconds bounds the poll, so a job that never ends fails the test instead of hanging
        // it.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (job.running() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const ResendJob::Result result = job.take();
        EXPECT_EQ(result.outcome, c.job);
        EXPECT_EQ(result.message, c.message);
        // History number 0 matches the single pending entry the case set up.
        EXPECT_EQ(result.historyNumber, 0);
    }
    SettingsProfile::setLockWait(waitFor);
}

}  // namespace
