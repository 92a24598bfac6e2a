#pragma once
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// Layout of the send-log dialog: e-mail, subject and message fields, the cancel and send buttons.
class LogDialogBase : public wxDialog {
public:
    LogDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                  const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                  long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    ~LogDialogBase() override;

    wxPanel* panel;
    wxStaticText* titleText;
    wxStaticText* emailLabel;
    wxTextCtrl* emailText;
    wxStaticText* subjectLabel;
    wxTextCtrl* subjectText;
    wxStaticText* messageLabel;
    wxTextCtrl* messageText;
    wxButton* cancelButton;
    wxButton* sendButton;

protected:
    virtual void OnClickSendLog(wxCommandEvent& event) { event.Skip(); }
    // Cancel and Escape close the dialog without sending.
    virtual void OnClickCancel(wxCommandEvent&) { Close(); }
};
