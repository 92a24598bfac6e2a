#include "ui/LogDialogBase.h"

#include <wx/sizer.h>

#include "ui/AgentLook.h"

LogDialogBase::LogDialogBase(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetBackgroundColour(wxColour(251, 175, 23));
    wxBoxSizer* outer = new wxBoxSizer(wxVERTICAL);

    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    panel->SetBackgroundColour(wxColour(251, 221, 161));
    wxBoxSizer* rows = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* titleRow = new wxBoxSizer(wxHORIZONTAL);
    titleRow->Add(0, 0, 1, wxEXPAND, 5);
    titleText = new wxStaticText(panel, wxID_ANY, "Send Log", wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE);
    titleText->SetFont(wxFont(20, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
    titleRow->Add(titleText, 0, wxALL, 5);
    titleRow->Add(0, 0, 1, wxEXPAND, 5);
    rows->Add(titleRow, 0, wxEXPAND | wxALL, 5);

    wxBoxSizer* emailRow = new wxBoxSizer(wxHORIZONTAL);
    emailLabel = new wxStaticText(panel, wxID_ANY, "Email");
    emailRow->Add(emailLabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    emailText = new wxTextCtrl(panel, wxID_ANY);
    emailRow->Add(emailText, 3, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    rows->Add(emailRow, 0, wxEXPAND | wxALL, 5);

    wxBoxSizer* subjectRow = new wxBoxSizer(wxHORIZONTAL);
    subjectLabel = new wxStaticText(panel, wxID_ANY, "Subject");
    subjectRow->Add(subjectLabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    subjectText = new wxTextCtrl(panel, wxID_ANY);
    subjectRow->Add(subjectText, 3, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    rows->Add(subjectRow, 0, wxEXPAND | wxALL, 5);

    wxBoxSizer* messageRow = new wxBoxSizer(wxHORIZONTAL);
    messageLabel = new wxStaticText(panel, wxID_ANY, "Message");
    messageRow->Add(messageLabel, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    messageText = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    // Room for an address and a few lines, in the desktop's own font size.
    for (wxTextCtrl* field : {emailText, subjectText, messageText})
        field->SetMinSize(wxSize(32 * field->GetCharWidth(), -1));
    messageText->SetMinSize(wxSize(32 * messageText->GetCharWidth(), 4 * messageText->GetCharHeight()));
    messageRow->Add(messageText, 3, wxEXPAND | wxALL, 5);
    // The message takes what the diver adds to the dialog's size; the other rows keep theirs.
    rows->Add(messageRow, 1, wxEXPAND | wxALL, 5);

    wxBoxSizer* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(0, 0, 1, wxEXPAND, 5);
    // wxID_CANCEL: the toolkit also presses it for Escape.
    cancelButton = new wxButton(panel, wxID_CANCEL, "Cancel");
    buttonRow->Add(cancelButton, 0, wxALL, 5);
    sendButton = new wxButton(panel, wxID_ANY, "Send Log");
    sendButton->SetDefault();
    buttonRow->Add(sendButton, 0, wxALL, 5);
    rows->Add(buttonRow, 0, wxEXPAND | wxALL, 5);

    panel->SetSizer(rows);
    panel->Layout();
    rows->Fit(panel);
    // The panel fills the dialog: stretching spacers beside it would triple its height.
    outer->Add(panel, 1, wxEXPAND | wxALL, 10);
    SetSizer(outer);
    // Sized by its fields at the desktop's font size, never below it; the diver may enlarge it.
    Layout();
    outer->SetSizeHints(this);
    Centre(wxBOTH);
    AgentLook::dress(this);

    sendButton->Bind(wxEVT_BUTTON, &LogDialogBase::OnClickSendLog, this);
    cancelButton->Bind(wxEVT_BUTTON, &LogDialogBase::OnClickCancel, this);
}

LogDialogBase::~LogDialogBase() {
    sendButton->Unbind(wxEVT_BUTTON, &LogDialogBase::OnClickSendLog, this);
    cancelButton->Unbind(wxEVT_BUTTON, &LogDialogBase::OnClickCancel, this);
}
