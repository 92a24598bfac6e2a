#pragma once
#include <functional>
#include <string>

// The Facebook sign-in runs in a helper program of ours, nerelio-web-signin: the web engine is
// mapped only while its window is open, and a crash of the engine cannot take the agent down.
// The helper reads the installation settings from the environment it inherits (nothing secret)
// and hands the token back on its standard output, read here through a pipe without blocking
// the window thread.
class WebSignIn {
public:
    // How the helper ended: a token, or neither (the user closed the window without signing in),
    // or a failure the diver is told about (it did not start, crashed or failed).
    struct Outcome {
        std::string token;
        std::string failure;
    };
    using Done = std::function<void(const Outcome&)>;

    WebSignIn() = default;
    WebSignIn(const WebSignIn&) = delete;
    WebSignIn& operator=(const WebSignIn&) = delete;
    // Ends a helper still running; its outcome is then never delivered.
    ~WebSignIn();

    // Starts the helper; `done` runs once on the window thread when it has ended (at once when it
    // cannot be started). Does nothing while a helper runs.
    void start(Done done);
    bool running() const { return _running != nullptr; }

    // NERELIO_WEB_SIGNIN when set, else the helper beside the running program, else the one in
    // the installation's libexec folder next to its bin folder.
    static std::string helperPath();

    struct Running;

private:
    Running* _running = nullptr;
};
