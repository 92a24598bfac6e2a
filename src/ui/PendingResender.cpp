/*
 * Sends pending uploads again in the background, on a one-shot retry timer. Each firing of the
 * retry timer calls attempt(). attempt() starts a round on the tray's shared ResendJob only when
 * no upload or tray resend is running, the user is signed in after a refusal, and something is
 * pending. A 200 ms poll timer then waits for takeRound to hand back the report. finished() picks
 * the next wait from ResendBackoff according to how the round ended, and raises a desktop
 * notification for sent uploads or a refused session.
 */
#include "ui/PendingResender.h"

#include <algorithm>
#include <exception>

#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "engine/ResendJob.h"
#include "platform/DesktopNotifier.h"
#include "platform/NetworkMonitor.h"
#include "ui/MainFrame.h"
#include "ui/PelagorApp.h"
#include "ui/PelagorTaskBarIcon.h"

namespace {

// Both timers deliver wxEVT_TIMER to this handler; the ids keep the retry and poll handlers apart.
const int kRetryTimerId = 310;
const int kPollTimerId = 311;
// A moment after start and after a network change (which comes in bursts), so the desktop and
// the link settle first.
const std::chrono::milliseconds kSoon(2000);
// How often onPollTimer asks the shared job whether the round has ended.
const int kPollMs = 200;

}  // namespace

const char* const PendingResender::signInSummary = "Sign in to send your pending uploads";

PendingResender::PendingResender() : m_retry(this, kRetryTimerId), m_poll(this, kPollTimerId) {
    Bind(wxEVT_TIMER, &PendingResender::onRetryTimer, this, kRetryTimerId);
    Bind(wxEVT_TIMER, &PendingResender::onPollTimer, this, kPollTimerId);
}

// Stopped here so that neither timer fires into a handler that is being destroyed.
PendingResender::~PendingResender() {
    m_retry.Stop();
    m_poll.Stop();
}

void PendingResender::start() {
    // Only a link becoming available asks for a round; losing the network does nothing.
    m_network.reset(new NetworkMonitor([this](bool available) {
        if (available) trySoon("the network changed");
    }));
    Logger::append("Pending uploads are sent again by themselves; the first wait is " +
                   std::to_string(m_backoff.first().count() / 1000) + " s");
    // The first look comes at the shorter of kSoon and the backoff's first wait: a first wait of
    // 60 s would give 2 s.
    schedule(std::min(kSoon, m_backoff.first()));
}

void PendingResender::trySoon(const std::string& why) {
    // A round already running is left alone; its end schedules the next look anyway.
    if (m_roundRunning) return;
    Logger::append("Pending uploads will be tried again soon: " + why);
    schedule(std::min(kSoon, m_backoff.first()));
}

void PendingResender::schedule(std::chrono::milliseconds wait) {
    // StartOnce restarts the timer, so a later call replaces a pending one. The wait is floored at
    // 1 ms, so a zero or negative wait fires after 1 ms.
    m_retry.StartOnce(static_cast<int>(std::max<long long>(1, wait.count())));
}

void PendingResender::onRetryTimer(wxTimerEvent&) { attempt(); }

void PendingResender::attempt() {
    // A retry that lands while a round runs is dropped; onPollTimer will schedule again.
    if (m_roundRunning) return;
    // The diver's own work goes first; the next look comes after the usual wait.
    if (PelagorApp::uploadUnderWay() || PelagorTaskBarIcon::resendJob().running()) {
        schedule(m_backoff.first());
        return;
    }
    // After a refused session, rounds resume only once the session has a user name again.
    if (m_waitingForSignIn) {
        if (Pelagor::instance()->getLogedUser().empty()) {
            schedule(m_backoff.first());
            return;
        }
        m_waitingForSignIn = false;
    }
    std::vector<UploadHistory::Entry> pending;
    // A failure to read is logged and handled like an empty list: the usual wait, then another
    // look.
    try {
        pending = UploadHistory::allPending();
    } catch (const std::exception& e) {
        Logger::append(std::string("Unable to read the pending uploads: ") + e.what());
    }
    if (pending.empty()) {
        schedule(m_backoff.first());
        return;
    }
    bool started = false;
    // The predicate lets the job check before each upload whether the user's own upload job
    // started meanwhile.
    try {
        // Before each upload: a job the diver started meanwhile wins, the rest waits.
        started = PelagorTaskBarIcon::resendJob().startRound([] { return !Pelagor::instance()->isUploadDivesRuning(); });
    } catch (const std::exception& e) {
        Logger::append(std::string("Unable to start sending the pending uploads: ") + e.what());
    }
    // Not started, for example because the job could not begin a round: try again after the usual
    // wait.
    if (!started) {
        schedule(m_backoff.first());
        return;
    }
    // From here only onPollTimer clears the flag, once the job hands back the round's report.
    m_roundRunning = true;
    m_poll.Start(kPollMs, wxTIMER_CONTINUOUS);
}

void PendingResender::onPollTimer(wxTimerEvent&) {
    PendingRound::Report report;
    // takeRound returns false while the round is still going, and the poll keeps ticking.
    if (!PelagorTaskBarIcon::resendJob().takeRound(report)) return;
    m_poll.Stop();
    m_roundRunning = false;
    finished(report);
}

void PendingResender::finished(const PendingRound::Report& report) {
    const std::vector<UploadHistory::Entry> sent = report.sent();
    // Any upload sent means the service answered, so the backoff starts over before the
    // notification.
    if (!sent.empty()) {
        m_backoff.reset();
        notifySent(sent);
    }
    switch (report.end) {
    case PendingRound::End::Done: {
        // Records the service refused stay: they are tried again, but not at once.
        bool left = false;
        // A failure to re-read counts as nothing left, which gives the shorter first wait.
        try {
            left = !UploadHistory::allPending().empty();
        } catch (const std::exception&) {
        }
        schedule(left ? m_backoff.failed() : m_backoff.first());
        break;
    }
    case PendingRound::End::Offline: {
        // The wait is taken once, so the log line and the timer show the same number.
        const auto wait = m_backoff.failed();
        Logger::append("The service is still unreachable; pending uploads are tried again in " +
                       std::to_string(wait.count() / 1000) + " s");
        schedule(wait);
        break;
    }
    case PendingRound::End::SessionRefused:
        // Later attempts wait on this until a user is signed in again.
        m_waitingForSignIn = true;
        notifySessionRefused(report.message);
        schedule(m_backoff.first());
        break;
    // A busy or stopped round is no failure: the usual wait, with the backoff untouched.
    case PendingRound::End::Busy:
    case PendingRound::End::Stopped:
        schedule(m_backoff.first());
        break;
    }
}

std::string PendingResender::sentSummary() { return "Pending uploads sent"; }

std::string PendingResender::sentBody(const std::vector<UploadHistory::Entry>& sent) {
    std::string text;
    // Two entries give "2 pending uploads were sent to …: A; B." followed by "Choose them under
    // …".
    if (sent.size() == 1) {
        text = "Your pending upload (" + PendingRound::describe(sent[0]) + ") was sent to Nerelio.";
    } else {
        text = std::to_string(sent.size()) + " pending uploads were sent to Nerelio: ";
        for (size_t i = 0; i < sent.size(); ++i) text += (i ? "; " : "") + PendingRound::describe(sent[i]);
        text += ".";
    }
    return text + (sent.size() == 1 ? " Choose it" : " Choose them") + " under \"Last uploads\" to complete the import.";
}

std::string PendingResender::signInBody(const std::string& refusal) {
    return refusal + "\nYour pending uploads are kept and sent once you have signed in again.";
}

void PendingResender::notifySent(const std::vector<UploadHistory::Entry>& sent) {
    const std::string body = sentBody(sent);
    Logger::append(sentSummary() + ": " + body);
    // Several uploads get a plain notification with no action button.
    if (sent.size() != 1) {
        desktopNotifier().notify(sentSummary(), body);
        return;
    }
    // One upload: its page completes the import, as the upload's own outcome offers.
    const int number = sent[0].number;
    desktopNotifier().notify(sentSummary(), body, {{"finalize", "Finalize on Nerelio"}},
                             [number](const std::string& key) {
                                 if (key != "finalize") return;
                                 if (!openWebAddress(UploadHistory::entry(number).url))
                                     Logger::append(std::string("Refused to open a completion address that is not "
                                                                "a web address"));
                             });
}

void PendingResender::notifySessionRefused(const std::string& refusal) {
    Logger::append(refusal);
    // The session is no good: the windows offer the sign-in, as after a refused upload.
    Pelagor::instance()->logoff();
    if (mainFrame && !PelagorApp::uploadUnderWay()) mainFrame->InitLoginPanel();
    // Both actions, including the notification's default click, run the same callback, which
    // ignores the key.
    desktopNotifier().notify(signInSummary, signInBody(refusal), {{"default", "Sign in"}, {"signin", "Sign in"}},
                             [](const std::string&) {
                                 if (mainFrame && !PelagorApp::uploadUnderWay()) {
                                     mainFrame->InitLoginPanel();
                                     setCurrentDialog(mainFrame, true);
                                 }
                                 showFromTray(PelagorApp::windowToBringForward());
                             });
}
