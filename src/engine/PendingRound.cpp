/*
 * Turns each pending upload's resend into a Step and walks the pending list in order. attempt() is
 * the single place that maps what UploadHistory::resend returns or throws onto an Outcome, and it
 * logs every outcome other than Sent and SentElsewhere. run() reads the pending entries once and
 * calls attempt() for each, passing the count still pending. It appends every Step to the Report
 * and stops at Offline, Busy or SessionRefused, or when keepGoing says no; any other outcome goes
 * on to the next entry.
 */
#include "engine/PendingRound.h"

#include <exception>

#include "api/SessionRefused.h"
#include "core/Logger.h"

// SentElsewhere steps are left out, so only uploads that this round itself got taken are listed.
std::vector<UploadHistory::Entry> PendingRound::Report::sent() const {
    std::vector<UploadHistory::Entry> entries;
    for (const Step& step : steps)
        if (step.outcome == Outcome::Sent) entries.push_back(step.entry);
    return entries;
}

std::string PendingRound::describe(const UploadHistory::Entry& entry) {
    const std::string content = UploadHistory::describe({entry.computer, entry.dives});
    // When the description of computer and dives is empty, the entry's date is used instead.
    return content.empty() ? entry.date : content;
}

PendingRound::Step PendingRound::attempt(const UploadHistory::Entry& entry, size_t listedPending,
                                         const UserStores& stores) {
    // Starts as Failed with no message, so a resend value that no case names stays Failed.
    Step step{entry, Outcome::Failed, std::string()};
    try {
        switch (UploadHistory::resend(entry.number, listedPending, stores)) {
        case UploadHistory::Resend::Sent:
            step.outcome = Outcome::Sent;
            break;
        case UploadHistory::Resend::AlreadySent:
            step.outcome = Outcome::SentElsewhere;
            break;
        case UploadHistory::Resend::Offline:
            step.outcome = Outcome::Offline;
            break;
        case UploadHistory::Resend::Busy:
            step.outcome = Outcome::Busy;
            break;
        case UploadHistory::Resend::NothingToSend:
            step.outcome = Outcome::NothingToSend;
            break;
        }
    } catch (const SessionRefused& e) {
        // Handlers are tried in order, so a SessionRefused is caught here before the
        // ServiceRefusal and std::exception handlers below.
        step = {entry, Outcome::SessionRefused, e.what()};
    } catch (const ServiceRefusal& e) {
        step = {entry, Outcome::Refused, e.what()};
    } catch (const std::exception& e) {
        step = {entry, Outcome::Failed, e.what()};
    } catch (...) {
        step = {entry, Outcome::Failed, "Unexpected error"};
    }
    if (step.outcome != Outcome::Sent && step.outcome != Outcome::SentElsewhere)
        LOG_INFO("Pending upload %d was not sent%s%s", entry.number, step.message.empty() ? "" : ": ",
                 step.message.c_str());
    return step;
}

PendingRound::Report PendingRound::run(const OnStep& onStep, const KeepGoing& keepGoing, const UserStores& stores) {
    Report report;
    std::vector<UploadHistory::Entry> entries = UploadHistory::allPending(stores);
    if (!entries.empty()) LOG_INFO("Sending %zu pending upload(s) again", entries.size());
    // left counts the entries still pending. With three entries and the first sent, the second
    // attempt is told 2.
    size_t left = entries.size();
    for (const UploadHistory::Entry& entry : entries) {
        // An empty keepGoing never stops the round.
        if (keepGoing && !keepGoing()) {
            report.end = End::Stopped;
            break;
        }
        report.steps.push_back(attempt(entry, left, stores));
        const Step& step = report.steps.back();
        bool last = true;
        switch (step.outcome) {
        case Outcome::Sent:
        case Outcome::SentElsewhere:
            --left;
            last = false;
            break;
        case Outcome::Offline:
            report.end = End::Offline;
            break;
        case Outcome::Busy:
            report.end = End::Busy;
            break;
        case Outcome::SessionRefused:
            // Every later record would be refused the same way: they all stay for the new session.
            report.end = End::SessionRefused;
            report.message = step.message;
            break;
        case Outcome::Refused:
        case Outcome::NothingToSend:
        case Outcome::Failed:
            last = false;
            break;
        }
        // onStep also sees the step that ends the round, before the loop breaks.
        if (onStep) onStep(step);
        if (last) break;
    }
    return report;
}
