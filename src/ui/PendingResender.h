#pragma once
#include <wx/event.h>
#include <wx/timer.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/PendingRound.h"
#include "engine/ResendBackoff.h"

class NetworkMonitor;

// Sends the pending uploads again by itself, in the background: a round (PendingRound) on the
// tray's resend worker when the retry timer fires or the network changes, never while an upload
// job or a resend chosen in the tray menu runs. A round that could not send waits longer before
// the next (ResendBackoff); with nothing pending it only looks again now and then, as another
// program may keep an upload. The outcome is a desktop notification: the uploads sent, or a
// refused session asking to sign in (automatic rounds then wait for the new session).
class PendingResender : public wxEvtHandler {
public:
    PendingResender();
    ~PendingResender() override;

    // Arms the first look, a moment after the agent starts.
    void start();
    // A reason to try soon (the network changed).
    void trySoon(const std::string& why);

    // The notification texts, for the log and the tests.
    static std::string sentSummary();
    static std::string sentBody(const std::vector<UploadHistory::Entry>& sent);
    static const char* const signInSummary;
    static std::string signInBody(const std::string& refusal);

private:
    void onRetryTimer(wxTimerEvent& event);
    void onPollTimer(wxTimerEvent& event);
    void attempt();
    void finished(const PendingRound::Report& report);
    void schedule(std::chrono::milliseconds wait);
    void notifySent(const std::vector<UploadHistory::Entry>& sent);
    void notifySessionRefused(const std::string& refusal);

    wxTimer m_retry;
    wxTimer m_poll;
    ResendBackoff m_backoff;
    std::unique_ptr<NetworkMonitor> m_network;
    bool m_roundRunning = false;
    // A refused session: no automatic round until the diver has signed in again.
    bool m_waitingForSignIn = false;
};
