#include "engine/ResendJob.h"

#include <exception>

#include "api/SessionRefused.h"
#include "core/Logger.h"
#include "engine/UploadHistory.h"

ResendJob::~ResendJob() {
    if (m_thread.joinable()) m_thread.join();
}

bool ResendJob::start(int historyNumber, size_t listedPending) {
    if (m_running.load()) return false;
    // The last worker has ended (it clears the flag as its last step): collect it first.
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = Result();
    }
    m_running = true;
    try {
        m_thread = std::thread(&ResendJob::run, this, historyNumber, listedPending);
    } catch (...) {
        m_running = false;
        throw;
    }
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
