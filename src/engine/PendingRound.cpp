#include "engine/PendingRound.h"

#include <exception>

#include "api/SessionRefused.h"
#include "core/Logger.h"

std::vector<UploadHistory::Entry> PendingRound::Report::sent() const {
    std::vector<UploadHistory::Entry> entries;
    for (const Step& step : steps)
        if (step.outcome == Outcome::Sent) entries.push_back(step.entry);
    return entries;
}

std::string PendingRound::describe(const UploadHistory::Entry& entry) {
    const std::string content = UploadHistory::describe({entry.computer, entry.dives});
    return content.empty() ? entry.date : content;
}

PendingRound::Report PendingRound::run(const OnStep& onStep, const KeepGoing& keepGoing) {
    Report report;
    std::vector<UploadHistory::Entry> entries = UploadHistory::allPending();
    if (!entries.empty()) LOG_INFO("Sending %zu pending upload(s) again", entries.size());
    size_t left = entries.size();
    for (const UploadHistory::Entry& entry : entries) {
        if (keepGoing && !keepGoing()) {
            report.end = End::Stopped;
            break;
        }
        Step step{entry, Outcome::Failed, std::string()};
        bool last = false;
        try {
            switch (UploadHistory::resend(entry.number, left)) {
            case UploadHistory::Resend::Sent:
                step.outcome = Outcome::Sent;
                break;
            case UploadHistory::Resend::AlreadySent:
                step.outcome = Outcome::SentElsewhere;
                break;
            case UploadHistory::Resend::Offline:
                step.outcome = Outcome::Offline;
                report.end = End::Offline;
                last = true;
                break;
            case UploadHistory::Resend::Busy:
                step.outcome = Outcome::Busy;
                report.end = End::Busy;
                last = true;
                break;
            case UploadHistory::Resend::NothingToSend:
                step.outcome = Outcome::NothingToSend;
                break;
            }
        } catch (const SessionRefused& e) {
            // Every later record would be refused the same way: they all stay for the new session.
            step = {entry, Outcome::SessionRefused, e.what()};
            report.end = End::SessionRefused;
            report.message = e.what();
            last = true;
        } catch (const ServiceRefusal& e) {
            step = {entry, Outcome::Refused, e.what()};
        } catch (const std::exception& e) {
            step = {entry, Outcome::Failed, e.what()};
        } catch (...) {
            step = {entry, Outcome::Failed, "Unexpected error"};
        }
        if (step.outcome == Outcome::Sent || step.outcome == Outcome::SentElsewhere) --left;
        if (step.outcome != Outcome::Sent && step.outcome != Outcome::SentElsewhere)
            LOG_INFO("Pending upload %d was not sent%s%s", entry.number, step.message.empty() ? "" : ": ",
                     step.message.c_str());
        report.steps.push_back(step);
        if (onStep) onStep(report.steps.back());
        if (last) break;
    }
    return report;
}
