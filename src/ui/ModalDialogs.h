#pragma once
#include <wx/modalhook.h>

#include <vector>

class wxDialog;

// Keeps the modal dialogs that are open, innermost last, so that the agent can close them when it
// must end; once the agent is ending, no new one opens. Registered at start-up, before any other
// hook, so that it is asked last: a dialog another hook answers never opens and is never listed.
class ModalDialogs : public wxModalDialogHook {
public:
    static ModalDialogs& instance();

    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

    // From now on every modal dialog ends at once with Cancel.
    void refuseNew() { m_refusing = true; }
    // Ends the innermost open dialog as Cancel would; false when none is open. Only the innermost:
    // ending an outer loop first would end the inner one in its place.
    bool endInnermost();

private:
    ModalDialogs() = default;

    std::vector<wxDialog*> m_open;
    bool m_refusing = false;
};
