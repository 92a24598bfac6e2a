/*
 * Builds the about box in code. A coloured dialog frames a panel of another colour, which holds,
 * from top to bottom, the icon, the bold name, an empty text for the subclass, the home page link
 * read from the install settings, and Ok. Each sizer is fitted after its children are added.
 * AgentLook::dress runs last so it finds every label on the set background.
 */
#include "ui/AboutDialogBase.h"

#include <wx/settings.h>
#include <wx/sizer.h>

#include "core/InstallSettings.h"
#include "ui/AgentLook.h"
#include "ui/EmbeddedImages.h"

AboutDialogBase::AboutDialogBase(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                 const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    // At least 400 wide; the height is left to the content.
    SetSizeHints(wxSize(400, -1), wxDefaultSize);
    SetBackgroundColour(wxColour(251, 175, 23));

    wxBoxSizer* dialogSizer = new wxBoxSizer(wxVERTICAL);
    aboutPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    aboutPanel->SetBackgroundColour(wxColour(251, 221, 161));
    wxBoxSizer* stack = new wxBoxSizer(wxVERTICAL);

    aboutIconBitmap = new wxStaticBitmap(aboutPanel, wxID_ANY, icon_bw_png_to_wx_bitmap());
    stack->Add(aboutIconBitmap, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    appNameText = new wxStaticText(aboutPanel, wxID_ANY, "NerelioAgent", wxDefaultPosition, wxDefaultSize,
                                   wxALIGN_CENTRE_HORIZONTAL);
    wxFont normal = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    // Bold at the default GUI font's size, so the name follows the desktop's text size.
    appNameText->SetFont(wxFont(normal.GetPointSize(), wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    stack->Add(appNameText, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    aboutText = new wxStaticText(aboutPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL);
    stack->Add(aboutText, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    wxString home = wxString::FromUTF8(InstallSettings::get("SERVICE_HOME"));
    // The address is both the link's label and its target.
    homePageLink = new wxHyperlinkCtrl(aboutPanel, wxID_ANY, home, home, wxDefaultPosition, wxDefaultSize,
                                       wxHL_ALIGN_LEFT | wxBORDER_NONE | wxHL_CONTEXTMENU);
    stack->Add(homePageLink, 0, wxALL, 5);

    okButton = new wxButton(aboutPanel, wxID_OK, "Ok");
    okButton->SetDefault();
    stack->Add(okButton, 1, wxALIGN_RIGHT | wxALL, 5);

    aboutPanel->SetSizer(stack);
    aboutPanel->Layout();
    stack->Fit(aboutPanel);
    // The 20-pixel border on every side leaves the dialog's own colour showing as a frame around
    // the panel.
    dialogSizer->Add(aboutPanel, 1, wxEXPAND | wxALL, 20);
    SetSizer(dialogSizer);
    Layout();
    dialogSizer->Fit(this);
    Centre(wxBOTH);
    // dress colours labels by checking for a background colour on their parents, so it must follow
    // the SetBackgroundColour calls above.
    AgentLook::dress(this);

    okButton->Bind(wxEVT_BUTTON, &AboutDialogBase::okButtonOnButtonClick, this);
    // The box opens with the focus on Ok, so Return closes it; on the link it opened the home page.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        // CallAfter moves the focus change to after this show event has been handled, and Skip
        // lets other show handlers still run.
        if (event.IsShown()) CallAfter([this] { okButton->SetFocus(); });
        event.Skip();
    });
}

AboutDialogBase::~AboutDialogBase() = default;
