/*
 * Runs one resend or one round on a single worker thread and hands its result to a polling caller
 * once. launch() clears the stored results under the mutex and sets m_running before the thread
 * starts. Each worker stores its result under the mutex and clears m_running as its last step.
 * take() and takeRound() return nothing while m_running is set, and they empty what they return,
 * so each result is given out once. The thread is joined before the next launch and in the
 * destructor.
 */
#include "engine/ResendJob.h"

#include <exception>

#include "core/Logger.h"
#include "engine/UploadHistory.h"

ResendJob::ResendJob(const UserStores& stores) : m_stores(stores) {}

ResendJob::~ResendJob() {
    if (m_thread.joinable()) m_thread.join();
}

bool ResendJob::launch(std::function<void()> body) {
    if (m_running.load()) return false;
    // The last worker has ended (it clears the flag as its last step): collect it first.
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A result not taken before the next launch is dropped here.
        m_result = Result();
        m_round = PendingRound::Report();
        m_roundEnded = false;
    }
    m_running = true;
    try {
        m_thread = std::thread(std::move(body));
    } catch (...) {
        // The flag is cleared again when the thread cannot be created, so later launches are not
        // refused.
        m_running = false;
        throw;
    }
    return true;
}

bool ResendJob::start(int historyNumber, size_t listedPending) {
    return launch([this, historyNumber, listedPending] { run(historyNumber, listedPending); });
}

bool ResendJob::startRound(PendingRound::KeepGoing keepGoing) {
    return launch([this, keepGoing] { runRound(keepGoing); });
}

void ResendJob::runRound(PendingRound::KeepGoing keepGoing) {
    PendingRound::Report report;
    try {
        // No OnStep is passed: callers see the round only through takeRound at its end.
        report = PendingRound::run(PendingRound::OnStep(), keepGoing, m_stores);
    } catch (const std::exception& e) {
        // The history could not be read: nothing was sent; the next round tries again.
        LOG_WARNING("The pending uploads could not be sent: %s", e.what());
        // The report then has no steps and ends as Stopped.
        report.end = PendingRound::End::Stopped;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_round = report;
        m_roundEnded = true;
    }
    m_running = false;
}

bool ResendJob::takeRound(PendingRound::Report& report) {
    if (m_running.load()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_roundEnded tells a finished round apart from the default Report, which also has no steps.
    if (!m_roundEnded) return false;
    report = m_round;
    m_roundEnded = false;
    return true;
}

namespace {

// How the diver hears of a step: a resend another program did counts as sent, and a resend that
// waited too long for another program is one to choose again.
ResendJob::Result resultOf(const PendingRound::Step& step) {
    using O = PendingRound::Outcome;
    using R = ResendJob::Outcome;
    const int number = step.entry.number;
    switch (step.outcome) {
    case O::Sent:
    case O::SentElsewhere:
        return {R::Sent, step.message, number};
    case O::Offline:
        return {R::Offline, step.message, number};
    case O::NothingToSend:
        return {R::NothingToSend, step.message, number};
    case O::SessionRefused:
        return {R::SessionRefused, step.message, number};
    case O::Refused:
        return {R::Refused, step.message, number};
    case O::Busy:
        // Busy is shown as a failure, with words telling the diver to choose the entry again.
        return {R::Failed, "Another program is sending your pending uploads. Choose this one again in a moment.",
                number};
    case O::Failed:
        break;
    }
    return {R::Failed, step.message, number};
}

}  // namespace

void ResendJob::run(int historyNumber, size_t listedPending) {
    const Result result =
        resultOf(PendingRound::attempt(UploadHistory::entry(historyNumber, m_stores), listedPending, m_stores));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
    }
    m_running = false;
}

ResendJob::Result ResendJob::take() {
    if (m_running.load()) return Result();
    std::lock_guard<std::mutex> lock(m_mutex);
    Result result = m_result;
    m_result = Result();
    return result;
}
