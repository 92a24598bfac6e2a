// nerelio-web-signin: the agent's Facebook sign-in window. Started by the agent, it prints the
// access token the diver granted (an empty line when the window was closed without one) on its
// standard output and exits; the settings come from the environment like the agent's own.
#include <unistd.h>
#include <wx/app.h>
#include <wx/image.h>

#include <cstdio>
#include <string>

#include "ui/AgentLook.h"
#include "ui/FacbookAuthDialog.h"

int main(int argc, char** argv) {
    // Only the answer goes to the agent's pipe: whatever the toolkit or the engine prints goes
    // to the standard error.
    int answer = dup(STDOUT_FILENO);
    if (answer < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("nerelio-web-signin");
        return 1;
    }
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "nerelio-web-signin: cannot open the display.\n");
        return 1;
    }
    wxInitAllImageHandlers();
    AgentLook::setDefaultIcon();
    std::string token;
    {
        FacbookAuthDialog dialog(nullptr, wxID_ANY, "Facebook Authorization", wxDefaultPosition, wxDefaultSize,
                                 wxDEFAULT_DIALOG_STYLE);
        // Another process's window cannot be its parent (not at all on Wayland): the dialog is
        // centred on the screen and brought to the front instead.
        dialog.CallAfter([&dialog] { dialog.Raise(); });
        dialog.ShowModal();
        token = dialog.Token();
    }
    wxEntryCleanup();
    token += "\n";
    return write(answer, token.data(), token.size()) == static_cast<ssize_t>(token.size()) ? 0 : 1;
}
