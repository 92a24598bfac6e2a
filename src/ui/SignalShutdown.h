#pragma once

// Ends the agent on SIGTERM, SIGINT and SIGHUP in every state: idle, in a modal box, with the tray
// menu open, while an upload or a resend runs. The handler only writes to a pipe; a watcher thread
// asks the jobs to stop (an upload being sent is kept as a pending upload, as a cancel keeps it)
// and has the window thread close the menu and the modal boxes and leave the main loop, through a
// source on the main context that every nested loop also runs. Should that not finish within
// kGraceMs, because the window thread is stuck, the watcher ends the process itself, once what is
// being sent has been kept.
class SignalShutdown {
public:
    // The status the agent ends with when a signal ended it, whichever way it went.
    static const int kExitStatus = 0;
    static const int kGraceMs = 1500;

    // Installs the handlers and starts the watcher; later calls do nothing.
    static void install();
    // A signal asked the agent to end.
    static bool requested();
    // The orderly exit has stopped the jobs: from now on the watcher touches nothing but _exit.
    static void jobsStopped();

private:
    static void onSignal(int signal);
    static void watch();
    static int endOnWindowThread(void* unused);
};
