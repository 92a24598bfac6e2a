#pragma once
#include <functional>
#include <memory>
#include <string>

// One agent per desktop session: the running one owns a well-known name on the session bus and
// answers org.freedesktop.Application.Activate there; a second launch asks it to come forward
// instead of starting again.
namespace AppActivation {

// The name the agent owns, and the object path the standard derives from it.
extern const char* const kBusName;
extern const char* const kObjectPath;

// Owns the name for its lifetime. Calls arrive through the thread's default main context (the
// toolkit's loop); onActivate gets the caller's startup notification or activation token, or "".
class Owner {
public:
    explicit Owner(std::function<void(const std::string& startupId)> onActivate);
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    // False when there is no session bus or another process has the name; `why` says which.
    bool owned() const { return m_owned; }
    const std::string& why() const { return m_why; }

    struct State;

private:
    std::unique_ptr<State> m_state;
    bool m_owned = false;
    std::string m_why;
};

// Asks the owner of the name to come forward, passing startupId when not empty. False, with the
// reason in `why`, when there is no session bus, nobody owns the name, or no answer comes within
// timeoutMs.
bool activate(const std::string& startupId, int timeoutMs, std::string& why);

}  // namespace AppActivation
