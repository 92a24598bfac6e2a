#include "engine/ResendJob.h"

#include <exception>

#include "api/SessionRefused.h"
#include "core/Logger.h"
#include "engine/UploadHistory.h"

ResendJob::~ResendJob() {
    if (m_thread.joinable()) m_thread.join();
}

bool ResendJob::launch(std::function<void()> body) {
    if (m_running.load()) return false;
    // The last worker has ended (it clears the flag as its last step): collect it first.
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = Result();
        m_round = PendingRound::Report();
        m_roundEnded = false;
    }
    m_running = true;
    try {
        m_thread = std::thread(std::move(body));
    } catch (...) {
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
        report = PendingRound::run(PendingRound::OnStep(), keepGoing);
    } catch (const std::exception& e) {
        // The history could not be read: nothing was sent; the next round tries again.
        LOG_WARNING("The pending uploads could not be sent: %s", e.what());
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
    if (!m_roundEnded) return false;
    report = m_round;
    m_roundEnded = false;
    return true;
}

void ResendJob::run(int historyNumber, size_t listedPending) {
    Result result;
    result.historyNumber = historyNumber;
    try {
        switch (UploadHistory::resend(historyNumber, listedPending)) {
        case UploadHistory::Resend::Sent:
            result.outcome = Outcome::Sent;
            break;
        case UploadHistory::Resend::Offline:
            result.outcome = Outcome::Offline;
            break;
        case UploadHistory::Resend::NothingToSend:
            result.outcome = Outcome::NothingToSend;
            break;
        case UploadHistory::Resend::AlreadySent:
            // Another program sent it meanwhile: for the diver it went, once.
            result.outcome = Outcome::Sent;
            break;
        case UploadHistory::Resend::Busy:
            result = {Outcome::Failed,
                      "Another program is sending your pending uploads. Choose this one again in a moment.",
                      historyNumber};
            break;
        }
    } catch (const SessionRefused& e) {
        result = {Outcome::SessionRefused, e.what(), historyNumber};
    } catch (const ServiceRefusal& e) {
        result = {Outcome::Refused, e.what(), historyNumber};
    } catch (const std::exception& e) {
        result = {Outcome::Failed, e.what(), historyNumber};
    } catch (...) {
        result = {Outcome::Failed, "Unexpected error", historyNumber};
    }
    if (result.outcome != Outcome::Sent) LOG_INFO("Pending upload %d was not sent", historyNumber);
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
