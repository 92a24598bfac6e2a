/*
 * Fills the inherited about box with the version and credits text, then fits the panel and dialog
 * again and recentres, because the new text changes the size the base constructor computed.
 */
#include "ui/AboutDilog.h"

#include "core/Version.h"

AboutDilog::AboutDilog()
    : AboutDialogBase(nullptr, wxID_ANY, "About NerelioAgent", wxDefaultPosition, wxDefaultSize,
                      wxDEFAULT_DIALOG_STYLE) {
    aboutText->SetLabelText(
        "Version " NERELIO_VERSION " build #20141029\n"
        "Made by the Nerelio team\n"
        "\n"
        "Dive computers are read with libdivecomputer, thanks to its author and contributors\n"
        "https://www.libdivecomputer.org/\n"
        "\n");
    aboutPanel->Layout();
    aboutPanel->GetSizer()->Fit(aboutPanel);
    GetSizer()->Fit(this);
    Centre(wxBOTH);
}
